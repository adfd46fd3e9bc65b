// The running service binary over HTTP: a command reaches the driver that a reload gave the
// device, with its definition, and the driver's result is the reply; an install that the
// operation service keeps waiting ends when the service stops.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "driver/driver.grpc.pb.h"

#include "base/ids.h"
#include "cmd/driver/test_service.h"
#include "cmd/driver/test_spawn.h"
#include "internal/bll/driver.h"
#include "internal/model/entity/driver_instance.h"
#include "internal/model/entity/driver_instruct.h"
#include "service/etcd/test_env.h"
#include "service/init/auther/auther.h"
#include "service/redisdb/redisdb.h"
#include "service/reldb/client.h"
#include "service/util/rsa/test_keys.h"
#include "service/web/http_client.h"
#include "testsupport/poll.h"
#include "tools/fakedriver/fake_driver.h"
#include "tools/fakeoperation/fake_operation.h"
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

// The service binary with one stored driver instance (s1 of group g1 in project p1), the core
// service on the fake platform and the operation service's stand-in; a token of user u1.
class RunningService : public ::testing::Test {
 protected:
  void SetUp() override {
    redis_ = EnvOr("VELQOR_TEST_REDIS");
    std::string etcd = EnvOr("VELQOR_TEST_ETCD");
    if (redis_.empty() || etcd.empty()) {
      if (InCI()) FAIL() << "VELQOR_TEST_REDIS and VELQOR_TEST_ETCD must be set under CI";
      GTEST_SKIP() << "no test Redis or etcd";
    }
    dir_ = fs::temp_directory_path() / ("driver_command_http_" + velqor::ids::NewUUID());
    fs::create_directories(dir_);
    name_ = "driver-cmd-" + velqor::ids::NewUUID().substr(0, 8);
    std::string run = velqor::ids::NewUUID();

    // The core service: the group's table with its device, and the device's command.
    velqor::tools::fakeplatform::Options po;
    po.etcd = {etcd};
    po.instances = {{"core", {{"run", run}}}, {"spm", {{"run", run}}}};
    po.ak = "AK-1";
    po.sk = "SK-1";
    platform_ = std::make_unique<velqor::tools::fakeplatform::FakePlatform>(po);
    ASSERT_FALSE(platform_->Start());
    velqor::tools::fakeplatform::Reply reply;
    reply.result = "[]";
    platform_->SetReply("/spm.ProjectService/Query", reply);
    reply.result = R"([{"id":"tbl-pump","name":"Pump","devices":[{"id":"dev-1","name":"Pump 1"}]}])";
    platform_->SetReply("/core.TableSchemaService/QueryDeviceByDriverAndGroup", reply);
    reply.result = R"([{"name":"open","params":{"valve":1}}])";
    platform_->SetReply("/core.TableDataService/FindCommandByID", reply);
    reply.result = R"({"id":"log-1"})";
    platform_->SetReply("/core.LogService/Create", reply);

    ASSERT_FALSE(Keys().private_pem.empty()) << "openssl could not make keys";
    // Over https with an authority of the test's own, as an operator with a private CA has it.
    tls_ = velqor::service::rsa::testing::MakeCertificate();
    ASSERT_FALSE(tls_.cert.empty()) << "openssl could not make a certificate";
    velqor::tools::fakeoperation::Options oo;
    oo.public_key = Keys().public_pem;
    oo.tls_cert_file = tls_.cert;
    oo.tls_key_file = tls_.key;
    operation_ = std::make_unique<velqor::tools::fakeoperation::FakeOperation>(oo);
    ASSERT_FALSE(operation_->Start());

    ASSERT_FALSE(velqor::driver_test::SaveInstance(dir_ / "driver.db", "p1", velqor::driver_test::InstanceRow("s1")));

    int http = DeadPort();
    grpc_ = DeadPort();
    velqor::driver_test::ServiceConfig sc;
    sc.name = name_;
    sc.etcd = etcd;
    sc.redis = redis_;
    sc.signingKey = "command-http-test-key";
    sc.redisPrefix = name_ + ":";
    sc.run = run;
    sc.http = http;
    sc.grpc = grpc_;
    sc.operation = operation_->BaseAddress();
    sc.operationCA = tls_.cert;
    sc.swagger = true;
    // Small limits, so that a command over them is cheap to make.
    sc.grpcLimit = 1;                  // MiB
    sc.maxBodyMemory = 4 << 20;        // bytes
    std::string conf = velqor::driver_test::WriteConfig(dir_, sc);
    out_ = dir_ / "out.txt";
    err_ = dir_ / "err.txt";
    pid_ = velqor::driver_test::SpawnDriver({"-c", conf}, {"Service.OperationPrivateKey=" + Keys().private_pem},
                                            dir_, out_, err_);

    // A token of the service's own signing key.
    velqor::service::redisdb::Redis rc;
    rc.Addrs = {redis_};
    auto rcli = velqor::service::redisdb::NewRedisDB(rc);
    ASSERT_TRUE(rcli.ok()) << rcli.error().Text();
    redis_client_ = *rcli;
    velqor::service::auther::JWTAuth jc;
    jc.SigningKey = "command-http-test-key";
    jc.RedisPrefix = name_ + ":";
    jc.Expired = 3600;
    auto auther = velqor::service::auther::NewAuth(redis_client_.value, jc);
    ASSERT_TRUE(auther.ok()) << auther.error().Text();
    auto token = (*auther)->GenerateToken(velqor::Context::Background(), {"project"}, "p1", "u1");
    ASSERT_TRUE(token.ok()) << token.error().Text();
    base_ = "http://127.0.0.1:" + std::to_string(http);
    headers_ = {{"Authorization", "Bearer " + (*token)->GetAccessToken()}, {"x-request-project", "p1"}};
    // Up once it answers over HTTP.
    ASSERT_TRUE(PollUntil([&] { return velqor::web::Fetch("GET", base_ + "/driver/driver/list", headers_).status == 200; },
                          60s, 50ms))
        << Log();
  }

