/*
 * Serves lookups and listings by scanning one constant table linearly, without copying file
 * contents or paths.
 */
#include "jsrun/files.h"

namespace velqor::jsrun::files {

std::optional<std::string_view> Read(std::string_view path) {
  for (size_t i = 0; i < detail::kCount; ++i) {
    const auto& e = detail::kEntries[i];
    // An empty file yields an empty view, which callers must tell apart from nullopt.
    if (path == e.path) return std::string_view(e.begin, static_cast<size_t>(e.end - e.begin));
  }
  return std::nullopt;
}

std::vector<std::string_view> List() {
  std::vector<std::string_view> out;
  out.reserve(detail::kCount);
  for (size_t i = 0; i < detail::kCount; ++i) out.emplace_back(detail::kEntries[i].path);
  return out;
}

}  // namespace velqor::jsrun::files
