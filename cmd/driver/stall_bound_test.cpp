// The stall bound of a driver stream never ends a stream whose driver answers within its
// callers' time: against the running service binary, a start configuration larger than the
// stream's window fills the window on its own, and the driver takes longer than the request
// timeout, but not longer than the reload's bound, to apply it; and a command of another
// service over gRPC fills the run stream's window, and the driver answers after the HTTP
// timeout and the reload bound but within the gRPC caller's time.
#include <future>

#include <grpcpp/create_channel.h>

#include "cmd/driver/test_drivers.h"
#include "driver/driver.grpc.pb.h"

namespace velqor::driver_test {
namespace {

using namespace std::chrono_literals;
using testsupport::PollUntil;

constexpr int64_t kHttpTimeout = 1;     // seconds, Server.HTTP.Timeout
constexpr int64_t kServiceTimeout = 10;  // seconds, Service.Timeout: each reload's bound

class StallBound : public DriverHostTest {
 protected:
  void Configure(ServiceConfig& sc, std::vector<std::string>& env) override {
    sc.httpTimeout = kHttpTimeout;
    sc.serviceTimeout = kServiceTimeout;
    env.push_back("Service.StreamWindow=1");  // KiB
    // A group of a few hundred devices: its start configuration alone is over the window.
    nlohmann::json devices = nlohmann::json::array();
    for (int i = 0; i < 300; ++i) {
      devices.push_back({{"id", "dev-" + std::to_string(i)}, {"name", "Pump " + std::to_string(i)}});
    }
    tools::fakeplatform::Reply group;
    group.result = nlohmann::json::array({{{"id", "tbl-pump"}, {"name", "Pump"}, {"devices", devices}}})
                       .dump();
    platform_->SetReply("/core.TableSchemaService/QueryDeviceByDriverAndGroup", group);
  }
};

TEST_F(StallBound, ADriverSlowerThanTheRequestTimeoutKeepsItsStartStream) {
  fakedriver::Options o;
  o.address = Address();
  o.identity = {"p1", "modbus", "slow", "s1"};
  o.script.fallback.action = "answer";
  o.script.fallback.result = nlohmann::json::object();
  fakedriver::Reply later;
  later.action = "silence";  // answered by hand below
  o.script.streams["start"] = later;
  fakedriver::FakeDriver driver(o);
  ASSERT_FALSE(driver.Start());

  std::string start_id;
  size_t start_bytes = 0;
  ASSERT_TRUE(PollUntil([&] {
    for (const auto& r : driver.Requests()) {
      if (r.kind != model::StreamKind::kStart) continue;
      start_id = r.request;
      start_bytes = r.message->ByteSizeLong();
    }
    return !start_id.empty();
  }, 60s, 20ms)) << Log();
  ASSERT_GT(start_bytes, 1024u) << "the start configuration fits the window";

  // Past the request timeout the driver is still applying it; the stream must stay.
  EXPECT_FALSE(PollUntil([&] { return driver.StreamStatus(model::StreamKind::kStart).has_value(); },
                         std::chrono::seconds(kHttpTimeout * 3), 20ms))
      << "the start stream was ended while its reload still waited\n" << Log();
  fakedriver::Reply done;
  done.result = nlohmann::json::object();
  driver.Answer(model::StreamKind::kStart, start_id, fakedriver::Document(done));

  // The instance is still the driver's: registered, all seven streams open, nothing ended.
  auto health = driver.HealthCheck();
  ASSERT_TRUE(health.ok()) << health.error().Text();
  EXPECT_EQ(health->status(), ::driver::HealthCheckResponse::SERVING) << Log();
  EXPECT_TRUE(driver.FindTableData("tbl-pump", "dev-1", 30s).ok()) << Log();
  EXPECT_EQ(driver.OpenStreams(), 7);
  EXPECT_EQ(Log().find("发送窗口已满"), std::string::npos) << Log();
  EXPECT_TRUE(driver.Close(5s));
}

constexpr int64_t kShortTimeout = 3;  // seconds: Server.HTTP.Timeout and Service.Timeout
constexpr int64_t kGrpcTimeout = 60;  // seconds: Server.GRPC.Timeout

class GrpcCallerStall : public DriverHostTest {
 protected:
  void Configure(ServiceConfig& sc, std::vector<std::string>& env) override {
    sc.httpTimeout = kShortTimeout;
    sc.serviceTimeout = kShortTimeout;
    env.push_back("Service.StreamWindow=1");  // KiB
    env.push_back("App.Server.GRPC.Timeout=" + std::to_string(kGrpcTimeout));
  }
};

TEST_F(GrpcCallerStall, ADriverSlowerThanTheHttpTimeoutKeepsTheStreamOfAGrpcCaller) {
  ServiceTokens tokens;
  ASSERT_FALSE(tokens.Open(EnvOr("VELQOR_TEST_REDIS"), "driver-hosts-test-key", ""));
  auto token = tokens.Token("p1");
  ASSERT_TRUE(token.ok()) << token.error().Text();

  fakedriver::Options o;
  o.address = Address();
  o.identity = {"p1", "modbus", "slow", "s1"};
  o.script.fallback.action = "answer";
  o.script.fallback.result = nlohmann::json::object();
  fakedriver::Reply later;
  later.action = "silence";  // answered by hand below
  o.script.streams["run"] = later;
  fakedriver::FakeDriver driver(o);
  ASSERT_FALSE(driver.Start());
  ASSERT_TRUE(PollUntil([&] { return StartRequests(driver) > 0; }, 60s, 20ms)) << Log();

  // The command, over the window on its own, from a caller that waits far longer than the
  // HTTP timeout and the reload bound.
  auto stub = ::driver::DriverService::NewStub(
      ::grpc::CreateChannel(Address(), ::grpc::InsecureChannelCredentials()));
  ::grpc::ClientContext call;
  call.AddMetadata("authorization", *token);
  call.AddMetadata("x-request-project", "p1");
  call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(kGrpcTimeout));
  ::api::UpdateRequest q;
  q.set_data(R"({"table":"tbl-pump","tableData":"dev-1","name":"open","params":{"blob":")" +
             std::string(4000, 'x') + R"("}})");
  ::api::Response answer;
  std::promise<::grpc::Status> done;
  stub->async()->ChangeCommand(&call, &q, &answer,
                               [&](::grpc::Status st) { done.set_value(std::move(st)); });
  std::future<::grpc::Status> status = done.get_future();

  std::string run_id;
  ASSERT_TRUE(PollUntil([&] {
    for (const auto& r : driver.Requests()) {
      if (r.kind == model::StreamKind::kRun) run_id = r.request;
    }
    return !run_id.empty();
  }, 60s, 20ms)) << Log();
  // Well past both short bounds, the driver is still working on it; the stream must stay.
  EXPECT_FALSE(PollUntil([&] { return driver.StreamStatus(model::StreamKind::kRun).has_value(); },
                         std::chrono::seconds(kShortTimeout * 3), 20ms))
      << "the run stream was ended while its gRPC caller still waited\n" << Log();
  fakedriver::Reply result;
  result.result = nlohmann::json{{"done", true}};
  driver.Answer(model::StreamKind::kRun, run_id, fakedriver::Document(result));

  ASSERT_EQ(status.wait_for(std::chrono::seconds(kGrpcTimeout)), std::future_status::ready);
  ::grpc::Status st = status.get();
  EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message() << "\n" << Log();
  EXPECT_EQ(answer.code(), 200) << answer.info();
  EXPECT_NE(answer.result().find("done"), std::string::npos) << answer.result();
  EXPECT_EQ(Log().find("发送窗口已满"), std::string::npos) << Log();
  EXPECT_EQ(driver.OpenStreams(), 7);
  EXPECT_TRUE(driver.Close(5s));
}

}  // namespace
}  // namespace velqor::driver_test
