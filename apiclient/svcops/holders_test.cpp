// The connection holders of the platform's other services: one dial for concurrent first
// callers, a failed dial tried again, the algorithm holder connected at creation, quiet logs.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "apiclient/svcops/svcops_test_support.h"
#include "logger/logger.h"
#include "testsupport/log_capture.h"
#include "testsupport/poll.h"

namespace velqor::apiclient::svcops {
namespace {

class HoldersTest : public SvcOpsTest {
 protected:
  void TearDown() override {
    SvcOpsTest::TearDown();
    logger::Config lc;
    lc.Level = logger::InfoLevel;
    logger::InitLogger(lc);
  }
};

TEST_F(HoldersTest, SixteenConcurrentFirstGettersMakeOneDial) {
  auto cap = std::make_shared<testsupport::LogCapture>();
  logger::SetSink(cap, logger::DebugLevel);
  auto registry = std::make_shared<conn::Registry>(etcd_);
  engine::Client holder(registry, Settings(), {}, {});
  constexpr int kTasks = 16;
  std::vector<const void*> got(kTasks, nullptr);
  std::vector<std::string> errs(kTasks);
  std::vector<std::thread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&, i] {
      // Half ask for the engine stub, half for the plug-in stub: both come from one dial.
      if (i % 2 == 0) {
        auto s = holder.GetDataServiceClient(Context::Background());
        if (s.ok()) got[i] = *s; else errs[i] = s.error().Text();
      } else {
        auto s = holder.GetPluginServiceClient(Context::Background());
        if (s.ok()) got[i] = *s; else errs[i] = s.error().Text();
      }
    });
  }
  for (auto& t : tasks) t.join();
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_NE(got[i], nullptr) << errs[i];
    EXPECT_EQ(got[i], got[i % 2]) << "task " << i << " got another stub";
  }
  EXPECT_NE(got[0], got[1]) << "the engine and plug-in stubs are two stubs";
  EXPECT_EQ(holder.dials(), 1);
  EXPECT_EQ(cap->Count(logger::Level::kInfo, "flow-engine grpc client cc, "), 1);
  for (const auto& l : cap->Lines()) EXPECT_EQ(l.find(kSecret), std::string::npos) << l;
  // Calls over the stub reach the fake's "flow-engine" instance.
  auto e = Api().Fail(Context(), "p", "j", "e", "boom");
  ASSERT_FALSE(e) << e.Text();
  holder.Release();
}

TEST_F(HoldersTest, AFailedDialIsTriedAgainAndThenEveryGetterServes) {
  service::etcd::testing::Relay relay(testing::EtcdAddr());
  service::etcd::Config ec;
  ec.Endpoints = {relay.addr()};
  ec.DialTimeout = 3;
  auto viaRelay = service::etcd::NewConn(ec);
  ASSERT_TRUE(viaRelay.ok());
  auto registry = std::make_shared<conn::Registry>(*viaRelay);
  flow::Client holder(registry, Settings(), {}, {});
  relay.SetRefuse(true);
  relay.Cut();
  auto failed = holder.GetFlowServiceClient(Context::Background());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text().rfind("grpc.Dial error: ", 0), 0u) << failed.error().Text();
  const auto* re = errors::AsResponse(failed.error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Code, 0);
  EXPECT_EQ(re->StatusCode, 0);
  EXPECT_FALSE(re->ERR) << "a message only";
  EXPECT_FALSE(holder.connected());
  relay.SetRefuse(false);
  // Each later request dials again (the etcd client may need a moment to reconnect).
  ASSERT_TRUE(testsupport::PollUntil([&] { return holder.GetFlowServiceClient(Context::Background()).ok(); }));
  auto a = holder.GetFlowTaskServiceClient(Context::Background());
  auto b = holder.GetFlowServiceClient(Context::Background());
  auto c = holder.GetFlowTriggerRecordServiceClient(Context::Background());
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(holder.dials(), 1) << "one connection once it succeeded";
  holder.Release();
}

// A registry that accepts and never answers: the first getter's read of the instances ends
// with the caller's context, a caller waiting on another's read ends with its own, and a
// caller with no deadline is held to the bound of one call.
TEST_F(HoldersTest, TheFirstReadOfAFrozenRegistryEndsWithTheCallersContext) {
  service::etcd::testing::Relay relay(testing::EtcdAddr());
  service::etcd::Config ec;
  ec.Endpoints = {relay.addr()};
  ec.DialTimeout = 3;
  auto viaRelay = service::etcd::NewConn(ec);
  ASSERT_TRUE(viaRelay.ok()) << viaRelay.error().Text();
  auto registry = std::make_shared<conn::Registry>(*viaRelay);
  config::Config settings = Settings();
  settings.Timeout = 2;
  flow::Client holder(registry, settings, {}, {});
  relay.SetStall(true);

  using Clock = std::chrono::steady_clock;
  auto timed = [&](const Context& ctx) {
    return std::async(std::launch::async, [&holder, ctx] {
      auto start = Clock::now();
      auto got = holder.GetFlowServiceClient(ctx);
      return std::make_pair(got.ok() ? std::string() : got.error().Text(), Clock::now() - start);
    });
  };
  // The first caller brings no deadline; the second, waiting on that read, a short one.
  auto unbounded = timed(Context::Background());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it start the read
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto bounded = timed(ctx);

  ASSERT_EQ(bounded.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [err, took] = bounded.get();
  EXPECT_NE(err, "") << "no instances were read";
  EXPECT_LT(took, std::chrono::milliseconds(1500)) << "the waiter outlived its own deadline";
  ASSERT_EQ(unbounded.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [err2, took2] = unbounded.get();
  EXPECT_EQ(err2.rfind("grpc.Dial error: ", 0), 0u) << err2;
  EXPECT_GE(took2, std::chrono::milliseconds(1900));
  EXPECT_LT(took2, std::chrono::seconds(6)) << "held past the bound of one call";
  EXPECT_FALSE(holder.connected());

  // The registry answers again: the next getter connects.
  relay.SetStall(false);
  ASSERT_TRUE(testsupport::PollUntil([&] { return holder.GetFlowServiceClient(Context::Background()).ok(); }));
  cancel();
  holder.Release();
}

TEST_F(HoldersTest, OnlyTheAlgorithmHolderConnectsAtCreation) {
  Client& api = Api();
  EXPECT_TRUE(api.AlgorithmClient->connected());
  EXPECT_TRUE(api.AlgorithmClient->has_rest_client()) << "its HTTP client is made first";
  for (bool connected : {api.FlowClient->connected(), api.WarningClient->connected(), api.DriverClient->connected(),
                         api.DataServiceClient->connected(), api.FlowEngineClient->connected(),
                         api.ReportClient->connected(), api.LiveClient->connected()}) {
    EXPECT_FALSE(connected);
  }
}

TEST_F(HoldersTest, AnAlgorithmHolderThatCannotConnectFailsWithoutDialling) {
  service::etcd::testing::Relay relay(testing::EtcdAddr());
  service::etcd::Config ec;
  ec.Endpoints = {relay.addr()};
  ec.DialTimeout = 3;
  auto viaRelay = service::etcd::NewConn(ec);
  ASSERT_TRUE(viaRelay.ok());
  relay.SetRefuse(true);
  relay.Cut();
  auto made = algorithm::NewClient(Settings(), std::make_shared<conn::Registry>(*viaRelay), [](conn::DialSettings&) {},
                                   [](conn::HttpHandler h) { return h; });
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().Text().rfind("rest error: ", 0), 0u) << made.error().Text();
}

}  // namespace
}  // namespace velqor::apiclient::svcops