  void TearDown() override {
    if (pid_ > 0) {
      EXPECT_EQ(Stop(30s), 0) << Log();
    }
    if (redis_client_.clean) redis_client_.clean();
    if (operation_) operation_->Stop();
    if (platform_) platform_->Stop();
    if (!dir_.empty()) fs::remove_all(dir_);
    if (!tls_.dir.empty()) fs::remove_all(tls_.dir);
  }

  // Sends SIGTERM and waits for the exit; the exit status, -1 when it did not end in time.
  int Stop(std::chrono::milliseconds bound) {
    int status = velqor::driver_test::StopDriver(pid_, bound);
    pid_ = 0;
    return status;
  }

  std::string Log() const { return velqor::driver_test::Slurp(out_) + velqor::driver_test::Slurp(err_); }

  velqor::Result<velqor::Started<std::shared_ptr<velqor::service::reldb::DBClient>>> Store() const {
    velqor::service::reldb::DBConfig db;
    db.DBType = "sqlite3";
    db.Sqlite3.Path = (dir_ / "driver.db").string();
    return velqor::service::reldb::NewDB(db);
  }

  static velqor::service::rsa::testing::KeyFiles& Keys() {
    static auto* k = new velqor::service::rsa::testing::KeyFiles(velqor::service::rsa::testing::MakeKeys(2048));
    return *k;
  }

