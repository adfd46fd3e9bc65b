#include "base/task_group.h"

#include <algorithm>
#include <system_error>

namespace velqor {

TaskGroup::TaskGroup(size_t threads, std::shared_ptr<Clock> clock)
    : TaskGroup(threads, threads, std::move(clock)) {}

TaskGroup::TaskGroup(size_t threads, size_t max_threads, std::shared_ptr<Clock> clock)
    : st_(std::make_shared<State>()) {
  st_->clock = std::move(clock);
  auto [c, cancel] = WithCancel(Context::Background());
  st_->ctx = c;
  st_->cancel = cancel;
  if (threads == 0) threads = 1;
  st_->max_threads = std::max(threads, max_threads);
  st_->threads.reserve(threads);
  for (size_t i = 0; i < threads; ++i) st_->threads.emplace_back([st = st_] { Worker(st); });
}

TaskGroup::~TaskGroup() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(st_->mu);
    st_->closing = true;
    st_->stop = true;
    threads.swap(st_->threads);
  }
  st_->cancel();
  st_->cv.notify_all();
  const auto self = std::this_thread::get_id();
  for (auto& t : threads) {
    // Joining itself would throw: this worker finishes its task and ends on its own.
    if (t.get_id() == self) {
      t.detach();
    } else {
      t.join();
    }
  }
}

bool TaskGroup::Go(Task task) {
  State& st = *st_;
  {
    std::lock_guard lk(st.mu);
    if (st.closing) return false;
    st.queue.push_back(std::move(task));
    if (st.threads.size() - st.running < st.queue.size() && st.threads.size() < st.max_threads) {
      try {
        st.threads.emplace_back([s = st_] { Worker(s); });
      } catch (const std::system_error&) {
        // No thread to spare: the task waits for one of those running.
      }
    }
  }
  st.cv.notify_one();
  return true;
}

void TaskGroup::Worker(const std::shared_ptr<State>& keep) {
  State& st = *keep;
  std::unique_lock lk(st.mu);
  for (;;) {
    st.cv.wait(lk, [&] { return st.stop || !st.queue.empty(); });
    if (st.queue.empty()) return;  // stopping with nothing left
    Task t = std::move(st.queue.front());
    st.queue.pop_front();
    ++st.running;
    lk.unlock();
    try {
      t(st.ctx);
    } catch (...) {
      // A task's failure must not take the pool down; tasks report their own errors.
    }
    // Dropped before the lock: what it captured may own this group.
    t = nullptr;
    lk.lock();
    --st.running;
    if (st.running == 0 && st.queue.empty()) st.idle_cv.notify_all();
  }
}

bool TaskGroup::Drain(std::chrono::milliseconds bound) {
  State& st = *st_;
  auto [limit, end_limit] = WithTimeout(Context::Background(), bound, st.clock);
  // A flag, not limit.Done(), under mu: Done may end the context and run this callback,
  // which takes mu. Registered before taking mu, as it runs at once on a bound already passed.
  bool passed = false;
  DoneCallback wake = limit.OnDone([&st, &passed] {
    std::lock_guard g(st.mu);
    passed = true;
    st.idle_cv.notify_all();
  });
  std::unique_lock lk(st.mu);
  st.closing = true;
  st.idle_cv.wait(lk, [&] { return (st.running == 0 && st.queue.empty()) || passed; });
  bool done = st.running == 0 && st.queue.empty();
  if (!done) {
    // Queued work that never started is dropped; running work is told to stop.
    st.queue.clear();
  }
  lk.unlock();
  wake.Reset();
  end_limit();
  st.cancel();
  return done;
}

size_t TaskGroup::Pending() const {
  std::lock_guard lk(st_->mu);
  return st_->running + st_->queue.size();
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
