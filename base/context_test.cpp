#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "testsupport/poll.h"

namespace velqor {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelWakesWaiterOnAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> waiting{false}, woke{false};
  std::thread waiter([&, c = ctx] {
    waiting = true;
    c.Wait();
    woke = true;
  });
  while (!waiting) std::this_thread::yield();
  EXPECT_FALSE(woke) << "Wait returned before the cancel";
  cancel();
  waiter.join();  // a missed wake-up hangs here until the test's own timeout
  EXPECT_TRUE(ctx.Err().Is(errors::Canceled()));
}

TEST(ContextTest, ParentEndsChildrenNotTheOtherWay) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent.WithField("k", "v"));
  auto [grandchild, cancel_gc] = WithTimeout(child, 1h);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  auto [child2, c2] = WithCancel(parent);
  cancel_parent();
  EXPECT_TRUE(child2.Done());
  // A child made of an ended parent starts ended.
  auto [late, c3] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
  (void)cancel_gc;
  (void)c2;
  (void)c3;
}

// Real-time deadlines, with and without the real clock passed in: the steady timer thread ends
// them. Only lower bounds on the wait: a loaded machine may be late, never early.
TEST(ContextTest, RealTimeDeadlineEndsWaitAndRunsCallbacks) {
  for (bool with_clock : {false, true}) {
    SCOPED_TRACE(with_clock);
    auto t0 = std::chrono::steady_clock::now();
    auto [ctx, cancel] = with_clock ? WithTimeout(Context::Background(), 30ms, Clock::Real())
                                    : WithTimeout(Context::Background(), 30ms);
    std::promise<void> called;
    std::atomic<int> calls{0};
    DoneCallback cb = ctx.OnDone([&] {
      if (++calls == 1) called.set_value();
    });
    EXPECT_TRUE(ctx.WaitFor(60s));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
    EXPECT_TRUE(ctx.Err().Is(errors::DeadlineExceeded()));
    // The timer thread may still be running the callback.
    ASSERT_EQ(called.get_future().wait_for(60s), std::future_status::ready);
    cancel();
    EXPECT_EQ(calls, 1) << "callbacks run once";
    EXPECT_TRUE(ctx.Err().Is(errors::DeadlineExceeded())) << "a later cancel changes nothing";
    // A child may not outlive its parent's deadline.
    auto [longer, c2] = WithTimeout(ctx, 1h);
    EXPECT_TRUE(longer.Done());
    (void)c2;
  }
}

// How a deadline on a manual clock ends, step by step; each step checks the state it leaves.
TEST(ContextTest, DeadlineOnManualClockFollowsAdvanceAndSet) {
  enum class Op { kAdvance, kSetBack, kCancel };
  struct Step {
    Op op;
    std::chrono::seconds by;  // Advance by, or Set back by
    bool done;
    const char* err;          // "canceled", "deadline" or "" while live
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"advance in two steps", {{Op::kAdvance, 9s, false, ""}, {Op::kAdvance, 1s, true, "deadline"}}},
      {"advance far past", {{Op::kAdvance, 1h, true, "deadline"}}},
      {"set back keeps a passed deadline",
       {{Op::kAdvance, 10s, true, "deadline"}, {Op::kSetBack, 1h, true, "deadline"}}},
      {"set back before the deadline delays it",
       {{Op::kSetBack, 5s, false, ""}, {Op::kAdvance, 10s, false, ""}, {Op::kAdvance, 5s, true, "deadline"}}},
      {"cancel before the deadline",
       {{Op::kAdvance, 5s, false, ""}, {Op::kCancel, 0s, true, "canceled"}, {Op::kAdvance, 1h, true, "canceled"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<ManualClock>();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s, clock);
    std::atomic<int> calls{0};
    DoneCallback cb = ctx.OnDone([&] { ++calls; });
    ASSERT_EQ(clock->Alarms(), 1);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      switch (s.op) {
        case Op::kAdvance: clock->Advance(s.by); break;
        case Op::kSetBack: clock->Set(clock->Now() - s.by); break;
        case Op::kCancel: cancel(); break;
      }
      // Nothing to wait for: the step itself ends the context and runs its callbacks.
      EXPECT_EQ(ctx.Done(), s.done);
      EXPECT_EQ(calls, s.done ? 1 : 0);
      Error err = ctx.Err();
      EXPECT_EQ(!err, std::string(s.err).empty());
      EXPECT_EQ(err.Is(errors::DeadlineExceeded()), std::string(s.err) == "deadline");
      EXPECT_EQ(err.Is(errors::Canceled()), std::string(s.err) == "canceled");
      EXPECT_EQ(clock->Alarms(), s.done ? 0 : 1) << "an ended context leaves no alarm behind";
    }
  }
}

