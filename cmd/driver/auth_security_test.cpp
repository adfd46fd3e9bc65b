// The running service against what anyone can send before being identified: tokens whose
// time claims sit at the 64-bit edges (over HTTP and gRPC), and a path that would put a line
// break into the trailing-slash redirect. The sanitizer build stops the process at the first
// overflow, so each answer is followed by a request that shows the service still answers.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <grpcpp/create_channel.h>

#include "base/ids.h"
#include "cmd/driver/test_platform.h"
#include "cmd/driver/test_service.h"
#include "cmd/driver/test_spawn.h"
#include "errors/format.h"
#include "health/health.grpc.pb.h"
#include "service/etcd/test_env.h"
#include "service/pkg/auth/jwtauth/jwtauth.h"
#include "service/web/http_client.h"
#include "testsupport/poll.h"

namespace {

namespace fs = std::filesystem;
namespace jwt = velqor::service::auth::jwtauth;
using namespace std::chrono_literals;
using velqor::driver_test::EnvOr;
using velqor::service::etcd::testing::InCI;
using velqor::testsupport::PollUntil;

constexpr char kKey[] = "auth-security-test-key";
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// A token of project p1 with the given claims text, signed with `key`.
std::string Signed(const std::string& claims, const std::string& key) {
  std::string input = jwt::EncodeSegment(R"({"alg":"HS512","typ":"JWT"})") + "." + jwt::EncodeSegment(claims);
  return input + "." + jwt::EncodeSegment(jwt::Sign(jwt::SigningMethod::kHS512, key, input));
}

class CallerInput : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string redis = EnvOr("VELQOR_TEST_REDIS"), etcd = EnvOr("VELQOR_TEST_ETCD");
    if (redis.empty() || etcd.empty()) {
      if (InCI()) FAIL() << "VELQOR_TEST_REDIS and VELQOR_TEST_ETCD must be set under CI";
      GTEST_SKIP() << "no test Redis or etcd";
    }
    dir_ = fs::temp_directory_path() / ("driver_auth_security_" + velqor::ids::NewUUID());
    fs::create_directories(dir_);
    const std::string name = "driver-authsec-" + velqor::ids::NewUUID().substr(0, 8);
    const std::string run = velqor::ids::NewUUID();
    platform_ = velqor::driver_test::StartPumpPlatform(etcd, run);
    ASSERT_TRUE(platform_) << "the fake platform did not start";

