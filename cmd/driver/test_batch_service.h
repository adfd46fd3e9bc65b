// Test fixture for the batch routes of the running service binary: the fake platform of the
// one-pump project, the service on the test Redis and etcd with settings a test may add to,
// and tokens of the service's own key for any project. No driver is connected, so every try
// of a batch ends with the "no driver" failure, which is its result.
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
#include "tools/fakeplatform/fake_platform.h"

namespace velqor::driver_test {

class BatchService : public ::testing::Test {
 protected:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Settings the service gets from its environment ("Key=value"), before SetUp starts it.
  std::vector<std::string> env_;

  void SetUp() override {
    redis_ = EnvOr("VELQOR_TEST_REDIS");
    const std::string etcd = EnvOr("VELQOR_TEST_ETCD");
    if (redis_.empty() || etcd.empty()) {
      if (service::etcd::testing::InCI()) FAIL() << "VELQOR_TEST_REDIS and VELQOR_TEST_ETCD must be set under CI";
      GTEST_SKIP() << "no test Redis or etcd";
    }
    dir_ = std::filesystem::temp_directory_path() / ("driver_batches_" + ids::NewUUID());
    std::filesystem::create_directories(dir_);
    name_ = "driver-batch-" + ids::NewUUID().substr(0, 8);
    const std::string run = ids::NewUUID();
    platform_ = StartPumpPlatform(etcd, run);
    ASSERT_TRUE(platform_) << "the fake platform did not start";

    ServiceConfig sc;
    sc.name = name_;
    sc.etcd = etcd;
    sc.redis = redis_;
    sc.signingKey = "batch-test-key";
    sc.redisPrefix = name_ + ":";
    sc.run = run;
    out_ = dir_ / "out.txt";
    err_ = dir_ / "err.txt";
    auto started = StartService(dir_, sc, env_, out_, err_);
    ASSERT_TRUE(started.ok()) << started.error().Text();
    pid_ = started->pid;

    Error opened = tokens_.Open(redis_, sc.signingKey, sc.redisPrefix);
    ASSERT_FALSE(opened) << opened.Text();
    base_ = "http://127.0.0.1:" + std::to_string(started->http);
    const Headers p1 = HeadersOf("p1");
    ASSERT_TRUE(testsupport::PollUntil(
        [&] { return web::Fetch("GET", base_ + "/driver/driver/list", p1).status == 200; },
        std::chrono::seconds(60), std::chrono::milliseconds(50)))
        << Log();
  }

  void TearDown() override {
    if (pid_ > 0) {
      EXPECT_EQ(StopDriver(pid_, std::chrono::seconds(30)), 0) << Log();
    }
    tokens_.Close();
    if (platform_) platform_->Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string Log() const { return Slurp(out_) + Slurp(err_); }

  // A request of user u1 of `project`, with a token of that project.
  Headers HeadersOf(const std::string& project) const {
    auto headers = tokens_.Headers(project);
    EXPECT_TRUE(headers.ok()) << headers.error().Text();
    if (!headers.ok()) return {};
    return *headers;
  }

  web::ClientResponse PostBatch(const Headers& headers, const std::string& body) const {
    return web::Fetch("POST", base_ + "/driver/driver/batchRun", headers, body);
  }
  web::ClientResponse BatchLog(const Headers& headers, const std::string& id) const {
    return web::Fetch("GET", base_ + "/driver/driver/batchRunLog/" + id, headers);
  }

  std::string redis_, name_, base_;
  std::filesystem::path dir_, out_, err_;
  pid_t pid_ = 0;
  std::unique_ptr<tools::fakeplatform::FakePlatform> platform_;
  ServiceTokens tokens_;
};

}  // namespace velqor::driver_test
