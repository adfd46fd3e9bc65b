// Test fixture for what an operator relies on when running the service binary: one or several
// instances of it on one store (SQLite in the test's directory unless a test names another
// through the environment), the test Redis and etcd, the one-pump fake platform
// (test_platform.h), and tokens of the instances' signing key.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/ids.h"
#include "cmd/driver/test_platform.h"
#include "cmd/driver/test_service.h"
#include "cmd/driver/test_spawn.h"
#include "service/etcd/test_env.h"
#include "service/web/http_client.h"
#include "testsupport/poll.h"
#include "tools/fakeplatform/fake_platform.h"

namespace velqor::driver_test {

class OperatorsTest : public ::testing::Test {
 protected:
  // One running service binary.
  struct Instance {
    pid_t pid = 0;
    int http = 0;
    int grpc = 0;
    std::filesystem::path out, err;
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(http) + "/driver"; }
    std::string Grpc() const { return "127.0.0.1:" + std::to_string(grpc); }
  };

  static constexpr char kSigningKey[] = "operators-test-key";

  void SetUp() override {
    redis_ = EnvOr("VELQOR_TEST_REDIS");
    etcd_ = EnvOr("VELQOR_TEST_ETCD");
    if (redis_.empty() || etcd_.empty()) {
      if (service::etcd::testing::InCI()) FAIL() << "VELQOR_TEST_REDIS and VELQOR_TEST_ETCD must be set under CI";
      GTEST_SKIP() << "no test Redis or etcd";
    }
    dir_ = std::filesystem::temp_directory_path() / ("driver_operators_" + ids::NewUUID());
    std::filesystem::create_directories(dir_);
    run_ = ids::NewUUID();
    platform_ = StartPumpPlatform(etcd_, run_);
    ASSERT_TRUE(platform_) << "the fake platform did not start";
    prefix_ = "driver-op-" + ids::NewUUID().substr(0, 8) + ":";
    Error opened = tokens_.Open(redis_, kSigningKey, prefix_);
    ASSERT_FALSE(opened) << opened.Text();
  }

  void TearDown() override {
    for (auto& i : instances_) {
      if (i.pid > 0) {
        EXPECT_EQ(StopDriver(i.pid, std::chrono::seconds(30)), 0) << Log(i);
      }
    }
    tokens_.Close();
    if (platform_) platform_->Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The store every instance started here uses: the one SQLite file of the test's directory,
  // unless store_env_ names another ("App.reldb..." settings, set before Start).
  std::filesystem::path StorePath() const { return dir_ / "store.db"; }
  std::vector<std::string> store_env_;

  // Starts one more instance, in a directory of its own, on the shared store and the settings
  // of `env` ("Key=value", after the store's), and waits until it answers project p1.
  Instance Start(std::vector<std::string> env = {}) {
    const std::string n = std::to_string(instances_.size());
    const std::filesystem::path dir = dir_ / ("instance-" + n);
    std::filesystem::create_directories(dir);
    ServiceConfig sc;
    // Names of their own, only so that each one's registration tells the test its ports.
    sc.name = "driver-op-" + n + "-" + ids::NewUUID().substr(0, 8);
    sc.etcd = etcd_;
    sc.redis = redis_;
    sc.signingKey = kSigningKey;
    sc.redisPrefix = prefix_;
    sc.run = run_;
    if (store_env_.empty()) {
      env.insert(env.begin(), {"App.reldb.DBType=sqlite3", "App.reldb.Sqlite3.Path=" + StorePath().string()});
    } else {
      env.insert(env.begin(), store_env_.begin(), store_env_.end());
    }
    Instance i;
    i.out = dir / "out.txt";
    i.err = dir / "err.txt";
    auto started = StartService(dir, sc, env, i.out, i.err);
    EXPECT_TRUE(started.ok()) << started.error().Text();
    if (started.ok()) {
      i.pid = started->pid;
      i.http = started->http;
      i.grpc = started->grpc;
      EXPECT_TRUE(testsupport::PollUntil([&] { return Do(i, "GET", "/driver/list").status == 200; },
                                         std::chrono::seconds(60), std::chrono::milliseconds(50)))
          << Log(i);
    }
    instances_.push_back(i);
    return i;
  }

  // A request of user u1 of `project` to the instance.
  web::ClientResponse Do(const Instance& i, const std::string& method, const std::string& path,
                         const std::string& body = "", const std::string& project = "p1") const {
    auto headers = tokens_.Headers(project);
    EXPECT_TRUE(headers.ok()) << headers.error().Text();
    if (!headers.ok()) return {};
    headers->emplace_back("Content-Type", "application/json");
    return web::Fetch(method, i.Base() + path, *headers, body, 30000);
  }
  static nlohmann::json Body(const web::ClientResponse& r) { return nlohmann::json::parse(r.body, nullptr, false); }

  static std::string Log(const Instance& i) { return Slurp(i.out) + Slurp(i.err); }

  std::string redis_, etcd_, run_, prefix_;
  std::filesystem::path dir_;
  std::vector<Instance> instances_;
  std::unique_ptr<tools::fakeplatform::FakePlatform> platform_;
  ServiceTokens tokens_;
};

}  // namespace velqor::driver_test
