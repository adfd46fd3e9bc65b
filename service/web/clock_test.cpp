// The server's timers on the injected clock: a request's deadline runs from its arrival,
// whether or not a worker is free for it then.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "base/clock.h"
#include "service/web/http_client.h"
#include "service/web/web.h"
#include "testsupport/poll.h"

namespace velqor::web {
namespace {

using namespace std::chrono_literals;
using testsupport::PollUntil;

// One worker, held by a request until its deadline: a second request waits for the worker
// past its own deadline and is handled with its time already up, not with a fresh one.
TEST(ServerClockTest, ARequestsDeadlineRunsFromItsArrivalNotFromAFreeWorker) {
  auto clock = std::make_shared<ManualClock>();
  auto e = std::make_shared<Engine>();
  std::atomic<bool> holding{false};
  ASSERT_FALSE(e->Handle("GET", "/hold", {[&holding](Ctx& c) {
                 holding = true;
                 c.context().WaitFor(60s);
                 c.Data(200, "text/plain", "held");
               }}));
  ASSERT_FALSE(e->Handle("POST", "/late", {[](Ctx& c) {
                 c.Data(200, "text/plain", c.context().Err() ? "ended" : "open");
               }}));
  ServerOptions o;
  o.address = "127.0.0.1:0";
  o.worker_threads = 1;
  o.max_worker_threads = 1;
  o.request_timeout = 5s;
  o.clock = clock;
  Server s(e, o);
  ASSERT_TRUE(s.Start().ok());
  const std::string base = "http://127.0.0.1:" + std::to_string(s.port());

  auto hold = std::async(std::launch::async, [&] { return Fetch("GET", base + "/hold", {}, "", 60000); });
  // The connections' read bounds are alarms of the clock too: the handler says when it holds.
  ASSERT_TRUE(PollUntil([&] { return holding.load(); }, 60s, 1ms)) << "the holding request never reached its handler";
  const std::string body(1000, 'b');
  auto late = std::async(std::launch::async, [&] { return Fetch("POST", base + "/late", {}, body, 60000); });
  // Its body is charged once read whole: the request has arrived and waits for the worker.
  ASSERT_TRUE(PollUntil([&] { return s.body_memory_held() >= body.size(); }, 60s, 1ms));
  clock->Advance(5s);
  EXPECT_EQ(hold.get().body, "held");
  auto answer = late.get();
  EXPECT_EQ(answer.status, 200) << answer.error;
  EXPECT_EQ(answer.body, "ended") << "the waiting request got a deadline counted from its handler's start";
  s.Stop();
}

}  // namespace
}  // namespace velqor::web
