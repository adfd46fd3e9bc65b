// The standard gRPC health service as an orchestrator's stock probe asks it: by the name of a
// service the port offers, with Check behind the token like every unary call, or with Watch,
// which needs none and tells a stop.
#include <signal.h>

#include <grpcpp/create_channel.h>

#include "cmd/driver/test_operators.h"
#include "health/health.grpc.pb.h"

namespace velqor::driver_test {
namespace {

using namespace std::chrono_literals;
using Health = ::grpc::health::v1::HealthCheckResponse;
using HealthProbe = OperatorsTest;

TEST_F(HealthProbe, EveryServiceOfThePortIsKnownByNameToCheckAndWatch) {
  const Instance svc = Start();
  ASSERT_GT(svc.pid, 0);
  auto stub = ::grpc::health::v1::Health::NewStub(
      ::grpc::CreateChannel(svc.Grpc(), ::grpc::InsecureChannelCredentials()));
  auto token = tokens_.Token("p1");
  ASSERT_TRUE(token.ok()) << token.error().Text();

  auto check = [&](const std::string& service, bool with_token, Health* r) {
    ::grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 10s);
    if (with_token) {
      c.AddMetadata("authorization", *token);
      c.AddMetadata("x-request-project", "p1");
    }
    ::grpc::health::v1::HealthCheckRequest q;
    q.set_service(service);
    return stub->Check(&c, q, r);
  };
  const struct {
    std::string service;
    ::grpc::StatusCode code;
  } cases[] = {
      {"", ::grpc::StatusCode::OK},
      {"driver.DriverService", ::grpc::StatusCode::OK},
      {"driver.DriverInstanceService", ::grpc::StatusCode::OK},
      {"driver.NoSuchService", ::grpc::StatusCode::NOT_FOUND},
      {"driver", ::grpc::StatusCode::NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Check(\"" + c.service + "\")");
    Health r;
    ::grpc::Status st = check(c.service, true, &r);
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    if (st.ok()) {
      EXPECT_EQ(r.status(), Health::SERVING);
    }
    // Check stays a unary call like the others: without a token it is refused.
    st = check(c.service, false, &r);
    EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNAUTHENTICATED) << st.error_message();
  }

  // Watch needs no token: each name the port offers is SERVING until the stop, which every
  // watcher is told before its stream ends.
  struct Watcher {
    ::grpc::ClientContext ctx;
    std::unique_ptr<::grpc::ClientReader<Health>> reader;
  };
  const std::vector<std::string> names = {"", "driver.DriverService", "driver.DriverInstanceService"};
  std::vector<std::unique_ptr<Watcher>> watchers;
  for (const auto& name : names) {
    SCOPED_TRACE("Watch(\"" + name + "\")");
    auto w = std::make_unique<Watcher>();
    w->ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    ::grpc::health::v1::HealthCheckRequest q;
    q.set_service(name);
    w->reader = stub->Watch(&w->ctx, q);
    Health r;
    ASSERT_TRUE(w->reader->Read(&r));
    EXPECT_EQ(r.status(), Health::SERVING);
    watchers.push_back(std::move(w));
  }
  ::kill(svc.pid, SIGTERM);
  for (size_t k = 0; k < watchers.size(); ++k) {
    SCOPED_TRACE("Watch(\"" + names[k] + "\") during the stop");
    Health r;
    ASSERT_TRUE(watchers[k]->reader->Read(&r));
    EXPECT_EQ(r.status(), Health::NOT_SERVING);
    while (watchers[k]->reader->Read(&r)) EXPECT_EQ(r.status(), Health::NOT_SERVING);
    EXPECT_TRUE(watchers[k]->reader->Finish().ok());
  }
}

}  // namespace
}  // namespace velqor::driver_test
