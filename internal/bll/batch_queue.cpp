#include "internal/bll/batch_queue.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace velqor::bll {

struct BatchQueue::Batch {
  std::string project;
  size_t parallel = 1;
  Step step;
  std::function<void()> over;
  size_t running = 0;      // calls of step now running
  bool queued = false;     // in its project's line
  bool waiting = false;    // a wake on the clock is pending
  bool exhausted = false;  // a call said "nothing more"
  bool ended = false;      // over: counted out, `over` taken
  // The generation of the newest wait asked for; only that one is stored and wakes the batch.
  uint64_t gen = 0;
  // The stored wait: a deadline on the clock and the callback that ends it.
  Context wait;
  CancelFunc end_wait;
  DoneCallback wake;
};

BatchQueue::BatchQueue(Limits limits, std::shared_ptr<Clock> clock, Context stop)
    : limits_(limits),
      clock_(clock ? std::move(clock) : Clock::Real()),
      stop_(std::move(stop)),
      workers_(std::max<size_t>(limits.threads, 1), clock_) {
  for (size_t i = 0; i < std::max<size_t>(limits_.threads, 1); ++i) {
    workers_.Go([this](const Context&) { Worker(); });
  }
}

BatchQueue::~BatchQueue() {
  std::vector<std::shared_ptr<Batch>> left;
  {
    std::lock_guard l(mu_);
    closing_ = stopping_ = true;
    left.assign(live_.begin(), live_.end());
  }
  work_cv_.notify_all();
  // No wake may reach this object once it is gone; Reset waits for one running now.
  for (const auto& b : left) {
    DoneCallback wake;
    CancelFunc end_wait;
    {
      std::lock_guard l(mu_);
      wake = std::move(b->wake);
      end_wait = std::move(b->end_wait);
    }
    wake.Reset();
    if (end_wait) end_wait();
  }
}

BatchQueue::Admit BatchQueue::Add(const std::string& project, size_t parallel,
                                  Clock::TimePoint first, Step step, std::function<void()> over) {
  auto b = std::make_shared<Batch>();
  b->project = project;
  b->parallel = std::max<size_t>(parallel, 1);
  b->step = std::move(step);
  b->over = std::move(over);
  uint64_t gen = 0;
  {
    std::lock_guard l(mu_);
    if (closing_) return Admit::kStopped;
    auto it = pending_.find(project);
    if (it != pending_.end() && it->second >= limits_.per_project) return Admit::kProjectFull;
    if (live_.size() >= limits_.total) return Admit::kFull;
    ++pending_[project];
    live_.insert(b);
    if (first <= clock_->Now()) {
      QueueLocked(b);
      return Admit::kOk;
    }
    b->waiting = true;
    gen = ++b->gen;
  }
  WakeAt(b, first, gen);
  return Admit::kOk;
}

void BatchQueue::QueueLocked(const std::shared_ptr<Batch>& b) {
  if (b->queued || b->ended || stopping_) return;
  b->queued = true;
  auto& line = lines_[b->project];
  if (line.empty()) turns_.push_back(b->project);
  line.push_back(b);
  work_cv_.notify_one();
}

void BatchQueue::WakeAt(const std::shared_ptr<Batch>& b, Clock::TimePoint at, uint64_t gen) {
  auto [wait, end_wait] = WithDeadline(stop_, at, clock_);
  std::weak_ptr<Batch> weak = b;
  // Runs at once when the time has come or the stop has ended already.
  DoneCallback wake = wait.OnDone([this, weak, gen] { Woken(weak, gen); });
  if (wait_made_hook_) wait_made_hook_();
  // What is replaced (an older wait) or left (this one, when a newer one was asked for
  // meanwhile, or the queue stopped) is ended outside mu_.
  Context old_wait;
  CancelFunc old_end;
  DoneCallback old_wake;
  bool stored = false;
  {
    std::lock_guard l(mu_);
    if (!stopping_ && gen == b->gen) {
      old_wait = std::exchange(b->wait, std::move(wait));
      old_end = std::exchange(b->end_wait, std::move(end_wait));
      old_wake = std::exchange(b->wake, std::move(wake));
      stored = true;
    }
  }
  old_wake.Reset();
  if (old_end) old_end();
  if (stored) return;
  // Not stored: nothing else would end this wait (the destructor sees only stored ones).
  wake.Reset();
  end_wait();
}

