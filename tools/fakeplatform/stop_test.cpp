// The stand-in's own binary at its stop: SIGTERM ends it promptly while it holds a delayed
// answer, whether its etcd answers or has stopped answering (as one being stopped beside it
// does: `scripts/run` used to stop everything it started at once).
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "base/ids.h"
#include "cmd/driver/test_spawn.h"
#include "core/core.grpc.pb.h"
#include "service/etcd/test_env.h"
#include "testsupport/poll.h"
#include "testsupport/timing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velqor::driver_test::Slurp;
using velqor::driver_test::SpawnDriver;
using velqor::service::etcd::testing::EtcdAddr;
using velqor::service::etcd::testing::InCI;
using velqor::service::etcd::testing::Relay;
using velqor::testsupport::PollUntil;
using velqor::testsupport::Scaled;

// What the stop may take: its deregistration's bound (1 s, all of it with etcd frozen), the
// gRPC servers' own shutdown bound (1 s, often reached while the caller's connection is still
// open) and a little.
const auto kStopBound = 2s + Scaled(1s);

class FakePlatformStop : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    const std::string etcd = EtcdAddr();
    if (etcd.empty()) {
      if (InCI()) FAIL() << "VELQOR_TEST_ETCD must be set under CI";
      GTEST_SKIP() << "no test etcd";
    }
    dir_ = fs::temp_directory_path() / ("fakeplatform_stop_" + velqor::ids::NewUUID());
    fs::create_directories(dir_);
    etcd_.emplace(etcd);
    // The token exchange needs no token, so the test's call reaches the delay at once.
    std::ofstream(dir_ / "fixtures.json") << R"({"faults": {"/core.AppService/GetToken": {"delayMs": 600000}}})";
    pid_ = SpawnDriver({"--etcd", etcd_->addr(), "--instance", "core", "--journal", "--fixtures",
                        (dir_ / "fixtures.json").string()},
                       {}, dir_, dir_ / "out.txt", dir_ / "err.txt");
    std::smatch m;
    ASSERT_TRUE(PollUntil(
        [&] {
          std::string err = Slurp(dir_ / "err.txt");
          if (!std::regex_search(err, m, std::regex("fakeplatform: core \\S+ grpc=(\\S+)"))) return false;
          grpc_ = m[1];
          return true;
        },
        60s, 20ms))
        << Slurp(dir_ / "err.txt");
  }
  void TearDown() override {
    if (caller_.joinable()) caller_.join();
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    etcd_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  fs::path dir_;
  std::optional<Relay> etcd_;  // the stand-in's way to the test etcd
  pid_t pid_ = -1;
  std::string grpc_;
  std::thread caller_;
};

TEST_P(FakePlatformStop, SigtermEndsItPromptlyWhileItHoldsADelayedAnswer) {
  const bool etcd_frozen = GetParam();
  auto channel = grpc::CreateChannel(grpc_, grpc::InsecureChannelCredentials());
  auto stub = core::AppService::NewStub(channel);
  std::atomic<bool> answered{false};
  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + 120s);
  caller_ = std::thread([&] {
    api::TokenRequest req;
    api::Response resp;
    (void)stub->GetToken(&call, req, &resp);
    answered = true;
  });
  // The call has reached the stand-in (its journal line) and waits on its delay.
  ASSERT_TRUE(PollUntil([&] { return Slurp(dir_ / "out.txt").find("GetToken") != std::string::npos; }, 60s, 10ms))
      << Slurp(dir_ / "err.txt");
  ASSERT_FALSE(answered.load()) << "the delay did not hold the call";

  if (etcd_frozen) etcd_->SetStall(true);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  int status = 0;
  const bool ended = PollUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 60s, 5ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(ended) << Slurp(dir_ / "err.txt");
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "; " << Slurp(dir_ / "err.txt");
  EXPECT_LT(took, kStopBound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                              << " ms; " << Slurp(dir_ / "err.txt");
  caller_.join();
  EXPECT_TRUE(answered.load());
}

INSTANTIATE_TEST_SUITE_P(Etcd, FakePlatformStop, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Frozen" : "Answering"; });

}  // namespace
