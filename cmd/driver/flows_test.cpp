// The running service binary starts a driver-event flow: a connected driver reports an event,
// the service stores it and, on its event pool, reads the project's driver-event flows from
// the flow service, the device record from the core service (then Redis), and starts the
// matching flow on the flow engine, all of it on the fake platform.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <grpcpp/create_channel.h>

#include "driver/driver.grpc.pb.h"
#include "engine/engine.pb.h"

#include "base/ids.h"
#include "cmd/driver/test_service.h"
#include "cmd/driver/test_spawn.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/model/entity/driver_instance.h"
#include "service/reldb/client.h"
#include "service/etcd/test_env.h"
#include "testsupport/poll.h"
#include "tools/fakedriver/fake_driver.h"
#include "tools/fakeplatform/fake_platform.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velqor::service::etcd::testing::InCI;
using velqor::testsupport::PollUntil;

using velqor::driver_test::EnvOr;

velqor::tools::fakeplatform::Reply Result(std::string json) {
  velqor::tools::fakeplatform::Reply r;
  r.result = std::move(json);
  return r;
}

TEST(ServiceFlows, AReportedEventStartsItsFlowOnTheFlowEngine) {
  std::string redis = EnvOr("VELQOR_TEST_REDIS"), etcd = EnvOr("VELQOR_TEST_ETCD");
  if (redis.empty() || etcd.empty()) {
    if (InCI()) FAIL() << "VELQOR_TEST_REDIS and VELQOR_TEST_ETCD must be set under CI";
    GTEST_SKIP() << "no test Redis or etcd";
  }
  fs::path dir = fs::temp_directory_path() / ("driver_flows_" + velqor::ids::NewUUID());
  fs::create_directories(dir);
  std::string name = "driver-flows-" + velqor::ids::NewUUID().substr(0, 8);
  std::string run = velqor::ids::NewUUID();
  // A project of this run only: its Redis hashes meet no other test's.
  std::string project = "p" + velqor::ids::NewObjectID();

  velqor::tools::fakeplatform::Options po;
  po.etcd = {etcd};
  po.instances = {{"core", {{"run", run}}}, {"spm", {{"run", run}}}, {"flow", {{"run", run}}},
                  {"flow-engine", {{"run", run}}}};
  po.ak = "AK-1";
  po.sk = "SK-1";
  velqor::tools::fakeplatform::FakePlatform platform(po);
  ASSERT_FALSE(platform.Start());
  platform.SetReply("/spm.ProjectService/Query", Result("[]"));
  platform.SetReply("/core.TableSchemaService/Get", Result(R"({"id":"tbl-pump","schema":{"properties":{}}})"));
  platform.SetReply("/core.TableDataService/Get", Result(R"({"id":"dev-1","name":"Pump 1"})"));
  platform.SetReply("/flow.FlowService/Query", Result(R"([
    {"id":"flow-other","type":"驱动事件","status":"published","publishFlow":[{"id":"n0"}],
     "settings":{"table":{"id":"tbl-pump"},"event":{"id":"overheat"}}},
    {"id":"flow-alarm","type":"驱动事件","status":"published","publishFlow":[{"id":"n1","type":"start"}],
     "settings":{"table":{"id":"tbl-pump"},"event":{"id":"alarm"}}}])"));
  velqor::tools::fakeplatform::Reply job;
  job.message = R"({"job":"job-1"})";
  platform.SetReply("/engine.EngineService/Run", job);

  // The driver instance that the reporting driver process runs, stored before the start.
  ASSERT_FALSE(velqor::driver_test::SaveInstance(dir / "driver.db", project, velqor::driver_test::InstanceRow("s1")));

  velqor::driver_test::ServiceConfig sc;
  sc.name = name;
  sc.etcd = etcd;
  sc.redis = redis;
  sc.signingKey = "flows-test-key";
  sc.run = run;
  fs::path out = dir / "out.txt", err = dir / "err.txt";
  auto started = velqor::driver_test::StartService(dir, sc, {}, out, err);
  ASSERT_TRUE(started.ok()) << started.error().Text();
  pid_t pid = started->pid;
  int grpc = started->grpc;
  auto log = [&] { return velqor::driver_test::Slurp(out) + velqor::driver_test::Slurp(err); };

  velqor::fakedriver::Options o;
  o.address = "127.0.0.1:" + std::to_string(grpc);
  o.identity = {project, "modbus", "串口", "s1"};
  {
    velqor::fakedriver::FakeDriver driver(o);
    ASSERT_FALSE(driver.Start());
    auto stub = ::driver::DriverService::NewStub(
        ::grpc::CreateChannel(o.address, ::grpc::InsecureChannelCredentials()));
    auto report = [&]() -> ::grpc::Status {
      ::grpc::ClientContext call;
      call.set_deadline(std::chrono::system_clock::now() + 10s);
      namespace md = velqor::metadata;
      call.AddMetadata("projectid", md::EncodeHex(project));
      call.AddMetadata("driverid", md::EncodeHex("modbus"));
      call.AddMetadata("drivername", md::EncodeHex("串口"));
      call.AddMetadata("serviceid", md::EncodeHex("s1"));
      ::driver::Request req;
      req.set_project(project);
      req.set_data(R"({"table":"tbl-pump","id":"dev-1","eventId":"alarm","time":1700000000000,"data":{"temp":97}})");
      ::driver::Response resp;
      return stub->Event(&call, req, &resp);
    };
    // Accepted once the driver's streams are registered.
    ::grpc::Status st;
    bool reported = PollUntil([&] { return (st = report()).ok(); }, 60s, 50ms);
    EXPECT_TRUE(reported) << st.error_message() << "\n" << log();
    bool ran = reported && PollUntil([&] { return platform.Count("/engine.EngineService/Run") >= 1; },
                                     30s, 20ms);
    EXPECT_TRUE(ran) << log();
    if (ran) {
      ::engine::RunRequest started;
      int runs = 0;
      for (const auto& e : platform.Journal()) {
        if (e.method != "/engine.EngineService/Run") continue;
        EXPECT_TRUE(started.ParseFromString(e.raw));
        auto md = e.metadata.find("x-request-project");
        EXPECT_EQ(md == e.metadata.end() ? "" : md->second, project);
        ++runs;
    }
    EXPECT_EQ(runs, 1) << log();
    EXPECT_EQ(started.projectid(), project);
    auto element = nlohmann::json::parse(started.element());
    EXPECT_EQ(element["id"], "flow-alarm");
    EXPECT_EQ(element["type"], "driverEvent");
    auto variables = nlohmann::json::parse(started.variables());
    EXPECT_EQ(variables["#project"], project);
    EXPECT_EQ(variables["flow-alarm"]["alarm"]["temp"], 97) << variables.dump();
    EXPECT_EQ(variables["flow-alarm"]["#$tableData"]["id"], "dev-1");
    EXPECT_EQ(nlohmann::json::parse(started.config())[0]["id"], "n1");
    EXPECT_GE(platform.Count("/core.TableDataService/Get"), 1);
    }
    EXPECT_TRUE(driver.Close(5s));
  }
  EXPECT_EQ(velqor::driver_test::StopDriver(pid, 30s), 0) << log();
  platform.Stop();
  fs::remove_all(dir);
}

