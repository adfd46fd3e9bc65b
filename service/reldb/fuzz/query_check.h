// The property that the query translator must keep for any input: a query document either
// fails to decode, or every statement built from it (on every dialect, for record and map
// holders) consists only of quoted identifiers, placeholders, numbers, the translator's own
// keywords and literals, and has exactly one bound value per placeholder. On SQLite the
// statement must also get past the parser. The fuzz target and the corpus test share it.
#pragma once

#include <string>
#include <string_view>

namespace velqor::service::reldb::fuzz {

// Empty when the input keeps the property (or is no query document); else what broke it.
std::string CheckQueryDocument(std::string_view input);

// The text check of one rendered statement: quote is the dialect's identifier quote, dollar
// its "$n" placeholders, args the number of bound values. Empty when it holds.
std::string CheckStatement(const std::string& text, char quote, bool dollar, size_t args);

}  // namespace velqor::service::reldb::fuzz
