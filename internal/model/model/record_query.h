// Helpers of the command-record and event listings: the rewriting of "time" comparisons and
// the listing's result.
#pragma once

#include <cstdint>
#include <vector>

#include "errors/error.h"
#include "service/reldb/query.h"

namespace velqor::model {

// The store's count (matching rows when the document asks for it, else 0) and the rows.
template <class T>
struct Listing {
  int64_t count = 0;
  std::vector<T> items;
};

// When filter["time"] is an object, each of its text members is read as local wall time
// "2006-01-02 15:04:05" and replaced by that time; other members stay. The first text that
// does not read ends the rewriting with the reader's error (the filter may then be partly
// rewritten, so callers pass their own copy).
Error RewriteTimeFilter(service::reldb::JsonMap& filter);

}  // namespace velqor::model