  std::string redis_, name_, base_;
  fs::path dir_, out_, err_;
  int grpc_ = 0;
  pid_t pid_ = 0;
  std::unique_ptr<velqor::tools::fakeplatform::FakePlatform> platform_;
  std::unique_ptr<velqor::tools::fakeoperation::FakeOperation> operation_;
  velqor::service::rsa::testing::TlsFiles tls_;
  velqor::Started<std::shared_ptr<velqor::service::redisdb::Client>> redis_client_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

TEST_F(RunningService, ACommandReachesTheDeviceDriverAndTheReplyIsItsResult) {
  velqor::fakedriver::Options o;
  o.address = "127.0.0.1:" + std::to_string(grpc_);
  o.identity = {"p1", "modbus", "串口", "s1"};
  o.script.fallback.action = "answer";
  o.script.fallback.result = json::object();
  o.script.streams["run"].action = "answer";
  o.script.streams["run"].result = {{"opened", true}, {"note", "it's open"}};
  o.script.streams["schema"].action = "answer";
  o.script.streams["schema"].result = "export default {pump: 1};";
  {
    velqor::fakedriver::FakeDriver driver(o);
    ASSERT_FALSE(driver.Start());
    // The reload after the driver connected gave it the device.
    auto received = [&](velqor::model::StreamKind k) {
      int n = 0;
      for (const auto& r : driver.Requests()) n += r.kind == k;
      return n;
    };
    ASSERT_TRUE(PollUntil([&] { return received(velqor::model::StreamKind::kStart) > 0; }, 60s, 20ms)) << Log();
    auto mapping = velqor::web::Fetch("GET", base_ + "/driver/driver/serviceMapping", headers_);
    EXPECT_EQ(mapping.status, 200) << mapping.body;
    EXPECT_EQ(json::parse(mapping.body, nullptr, false), json::parse(R"({"tbl-pump":{"dev-1":["s1"]}})"))
        << mapping.body;

    auto r = velqor::web::Fetch("POST", base_ + "/driver/driver/command", headers_,
                                R"({"table":"tbl-pump","tableData":"dev-1","name":"open"})", 30000);
    EXPECT_EQ(r.status, 200) << r.body << "\n" << Log();
    EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(json::parse(r.body, nullptr, false), json({{"opened", true}, {"note", "it's open"}})) << r.body;

    ASSERT_EQ(received(velqor::model::StreamKind::kRun), 1) << Log();
    for (const auto& q : driver.Requests()) {
      if (q.kind != velqor::model::StreamKind::kRun) continue;
      const auto& req = static_cast<const ::driver::RunRequest&>(*q.message);
      EXPECT_EQ(req.tableid(), "tbl-pump");
      EXPECT_EQ(req.id(), "dev-1");
      auto sent = json::parse(req.command(), nullptr, false);
      EXPECT_EQ(sent.value("name", ""), "open") << req.command();
      EXPECT_EQ(sent["params"]["valve"], 1) << req.command();
    }

    // Without a token nothing is sent; the schema comes from the connected driver of the type.
    r = velqor::web::Fetch("POST", base_ + "/driver/driver/command", {{"x-request-project", "p1"}},
                           R"({"table":"tbl-pump","tableData":"dev-1","name":"open"})");
    EXPECT_EQ(r.status, 401) << r.body;
    r = velqor::web::Fetch("GET", base_ + "/driver/driver/modbus/schema", headers_);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("content-type"), "application/javascript; charset=UTF-8");
    EXPECT_EQ(r.body, "export default {pump: 1};");
    EXPECT_EQ(received(velqor::model::StreamKind::kRun), 1);
    EXPECT_EQ(received(velqor::model::StreamKind::kSchema), 1);
    EXPECT_TRUE(driver.Close(5s));
  }

  // The command record the service stored for the user.
  auto store = Store();
  ASSERT_TRUE(store.ok()) << store.error().Text();
  std::vector<velqor::entity::DriverInstruct> rows;
  auto n = store->value->FindFilter(velqor::Context::Background(), "p1", velqor::entity::kDriverInstructTable,
                                    velqor::service::reldb::QueryOption{}, rows);
  EXPECT_TRUE(n.ok()) << n.error().Text();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].User, "u1");
  store->clean();
}

// Commands answered while their records are written in shared commits are stored: the
// service killed outright under load leaves in the store every command it answered, with its
// record, relation and successful status log.
TEST_F(RunningService, EveryAnsweredCommandIsStoredAfterAKillUnderLoad) {
  velqor::fakedriver::Options o;
  o.address = "127.0.0.1:" + std::to_string(grpc_);
  o.identity = {"p1", "modbus", "串口", "s1"};
  o.script.fallback.action = "answer";
  o.script.fallback.result = json::object();
  velqor::fakedriver::FakeDriver driver(o);
  ASSERT_FALSE(driver.Start());
  auto command = [](const std::string& n) {
    return json({{"table", "tbl-pump"}, {"tableData", "dev-1"}, {"name", "open"}, {"params", {{"n", n}}}}).dump();
  };
  ASSERT_TRUE(PollUntil([&] {
    return velqor::web::Fetch("POST", base_ + "/driver/driver/command", headers_, command("probe")).status == 200;
  }, 60s, 50ms)) << Log();

  constexpr int kCallers = 8;
  std::mutex mu;
  std::set<std::string> answered;
  std::atomic<bool> stop{false};
  std::atomic<int> count{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; !stop && i < 2000; ++i) {
        const std::string n = "c" + std::to_string(t) + "-" + std::to_string(i);
        auto r = velqor::web::Fetch("POST", base_ + "/driver/driver/command", headers_, command(n), 10000);
        if (r.status != 200) continue;  // not answered as done: nothing to find
        std::lock_guard<std::mutex> l(mu);
        answered.insert(n);
        ++count;
      }
    });
  }
  // Killed with commands in flight, once a good number has been answered.
  EXPECT_TRUE(PollUntil([&] { return count.load() >= 200; }, 60s, 5ms)) << Log();
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = 0;
  stop = true;
  for (auto& c : callers) c.join();
  EXPECT_TRUE(driver.Close(5s));
  ASSERT_GE(answered.size(), 200u);

  auto store = Store();
  ASSERT_TRUE(store.ok()) << store.error().Text();
  const velqor::Context bg = velqor::Context::Background();
  std::vector<velqor::entity::DriverInstruct> records;
  std::vector<velqor::entity::DriverInstructRelation> relations;
  std::vector<velqor::entity::DriverInstructLog> logs;
  velqor::service::reldb::QueryOption all;
  ASSERT_TRUE(store->value->FindFilter(bg, "p1", velqor::entity::kDriverInstructTable, all, records).ok());
  ASSERT_TRUE(store->value->FindFilter(bg, "p1", velqor::entity::kDriverInstructRelationTable, all, relations).ok());
  ASSERT_TRUE(store->value->FindFilter(bg, "p1", velqor::entity::kDriverInstructLogTable, all, logs).ok());
  std::map<std::string, std::string> record_of;  // n -> record id
  for (const auto& r : records) {
    json c = json::parse(r.Command.value_or("null"), nullptr, false);
    if (c.is_object() && c["params"].is_object() && c["params"]["n"].is_string()) {
      record_of[c["params"]["n"].get<std::string>()] = r.ID;
    }
  }
  std::map<std::string, std::string> serial_of;  // record id -> serial
  for (const auto& r : relations) serial_of[r.InstructID] = r.SerialNo;
  std::set<std::string> succeeded;  // serials with a successful status log
  for (const auto& l : logs) {
    if (l.Status == "成功") succeeded.insert(l.SerialNo);
  }
  int missing = 0;
  for (const auto& n : answered) {
    auto rec = record_of.find(n);
    auto serial = rec == record_of.end() ? serial_of.end() : serial_of.find(rec->second);
    if (serial == serial_of.end() || !succeeded.count(serial->second)) {
      if (++missing <= 5) ADD_FAILURE() << "answered but not stored: " << n;
    }
  }
  EXPECT_EQ(missing, 0) << "of " << answered.size() << " answered";
  store->clean();
}

