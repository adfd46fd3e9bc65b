/*
 * Runs trims one at a time: asked_ decides whether Ask posts a run or leaves it to the one under
 * way.
 */
#include "base/memory_trim.h"

#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velqor {

MemoryTrim::MemoryTrim(std::function<void()> trim) : trim_(std::move(trim)) {
  if (!trim_) {
#if defined(__GLIBC__)
    trim_ = [] { ::malloc_trim(0); };
#else
    trim_ = [] {};
#endif
  }
}

void MemoryTrim::Ask(const std::function<bool(std::function<void()>)>& post) {
  if (asked_.fetch_add(1) > 0) return;
  if (!post([this] { Run(); })) asked_.store(0);  // the pool is stopping: nothing runs
}

void MemoryTrim::Run() {
  size_t seen = asked_.load();
  for (;;) {
    trim_();
    // A failed exchange loads the new count into seen: 1 seen, 3 now, so trim again, then 3 goes
    // to 0.
    if (asked_.compare_exchange_strong(seen, 0)) return;
  }
}

}  // namespace velqor
