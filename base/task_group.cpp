#include "base/task_group.h"

#include <algorithm>
#include <system_error>

namespace velqor {

TaskGroup::TaskGroup(size_t threads, std::shared_ptr<Clock> clock)
    : TaskGroup(threads, threads, std::move(clock)) {}

TaskGroup::TaskGroup(size_t threads, size_t max_threads, std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)) {
  auto [c, cancel] = WithCancel(Context::Background());
  ctx_ = c;
  cancel_ = cancel;
  if (threads == 0) threads = 1;
  max_threads_ = std::max(threads, max_threads);
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Worker(); });
}

TaskGroup::~TaskGroup() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    stop_ = true;
  }
  cancel_();
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool TaskGroup::Go(Task task) {
  {
    std::lock_guard lk(mu_);
    if (closing_) return false;
    queue_.push_back(std::move(task));
    if (threads_.size() - running_ < queue_.size() && threads_.size() < max_threads_) {
      try {
        threads_.emplace_back([this] { Worker(); });
      } catch (const std::system_error&) {
        // No thread to spare: the task waits for one of those running.
      }
    }
  }
  cv_.notify_one();
  return true;
}

void TaskGroup::Worker() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping with nothing left
    Task t = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lk.unlock();
    try {
      t(ctx_);
    } catch (...) {
      // A task's failure must not take the pool down; tasks report their own errors.
    }
    lk.lock();
    --running_;
    if (running_ == 0 && queue_.empty()) idle_cv_.notify_all();
  }
}

bool TaskGroup::Drain(std::chrono::milliseconds bound) {
  auto [limit, end_limit] = WithTimeout(Context::Background(), bound, clock_);
  // A flag, not limit.Done(), under mu_: Done may end the context and run this callback,
  // which takes mu_. Registered before taking mu_, as it runs at once on a bound already passed.
  bool passed = false;
  DoneCallback wake = limit.OnDone([this, &passed] {
    std::lock_guard g(mu_);
    passed = true;
    idle_cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  closing_ = true;
  idle_cv_.wait(lk, [&] { return (running_ == 0 && queue_.empty()) || passed; });
  bool done = running_ == 0 && queue_.empty();
  if (!done) {
    // Queued work that never started is dropped; running work is told to stop.
    queue_.clear();
  }
  lk.unlock();
  wake.Reset();
  end_limit();
  cancel_();
  return done;
}

size_t TaskGroup::Pending() const {
  std::lock_guard lk(mu_);
  return running_ + queue_.size();
}

ErrGroup::ErrGroup(const Context& parent) {
  auto [c, cancel] = WithCancel(parent);
  ctx_ = c;
  cancel_ = cancel;
}

// Only joins: whoever wanted the first error has called Wait already.
ErrGroup::~ErrGroup() { errors::IgnoreError(Wait()); }

void ErrGroup::Go(std::function<Error(const Context&)> fn) {
  threads_.emplace_back([this, fn = std::move(fn)] {
    Error e;
    try {
      e = fn(ctx_);
    } catch (const std::exception& ex) {
      e = errors::New(ex.what());
    }
    if (e) {
      std::lock_guard lk(mu_);
      if (!first_) {
        first_ = e;
        cancel_();
      }
    }
  });
}

Error ErrGroup::Wait() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  cancel_();
  std::lock_guard lk(mu_);
  return first_;
}

}  // namespace velqor
