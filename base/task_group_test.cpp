#include <gtest/gtest.h>

#include <atomic>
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

TEST(TaskGroupTest, DrainReturnsWithinItsBoundWithAStuckTask) {
  std::latch release(1);
  std::atomic<bool> saw_cancel{false};
  TaskGroup g(2);
  g.Go([&](const Context&) { release.wait(); });
  g.Go([&](const Context& ctx) {
    ctx.Wait();
    saw_cancel = true;
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(g.Drain(100ms));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 90ms);
  EXPECT_LT(took, 1s);
  // The context handed to tasks ends when the bound passes.
  EXPECT_TRUE(testsupport::PollUntil([&] { return saw_cancel.load(); }));
  release.count_down();  // lets the destructor join the stuck worker
}

TEST(TaskGroupTest, ThrowingTaskDoesNotStopThePool) {
  TaskGroup g(1);
  std::atomic<int> n{0};
  g.Go([](const Context&) { throw std::runtime_error("x"); });
  g.Go([&](const Context&) { ++n; });
  EXPECT_TRUE(g.Drain(2s));
  EXPECT_EQ(n, 1);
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
