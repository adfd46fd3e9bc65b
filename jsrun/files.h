// The read-only file set compiled into the program: the script libraries under "packages/" and
// the manifest they were built from. Nothing here touches the file system.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace velqor::jsrun::files {

// The contents of the file at `path` (for example "packages/lodash.js"), or nothing.
std::optional<std::string_view> Read(std::string_view path);

// Every path in the set.
std::vector<std::string_view> List();

namespace detail {
struct Entry {
  const char* path;
  const char* begin;
  const char* end;
};
extern const Entry kEntries[];
extern const size_t kCount;
}  // namespace detail

}  // namespace velqor::jsrun::files