    velqor::driver_test::ServiceConfig sc;
    sc.name = name;
    sc.etcd = etcd;
    sc.redis = redis;
    sc.signingKey = kKey;
    sc.redisPrefix = name + ":";
    sc.run = run;
    auto started = velqor::driver_test::StartService(dir_, sc, {}, dir_ / "out.txt", dir_ / "err.txt");
    ASSERT_TRUE(started.ok()) << started.error().Text();
    pid_ = started->pid;
    base_ = "http://127.0.0.1:" + std::to_string(started->http);
    good_ = Signed(R"({"sub":"u1","projectId":"p1","custom":{"tokenType":"project"}})", kKey);
    ASSERT_TRUE(PollUntil([&] { return List(good_).status == 200; }, 60s, 50ms)) << Log();
    health_ = ::grpc::health::v1::Health::NewStub(::grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(started->grpc), ::grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    if (pid_ > 0) {
      EXPECT_EQ(velqor::driver_test::StopDriver(pid_, 30s), 0) << Log();
    }
    if (platform_) platform_->Stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  velqor::web::ClientResponse List(const std::string& token) const {
    return velqor::web::Fetch("GET", base_ + "/driver/driver/list",
                              {{"Authorization", "Bearer " + token}, {"x-request-project", "p1"}}, "", 10000);
  }
  ::grpc::Status Check(const std::string& token) const {
    ::grpc::ClientContext c;
    c.AddMetadata("authorization", token);
    c.AddMetadata("x-request-project", "p1");
    c.set_deadline(std::chrono::system_clock::now() + 10s);
    ::grpc::health::v1::HealthCheckRequest q;
    ::grpc::health::v1::HealthCheckResponse r;
    return health_->Check(&c, q, &r);
  }
  std::string Log() const {
    return velqor::driver_test::Slurp(dir_ / "out.txt") + velqor::driver_test::Slurp(dir_ / "err.txt");
  }

  fs::path dir_;
  pid_t pid_ = 0;
  std::string base_, good_;
  std::unique_ptr<velqor::tools::fakeplatform::FakePlatform> platform_;
  std::unique_ptr<::grpc::health::v1::Health::Stub> health_;
};

// Each time claim at both edges, with a junk and with a valid signature: refused (401 over
// HTTP, a failed call over gRPC) or, where a validly signed claim allows it, accepted; and
// the service answers the next caller.
TEST_F(CallerInput, TokensWithTimeClaimsAtTheEdgesAreJudgedAndTheServiceAnswersOn) {
  struct Case {
    const char* claim;
    int64_t value;
    bool accepted;  // with a valid signature
  } cases[] = {
      {"exp", kMin, false}, {"exp", kMax, true},  {"iat", kMin, true},
      {"iat", kMax, false}, {"nbf", kMin, true},  {"nbf", kMax, false},
  };
  for (const auto& c : cases) {
    const std::string claims = velqor::Sprintf(
        R"({"%s":%d,"sub":"u1","projectId":"p1","custom":{"tokenType":"project"}})", c.claim, c.value);
    for (bool valid : {false, true}) {
      SCOPED_TRACE(claims + (valid ? ", valid signature" : ", junk signature"));
      const std::string token = Signed(claims, valid ? kKey : "anyone's key");
      const bool accepted = valid && c.accepted;
      auto r = List(token);
      EXPECT_EQ(r.status, accepted ? 200 : 401) << r.error << r.body;
      ASSERT_EQ(List(good_).status, 200) << "the service answers the next request\n" << Log();
      ::grpc::Status st = Check(token);
      EXPECT_EQ(st.ok(), accepted) << st.error_message();
      ::grpc::Status next = Check(good_);
      ASSERT_TRUE(next.ok()) << "the service answers the next call: " << next.error_message() << "\n" << Log();
    }
  }
}

// Encoded CR and LF in a path one slash off a route: the redirect, answered before any token
// check, carries them still encoded, so no header of the caller's making follows.
TEST_F(CallerInput, TheTrailingSlashRedirectCarriesNoHeaderOfTheCallers) {
  auto r = velqor::web::Fetch("GET", base_ + "/driver/driverInstance/abc%0d%0aSet-Cookie:%20session=attacker/");
  EXPECT_EQ(r.status, 301) << r.error << r.body;
  EXPECT_EQ(r.Header("location"), "/driver/driverInstance/abc%0d%0aSet-Cookie:%20session=attacker");
  EXPECT_EQ(r.headers.count("set-cookie"), 0u) << r.Header("set-cookie");
  ASSERT_EQ(List(good_).status, 200);
}

// A body made of what the service rewrites in every text (the apostrophe) is handled in time
// proportional to its size: one worker must not be held for hours by a few MiB of quotes.
TEST_F(CallerInput, ABodyFullOfRewrittenCharactersIsAnsweredInTime) {
  const std::string body = R"({"table":"pump","tableData":"pump-1","name":")" + std::string(2 << 20, '\'') + R"("})";
  const auto started = std::chrono::steady_clock::now();
  auto r = velqor::web::Fetch("POST", base_ + "/driver/driver/command",
                              {{"Authorization", "Bearer " + good_},
                               {"x-request-project", "p1"},
                               {"Content-Type", "application/json"}},
                              body, 60000);
  EXPECT_GT(r.status, 0) << "no answer within a minute: " << r.error;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  ASSERT_EQ(List(good_).status, 200) << Log();
}

}  // namespace
