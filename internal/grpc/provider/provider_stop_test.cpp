// The stop of the service's gRPC server with drivers connected: their streams end at once (a
// driver's streams never end on their own, so waiting for them would take the whole grace),
// their records go, and no reload is started for the drivers the stop lets go.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "internal/grpc/provider/driver_provider.h"
#include "internal/grpc/provider/test_provider_server.h"
#include "testsupport/gate.h"
#include "testsupport/log_capture.h"
#include "testsupport/poll.h"
#include "tools/fakedriver/fake_driver.h"

namespace velqor::provider {
namespace {

using namespace std::chrono_literals;
using testsupport::PollUntil;

class StoredInstances final : public bll::DriverInstanceReader {
 public:
  Result<bll::InstanceRef> Get(const Context&, const std::string&, const std::string& id) override {
    return bll::InstanceRef{id, "g1"};
  }
};

class CountedReloads final : public bll::DriverReloader {
 public:
  Error Reload(const Context&, std::string_view, const std::string&, const std::string&) override {
    std::lock_guard<std::mutex> l(mu_);
    ++calls_;
    return {};
  }
  int Calls() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  int calls_ = 0;
};

TEST(ProviderStop, TheStopEndsTheDriverStreamsAtOnceAndReloadsNothing) {
  auto registry = std::make_shared<model::ProjectService>();
  auto driver_bll = std::make_shared<bll::Driver>(registry, std::make_shared<model::ProjectDriverError>());
  auto reloads = std::make_shared<CountedReloads>();
  auto provider = std::make_unique<DriverProvider>(driver_bll, std::make_shared<StoredInstances>(), reloads);
  auto server = StartProviderServer(provider.get());
  ASSERT_TRUE(server.ok()) << server.error().Text();

  constexpr int kDrivers = 5;
  std::vector<std::unique_ptr<fakedriver::FakeDriver>> drivers;
  for (int i = 0; i < kDrivers; ++i) {
    fakedriver::Options o;
    o.address = "127.0.0.1:" + std::to_string((*server)->Port());
    o.identity = {"p1", "modbus", "串口", "s" + std::to_string(i)};
    o.script.fallback.action = "answer";
    drivers.push_back(std::make_unique<fakedriver::FakeDriver>(o));
    ASSERT_FALSE(drivers.back()->Start());
  }
  auto registered = [&] {
    for (int i = 0; i < kDrivers; ++i) {
      auto r = registry->Get("p1")->GetServiceById("s" + std::to_string(i));
      if (!r.ok() || !*r || !(*r)->GetStartStreamServer() || !(*r)->GetHttpProxyStreamServer()) return false;
    }
    return true;
  };
  ASSERT_TRUE(PollUntil(registered));
  ASSERT_TRUE(PollUntil([&] { return reloads->Calls() == kDrivers; })) << "one reload per connect";

  // A grace far beyond the wait below: a stop that waits for the streams is caught there.
  auto stopped = std::async(std::launch::async, [&] { (*server)->Stop(std::chrono::minutes(2)); });
  EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready) << "the stop waited for the drivers' streams";
  for (auto& d : drivers) {
    EXPECT_TRUE(d->WaitFinished(30s));
    auto st = d->StreamStatus(model::StreamKind::kStart);
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->ok()) << "ended by the service, as a dropped connection";
  }
  for (int i = 0; i < kDrivers; ++i) {
    auto r = registry->Get("p1")->GetServiceById("s" + std::to_string(i));
    EXPECT_FALSE(r.ok() && *r) << "s" << i << " is still registered";
  }
  stopped.wait();
  server->reset();
  provider.reset();  // joins its background tasks: any reload has run by now
  EXPECT_EQ(reloads->Calls(), kDrivers) << "no reload for a disconnect once the stop has begun";
  drivers.clear();
}

// A reload that is still waiting for its drivers when the stop ends their streams fails for
// that reason alone: it is said as the stop's doing, not logged as the group's error.
class HeldReload final : public bll::DriverReloader {
 public:
  Error Reload(const Context&, std::string_view, const std::string&, const std::string&) override {
    gate.Wait();
    return errors::New("the driver's answer did not come");
  }
  testsupport::Gate gate;
};

TEST(ProviderStop, AReloadTheStopCutsShortIsNoError) {
  auto sink = std::make_shared<testsupport::LogCapture>();
  logger::SetSink(sink, logger::InfoLevel);
  auto registry = std::make_shared<model::ProjectService>();
  auto driver_bll = std::make_shared<bll::Driver>(registry, std::make_shared<model::ProjectDriverError>());
  auto reload = std::make_shared<HeldReload>();
  auto provider = std::make_unique<DriverProvider>(driver_bll, std::make_shared<StoredInstances>(), reload);
  auto server = StartProviderServer(provider.get());
  ASSERT_TRUE(server.ok()) << server.error().Text();
  fakedriver::Options o;
  o.address = "127.0.0.1:" + std::to_string((*server)->Port());
  o.identity = {"p1", "modbus", "串口", "s1"};
  o.script.fallback.action = "answer";
  auto driver = std::make_unique<fakedriver::FakeDriver>(o);
  ASSERT_FALSE(driver->Start());
  ASSERT_TRUE(PollUntil([&] { return reload->gate.arrived > 0; })) << "the connect's reload started";

  auto stopped = std::async(std::launch::async, [&] { (*server)->Stop(std::chrono::minutes(2)); });
  EXPECT_TRUE(driver->WaitFinished(30s));
  reload->gate.Open();
  EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready);
  stopped.wait();
  server->reset();
  provider.reset();  // joins the reload's task
  EXPECT_EQ(sink->Count(logger::Level::kError, "reload数据错误"), 0) << ::testing::PrintToString(sink->Lines());
  EXPECT_EQ(sink->Count(logger::Level::kInfo, "reload中止"), 1) << ::testing::PrintToString(sink->Lines());
  logger::SetSink(std::make_shared<testsupport::LogCapture>(), logger::InfoLevel);
  driver.reset();
}

}  // namespace
}  // namespace velqor::provider
