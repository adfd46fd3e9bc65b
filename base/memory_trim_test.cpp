#include "base/memory_trim.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "base/task_group.h"
#include "testsupport/gate.h"
#include "testsupport/poll.h"

namespace velqor {
namespace {

using namespace std::chrono_literals;

// Asks that come while a trim runs are covered by one more run, not one each; an ask after the
// last run ends starts a new one; a pool that takes no task leaves the next ask free to post.
TEST(MemoryTrim, AsksDuringARunAreCoveredByOneMoreRun) {
  testsupport::Gate gate;
  std::atomic<int> runs{0};
  MemoryTrim trim([&] {
    if (runs.fetch_add(1) == 0) gate.Wait();
  });
  TaskGroup tasks(4);
  std::atomic<int> posted{0};
  auto post = [&](std::function<void()> run) {
    ++posted;
    return tasks.Go([run = std::move(run)](const Context&) { run(); });
  };
  trim.Ask(post);
  ASSERT_TRUE(testsupport::PollUntil([&] { return gate.arrived.load() == 1; }, 10s, 1ms));
  for (int i = 0; i < 5; ++i) trim.Ask(post);
  gate.Open();
  ASSERT_TRUE(testsupport::PollUntil([&] { return tasks.Pending() == 0; }, 10s, 1ms));
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(posted.load(), 1);

  trim.Ask(post);
  ASSERT_TRUE(testsupport::PollUntil([&] { return runs.load() == 3 && tasks.Pending() == 0; }, 10s, 1ms));
  EXPECT_EQ(posted.load(), 2);

  int refused = 0;
  trim.Ask([&](std::function<void()>) { ++refused; return false; });
  trim.Ask(post);
  ASSERT_TRUE(testsupport::PollUntil([&] { return runs.load() == 4 && tasks.Pending() == 0; }, 10s, 1ms));
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(posted.load(), 3);
  tasks.Drain(5s);
}

}  // namespace
}  // namespace velqor
