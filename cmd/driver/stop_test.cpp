// A stop of the running service binary while drivers are connected, as in production: their
// streams never end on their own, so the stop ends them at once instead of waiting out the
// gRPC server's grace, and reloads no group for the drivers it lets go.
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/ids.h"
#include "cmd/driver/test_platform.h"
#include "cmd/driver/test_service.h"
#include "cmd/driver/test_spawn.h"
#include "service/etcd/registry.h"
#include "service/etcd/test_env.h"
#include "testsupport/poll.h"
#include "tools/fakedriver/fake_driver.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velqor::driver_test::EnvOr;
using velqor::service::etcd::testing::InCI;
using velqor::testsupport::PollUntil;

// The gRPC server's grace at a stop: a stop that waits for the drivers' streams takes at
// least this long.
constexpr auto kGrace = 10s;

TEST(ServiceStop, ConnectedDriversDoNotHoldTheStop) {
  std::string redis = EnvOr("VELQOR_TEST_REDIS"), etcd = EnvOr("VELQOR_TEST_ETCD");
  if (redis.empty() || etcd.empty()) {
    if (InCI()) FAIL() << "VELQOR_TEST_REDIS and VELQOR_TEST_ETCD must be set under CI";
    GTEST_SKIP() << "no test Redis or etcd";
  }
  fs::path dir = fs::temp_directory_path() / ("driver_stop_" + velqor::ids::NewUUID());
  fs::create_directories(dir);
  std::string run = velqor::ids::NewUUID();
  auto platform = velqor::driver_test::StartPumpPlatform(etcd, run);
  ASSERT_TRUE(platform) << "the fake platform did not start";
  // Two instances of one group: each disconnect would reload the group for the other.
  for (const char* id : {"s1", "s2"}) {
    ASSERT_FALSE(velqor::driver_test::SaveInstance(dir / "driver.db", "p1", velqor::driver_test::InstanceRow(id)));
  }

  velqor::driver_test::ServiceConfig sc;
  sc.name = "driver-stop-" + velqor::ids::NewUUID().substr(0, 8);
  sc.etcd = etcd;
  sc.redis = redis;
  sc.signingKey = "stop-test-key";
  sc.run = run;
  fs::path out = dir / "out.txt", err = dir / "err.txt";
  auto started = velqor::driver_test::StartService(dir, sc, {}, out, err);
  ASSERT_TRUE(started.ok()) << started.error().Text();
  auto log = [&] { return velqor::driver_test::Slurp(out) + velqor::driver_test::Slurp(err); };

  std::vector<std::unique_ptr<velqor::fakedriver::FakeDriver>> drivers;
  for (const char* id : {"s1", "s2"}) {
    velqor::fakedriver::Options o;
    o.address = "127.0.0.1:" + std::to_string(started->grpc);
    o.identity = {"p1", "modbus", "串口", id};
    o.script.fallback.action = "answer";
    o.script.fallback.result = nlohmann::json::object();
    drivers.push_back(std::make_unique<velqor::fakedriver::FakeDriver>(o));
    ASSERT_FALSE(drivers.back()->Start());
  }
  // Connected once the reload after its start stream has handed each its configuration.
  for (auto& d : drivers) {
    ASSERT_TRUE(PollUntil(
        [&] {
          for (const auto& r : d->Requests()) {
            if (r.kind == velqor::model::StreamKind::kStart) return true;
          }
          return false;
        },
        60s, 20ms))
        << log();
  }

  auto begun = std::chrono::steady_clock::now();
  int status = velqor::driver_test::StopDriver(started->pid, 60s);
  auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_EQ(status, 0) << log();
  EXPECT_LT(took, kGrace - 1s) << "the stop waited for the drivers' streams\n" << log();
  for (auto& d : drivers) {
    EXPECT_TRUE(d->WaitFinished(5s)) << "the service ended the driver's streams";
  }
  std::string text = log();
  EXPECT_NE(text.find("服务退出"), std::string::npos) << text;
  EXPECT_EQ(text.find("reload数据错误"), std::string::npos) << "no reload once the stop has begun\n" << text;

  // The registration went with the service.
  velqor::service::etcd::Config ec;
  ec.Endpoints = {etcd};
  auto client = velqor::service::etcd::New(ec);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  {
    velqor::service::etcd::Registry registry(client->value);
    auto [ctx, cancel] = velqor::WithTimeout(velqor::Context::Background(), 10s);
    auto found = registry.GetService(ctx, sc.name);
    cancel();
    ASSERT_TRUE(found.ok()) << found.error().Text();
    EXPECT_TRUE(found->empty()) << found->front().id;
  }
  client->clean();
  drivers.clear();
  platform->Stop();
  fs::remove_all(dir);
}

}  // namespace
