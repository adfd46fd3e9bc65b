// The bound of a text a caller (or a script) gave, for the errors and log lines that carry it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velqor::text {

// A caller's text (an id it named, a name it sent) that a log record carries, as a field or
// in its message, is at most this many bytes of its start: a caller cannot make a line as
// large as its request.
inline constexpr size_t kMaxCallerText = 2048;

// The text when it fits in max bytes, else its first bytes (whole UTF-8 characters) and its
// length: "<prefix>... (N bytes)". `total`, when given, is the length of a whole that text is
// the start of.
std::string Clipped(std::string_view text, size_t max, size_t total = 0);

}  // namespace velqor::text
