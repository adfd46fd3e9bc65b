// MemoryTrim hands back to the system what the allocator kept after a spike (glibc's arenas hold
// freed memory for their own reuse for good), one trim at a time, on a pool its owner names.
// A trim walks the whole heap, so it never runs on an io or completion-queue thread; asks that
// come while one is queued or running are covered by one more run of it, not by a queue of
// trims.
//
//   MemoryTrim trim(options.trim_memory);  // empty: malloc_trim where glibc has it
//   trim.Ask([&](std::function<void()> run) { return tasks.Go([run](const Context&) { run(); }); });
//
// Any thread may Ask. The owner keeps the MemoryTrim alive until the pool it posts to has run
// or dropped every task (joins it first).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

namespace velqor {

class MemoryTrim {
 public:
  // `trim` hands the memory back; empty: malloc_trim(0) under glibc, nothing elsewhere.
  explicit MemoryTrim(std::function<void()> trim = {});
  MemoryTrim(const MemoryTrim&) = delete;
  MemoryTrim& operator=(const MemoryTrim&) = delete;

  // Queues a trim through `post` (false when its pool takes no more tasks), unless one is
  // queued or running: that one then runs once more before it is done.
  void Ask(const std::function<bool(std::function<void()>)>& post);

 private:
  void Run();

  std::function<void()> trim_;
  std::atomic<size_t> asked_{0};  // asks since the running trim began; 0: none queued or running
};

}  // namespace velqor