TEST(ContextTest, DeadlineOnManualClockWakesWaitersAndReachesChildren) {
  auto clock = std::make_shared<ManualClock>();
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 10s, clock);
  auto [child, cancel_child] = WithCancel(parent.WithField("k", "v"));
  auto [longer, cancel_longer] = WithTimeout(parent, 1h, clock);
  auto [shorter, cancel_shorter] = WithTimeout(parent, 3s, clock);
  // Real time bounds the wait only as a guard: the clock, not the wait, must end it.
  auto waited = std::async(std::launch::async, [c = child] { return c.WaitFor(60s); });
  EXPECT_EQ(clock->Alarms(), 2) << "a child on the parent's clock with a later deadline needs none";

  // Deadline() reads the time left on the clock, in steady time, and children keep the earliest.
  auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(parent.Deadline());
  EXPECT_GE(*parent.Deadline() - before, 10s);
  EXPECT_LT(*longer.Deadline() - before, 30min) << "capped by the parent's 10s, not its own hour";
  EXPECT_LT(*shorter.Deadline(), *parent.Deadline());

  clock->Advance(3s);
  EXPECT_TRUE(shorter.Err().Is(errors::DeadlineExceeded()));
  EXPECT_FALSE(parent.Done()) << "a child's deadline never ends the parent";
  EXPECT_FALSE(child.Done());

  clock->Advance(7s);
  EXPECT_TRUE(waited.get()) << "WaitFor woke on the clock's move";
  for (const Context* c : {&parent, &child, &longer}) {
    EXPECT_TRUE(c->Err().Is(errors::DeadlineExceeded()));
  }
  // A child made after the deadline passed starts ended; one on a passed clock time too.
  EXPECT_TRUE(WithCancel(parent).first.Done());
  EXPECT_TRUE(WithTimeout(Context::Background(), 0s, clock).first.Err().Is(errors::DeadlineExceeded()));
  EXPECT_EQ(clock->Alarms(), 0);
  (void)cancel_parent;
  (void)cancel_child;
  (void)cancel_longer;
  (void)cancel_shorter;
}

TEST(ContextTest, DroppedContextLeavesNoAlarmAndMixedClocksBothHold) {
  auto clock = std::make_shared<ManualClock>();
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s, clock);
    EXPECT_EQ(clock->Alarms(), 1);
  }
  EXPECT_EQ(clock->Alarms(), 0);

  // A manual-clock deadline under a real-time one: whichever passes first ends the child.
  auto [real, cancel_real] = WithTimeout(Context::Background(), 1h);
  auto [child, cancel_child] = WithTimeout(real, 10s, clock);
  EXPECT_LT(*child.Deadline(), *real.Deadline());
  clock->Advance(10s);
  EXPECT_TRUE(child.Err().Is(errors::DeadlineExceeded()));
  EXPECT_FALSE(real.Done());
  // And a real-time deadline under a manual-clock one.
  auto [manual, cancel_manual] = WithTimeout(Context::Background(), 10s, clock);
  auto [inner, cancel_inner] = WithTimeout(manual, 1h);
  EXPECT_LT(*inner.Deadline() - Context::Clock::now(), 30min) << "capped by the manual clock's 10s";
  clock->Advance(10s);
  EXPECT_TRUE(inner.Err().Is(errors::DeadlineExceeded()));
  (void)cancel_real;
  (void)cancel_child;
  (void)cancel_manual;
  (void)cancel_inner;
}

// A clock whose alarms fire only when the test says, so that a deadline can have passed on
// the clock while its alarm is still on the way.
class HeldAlarmClock final : public Clock {
 public:
  TimePoint Now() const override { return now_; }
  bool SleepUntil(const Context&, TimePoint) const override { return true; }
  uint64_t AddAlarm(TimePoint, std::function<void()> fire) const override {
    fire_ = std::move(fire);
    return 1;
  }
  void RemoveAlarm(uint64_t) const override {}
  TimePoint now_{std::chrono::seconds(1700000000)};
  mutable std::function<void()> fire_;
};

TEST(ContextTest, DoneAndErrOnlyLookSoCallbacksMayTakeTheCallersLock) {
  auto clock = std::make_shared<HeldAlarmClock>();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1s, clock);
  auto [child, cancel_child] = WithCancel(ctx);
  std::mutex mu;
  bool holding = false;  // mu is held by the test: a callback now would deadlock on it
  int calls = 0, calls_under_lock = 0;
  auto note = [&] {
    if (holding) {
      ++calls_under_lock;
      return;
    }
    std::lock_guard lk(mu);
    ++calls;
  };
  DoneCallback cb = ctx.OnDone(note);
  DoneCallback child_cb = child.OnDone(note);
  clock->now_ += 1s;
  {
    std::lock_guard lk(mu);
    holding = true;
    EXPECT_TRUE(child.Done());
    EXPECT_TRUE(ctx.Err().Is(errors::DeadlineExceeded()));
    EXPECT_EQ(calls_under_lock, 0);
    holding = false;
  }
  EXPECT_EQ(calls, 0);
  ASSERT_TRUE(clock->fire_);
  clock->fire_();
  EXPECT_EQ(calls, 2) << "the alarm runs the callbacks of the context and of its child";
  cancel();
  EXPECT_TRUE(child.Err().Is(errors::DeadlineExceeded())) << "the error seen first stays";
  (void)cancel_child;
}