// A command of `bytes` bytes of parameters for the fixture's device.
std::string LargeCommand(size_t bytes) {
  return json({{"table", "tbl-pump"}, {"tableData", "dev-1"}, {"name", "open"},
               {"params", {{"blob", std::string(bytes, 'x')}}}})
      .dump();
}

int64_t CodeOf(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  return j.is_object() ? j.value("code", int64_t{0}) : 0;
}

// A run request over the gRPC message limit would fail its write and end the driver's stream;
// it is refused before it is sent, and the driver stays connected for the next command.
TEST_F(RunningService, ACommandOverTheMessageLimitIsRefusedAndTheDriverStays) {
  velqor::fakedriver::Options o;
  o.address = "127.0.0.1:" + std::to_string(grpc_);
  o.identity = {"p1", "modbus", "串口", "s1"};
  o.script.fallback.action = "answer";
  o.script.fallback.result = json::object();
  o.script.streams["run"].result = {{"opened", true}};
  velqor::fakedriver::FakeDriver driver(o);
  ASSERT_FALSE(driver.Start());
  auto runs = [&] {
    int n = 0;
    for (const auto& r : driver.Requests()) n += r.kind == velqor::model::StreamKind::kRun;
    return n;
  };
  const std::string small = R"({"table":"tbl-pump","tableData":"dev-1","name":"open"})";
  ASSERT_TRUE(PollUntil([&] {
    return velqor::web::Fetch("POST", base_ + "/driver/driver/command", headers_, small).status == 200;
  }, 60s, 50ms)) << Log();
  const int before = runs();

  auto big = velqor::web::Fetch("POST", base_ + "/driver/driver/command", headers_,
                                LargeCommand((1 << 20) + 1000), 30000);
  EXPECT_EQ(big.status, 400) << big.body;
  EXPECT_EQ(CodeOf(big.body), velqor::bll::kCodeSend) << big.body;
  EXPECT_NE(big.body.find("too large"), std::string::npos) << big.body;
  EXPECT_EQ(runs(), before) << "nothing reached the driver";

  auto after = velqor::web::Fetch("POST", base_ + "/driver/driver/command", headers_, small, 30000);
  EXPECT_EQ(after.status, 200) << after.body << "\n" << Log();
  EXPECT_EQ(json::parse(after.body, nullptr, false), json({{"opened", true}})) << after.body;
  EXPECT_TRUE(driver.Close(5s));
}

