/*
 * Works out the default bound from a file limit, read from the process where the caller gives
 * none.
 */
#include "base/descriptors.h"

#include <sys/resource.h>

#include <algorithm>

namespace velqor {

size_t DefaultConnectionBound(uint64_t file_limit) {
  // Limit 300: max(75, 128) is 128, under the half of 150, so each gets 86.
  uint64_t reserve = std::min(file_limit / 2, std::max(file_limit / 4, kMinDescriptorReserve));
  uint64_t each = (file_limit - reserve) / 2;
  return static_cast<size_t>(std::clamp<uint64_t>(each, 1, kMaxDefaultConnections));
}

size_t DefaultConnectionBound() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
    return kMaxDefaultConnections;
  }
  return DefaultConnectionBound(static_cast<uint64_t>(rl.rlim_cur));
}

}  // namespace velqor