void BatchQueue::Woken(const std::weak_ptr<Batch>& weak, uint64_t gen) {
  std::shared_ptr<Batch> b = weak.lock();
  if (!b) return;
  std::lock_guard l(mu_);
  if (!b->waiting || gen != b->gen) return;
  b->waiting = false;
  QueueLocked(b);
}

bool BatchQueue::OverLocked(const std::shared_ptr<Batch>& b) {
  if (b->ended || !b->exhausted || b->running > 0 || b->waiting) return false;
  b->ended = true;
  live_.erase(b);
  auto it = pending_.find(b->project);
  if (it != pending_.end() && --it->second == 0) pending_.erase(it);
  idle_cv_.notify_all();
  return true;
}

void BatchQueue::Worker() {
  std::unique_lock lk(mu_);
  for (;;) {
    work_cv_.wait(lk, [&] { return stopping_ || !turns_.empty(); });
    if (stopping_) return;
    // The project whose turn it is gives one step; it goes to the back while it has more.
    std::string project = std::move(turns_.front());
    turns_.pop_front();
    auto line = lines_.find(project);
    std::shared_ptr<Batch> b = std::move(line->second.front());
    line->second.pop_front();
    b->queued = false;
    const bool runs = !b->ended && !b->exhausted;
    if (runs) {
      ++b->running;
      // Room for one more call of the batch: it keeps a place in its project's line.
      if (b->running < b->parallel) {
        b->queued = true;
        line->second.push_back(b);
      }
    }
    if (line->second.empty()) {
      lines_.erase(line);
    } else {
      turns_.push_back(project);
      work_cv_.notify_one();  // another worker may take the next step
    }
    if (!runs) continue;

    // This run stands for whatever wait is pending (one the clock has ended, or one a call now
    // makes unneeded): none of them may wake the batch any more.
    b->waiting = false;
    ++b->gen;
    Context wait = std::move(b->wait);
    CancelFunc end_wait = std::move(b->end_wait);
    DoneCallback wake = std::move(b->wake);
    lk.unlock();
    wake.Reset();
    if (end_wait) end_wait();
    wait = Context();
    Next next = Next::Done();
    try {
      next = b->step();
    } catch (...) {
      // A step reports its own failures; one that throws ends its batch.
    }
    lk.lock();
    --b->running;
    bool wake_later = false;
    uint64_t gen = 0;
    switch (next.kind) {
      case Next::Kind::kDone:
        b->exhausted = true;
        break;
      case Next::Kind::kNow:
        if (!b->exhausted) QueueLocked(b);
        break;
      case Next::Kind::kAt:
        if (!b->exhausted && !b->waiting && !b->queued && !stopping_) {
          b->waiting = true;
          gen = ++b->gen;
          wake_later = true;
        }
        break;
    }
    std::function<void()> over;
    if (OverLocked(b)) over = std::move(b->over);
    if (wake_later || over) {
      lk.unlock();
      if (wake_later) WakeAt(b, next.at, gen);
      if (over) over();
      lk.lock();
    }
  }
}

bool BatchQueue::Stop(std::chrono::milliseconds bound) {
  const Clock::TimePoint start = clock_->Now();
  auto [limit, end_limit] = WithTimeout(Context::Background(), bound, clock_);
  {
    std::lock_guard l(mu_);
    closing_ = true;
  }
  // A flag under mu_, not limit.Done(): the callback may run at once and takes mu_.
  bool passed = false;
  DoneCallback passed_cb = limit.OnDone([this, &passed] {
    std::lock_guard g(mu_);
    passed = true;
    idle_cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  idle_cv_.wait(lk, [&] { return live_.empty() || passed; });
  const bool over = live_.empty();
  stopping_ = true;
  lk.unlock();
  work_cv_.notify_all();
  passed_cb.Reset();
  end_limit();
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now() - start);
  return workers_.Drain(std::max(bound - spent, std::chrono::milliseconds(0))) && over;
}

size_t BatchQueue::Pending() const {
  std::lock_guard l(mu_);
  return live_.size();
}

}  // namespace velqor::bll
