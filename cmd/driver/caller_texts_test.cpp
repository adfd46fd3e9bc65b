// What callers send, as the running service binary passes it on or writes it down: the proxy
// route hands a driver no header of the caller's hop, a token-free health check cannot make a
// log line as large as its request, and a token that does not open the call's project is
// refused as unauthenticated.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/ids.h"
#include "cmd/driver/test_platform.h"
#include "cmd/driver/test_service.h"
#include "cmd/driver/test_spawn.h"
#include "driver/driver.grpc.pb.h"
#include "service/etcd/test_env.h"
#include "service/web/http_client.h"
#include "testsupport/poll.h"
#include "tools/fakedriver/fake_driver.h"
#include "tools/fakeplatform/fake_platform.h"

namespace velqor::driver_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::PollUntil;

class CallerTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string redis = EnvOr("VELQOR_TEST_REDIS"), etcd = EnvOr("VELQOR_TEST_ETCD");
    if (redis.empty() || etcd.empty()) {
      if (service::etcd::testing::InCI()) FAIL() << "VELQOR_TEST_REDIS and VELQOR_TEST_ETCD must be set under CI";
      GTEST_SKIP() << "no test Redis or etcd";
    }
    dir_ = std::filesystem::temp_directory_path() / ("caller_texts_" + ids::NewUUID());
    std::filesystem::create_directories(dir_);
    const std::string run = ids::NewUUID();
    platform_ = StartPumpPlatform(etcd, run);
    ASSERT_TRUE(platform_) << "the fake platform did not start";
    ASSERT_FALSE(SaveInstance(dir_ / "driver.db", "p1", InstanceRow("s1")));

    ServiceConfig sc;
    sc.name = "caller-texts-" + ids::NewUUID().substr(0, 8);
    sc.etcd = etcd;
    sc.redis = redis;
    sc.signingKey = "caller-texts-test-key";
    sc.redisPrefix = sc.name + ":";
    sc.run = run;
    out_ = dir_ / "out.txt";
    err_ = dir_ / "err.txt";
    auto started = StartService(dir_, sc, {}, out_, err_);
    ASSERT_TRUE(started.ok()) << started.error().Text();
    pid_ = started->pid;
    grpc_ = started->grpc;
    base_ = "http://127.0.0.1:" + std::to_string(started->http);
    Error opened = tokens_.Open(redis, sc.signingKey, sc.redisPrefix);
    ASSERT_FALSE(opened) << opened.Text();
  }

  void TearDown() override {
    driver_.reset();
    if (pid_ > 0) {
      EXPECT_EQ(StopDriver(pid_, std::chrono::seconds(30)), 0) << Log();
    }
    tokens_.Close();
    if (platform_) platform_->Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string Log() const { return Slurp(out_) + Slurp(err_); }
  size_t LogBytes() const {
    std::error_code ec;
    size_t n = 0;
    for (const auto& p : {out_, err_}) {
      auto size = std::filesystem::file_size(p, ec);
      if (!ec) n += size;
    }
    return n;
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(grpc_); }

  std::filesystem::path dir_, out_, err_;
  int grpc_ = 0;
  pid_t pid_ = 0;
  std::string base_;
  ServiceTokens tokens_;
  std::unique_ptr<tools::fakeplatform::FakePlatform> platform_;
  std::unique_ptr<fakedriver::FakeDriver> driver_;
};

TEST_F(CallerTexts, TheProxyRouteHandsTheDriverNoHeaderOfTheCallersHop) {
  fakedriver::Options o;
  o.address = Address();
  o.identity = {"p1", "modbus", "n", "s1"};
  o.script.fallback.action = "answer";
  o.script.fallback.result = json::object();
  driver_ = std::make_unique<fakedriver::FakeDriver>(o);
  ASSERT_FALSE(driver_->Start());
  auto headers = tokens_.Headers("p1");
  ASSERT_TRUE(headers.ok()) << headers.error().Text();
  RequestHeaders h = *headers;
  h.insert(h.end(), {{"Connection", "keep-alive, X-Hop-Named"},
                     {"X-Hop-Named", "1"},
                     {"Keep-Alive", "timeout=5"},
                     {"TE", "trailers"},
                     {"Upgrade", "h2c"},
                     {"Host", "driver.example"},
                     {"X-Forwarded-For", "6.6.6.6"},
                     {"X-Meant-For-The-Driver", "kept"}});
  // The instance runs once its stream is registered: until then the route finds none.
  web::ClientResponse r;
  ASSERT_TRUE(PollUntil(
      [&] {
        r = web::Fetch("POST", base_ + "/driver/driver/httpProxy?groupId=g1&type=t", h, R"({"a":1})", 30000);
        return r.status == 200;
      },
      60s, 100ms))
      << r.status << " " << r.body << "\n" << Log();

  json got;
  for (const auto& rec : driver_->Requests()) {
    if (rec.kind != model::StreamKind::kHttpProxy) continue;
    got = json::parse(static_cast<const ::driver::HttpProxyRequest&>(*rec.message).headers(), nullptr, false);
  }
  ASSERT_TRUE(got.is_object()) << got.dump();
  EXPECT_EQ(got.value("X-Meant-For-The-Driver", json()), json::array({"kept"})) << got.dump();
  for (const char* dropped : {"Connection", "X-Hop-Named", "Keep-Alive", "Te", "Upgrade", "Host",
                              "X-Forwarded-For", "Authorization"}) {
    EXPECT_FALSE(got.contains(dropped)) << dropped << " reached the driver: " << got.dump();
  }
}