TEST(ContextTest, SystemDeadlineIsTheTimeLeftFromNow) {
  EXPECT_FALSE(SystemDeadline(Context::Background()).has_value());
  auto [plain, cancel_plain] = WithCancel(Context::Background());
  EXPECT_FALSE(SystemDeadline(plain).has_value());
  cancel_plain();

  auto before = std::chrono::system_clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
  auto d = SystemDeadline(ctx);
  auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(d.has_value());
  // Read after the deadline was set, so at most an hour from `after` and, however slow the
  // machine, not earlier than an hour from `before` minus the time the two reads took.
  EXPECT_LE(*d, after + 1h);
  EXPECT_GE(*d, before + 1h - (after - before));
  cancel();
}

TEST(ContextTest, RemovedCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> calls{0};
  {
    DoneCallback cb = ctx.OnDone([&] { ++calls; });
  }
  cancel();
  EXPECT_EQ(calls, 0);
  DoneCallback late = ctx.OnDone([&] { ++calls; });
  EXPECT_EQ(calls, 1) << "an ended context runs the callback at once";
}

// The owner of a callback may go as soon as its Reset returns, also while the context is
// running a sibling callback on another thread (ASan reports the use after free otherwise).
TEST(ContextTest, ResetWhileASiblingRunsMeansTheCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable cv;
  bool first_running = false, release_first = false;
  DoneCallback first = ctx.OnDone([&] {
    std::unique_lock l(mu);
    first_running = true;
    cv.notify_all();
    cv.wait(l, [&] { return release_first; });
  });
  auto owner = std::make_unique<std::atomic<int>>(0);
  DoneCallback second = ctx.OnDone([p = owner.get()] { ++*p; });

  std::thread canceller([c = cancel] { c(); });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return first_running; }));
  }
  second.Reset();  // the first callback is still running
  EXPECT_EQ(owner->load(), 0);
  owner.reset();
  {
    std::lock_guard l(mu);
    release_first = true;
  }
  cv.notify_all();
  canceller.join();
  first.Reset();
}

TEST(ContextTest, ACallbackMayResetItselfAndItsSiblings) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> calls{0};
  DoneCallback self, later;
  // Ids are handed out in order and run in order: the first resets itself and the third.
  self = ctx.OnDone([&] {
    ++calls;
    self.Reset();  // must not wait for itself
    later.Reset();
  });
  DoneCallback middle = ctx.OnDone([&] { ++calls; });
  later = ctx.OnDone([&] { calls += 100; });
  cancel();
  EXPECT_EQ(calls, 2);
}

TEST(ContextTest, ValuesFieldsAndMetadata) {
  static const int kKey = 0;
  Context base;
  Context a = base.WithValue(&kKey, std::string("v1")).WithField("user", "u1").WithField("project", "p");
  Context b = a.WithField("user", "u2").WithTrace("t1", "s1");
  EXPECT_EQ(*b.ValueAs<std::string>(&kKey), "v1");
  EXPECT_EQ(base.Value(&kKey), nullptr);
  auto fields = b.Fields();
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].first, "user");
  EXPECT_EQ(fields[0].second, "u2");
  EXPECT_EQ(fields[1].first, "project");
  EXPECT_EQ(a.Fields()[0].second, "u1") << "deriving never changes the parent";
  EXPECT_EQ(b.TraceID(), "t1");
  EXPECT_EQ(a.TraceID(), "");
  Context m = b.WithIncomingMetadata({{"x-request-project", "p1"}, {"x-request-project", "p2"}});
  EXPECT_EQ(m.Incoming("x-request-project"), "p1");
  Context o = m.AppendOutgoing("authorization", "Bearer x").AppendOutgoing("lang", "zh");
  EXPECT_EQ(o.OutgoingMetadata().size(), 2u);
  EXPECT_TRUE(m.OutgoingMetadata().empty());
}

TEST(ManualClockTest, SleeperWakesOnAdvanceOrCancel) {
  ManualClock clock;
  auto start = clock.Now();
  std::atomic<bool> reached{false};
  Clock::TimePoint woke_at{};
  std::thread t([&] {
    reached = clock.SleepUntil(Context(), start + 10s);
    woke_at = clock.Now();
  });
  ASSERT_TRUE(clock.WaitForSleepers(1, 60s));
  clock.Advance(5s);
  clock.Advance(5s);
  t.join();
  EXPECT_TRUE(reached);
  EXPECT_EQ(woke_at, start + 10s) << "the sleeper woke before its time came";

  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<bool> r2{true};
  std::thread t2([&, c = ctx] { r2 = clock.SleepUntil(c, clock.Now() + 1h); });
  ASSERT_TRUE(clock.WaitForSleepers(1, 60s));
  cancel();
  t2.join();
  EXPECT_FALSE(r2);
}

}  // namespace
}  // namespace velqor
