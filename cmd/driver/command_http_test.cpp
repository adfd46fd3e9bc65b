// The running service binary relays a command posted over HTTP: the driver that a reload gave
// the device receives the command with its definition, and the driver's result is the reply.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "driver/driver.grpc.pb.h"

#include "base/ids.h"
#include "cmd/driver/test_spawn.h"
#include "internal/model/entity/driver_instance.h"
#include "internal/model/entity/driver_instruct.h"
#include "service/etcd/test_env.h"
#include "service/init/auther/auther.h"
#include "service/redisdb/redisdb.h"
#include "service/reldb/client.h"
#include "service/web/http_client.h"
#include "testsupport/poll.h"
#include "tools/fakedriver/fake_driver.h"
#include "tools/fakeplatform/fake_platform.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using velqor::service::etcd::testing::DeadPort;
using velqor::service::etcd::testing::InCI;
using velqor::testsupport::PollUntil;

std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

TEST(CommandOverHttp, ReachesTheDeviceDriverAndRepliesItsResult) {
  std::string redis = EnvOr("VELQOR_TEST_REDIS"), etcd = EnvOr("VELQOR_TEST_ETCD");
  if (redis.empty() || etcd.empty()) {
    if (InCI()) FAIL() << "VELQOR_TEST_REDIS and VELQOR_TEST_ETCD must be set under CI";
    GTEST_SKIP() << "no test Redis or etcd";
  }
  fs::path dir = fs::temp_directory_path() / ("driver_command_http_" + velqor::ids::NewUUID());
  fs::create_directories(dir);
  std::string name = "driver-cmd-" + velqor::ids::NewUUID().substr(0, 8);
  std::string run = velqor::ids::NewUUID();

  // The core service: the group's table with its device, and the device's command.
  velqor::tools::fakeplatform::Options po;
  po.etcd = {etcd};
  po.instances = {{"core", {{"run", run}}}, {"spm", {{"run", run}}}};
  po.ak = "AK-1";
  po.sk = "SK-1";
  velqor::tools::fakeplatform::FakePlatform platform(po);
  ASSERT_FALSE(platform.Start());
  velqor::tools::fakeplatform::Reply reply;
  reply.result = "[]";
  platform.SetReply("/spm.ProjectService/Query", reply);
  reply.result = R"([{"id":"tbl-pump","name":"Pump","devices":[{"id":"dev-1","name":"Pump 1"}]}])";
  platform.SetReply("/core.TableSchemaService/QueryDeviceByDriverAndGroup", reply);
  reply.result = R"([{"name":"open","params":{"valve":1}}])";
  platform.SetReply("/core.TableDataService/FindCommandByID", reply);
  reply.result = R"({"id":"log-1"})";
  platform.SetReply("/core.LogService/Create", reply);

  {
    velqor::service::reldb::DBConfig db;
    db.DBType = "sqlite3";
    db.Sqlite3.Path = (dir / "driver.db").string();
    auto store = velqor::service::reldb::NewDB(db);
    ASSERT_TRUE(store.ok()) << store.error().Text();
    velqor::entity::DriverInstance row;
    row.ID = "s1";
    row.Name = "n1";
    row.GroupId = "g1";
    row.DriverType = "modbus";
    row.RunMode = "one";
    row.Distributed = "all";
    auto saved = store->value->Save(velqor::Context::Background(), "p1",
                                    velqor::entity::kDriverInstanceTable, row);
    ASSERT_TRUE(saved.ok()) << saved.error().Text();
    store->clean();
  }

  int http = DeadPort(), grpc = DeadPort();
  std::string conf = (dir / "config.yaml").string();
  std::ofstream(conf) << "App:\n  ServerName: " << name << "\n  RunMode: release\n"
                      << "  EtcdConfig: /velqor-test/" << name << "/config.json\n"
                      << "  Etcd: {Endpoints: ['" << etcd << "'], DialTimeout: 3}\n"
                      << "  Log: {Level: 5, Format: text, Output: stderr}\n"
                      << "  Redis: {Addrs: ['" << redis << "']}\n"
                      << "  JWTAuth: {SigningKey: command-http-test-key, RedisPrefix: '" << name << ":'}\n"
                      << "  reldb: {DBType: sqlite3, Sqlite3: {Path: ./driver.db}}\n"
                      << "  Server:\n    HTTP: {Host: 127.0.0.1, Port: " << http << "}\n"
                      << "    GRPC: {Host: 127.0.0.1, Port: " << grpc << "}\n"
                      << "  API: {etcdConfig: /velqor-test/" << name << "/centre.json, type: tenant,"
                      << " ak: AK-1, sk: SK-1, metadata: {run: " << run << "}}\n"
                      << "Service: {Timeout: 30}\n";
  fs::path out = dir / "out.txt", err = dir / "err.txt";
  pid_t pid = velqor::driver_test::SpawnDriver({"-c", conf}, {}, dir, out, err);
  auto log = [&] { return velqor::driver_test::Slurp(out) + velqor::driver_test::Slurp(err); };

  // A token of the service's own signing key.
  velqor::service::redisdb::Redis rc;
  rc.Addrs = {redis};
  auto rcli = velqor::service::redisdb::NewRedisDB(rc);
  ASSERT_TRUE(rcli.ok()) << rcli.error().Text();
  velqor::service::auther::JWTAuth jc;
  jc.SigningKey = "command-http-test-key";
  jc.RedisPrefix = name + ":";
  jc.Expired = 3600;
  auto auther = velqor::service::auther::NewAuth(rcli->value, jc);
  ASSERT_TRUE(auther.ok()) << auther.error().Text();
  auto token = (*auther)->GenerateToken(velqor::Context::Background(), {"project"}, "p1", "u1");
  ASSERT_TRUE(token.ok()) << token.error().Text();
  const std::string base = "http://127.0.0.1:" + std::to_string(http);
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Authorization", "Bearer " + (*token)->GetAccessToken()}, {"x-request-project", "p1"}};

  velqor::fakedriver::Options o;
  o.address = "127.0.0.1:" + std::to_string(grpc);
  o.identity = {"p1", "modbus", "串口", "s1"};
  o.script.fallback.action = "answer";
  o.script.fallback.result = json::object();
  o.script.streams["run"].action = "answer";
  o.script.streams["run"].result = {{"opened", true}, {"note", "it's open"}};
  {
    velqor::fakedriver::FakeDriver driver(o);
    ASSERT_FALSE(driver.Start());
    // The reload after the driver connected gave it the device.
    auto received = [&](velqor::model::StreamKind k) {
      int n = 0;
      for (const auto& r : driver.Requests()) n += r.kind == k;
      return n;
    };
    ASSERT_TRUE(PollUntil([&] { return received(velqor::model::StreamKind::kStart) > 0; }, 60s, 20ms)) << log();
    auto mapping = velqor::web::Fetch("GET", base + "/driver/driver/serviceMapping", headers);
    EXPECT_EQ(mapping.status, 200) << mapping.body;
    EXPECT_EQ(json::parse(mapping.body, nullptr, false), json::parse(R"({"tbl-pump":{"dev-1":["s1"]}})"))
        << mapping.body;

    auto r = velqor::web::Fetch("POST", base + "/driver/driver/command", headers,
                                R"({"table":"tbl-pump","tableData":"dev-1","name":"open"})", 30000);
    EXPECT_EQ(r.status, 200) << r.body << "\n" << log();
    EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(json::parse(r.body, nullptr, false), json({{"opened", true}, {"note", "it's open"}})) << r.body;

    ASSERT_EQ(received(velqor::model::StreamKind::kRun), 1) << log();
    for (const auto& q : driver.Requests()) {
      if (q.kind != velqor::model::StreamKind::kRun) continue;
      const auto& req = static_cast<const ::driver::RunRequest&>(*q.message);
      EXPECT_EQ(req.tableid(), "tbl-pump");
      EXPECT_EQ(req.id(), "dev-1");
      auto sent = json::parse(req.command(), nullptr, false);
      EXPECT_EQ(sent.value("name", ""), "open") << req.command();
      EXPECT_EQ(sent["params"]["valve"], 1) << req.command();
    }

    // Without a token nothing is sent; an operation without business object says so.
    r = velqor::web::Fetch("POST", base + "/driver/driver/command", {{"x-request-project", "p1"}},
                           R"({"table":"tbl-pump","tableData":"dev-1","name":"open"})");
    EXPECT_EQ(r.status, 401) << r.body;
    r = velqor::web::Fetch("GET", base + "/driver/driver/modbus/schema", headers);
    EXPECT_EQ(r.status, 501) << r.body;
    EXPECT_EQ(received(velqor::model::StreamKind::kRun), 1);
    EXPECT_EQ(received(velqor::model::StreamKind::kSchema), 0);
    EXPECT_TRUE(driver.Close(5s));
  }

  // The command record the service stored for the user.
  {
    velqor::service::reldb::DBConfig db;
    db.DBType = "sqlite3";
    db.Sqlite3.Path = (dir / "driver.db").string();
    auto store = velqor::service::reldb::NewDB(db);
    ASSERT_TRUE(store.ok()) << store.error().Text();
    std::vector<velqor::entity::DriverInstruct> rows;
    auto n = store->value->FindFilter(velqor::Context::Background(), "p1", velqor::entity::kDriverInstructTable,
                                      velqor::service::reldb::QueryOption{}, rows);
    ASSERT_TRUE(n.ok()) << n.error().Text();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].User, "u1");
    store->clean();
  }

  ::kill(pid, SIGTERM);
  int status = -1;
  EXPECT_TRUE(PollUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30s, 20ms));
  if (!WIFEXITED(status)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log();
  rcli->clean();
  platform.Stop();
  fs::remove_all(dir);
}

}  // namespace
