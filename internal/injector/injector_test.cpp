// The creation order's unwinding, the shutdown's drain of background work, and the Redis client
// and the script runner made from the settings record.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors/error.h"
#include "internal/config/config.h"
#include "internal/injector/injector.h"
#include "jsrun/jsrun.h"
#include "testsupport/poll.h"

namespace velqor::internal {
namespace {

using testing::ElementsAreArray;

// Constructors that record what they make and release, the k-th of them failing.
struct Recorder {
  std::vector<std::string> log;
  std::vector<Step> Steps(int n, int fail_at) {
    std::vector<Step> steps;
    for (int i = 1; i <= n; ++i) {
      steps.push_back({"s" + std::to_string(i), [this, i, fail_at]() -> Result<Started<void>> {
                         log.push_back("make " + std::to_string(i));
                         if (i == fail_at) return errors::New("step " + std::to_string(i) + " failed");
                         return Started<void>{[this, i] { log.push_back("clean " + std::to_string(i)); }};
                       }});
    }
    return steps;
  }
};

TEST(RunSteps, AFailureAtStepKReleasesTheEarlierStepsNewestFirst) {
  constexpr int kSteps = 5;
  for (int k = 1; k <= kSteps; ++k) {
    SCOPED_TRACE(k);
    Recorder rec;
    auto r = RunSteps(rec.Steps(kSteps, k));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "step " + std::to_string(k) + " failed");
    std::vector<std::string> want;
    for (int i = 1; i <= k; ++i) want.push_back("make " + std::to_string(i));
    for (int i = k - 1; i >= 1; --i) want.push_back("clean " + std::to_string(i));
    EXPECT_THAT(rec.log, ElementsAreArray(want));
  }
}

TEST(RunSteps, TheCleanFunctionOfASuccessReleasesEverythingNewestFirstOnce) {
  Recorder rec;
  auto r = RunSteps(rec.Steps(3, 0));
  ASSERT_TRUE(r.ok());
  EXPECT_THAT(rec.log, ElementsAreArray({"make 1", "make 2", "make 3"}));
  r->clean();
  r->clean();  // a second run finds nothing left
  EXPECT_THAT(rec.log, ElementsAreArray({"make 1", "make 2", "make 3", "clean 3", "clean 2", "clean 1"}));
}

TEST(ShutdownSequence, InFlightBackgroundWorkIsDrainedWithinItsBoundBeforeTheCleanUps) {
  using namespace std::chrono_literals;
  auto clock = std::make_shared<ManualClock>();
  auto tasks = std::make_shared<TaskGroup>(4, clock);
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string s) {
    std::lock_guard lk(mu);
    order.push_back(std::move(s));
  };
  std::latch started(2), short_may_end(1);
  std::promise<void> short_ended;
  // Work that ends by itself after the stop has begun.
  ASSERT_TRUE(tasks->Go([&](const Context&) {
    started.count_down();
    short_may_end.wait();
    note("short done");
    short_ended.set_value();
  }));
  // Work that only ends when told to: it must be told when the bound passes.
  ASSERT_TRUE(tasks->Go([&](const Context& ctx) {
    started.count_down();
    ctx.WaitFor(60s);
    note(ctx.Err() ? "long told to stop" : "long ran out");
  }));
  started.wait();

  constexpr auto kBound = 600ms;
  CleanFunc clean = ShutdownSequence(tasks, kBound, [&] { note("app"); }, [&] { note("injector"); });
  auto stopped = std::async(std::launch::async, clean);
  ASSERT_TRUE(clock->WaitForAlarms(1, 60s)) << "the drain set no bound on the clock";
  short_may_end.count_down();
  ASSERT_EQ(short_ended.get_future().wait_for(60s), std::future_status::ready);
  clock->Advance(kBound - 1ms);
  EXPECT_NE(stopped.wait_for(0s), std::future_status::ready) << "the clean-ups ran before the bound";
  clock->Advance(1ms);
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
  // The long task gets its stop once the bound passes and ends right after (the clean-up still
  // holds the group, so dropping ours would join nothing).
  EXPECT_TRUE(testsupport::PollUntil([&] {
    std::lock_guard lk(mu);
    return order.size() >= 4;
  }));
  std::lock_guard lk(mu);
  ASSERT_EQ(order.size(), 4u) << testing::PrintToString(order);
  EXPECT_EQ(order[0], "short done");
  EXPECT_THAT(std::vector<std::string>(order.begin() + 1, order.end()),
              testing::UnorderedElementsAre("long told to stop", "app", "injector"));
  EXPECT_LT(std::find(order.begin(), order.end(), "app"), std::find(order.begin(), order.end(), "injector"));
}

TEST(ShutdownSequence, WorkThatFinishesInTimeEndsBeforeTheApplicationStops) {
  using namespace std::chrono_literals;
  // The bound is on a clock nobody moves: only the work's own end lets the drain return.
  auto tasks = std::make_shared<TaskGroup>(2, std::make_shared<ManualClock>());
  std::atomic<bool> finished{false};
  std::atomic<bool> seen_by_app{false};
  std::latch may_end(1);
  ASSERT_TRUE(tasks->Go([&](const Context&) {
    may_end.wait();
    finished = true;
  }));
  CleanFunc clean = ShutdownSequence(tasks, 5s, [&] { seen_by_app = finished.load(); }, nullptr);
  auto stopped = std::async(std::launch::async, clean);
  may_end.count_down();
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready) << "the drain waited for the whole bound";
  EXPECT_TRUE(seen_by_app);
  EXPECT_FALSE(tasks->Go([](const Context&) {}));
}

