// Test fixture for the body budget of the running service: the binary with a small
// Server.HTTP.MaxBodyMemory, one stored driver instance (s1 of group g1 in project p1), the
// one-pump core service on the fake platform, a token of user u1, and a fake driver as s1 that
// answers every command with {"done":1}.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/ids.h"
#include "cmd/driver/test_platform.h"
#include "cmd/driver/test_service.h"
#include "cmd/driver/test_spawn.h"
#include "service/etcd/test_env.h"
#include "service/web/http_client.h"
#include "testsupport/poll.h"
#include "tools/fakedriver/fake_driver.h"
#include "tools/fakeplatform/fake_platform.h"

namespace velqor::driver_test {

class BudgetedService : public ::testing::Test {
 protected:
  static constexpr int64_t kBudget = 4 << 20;  // MaxBodyMemory; a client's share is 3 MiB of it
  static constexpr const char* kSmallCommand = R"({"table":"tbl-pump","tableData":"dev-1","name":"open"})";

  void SetUp() override {
    using namespace std::chrono_literals;
    redis_ = EnvOr("VELQOR_TEST_REDIS");
    std::string etcd = EnvOr("VELQOR_TEST_ETCD");
    if (redis_.empty() || etcd.empty()) {
      if (service::etcd::testing::InCI()) FAIL() << "VELQOR_TEST_REDIS and VELQOR_TEST_ETCD must be set under CI";
      GTEST_SKIP() << "no test Redis or etcd";
    }
    dir_ = std::filesystem::temp_directory_path() / ("driver_body_budget_" + ids::NewUUID());
    std::filesystem::create_directories(dir_);
    std::string name = "driver-body-" + ids::NewUUID().substr(0, 8);
    std::string run = ids::NewUUID();
    platform_ = StartPumpPlatform(etcd, run);
    ASSERT_TRUE(platform_) << "the fake platform did not start";
    ASSERT_FALSE(SaveInstance(dir_ / "driver.db", "p1", InstanceRow("s1")));

    Error opened = tokens_.Open(redis_, "body-budget-test-key", name + ":");
    ASSERT_FALSE(opened) << opened.Text();
    auto headers = tokens_.Headers("p1");
    ASSERT_TRUE(headers.ok()) << headers.error().Text();
    headers_ = *headers;

    ServiceConfig sc;
    sc.name = name;
    sc.etcd = etcd;
    sc.redis = redis_;
    sc.signingKey = "body-budget-test-key";
    sc.redisPrefix = name + ":";
    sc.run = run;
    sc.maxBodyMemory = Budget();
    sc.maxConnections = MaxConnections();
    out_ = dir_ / "out.txt";
    err_ = dir_ / "err.txt";
    auto started = StartService(dir_, sc, {}, out_, err_);
    ASSERT_TRUE(started.ok()) << started.error().Text();
    pid_ = started->pid;
    http_ = started->http;
    const int grpc = started->grpc;
    base_ = "http://127.0.0.1:" + std::to_string(http_);

    fakedriver::Options o;
    o.address = "127.0.0.1:" + std::to_string(grpc);
    o.identity = {"p1", "modbus", "串口", "s1"};
    o.script.fallback.action = "answer";
    o.script.fallback.result = nlohmann::json::object();
    o.script.streams["run"].result = {{"done", 1}};
    driver_ = std::make_unique<fakedriver::FakeDriver>(o);
    // Up once a command reaches the driver (the driver retries its streams until the service
    // listens, and the reload gives it the device).
    ASSERT_FALSE(driver_->Start());
    ASSERT_TRUE(testsupport::PollUntil([&] { return Command(kSmallCommand).status == 200; }, 60s, 50ms)) << Log();
  }

  void TearDown() override {
    using namespace std::chrono_literals;
    if (driver_) driver_->Close(5s);
    if (pid_ > 0) {
      EXPECT_EQ(StopDriver(pid_, 30s), 0) << Log();
    }
    tokens_.Close();
    if (platform_) platform_->Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The settings a fixture derived from this one may change.
  virtual int64_t Budget() const { return kBudget; }
  virtual int64_t MaxConnections() const { return 0; }

  web::ClientResponse Command(const std::string& body) const {
    return web::Fetch("POST", base_ + "/driver/driver/command", headers_, body, 30000);
  }
  std::string Log() const { return Slurp(out_) + Slurp(err_); }

  std::string redis_, base_;
  std::filesystem::path dir_, out_, err_;
  int http_ = 0;
  pid_t pid_ = 0;
  std::unique_ptr<tools::fakeplatform::FakePlatform> platform_;
  std::unique_ptr<fakedriver::FakeDriver> driver_;
  ServiceTokens tokens_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

}  // namespace velqor::driver_test
