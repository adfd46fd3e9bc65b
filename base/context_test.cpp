#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "testsupport/poll.h"

namespace velqor {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelWakesWaiterOnAnotherThreadAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> woke{false};
  auto start = std::chrono::steady_clock::now();
  std::thread waiter([&, c = ctx] {
    c.Wait();
    woke = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  auto cancelled_at = std::chrono::steady_clock::now();
  cancel();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 500ms);
  EXPECT_TRUE(ctx.Err().Is(errors::Canceled()));
  (void)start;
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

TEST(ContextTest, DeadlineEndsWaitAndRunsCallbacks) {
  // Read before the deadline is set: read after it, a descheduled thread sees less than 30ms.
  auto t0 = std::chrono::steady_clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  std::atomic<int> calls{0};
  DoneCallback cb = ctx.OnDone([&] { ++calls; });
  EXPECT_TRUE(ctx.WaitFor(5s));
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 25ms);
  EXPECT_LT(waited, 1s);
  EXPECT_TRUE(ctx.Err().Is(errors::DeadlineExceeded()));
  // The timer thread may still be finishing the callback.
  EXPECT_TRUE(testsupport::PollUntil([&] { return calls > 0; }));
  EXPECT_EQ(calls, 1);
  cancel();
  EXPECT_EQ(calls, 1) << "callbacks run once";
  // A child may not outlive its parent's deadline.
  auto [longer, c2] = WithTimeout(ctx, 1h);
  EXPECT_TRUE(longer.Done());
  (void)c2;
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
  std::thread t([&] { reached = clock.SleepUntil(Context(), start + 10s); });
  ASSERT_TRUE(clock.WaitForSleepers(1, 2s));
  clock.Advance(5s);
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(reached);
  clock.Advance(5s);
  t.join();
  EXPECT_TRUE(reached);

  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<bool> r2{true};
  std::thread t2([&, c = ctx] { r2 = clock.SleepUntil(c, clock.Now() + 1h); });
  ASSERT_TRUE(clock.WaitForSleepers(1, 2s));
  cancel();
  t2.join();
  EXPECT_FALSE(r2);
}

}  // namespace
}  // namespace velqor
