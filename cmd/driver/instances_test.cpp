// Several instances of the service on one store, Redis and etcd: a driver's streams reach one
// of them, so only that one can relay a command to it; any of them serves the records.
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <grpcpp/create_channel.h>

#include "cmd/driver/test_operators.h"
#include "driver/driver.grpc.pb.h"
#include "tools/fakedriver/fake_driver.h"

namespace velqor::driver_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::PollUntil;
using SeveralInstances = OperatorsTest;

constexpr char kCommand[] = R"({"table":"tbl-pump","tableData":"dev-1","name":"open"})";

TEST_F(SeveralInstances, OnlyTheInstanceADriverIsConnectedToRelaysItsCommands) {
  ASSERT_FALSE(SaveInstance(StorePath(), "p1", InstanceRow("s1")));
  const Instance a = Start(), b = Start();
  ASSERT_GT(a.pid, 0);
  ASSERT_GT(b.pid, 0);

  fakedriver::Options o;
  o.address = a.Grpc();
  o.identity = {"p1", "modbus", "on-a", "s1"};
  o.script.fallback.action = "answer";
  o.script.fallback.result = json{{"opened", true}};
  fakedriver::FakeDriver driver(o);
  ASSERT_FALSE(driver.Start());
  auto started = [&] {
    for (const auto& r : driver.Requests()) {
      if (r.kind == model::StreamKind::kStart) return true;
    }
    return false;
  };
  ASSERT_TRUE(PollUntil(started, 60s, 20ms)) << Log(a);

  // The connected drivers are each instance's own.
  auto listed = [&](const Instance& i) {
    auto r = Do(i, "GET", "/driver/list");
    EXPECT_EQ(r.status, 200) << r.body;
    return Body(r) == json::parse(R"([{"id":"modbus","name":"on-a"}])");
  };
  EXPECT_TRUE(listed(a));
  EXPECT_FALSE(listed(b));

  auto through_a = Do(a, "POST", "/driver/command", kCommand);
  EXPECT_EQ(through_a.status, 200) << through_a.body << "\n" << Log(a);
  EXPECT_EQ(Body(through_a), json({{"opened", true}})) << through_a.body;
  auto through_b = Do(b, "POST", "/driver/command", kCommand);
  EXPECT_EQ(through_b.status, 400) << through_b.body;
  // No driver serves the device there, as when none is connected.
  EXPECT_EQ(Body(through_b).value("code", int64_t{0}), 130010037) << through_b.body;

  // Both read the same records: the instance, and the command records of both tries with
  // their status logs (the one through B failed there). A try's status log may be written
  // just after its answer.
  const std::string query = "/instruct?query=%7B%22sort%22%3A%7B%22time%22%3A1%7D%7D";
  auto statuses = [&](const json& records) {
    std::multiset<std::string> out;
    if (!records.is_array()) return out;
    for (const auto& rec : records) {
      for (const auto& l : rec.value("logs", json::array())) out.insert(l.value("status", ""));
    }
    return out;
  };
  const std::multiset<std::string> both = {"成功", "失败"};
  json seen_a;
  EXPECT_TRUE(PollUntil([&] {
    seen_a = Body(Do(a, "GET", query));
    return statuses(seen_a) == both;
  }, 30s, 50ms)) << seen_a;
  EXPECT_EQ(seen_a.size(), 2u) << seen_a;
  EXPECT_EQ(Body(Do(b, "GET", query)), seen_a);
  for (const Instance* i : {&a, &b}) {
    SCOPED_TRACE(i == &a ? "through A" : "through B");
    auto inst = Do(*i, "GET", "/driverInstance/s1");
    EXPECT_EQ(inst.status, 200) << inst.body;
    EXPECT_EQ(Body(inst).value("id", ""), "s1") << inst.body;
  }

  // Other services' commands over gRPC alike.
  auto token = tokens_.Token("p1");
  ASSERT_TRUE(token.ok()) << token.error().Text();
  auto change = [&](const Instance& i, ::api::Response* answer) {
    auto stub = ::driver::DriverService::NewStub(::grpc::CreateChannel(i.Grpc(), ::grpc::InsecureChannelCredentials()));
    ::grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + 30s);
    call.AddMetadata("authorization", *token);
    call.AddMetadata("x-request-project", "p1");
    ::api::UpdateRequest req;
    req.set_data(kCommand);
    return stub->ChangeCommand(&call, req, answer);
  };
  ::api::Response answer;
  ::grpc::Status st = change(a, &answer);
  EXPECT_TRUE(st.ok()) << st.error_message() << "\n" << Log(a);
  EXPECT_TRUE(answer.status());
  answer.Clear();
  st = change(b, &answer);
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "未找到运行设备采集的驱动服务");
  EXPECT_TRUE(driver.Close(5s));
}

}  // namespace
}  // namespace velqor::driver_test
