#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

#include "base/task_group.h"
#include "testsupport/poll.h"

namespace velqor {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroupTest, RunsEveryTaskAndDrains) {
  TaskGroup g(4);
  std::atomic<int> n{0};
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(g.Go([&](const Context&) { ++n; }));
  EXPECT_TRUE(g.Drain(5s));
  EXPECT_EQ(n, 100);
  EXPECT_FALSE(g.Go([](const Context&) {})) << "no new work after drain";
}

TEST(TaskGroupTest, DrainReturnsAtItsBoundOnTheClockWithAStuckTask) {
  auto clock = std::make_shared<ManualClock>();
  std::latch release(1);
  std::promise<void> told;
  TaskGroup g(2, clock);
  struct Release {
    std::latch& l;
    ~Release() { l.count_down(); }  // lets the destructor join the stuck worker, also on failure
  } guard{release};
  std::latch running(2);  // both tasks started: Drain drops work still queued
  g.Go([&](const Context&) {
    running.count_down();
    release.wait();
  });
  g.Go([&](const Context& ctx) {
    running.count_down();
    ctx.Wait();
    told.set_value();
  });
  running.wait();
  auto drained = std::async(std::launch::async, [&] { return g.Drain(100ms); });
  ASSERT_TRUE(clock->WaitForAlarms(1, 60s)) << "Drain set no bound on the clock";
  clock->Advance(99ms);
  EXPECT_NE(drained.wait_for(0s), std::future_status::ready) << "Drain returned before its bound";
  clock->Advance(1ms);
  ASSERT_EQ(drained.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(drained.get());
  // The context handed to tasks ends when the bound passes.
  EXPECT_EQ(told.get_future().wait_for(60s), std::future_status::ready);
}

TEST(TaskGroupTest, ThrowingTaskDoesNotStopThePool) {
  TaskGroup g(1);
  std::atomic<int> n{0};
  g.Go([](const Context&) { throw std::runtime_error("x"); });
  g.Go([&](const Context&) { ++n; });
  EXPECT_TRUE(g.Drain(2s));
  EXPECT_EQ(n, 1);
}

// A task holding the last reference to its group's owner, dropped as the task is destroyed
// or inside its body: the group is destroyed on its own worker, which must neither join
// itself nor touch the group afterwards. Both end with the owner gone and the process alive.
TEST(TaskGroupTest, ATaskMayDropTheLastReferenceToItsGroup) {
  struct Flag {
    std::atomic<bool>* gone = nullptr;
    ~Flag() { gone->store(true); }
  };
  struct Owner {
    Flag flag;              // set once the group is destroyed
    TaskGroup group{1, 2};  // destroyed first
  };
  for (bool in_body : {false, true}) {
    SCOPED_TRACE(in_body ? "dropped in the body" : "dropped with the task");
    std::atomic<bool> gone{false};
    auto owner = std::make_shared<Owner>();
    owner->flag.gone = &gone;
    std::latch go(1);
    std::weak_ptr<Owner> weak = owner;
    ASSERT_TRUE(owner->group.Go([keep = owner, &go, in_body](const Context&) mutable {
      go.wait();
      if (in_body) keep.reset();
    }));
    owner.reset();
    EXPECT_FALSE(weak.expired()) << "the task holds the owner";
    go.count_down();
    EXPECT_TRUE(testsupport::PollUntil([&] { return gone.load(); }, 30s)) << "the owner was never destroyed";
  }
}

// Tasks that wait until released: a pool that grows runs as many at once as its bound, and
// no more.
TEST(TaskGroupTest, AGrowingPoolAddsThreadsForBusyTasksUpToItsBound) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void Now() {
      if (!done) p.set_value();
      done = true;
    }
    ~Release() { Now(); }  // lets the pool join its workers, also on failure
  } guard{release};
  TaskGroup g(1, 6);
  std::atomic<int> running{0}, most{0}, done{0};
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(g.Go([&](const Context&) {
      int now = ++running;
      for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      released.wait();
      --running;
      ++done;
    }));
  }
  EXPECT_TRUE(testsupport::PollUntil([&] { return running.load() == 6; })) << running.load() << " at once";
  guard.Now();
  EXPECT_TRUE(g.Drain(30s));
  EXPECT_EQ(done.load(), 8);
  EXPECT_EQ(most.load(), 6) << "beyond its bound";
}

TEST(ErrGroupTest, KeepsFirstErrorAndEndsTheOthers) {
  ErrGroup g(Context::Background());
  std::atomic<bool> other_cancelled{false};
  g.Go([](const Context&) { return errors::New("first"); });
  g.Go([&](const Context& ctx) {
    ctx.WaitFor(5s);
    other_cancelled = ctx.Done();
    return errors::New("second");
  });
  Error e = g.Wait();
  EXPECT_EQ(e.Text(), "first");
  EXPECT_TRUE(other_cancelled);
  ErrGroup ok(Context::Background());
  ok.Go([](const Context&) { return Error(); });
  EXPECT_TRUE(ok.Wait().ok());
}

}  // namespace
}  // namespace velqor
