// TaskGroup runs background tasks on a bounded pool of threads and tracks them, so that
// shutdown can drain them within a time bound before the clean-ups run. The destructor joins
// every worker but the one it runs on: a task may drop the last reference to the group's owner,
// and that worker then ends by itself once its task returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

namespace velqor {

class TaskGroup {
 public:
  using Task = std::function<void(const Context&)>;

  // Drain's bound is measured on `clock`.
  explicit TaskGroup(size_t threads, std::shared_ptr<Clock> clock = Clock::Real());
  // Starts with `threads` and adds one whenever a task is queued with every thread busy, up to
  // `max_threads`: for tasks that mostly wait, whose callers should not queue behind a fixed few.
  TaskGroup(size_t threads, size_t max_threads, std::shared_ptr<Clock> clock = Clock::Real());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Queues a task; false once draining has begun. The context passed to the task ends when
  // Drain's bound passes, so tasks that watch it can stop early.
  bool Go(Task task);

  // Stops taking tasks, waits for queued and running tasks up to `bound`, then ends the tasks'
  // context. True when everything finished in time.
  bool Drain(std::chrono::milliseconds bound);

  // Tasks queued or running.
  size_t Pending() const;

 private:
  // Shared with the workers, so that a worker whose task destroyed the group still has it.
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::condition_variable idle_cv;
    std::deque<Task> queue;
    size_t running = 0;
    bool closing = false;
    bool stop = false;
    Context ctx;
    CancelFunc cancel;
    std::shared_ptr<Clock> clock;
    size_t max_threads = 1;
    std::vector<std::thread> threads;
  };
  static void Worker(const std::shared_ptr<State>& st);

  std::shared_ptr<State> st_;
};

// Runs functions in parallel, waits for all of them and keeps the first error.
class ErrGroup {
 public:
  explicit ErrGroup(const Context& parent);
  ~ErrGroup();
  // The group's context: ended when a function fails or Wait returns.
  const Context& context() const { return ctx_; }
  void Go(std::function<Error(const Context&)> fn);
  Error Wait();

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  Error first_;
  std::vector<std::thread> threads_;
};

}  // namespace velqor