TEST_F(CallerTexts, AHealthCheckLogsOnlyThePartOfANameALineHasRoomFor) {
  auto stub = ::driver::DriverService::NewStub(
      ::grpc::CreateChannel(Address(), ::grpc::InsecureChannelCredentials()));
  const size_t before = LogBytes();
  // Two of them fit in one message under the drivers' 4 MiB limit.
  const std::string huge(2 * 1024 * 1024 - 64 * 1024, 'n');
  const std::string mark = "... (" + std::to_string(huge.size()) + " bytes)";
  // Without a project (no service found) and with one named huge as well (its lookup fails).
  const struct {
    const char* name;
    std::string project;
  } cases[] = {{"no project", ""}, {"a huge project", huge}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::driver::HealthCheckRequest req;
    req.set_service(huge);
    req.set_projectid(c.project);
    ::driver::HealthCheckResponse resp;
    ::grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + 30s);
    ::grpc::Status st = stub->HealthCheck(&call, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.status(), ::driver::HealthCheckResponse::SERVICE_UNKNOWN);
  }
  // The debug and the error line of each call name the service clipped.
  auto marks = [&] {
    std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(PollUntil([&] { return marks() >= 4; }, 30s, 50ms)) << marks();
  EXPECT_LT(LogBytes() - before, 256u * 1024) << "the log grew by the names sent";
}

// The instance calls and the command calls of other services, with credentials that do not
// open the call's project: each is refused UNAUTHENTICATED, before its method runs or by it.
TEST_F(CallerTexts, CallsWhoseCredentialsDoNotOpenTheirProjectAreUnauthenticated) {
  auto channel = ::grpc::CreateChannel(Address(), ::grpc::InsecureChannelCredentials());
  auto instances = ::driver::DriverInstanceService::NewStub(channel);
  auto drivers = ::driver::DriverService::NewStub(channel);
  auto p1 = tokens_.Token("p1");
  ASSERT_TRUE(p1.ok()) << p1.error().Text();
  auto odd = tokens_.auther->GenerateToken(Context::Background(), {"odd"}, "p1", "u1");
  ASSERT_TRUE(odd.ok()) << odd.error().Text();
  // A platform token is exchanged for one of the call's project, which then names none.
  auto spm = tokens_.auther->GenerateToken(Context::Background(), {"spm"}, "", "u1");
  ASSERT_TRUE(spm.ok()) << spm.error().Text();
  const std::optional<std::string> none;
  const struct {
    const char* name;
    std::optional<std::string> token, project;
    ::grpc::StatusCode want;
  } cases[] = {
      {"its own project", *p1, "p1", ::grpc::StatusCode::OK},
      {"no token", none, "p1", ::grpc::StatusCode::UNAUTHENTICATED},
      {"an empty token", "", "p1", ::grpc::StatusCode::UNAUTHENTICATED},
      {"no project", *p1, none, ::grpc::StatusCode::UNAUTHENTICATED},
      {"an empty project", *p1, "", ::grpc::StatusCode::UNAUTHENTICATED},
      {"a platform token and no project", (*spm)->GetAccessToken(), none, ::grpc::StatusCode::UNAUTHENTICATED},
      {"another project", *p1, "p2", ::grpc::StatusCode::UNAUTHENTICATED},
      {"a token of no known type", (*odd)->GetAccessToken(), "p1", ::grpc::StatusCode::UNAUTHENTICATED},
      {"a forged token", "forged", "p1", ::grpc::StatusCode::UNAUTHENTICATED},
  };
  // A command for a device no driver serves: with credentials that open its project, it is
  // refused by what it asks, not by who asks.
  ::api::UpdateRequest command;
  command.set_data(R"({"table":"tbl-pump","tableData":"dev-1","name":"open"})");
  const struct {
    const char* name;
    std::function<::grpc::Status(::grpc::ClientContext*, ::api::Response*)> call;
    bool answers_ok;  // with the credentials of its project
  } methods[] = {
      {"instances Query", [&](auto* c, auto* r) { return instances->Query(c, {}, r); }, true},
      {"ChangeCommand", [&](auto* c, auto* r) { return drivers->ChangeCommand(c, command, r); }, false},
  };
  for (const auto& m : methods) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(m.name) + ", " + c.name);
      ::grpc::ClientContext call;
      call.set_deadline(std::chrono::system_clock::now() + 30s);
      if (c.token) call.AddMetadata("authorization", *c.token);
      if (c.project) call.AddMetadata("x-request-project", *c.project);
      ::api::Response resp;
      ::grpc::Status st = m.call(&call, &resp);
      if (c.want == ::grpc::StatusCode::OK && !m.answers_ok) {
        EXPECT_NE(st.error_code(), ::grpc::StatusCode::UNAUTHENTICATED) << st.error_message();
      } else {
        EXPECT_EQ(st.error_code(), c.want) << st.error_message();
      }
    }
  }
}

}  // namespace
}  // namespace velqor::driver_test