// The registry freezes (its server accepts and never answers) before the service's first call
// of a platform service that a driver's event needs: that service's first use reads its
// instances from the registry, and the read ends with the bound of one platform call, so the
// event is answered with the failure instead of hanging. Once the registry answers again the
// next event is stored and starts its flow.
TEST(ServiceFlows, AFrozenRegistryAtTheFirstPlatformCallEndsWithinTheCallBound) {
  std::string redis = EnvOr("VELQOR_TEST_REDIS"), etcd = EnvOr("VELQOR_TEST_ETCD");
  if (redis.empty() || etcd.empty()) {
    if (InCI()) FAIL() << "VELQOR_TEST_REDIS and VELQOR_TEST_ETCD must be set under CI";
    GTEST_SKIP() << "no test Redis or etcd";
  }
  fs::path dir = fs::temp_directory_path() / ("driver_flows_" + velqor::ids::NewUUID());
  fs::create_directories(dir);
  std::string run = velqor::ids::NewUUID();
  std::string project = "p" + velqor::ids::NewObjectID();

  velqor::tools::fakeplatform::Options po;
  po.etcd = {etcd};
  po.instances = {{"core", {{"run", run}}}, {"spm", {{"run", run}}}, {"flow", {{"run", run}}},
                  {"flow-engine", {{"run", run}}}};
  po.ak = "AK-1";
  po.sk = "SK-1";
  velqor::tools::fakeplatform::FakePlatform platform(po);
  ASSERT_FALSE(platform.Start());
  platform.SetReply("/spm.ProjectService/Query", Result("[]"));
  platform.SetReply("/core.TableSchemaService/Get", Result(R"({"id":"tbl-pump","schema":{"properties":{}}})"));
  platform.SetReply("/core.TableDataService/Get", Result(R"({"id":"dev-1","name":"Pump 1"})"));
  platform.SetReply("/flow.FlowService/Query", Result(R"([
    {"id":"flow-alarm","type":"驱动事件","status":"published","publishFlow":[{"id":"n1","type":"start"}],
     "settings":{"table":{"id":"tbl-pump"},"event":{"id":"alarm"}}}])"));
  velqor::tools::fakeplatform::Reply job;
  job.message = R"({"job":"job-1"})";
  platform.SetReply("/engine.EngineService/Run", job);
  ASSERT_FALSE(velqor::driver_test::SaveInstance(dir / "driver.db", project, velqor::driver_test::InstanceRow("s1")));

  velqor::service::etcd::testing::Relay relay(etcd);
  velqor::driver_test::ServiceConfig sc;
  sc.name = "driver-flows-" + velqor::ids::NewUUID().substr(0, 8);
  sc.etcd = relay.addr();
  sc.redis = redis;
  sc.signingKey = "flows-test-key";
  sc.run = run;
  sc.apiTimeout = 2;
  fs::path out = dir / "out.txt", err = dir / "err.txt";
  auto started = velqor::driver_test::StartService(dir, sc, {}, out, err);
  ASSERT_TRUE(started.ok()) << started.error().Text();
  pid_t pid = started->pid;
  int grpc = started->grpc;
  auto log = [&] { return velqor::driver_test::Slurp(out) + velqor::driver_test::Slurp(err); };

  velqor::fakedriver::Options o;
  o.address = "127.0.0.1:" + std::to_string(grpc);
  o.identity = {project, "modbus", "串口", "s1"};
  {
    auto stub = ::driver::DriverService::NewStub(
        ::grpc::CreateChannel(o.address, ::grpc::InsecureChannelCredentials()));
    // The health check of s1: its status, and SERVING in `serving` when it answers.
    auto health = [&](bool* serving) {
      ::grpc::ClientContext call;
      call.set_deadline(std::chrono::system_clock::now() + 2s);
      ::driver::HealthCheckRequest req;
      req.set_service("s1");
      req.set_projectid(project);
      ::driver::HealthCheckResponse resp;
      ::grpc::Status st = stub->HealthCheck(&call, req, &resp);
      *serving = st.ok() && resp.status() == ::driver::HealthCheckResponse::SERVING;
      return st;
    };
    bool serving = false;
    // The service is up and has made its start-up reads; the registry freezes before the driver
    // connects, since its connection makes the service read its devices from the platform.
    bool up = PollUntil([&] {
      return health(&serving).error_code() != ::grpc::StatusCode::UNAVAILABLE &&
             platform.Count("/spm.ProjectService/Query") >= 1;
    }, 60s, 50ms);
    ASSERT_TRUE(up) << log();
    relay.SetStall(true);
    velqor::fakedriver::FakeDriver driver(o);
    ASSERT_FALSE(driver.Start());
    // Registered: the health check finds the process (no platform service is read for it).
    bool registered = PollUntil([&] { return health(&serving).ok() && serving; }, 60s, 50ms);
    ASSERT_TRUE(registered) << log();
    auto report = [&](const std::string& device) -> ::grpc::Status {
      ::grpc::ClientContext call;
      call.set_deadline(std::chrono::system_clock::now() + 10s);
      namespace md = velqor::metadata;
      call.AddMetadata("projectid", md::EncodeHex(project));
      call.AddMetadata("driverid", md::EncodeHex("modbus"));
      call.AddMetadata("drivername", md::EncodeHex("串口"));
      call.AddMetadata("serviceid", md::EncodeHex("s1"));
      ::driver::Request req;
      req.set_project(project);
      req.set_data(R"({"table":"tbl-pump","id":")" + device +
                   R"(","eventId":"alarm","time":1700000000000,"data":{"temp":97}})");
      ::driver::Response resp;
      return stub->Event(&call, req, &resp);
    };

    auto start = std::chrono::steady_clock::now();
    ::grpc::Status st = report("dev-1");  // its own deadline: 10 s
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.error_message().find("grpc.Dial error: context deadline exceeded"), std::string::npos)
        << st.error_message() << "\n" << log();
    EXPECT_LT(took, 8s) << "the event waited on the registry past the call bound";
    EXPECT_EQ(platform.Count("/engine.EngineService/Run"), 0);

    relay.SetStall(false);
    bool ran = PollUntil([&] {
      return report("dev-1").ok() && PollUntil([&] {
        return platform.Count("/engine.EngineService/Run") >= 1;
      }, 3s, 20ms);
    }, 60s, 100ms);
    EXPECT_TRUE(ran) << log();
    EXPECT_TRUE(driver.Close(5s));
  }
  EXPECT_EQ(velqor::driver_test::StopDriver(pid, 30s), 0) << log();
  platform.Stop();
  fs::remove_all(dir);
}

}  // namespace
