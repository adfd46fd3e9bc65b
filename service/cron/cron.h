// The process's cron scheduler.
//
// `Cron` runs jobs on the schedules of expr.h, in the local zone, reading time only from its
// Clock (tests drive a ManualClock). One loop thread waits for the next due entry; each run
// gets a thread of its own, owned by the scheduler and joined by it. A run that comes due
// while the previous run of the same entry is still going is skipped, so one job never runs
// twice at once; different jobs may run at the same time. Entries may be added and removed
// while it runs; ids count 1, 2, ... per scheduler.
//
// `CustomCron` adds `AddFuncExt`: expressions with an optional seventh field for the year
// and "L" as the day of month for the last day of the month.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/started.h"
#include "errors/error.h"
#include "service/cron/schedule.h"
#include "service/util/timex/timex.h"

namespace velqor::service::cron {

using EntryID = int64_t;
using Func = std::function<void()>;

// A job given as an object.
class Job {
 public:
  virtual ~Job() = default;
  virtual void Run() = 0;
};

// One scheduled job as the scheduler sees it. Next and Prev are the zero time until known.
struct Entry {
  EntryID ID = 0;
  std::shared_ptr<const Schedule> schedule;
  TimePoint Next{};  // the next activation
  TimePoint Prev{};  // the last activation (run or skipped)
  bool Running = false;  // a run is going
  Func job;

  bool Valid() const { return ID != 0; }
};

class Cron {
 public:
  explicit Cron(std::shared_ptr<Clock> clock = Clock::Real());
  // Stops the loop and joins every run still going.
  ~Cron();
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  // Adds a job for an expression; the error is the parser's when it refuses it.
  Result<EntryID> AddFunc(std::string_view expr, Func fn);
  Result<EntryID> AddJob(std::string_view expr, std::shared_ptr<Job> job);
  // Adds a job for a schedule.
  EntryID Schedule(std::shared_ptr<const cron::Schedule> schedule, Func fn);

  // Entries in the order of their next activation (entries without one last).
  std::vector<Entry> Entries() const;
  // The entry with that id, or an invalid entry.
  Entry GetEntry(EntryID id) const;
  // Removes the entry; a run already going finishes.
  void Remove(EntryID id);
  // The zone in which schedules are read.
  util::timex::Zone Location() const { return util::timex::Zone::Local(); }

  // Starts the loop on a thread of its own; nothing when it already runs.
  void Start();
  // Runs the loop on the caller's thread until Stop.
  void Run();
  // Ends the loop (joining its thread): no run starts afterwards. Runs already going are not
  // waited for; Wait or the destructor joins them.
  void Stop();
  // Joins every run that is still going.
  void Wait();

  const std::shared_ptr<Clock>& clock() const { return clock_; }

 private:
  struct Slot {
    Entry entry;
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  };
  struct RunThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void Loop();
  void ScheduleAllLocked();
  // Under mu_: starts the run of a due slot unless its previous run is still going.
  void Launch(Slot& slot);
  void ReapLocked(std::vector<std::thread>* finished);
  void WakeLocked(std::unique_lock<std::mutex>& lk);

  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::condition_variable loop_cv_;  // Run waits here for Stop
  std::list<Slot> slots_;
  EntryID next_id_ = 0;
  bool running_ = false;   // a loop is active
  bool stopping_ = false;
  CancelFunc wake_;        // ends the loop's current sleep
  std::thread loop_thread_;
  std::list<RunThread> runs_;
};

// Makes the process's scheduler and starts it; the clean function stops it. Never fails.
Result<Started<std::shared_ptr<Cron>>> InitCron(std::shared_ptr<Clock> clock = Clock::Real());

class CustomCron {
 public:
  explicit CustomCron(std::shared_ptr<Cron> cron) : cron_(std::move(cron)) {}

  // Every operation of the scheduler.
  Cron* operator->() const { return cron_.get(); }
  Cron& scheduler() const { return *cron_; }

  // Adds a job for a six-field expression whose day of month may be "L" (the last day of
  // the month), or a seven-field one whose last field limits the years: "*" or "?" for every
  // year, "a-b" for a range (both included; anything but exactly two whole numbers means
  // every year), or a list "a,b,c" (parts that are not whole numbers are dropped). The error
  // is the scheduler's refusal of the remaining expression.
  Result<EntryID> AddFuncExt(std::string_view expr, Func fn);

 private:
  std::shared_ptr<Cron> cron_;
};

// The schedule AddFuncExt gives the scheduler for an expression (tests, the demo).
Result<std::shared_ptr<Schedule>> ParseExt(std::string_view expr);

// The next n activations of a schedule after t.
std::vector<TimePoint> NextRuns(const Schedule& schedule, TimePoint t, int n);

}  // namespace velqor::service::cron
