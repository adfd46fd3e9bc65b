#include "base/clock.h"

namespace velqor {

namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  bool SleepUntil(const Context& ctx, TimePoint until) const override {
    // Wait on the steady clock so that a wall-clock jump does not stretch the sleep; check the
    // wall clock again at the end in case it moved.
    for (;;) {
      auto left = until - std::chrono::system_clock::now();
      if (left <= Duration::zero()) return true;
      if (ctx.WaitFor(left)) return false;
    }
  }
};

}  // namespace

std::shared_ptr<Clock> Clock::Real() {
  static std::shared_ptr<Clock> c = std::make_shared<RealClock>();
  return c;
}

ManualClock::ManualClock(TimePoint start) : now_(start) {}

Clock::TimePoint ManualClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

bool ManualClock::SleepUntil(const Context& ctx, TimePoint until) const {
  bool cancelled = false;
  // Registered before taking the lock: on a context that is already done it runs at once.
  DoneCallback cb = ctx.OnDone([&] {
    {
      std::lock_guard g(mu_);
      cancelled = true;
    }
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  if (now_ >= until) return true;
  ++sleepers_;
  cv_.notify_all();
  cv_.wait(lk, [&] { return now_ >= until || cancelled; });
  --sleepers_;
  bool reached = now_ >= until;
  lk.unlock();
  cb.Reset();
  return reached;
}

void ManualClock::Advance(Duration d) {
  std::lock_guard lk(mu_);
  now_ += d;
  cv_.notify_all();
}

void ManualClock::Set(TimePoint t) {
  std::lock_guard lk(mu_);
  now_ = t;
  cv_.notify_all();
}

int ManualClock::Sleepers() const {
  std::lock_guard lk(mu_);
  return sleepers_;
}

bool ManualClock::WaitForSleepers(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return sleepers_ >= n; });
}

}  // namespace velqor
