// Helpers of the command-record and event listings: the rewriting of "time" comparisons, the
// look-up of rows by a long list of values, and the listing's result.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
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

// Values one statement binds for one "$in" list at most: PostgreSQL and MySQL refuse a
// statement of more than 65,535 parameters and SQLite one of more than 32,766, and the rest of
// the statement binds some too.
inline constexpr size_t kInChunk = 10000;

// The rows whose `key` is one of `values`: `run` is given `query` with filter[key] set to
// {"$in": chunk} once per chunk of at most `chunk` distinct values, in the values' order, and
// the rows come back run after run (each run in its own order, so rows of one value keep the
// query's sort). The count is the sum of the runs'. No values, no run.
template <class T, class Run>
Result<Listing<T>> QueryIn(const service::reldb::QueryOption& query, const std::string& key,
                           const std::vector<std::string>& values, Run&& run,
                           size_t chunk = kInChunk) {
  std::vector<std::string> distinct;
  distinct.reserve(values.size());
  std::unordered_set<std::string> seen;
  for (const auto& v : values) {
    if (seen.insert(v).second) distinct.push_back(v);
  }
  chunk = std::max<size_t>(chunk, 1);
  Listing<T> out;
  for (size_t at = 0; at < distinct.size(); at += chunk) {
    service::reldb::QueryOption q = query;
    auto end = distinct.begin() + static_cast<std::ptrdiff_t>(std::min(distinct.size(), at + chunk));
    q.Filter[key] = {{"$in", std::vector<std::string>(distinct.begin() + static_cast<std::ptrdiff_t>(at), end)}};
    Result<Listing<T>> got = run(q);
    VELQOR_RETURN_IF_ERROR(got);
    out.count += got->count;
    out.items.insert(out.items.end(), std::make_move_iterator(got->items.begin()),
                     std::make_move_iterator(got->items.end()));
  }
  return out;
}

}  // namespace velqor::model
