// The connection holders of the platform's other services: one dial for concurrent first
// callers, a failed dial tried again, the algorithm holder connected at creation, quiet logs.
#include <gtest/gtest.h>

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
        auto s = holder.GetDataServiceClient();
        if (s.ok()) got[i] = *s; else errs[i] = s.error().Text();
      } else {
        auto s = holder.GetPluginServiceClient();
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
  auto failed = holder.GetFlowServiceClient();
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
  ASSERT_TRUE(testsupport::PollUntil([&] { return holder.GetFlowServiceClient().ok(); }));
  auto a = holder.GetFlowTaskServiceClient();
  auto b = holder.GetFlowServiceClient();
  auto c = holder.GetFlowTriggerRecordServiceClient();
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(holder.dials(), 1) << "one connection once it succeeded";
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