// The in-flight budget is charged with what a request holds while it is handled, not its body
// alone: with one large command waiting on the driver, a second one of the same size is
// refused 503 although both bodies together are well under the cap; once the first has its
// answer the budget is free again.
TEST_F(RunningService, TheBodyBudgetCountsWhatAWaitingCommandHolds) {
  velqor::fakedriver::Options o;
  o.address = "127.0.0.1:" + std::to_string(grpc_);
  o.identity = {"p1", "modbus", "串口", "s1"};
  o.script.fallback.action = "answer";
  o.script.fallback.result = json::object();
  o.script.streams["run"].action = "silence";
  velqor::fakedriver::FakeDriver driver(o);
  ASSERT_FALSE(driver.Start());
  ASSERT_TRUE(PollUntil([&] {
    for (const auto& r : driver.Requests()) {
      if (r.kind == velqor::model::StreamKind::kStart) return true;
    }
    return false;
  }, 60s, 20ms)) << Log();

  // Bodies of 0.9 MiB: two are 1.8 MiB of a 4 MiB cap.
  const std::string body = LargeCommand(900 << 10);
  velqor::web::ClientResponse first;
  std::thread waiting([&] {
    first = velqor::web::Fetch("POST", base_ + "/driver/driver/command", headers_, body, 60000);
  });
  std::string request_id;
  bool sent = PollUntil([&] {
    for (const auto& r : driver.Requests()) {
      if (r.kind == velqor::model::StreamKind::kRun) request_id = r.request;
    }
    return !request_id.empty();
  }, 30s, 20ms);
  EXPECT_TRUE(sent) << Log();

  auto second = velqor::web::Fetch("POST", base_ + "/driver/driver/command", headers_, body, 30000);
  EXPECT_EQ(second.status, 503) << second.body;

  if (sent) driver.Answer(velqor::model::StreamKind::kRun, request_id, R"({"code":200,"result":{"done":1}})");
  waiting.join();
  EXPECT_EQ(first.status, 200) << first.body << first.error;
  // The first command's share came back with its answer.
  driver.SetScript([] {
    velqor::fakedriver::Script s;
    s.fallback.result = json::object();
    s.streams["run"].result = {{"done", 2}};
    return s;
  }());
  auto again = velqor::web::Fetch("POST", base_ + "/driver/driver/command", headers_, body, 30000);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_TRUE(driver.Close(5s));
}

// An install waiting on the operation service does not hold the service's stop.
TEST_F(RunningService, AnInstallStillRunningEndsAtTheStop) {
  velqor::tools::fakeoperation::Fault slow;
  slow.delay = 60s;
  operation_->SetFault("POST driver/install", slow);
  velqor::web::ClientResponse r;
  std::thread client([&] {
    r = velqor::web::Fetch("POST", base_ + "/driver/driver/install", headers_,
                           R"({"instanceId":"s1","url":"http://pkg"})", 60000);
  });
  bool asked = PollUntil([&] {
    for (const auto& c : operation_->Journal()) {
      if (c.method == "POST" && c.path == "driver/install") return true;
    }
    return false;
  }, 30s, 20ms);
  EXPECT_TRUE(asked) << Log();
  auto stopped = std::chrono::steady_clock::now();
  EXPECT_EQ(Stop(30s), 0) << Log();
  client.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 8s) << "the stop waited for the install";
  EXPECT_EQ(r.status, 400) << r.body << r.error;
  json body = json::parse(r.body, nullptr, false);
  EXPECT_EQ(body.is_object() ? body.value("code", int64_t{0}) : 0, 130010048) << r.body;
}

}  // namespace

TEST_F(RunningService, ServesThePlanRoutesAndTheApiDocument) {
  const std::string plan =
      R"({"name":"nightly","cycle":1,"cycle_type":"day","time_config":{"hms":"02:00:00"},"duration":7})";
  auto created = velqor::web::Fetch("POST", base_ + "/driver/cleancycle", headers_, plan);
  ASSERT_EQ(created.status, 200) << created.body << Log();
  auto got = velqor::web::Fetch("GET", base_ + "/driver/cleancycle/nightly", headers_);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(nlohmann::json::parse(got.body)["user"]["user"], "u1");
  EXPECT_EQ(velqor::web::Fetch("GET", base_ + "/driver/cleancycle", {{"x-request-project", "p1"}}).status, 401);

  // The document and its page need no token.
  auto doc = velqor::web::Fetch("GET", base_ + "/driver/swagger/doc.json");
  ASSERT_EQ(doc.status, 200) << doc.body;
  auto j = nlohmann::json::parse(doc.body);
  EXPECT_EQ(j["basePath"], "/driver");
  EXPECT_TRUE(j["paths"].contains("/cleancycle/{name}"));
  EXPECT_EQ(velqor::web::Fetch("GET", base_ + "/driver/swagger/index.html").status, 200);
}
