// BatchQueue: the workers that run the steps of "sync" and "async" batches, shared by every
// project.
//
// A batch is a step function that the queue calls on one of its workers, at most `parallel`
// calls of one batch at a time. Each call says what follows: more work now, work at a time on
// the clock, or nothing more. A wait holds no worker: a deadline on the injected clock puts the
// batch back in line when it passes (or at once when the stop context ends, so that the batch's
// next call sees the stop and ends it). Workers take the projects with work in turn, one step
// each, so however many or long one project's batches are, another project's batch waits at
// most for a worker's current step. A batch is over once a call has said "nothing more" and
// none of its calls is running; `over` then runs once, on the worker.
//
// Batches not yet over are bounded per project and in all; Add refuses beyond either, and after
// Stop. Stop waits (within its bound) until every batch is over, then joins the workers; the
// owner ends the stop context first, so that the steps and waits end promptly.
//
// Each wait a batch asks for has a generation, newer ones higher. Only the newest may be stored
// or wake the batch, and a wait is only ever cancelled by a newer one (or by the batch's own
// run): the thread that made a wait may reach the store after the wait has already woken the
// batch and a worker has asked for the next, and then it drops its own wait, not that one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <cstdint>

#include "base/clock.h"
#include "base/context.h"
#include "base/task_group.h"

namespace velqor::bll {

class BatchQueue {
 public:
  // What a step asks for next.
  struct Next {
    enum class Kind { kDone, kNow, kAt };
    Kind kind = Kind::kDone;
    Clock::TimePoint at{};
    static Next Done() { return {}; }
    static Next Now() { return {Kind::kNow, {}}; }
    static Next At(Clock::TimePoint t) { return {Kind::kAt, t}; }
  };
  using Step = std::function<Next()>;

  struct Limits {
    size_t threads = 16;
    size_t per_project = 64;  // batches not yet over, of one project
    size_t total = 1024;      // of all projects
  };
  enum class Admit { kOk, kProjectFull, kFull, kStopped };

  // `stop`: once it ends, every wait ends at once.
  BatchQueue(Limits limits, std::shared_ptr<Clock> clock, Context stop);
  // Joins the workers (after Stop, at once); waits still pending are dropped.
  ~BatchQueue();
  BatchQueue(const BatchQueue&) = delete;
  BatchQueue& operator=(const BatchQueue&) = delete;

  // Admits a batch whose first call comes at `first` (at once when that is not in the future).
  Admit Add(const std::string& project, size_t parallel, Clock::TimePoint first, Step step,
            std::function<void()> over);
  // Takes no more batches, waits up to `bound` (on the clock) until every batch is over, then
  // stops and joins the workers. True when every batch was over in time.
  bool Stop(std::chrono::milliseconds bound);

  // Batches not yet over.
  size_t Pending() const;
  const Limits& limits() const { return limits_; }

 private:
  struct Batch;
  friend class BatchQueueTestPeer;
  void Worker();
  // Puts b in its project's line (the caller holds mu_).
  void QueueLocked(const std::shared_ptr<Batch>& b);
  // Has the clock put b back in line at `at`, as b's wait of generation `gen`. Not under mu_:
  // the wake may run at once.
  void WakeAt(const std::shared_ptr<Batch>& b, Clock::TimePoint at, uint64_t gen);
  void Woken(const std::weak_ptr<Batch>& b, uint64_t gen);
  // Ends b's bookkeeping when it is over (the caller holds mu_); true when it is.
  bool OverLocked(const std::shared_ptr<Batch>& b);

  const Limits limits_;
  std::shared_ptr<Clock> clock_;
  Context stop_;

  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  // Projects with a batch in line, each once, in turn; and each one's line.
  std::deque<std::string> turns_;
  std::map<std::string, std::deque<std::shared_ptr<Batch>>> lines_;
  std::map<std::string, size_t> pending_;  // batches not yet over, by project
  std::set<std::shared_ptr<Batch>> live_;  // every batch not yet over
  bool closing_ = false;    // Add refuses
  bool stopping_ = false;   // workers leave
  // Tests only: runs in WakeAt between making the wait and storing it.
  std::function<void()> wait_made_hook_;
  TaskGroup workers_;       // last: joined before the state above goes
};

}  // namespace velqor::bll