// The runner's bound on one script call is Timeout of the driver section as it stands at the
// start. The engine starts once per process, so this is the only test that starts it.
TEST(InitJsRunner, TheScriptTimeLimitIsTheServiceTimeout) {
  using namespace std::chrono_literals;
  const int64_t saved = config::C.Service.Timeout;
  config::C.Service.Timeout = 1;
  auto clean = InitJsRunner();
  config::C.Service.Timeout = saved;
  ASSERT_TRUE(clean.ok()) << clean.error().Text();
  auto start = std::chrono::steady_clock::now();
  auto got = jsrun::Run(Context(), "function handler() { for (;;) {} }", {});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Text(), testing::HasSubstr("time limit of 1000ms"));
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 30s);
  EXPECT_EQ(*jsrun::Run(Context(), "function handler(a) { return a + 1; }", {41}), 42);

  // Flow templates run their scripts on this runner, under the same bound.
  Injector inj;
  auto steps = InjectorSteps(inj);
  auto step = std::find_if(steps.begin(), steps.end(),
                           [](const Step& s) { return s.name == "flow templates"; });
  ASSERT_NE(step, steps.end());
  ASSERT_TRUE(step->make().ok());
  ASSERT_TRUE(inj.Templates);
  service::flow::expr::Context c = *inj.Templates;
  c.Variables = R"({"a":2})";
  Context ctx = service::flow::expr::WithContext(Context(), c);
  auto value = service::flow::expr::Evaluate(ctx, "{# {{a}} + 1#}");
  ASSERT_TRUE(value.ok()) << value.error().Text();
  EXPECT_EQ(*value, 3);
  auto endless = service::flow::expr::Evaluate(ctx, "{# (function() { for (;;) {} })() #}");
  ASSERT_FALSE(endless.ok());
  EXPECT_THAT(endless.error().Text(), testing::HasSubstr("time limit of 1000ms"));
  clean->clean();
}

// The automatic reloads' scheduler stands after the store and the platform client, so its
// clean-up runs before theirs, and that clean-up returns only once the runs still going are over.
TEST(InjectorSteps, TheReloadSchedulerIsJoinedBeforeTheStoreAndTheClient) {
  using namespace std::chrono_literals;
  Injector inj;
  auto steps = InjectorSteps(inj);
  auto at = [&](const char* name) {
    return std::find_if(steps.begin(), steps.end(), [&](const Step& s) { return s.name == name; });
  };
  ASSERT_NE(at("cron"), steps.end());
  EXPECT_GT(at("cron"), at("reldb"));
  EXPECT_GT(at("cron"), at("apiclient"));

  auto made = at("cron")->make();
  ASSERT_TRUE(made.ok()) << made.error().Text();
  std::atomic<bool> started{false}, finished{false};
  std::latch release(1);
  ASSERT_TRUE(inj.Cron->AddFunc("* * * * * *", [&] {
    if (started.exchange(true)) return;
    release.wait();
    finished = true;
  }).ok());
  ASSERT_TRUE(testsupport::PollUntil([&] { return started.load(); }, 10s));
  auto cleaned = std::async(std::launch::async, [&] {
    made->clean();
    return finished.load();
  });
  EXPECT_EQ(cleaned.wait_for(100ms), std::future_status::timeout);
  release.count_down();
  EXPECT_TRUE(cleaned.get()) << "the clean-up returned with a run still going";
}

// The client is made from the App.Redis section as it stands: its address and its password
// reach the connection.
TEST(InitRedisDB, UsesTheRedisSectionOfTheSettings) {
  const char* addr = std::getenv("VELQOR_TEST_REDIS");
  if (!addr) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << "VELQOR_TEST_REDIS is not set";
    GTEST_SKIP() << "VELQOR_TEST_REDIS is not set";
  }
  const service::config::Redis saved = config::C.App.Redis;
  struct Case {
    const char* name;
    std::vector<std::string> addrs;
    std::string password;
    bool ok;
  } cases[] = {
      {"reachable server", {addr}, "", true},
      // The test server has no password, so a password sent with AUTH is refused.
      {"password is sent", {addr}, "not-configured", false},
      {"dead address", {"127.0.0.1:1"}, "", false},
  };
  for (const Case& c : cases) {
    config::C.App.Redis = {};
    config::C.App.Redis.Addrs = c.addrs;
    config::C.App.Redis.Password = c.password;
    auto r = InitRedisDB();
    ASSERT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? "" : r.error().Text());
    if (!r.ok()) {
      EXPECT_EQ(r.error().Text().rfind("Redis客户端Ping错误: ", 0), 0u) << c.name;
      continue;
    }
    auto [client, clean] = *r;
    Context ctx;
    const std::string key = "velqor-injector-test-" + std::to_string(::getpid());
    ASSERT_TRUE(client->Set(ctx, key, "v", std::chrono::milliseconds(10000)).ok());
    EXPECT_EQ(*client->Get(ctx, key), "v");
    EXPECT_TRUE(client->Del(ctx, {key}).ok());
    clean();
  }
  config::C.App.Redis = saved;
}

}  // namespace
}  // namespace velqor::internal
