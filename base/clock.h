// Wall-clock time, injected wherever something expires, repeats or is scheduled, so that tests
// advance a manual clock instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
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

  // The process's real clock.
  static std::shared_ptr<Clock> Real();
};

// A clock that moves only when told. Sleepers wake when Advance or Set reaches their time.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1700000000)));
  TimePoint Now() const override;
  bool SleepUntil(const Context& ctx, TimePoint until) const override;
  void Advance(Duration d);
  void Set(TimePoint t);
  // Number of callers currently blocked in SleepUntil (lets tests wait for a sleeper).
  int Sleepers() const;
  // Blocks (really) until at least n callers sleep, or the timeout passes.
  bool WaitForSleepers(int n, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  TimePoint now_;
  mutable int sleepers_ = 0;
};

}  // namespace velqor
