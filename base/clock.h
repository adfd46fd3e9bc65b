// Wall-clock time, injected wherever something expires, repeats or is scheduled, so that tests
// advance a manual clock instead of sleeping.
//
// Context deadlines follow a clock too (WithTimeout(ctx, d, clock), see base/context.h): on a
// ManualClock, the Advance or Set that reaches a deadline ends that context before it returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/context.h"

namespace velqor {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using Duration = std::chrono::system_clock::duration;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Blocks until the clock reads `until` or later, or ctx is done. True when the time came.
  virtual bool SleepUntil(const Context& ctx, TimePoint until) const = 0;
  bool SleepFor(const Context& ctx, Duration d) const { return SleepUntil(ctx, Now() + d); }

  // Alarms end the Context deadlines set on this clock. A clock that moves with real time keeps
  // the default, which returns 0: the context then turns the deadline once into steady time for
  // its own timer thread, so a wall-clock jump neither stretches nor cuts it. A clock that moves
  // only when told calls `fire` once, on the thread that moves it to `at` or later, and returns
  // an id for RemoveAlarm. `fire` must be quick and must not call back into the clock's lock.
  virtual uint64_t AddAlarm(TimePoint at, std::function<void()> fire) const;
  // Drops an alarm that has not fired; an unknown id is ignored.
  virtual void RemoveAlarm(uint64_t id) const;

  // The process's real clock.
  static std::shared_ptr<Clock> Real();
};

// A clock that moves only when told. Sleepers wake, and the deadlines of contexts set on this
// clock pass, when Advance or Set reaches their time: the deadlines' contexts have ended (and
// run their OnDone callbacks, on the caller's thread) by the time Advance or Set returns.
// Set backwards never revives a context whose deadline has already passed.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1700000000)));
  TimePoint Now() const override;
  bool SleepUntil(const Context& ctx, TimePoint until) const override;
  uint64_t AddAlarm(TimePoint at, std::function<void()> fire) const override;
  void RemoveAlarm(uint64_t id) const override;
  void Advance(Duration d);
  void Set(TimePoint t);
  // Number of callers currently blocked in SleepUntil (lets tests wait for a sleeper).
  int Sleepers() const;
  // Blocks (really) until at least n callers sleep, or the timeout passes.
  bool WaitForSleepers(int n, std::chrono::milliseconds timeout) const;
  // Number of context deadlines on this clock still to pass (lets tests wait until the code
  // under test has set its deadline before moving the clock).
  int Alarms() const;
  // Blocks (really) until at least n deadlines are set, or the timeout passes.
  bool WaitForAlarms(int n, std::chrono::milliseconds timeout) const;

 private:
  // Takes the alarms now due, releases the lock, then fires them in time order.
  void FireDue(std::unique_lock<std::mutex>& lk);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  TimePoint now_;
  mutable int sleepers_ = 0;
  mutable uint64_t next_alarm_ = 0;
  mutable std::map<std::pair<TimePoint, uint64_t>, std::function<void()>> alarms_;
  mutable std::map<uint64_t, TimePoint> alarm_at_;
};

}  // namespace velqor
