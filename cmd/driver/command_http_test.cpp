// The running service binary over HTTP: a command reaches the driver that a reload gave the
// device, with its definition, and the driver's result is the reply; an install that the
// operation service keeps waiting ends when the service stops.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include "driver/driver.grpc.pb.h"

#include "base/ids.h"
#include "cmd/driver/test_platform.h"
#include "cmd/driver/test_service.h"
#include "cmd/driver/test_spawn.h"
#include "internal/bll/driver.h"
#include "internal/model/entity/driver_instance.h"
#include "internal/model/entity/driver_instruct.h"
#include "service/etcd/test_env.h"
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
using velqor::service::etcd::testing::InCI;
using velqor::testsupport::PollUntil;

using velqor::driver_test::EnvOr;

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

    // The platform of the one-pump project: its table, device and command.
    platform_ = velqor::driver_test::StartPumpPlatform(etcd, run);
    ASSERT_TRUE(platform_) << "the fake platform did not start";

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

    velqor::driver_test::ServiceConfig sc;
    sc.name = name_;
    sc.etcd = etcd;
    sc.redis = redis_;
    sc.signingKey = "command-http-test-key";
    sc.redisPrefix = name_ + ":";
    sc.run = run;
    sc.operation = operation_->BaseAddress();
    sc.operationCA = tls_.cert;
    sc.swagger = true;
    // Small limits, so that a command over them is cheap to make.
    sc.grpcLimit = 1;                  // MiB
    sc.maxBodyMemory = 10 << 20;       // bytes; a client's share (3/4) takes a command just over 1 MiB
    out_ = dir_ / "out.txt";
    err_ = dir_ / "err.txt";
    auto started = velqor::driver_test::StartService(dir_, sc, {"Service.OperationPrivateKey=" + Keys().private_pem},
                                                     out_, err_);
    ASSERT_TRUE(started.ok()) << started.error().Text();
    pid_ = started->pid;
    grpc_ = started->grpc;
    int http = started->http;

    // A token of the service's own signing key.
    velqor::Error opened = tokens_.Open(redis_, "command-http-test-key", name_ + ":");
    ASSERT_FALSE(opened) << opened.Text();
    base_ = "http://127.0.0.1:" + std::to_string(http);
    headers_ = Headers("p1");
    // Up once it answers over HTTP.
    ASSERT_TRUE(PollUntil([&] { return velqor::web::Fetch("GET", base_ + "/driver/driver/list", headers_).status == 200; },
                          60s, 50ms))
        << Log();
  }

  void TearDown() override {
    if (pid_ > 0) {
      EXPECT_EQ(Stop(30s), 0) << Log();
    }
    tokens_.Close();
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

  // The headers of a request of another user of project p1.
  std::vector<std::pair<std::string, std::string>> HeadersOf(const std::string& user) const {
    auto headers = tokens_.Headers("p1", user);
    EXPECT_TRUE(headers.ok()) << headers.error().Text();
    if (!headers.ok()) return {};
    return *headers;
  }

  // Rows of a table of project p1 in the service's store.
  template <class Row>
  std::vector<Row> Rows(std::string_view table) const {
    std::vector<Row> rows;
    auto store = Store();
    EXPECT_TRUE(store.ok()) << store.error().Text();
    if (!store.ok()) return rows;
    auto n = store->value->FindFilter(velqor::Context::Background(), "p1", table,
                                      velqor::service::reldb::QueryOption{}, rows);
    EXPECT_TRUE(n.ok()) << n.error().Text();
    store->clean();
    return rows;
  }

  // The headers of a request of user u1 in the project, with a token of the service's key.
  std::vector<std::pair<std::string, std::string>> Headers(const std::string& project) {
    auto headers = tokens_.Headers(project);
    EXPECT_TRUE(headers.ok()) << headers.error().Text();
    if (!headers.ok()) return {};
    return *headers;
  }

  velqor::Result<velqor::Started<std::shared_ptr<velqor::service::reldb::DBClient>>> Store() const {
    velqor::service::reldb::DBConfig db;
    db.DBType = "sqlite3";
    db.Sqlite3.Path = (dir_ / "driver.db").string();
    return velqor::service::reldb::NewDB(db);
  }

  static velqor::service::rsa::testing::KeyFiles& Keys() {
    static auto* k = new velqor::service::rsa::testing::KeyFiles(velqor::service::rsa::testing::MakePemKeys(2048));
    return *k;
  }

  std::string redis_, name_, base_;
  fs::path dir_, out_, err_;
  int grpc_ = 0;
  pid_t pid_ = 0;
  std::unique_ptr<velqor::tools::fakeplatform::FakePlatform> platform_;
  std::unique_ptr<velqor::tools::fakeoperation::FakeOperation> operation_;
  velqor::service::rsa::testing::TlsFiles tls_;
  velqor::driver_test::ServiceTokens tokens_;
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

// Every command the Redis at `addr` (host:port) runs while it is open, as its MONITOR lists them.
class RedisMonitor {
 public:
  explicit RedisMonitor(const std::string& addr) {
    const auto colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    std::string host = addr.substr(0, colon);
    if (host == "localhost") host = "127.0.0.1";
    if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return;
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    const char cmd[] = "MONITOR\r\n";
    if (::write(fd_, cmd, sizeof cmd - 1) != static_cast<ssize_t>(sizeof cmd - 1)) return;
    ok_ = Read(2000) && seen_.rfind("+OK\r\n", 0) == 0;
    seen_.clear();
  }
  ~RedisMonitor() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  // What arrived until nothing more came for `quiet_ms`.
  std::string Drain(int quiet_ms) {
    while (Read(quiet_ms)) {
    }
    return std::exchange(seen_, {});
  }

 private:
  bool Read(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[8192];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    seen_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
  std::string seen_;
};

// A command's token is looked up in the store once, by the check in front of the handler,
// which also turns a revoked token away: a user's over HTTP and another service's over gRPC.
TEST_F(RunningService, ACommandLooksItsTokenUpOnce) {
  RedisMonitor monitor(redis_);
  ASSERT_TRUE(monitor.ok()) << "no MONITOR on " << redis_;
  const std::string token = headers_[0].second.substr(std::string("Bearer ").size());
  const std::string key = "\"" + name_ + ":" + token + "\"";
  auto lookups = [&](const std::string& seen) {
    int n = 0;
    for (size_t at = seen.find(key); at != std::string::npos; at = seen.find(key, at + 1)) ++n;
    return n;
  };
  auto r = velqor::web::Fetch("POST", base_ + "/driver/driver/command", headers_,
                              R"({"table":"tbl-pump","tableData":"dev-1","name":"open"})", 30000);
  // No driver is connected: the command is refused after its token was read.
  EXPECT_EQ(r.status, 400) << r.body;
  std::string seen = monitor.Drain(300);
  EXPECT_EQ(lookups(seen), 1) << seen;

  auto stub = ::driver::DriverService::NewStub(
      ::grpc::CreateChannel("127.0.0.1:" + std::to_string(grpc_), ::grpc::InsecureChannelCredentials()));
  auto change = [&] {
    ::grpc::ClientContext call;
    call.AddMetadata("authorization", token);
    call.AddMetadata("x-request-project", "p1");
    call.set_deadline(std::chrono::system_clock::now() + 30s);
    ::api::UpdateRequest q;
    q.set_data(R"({"table":"tbl-pump","tableData":"dev-1","name":"open"})");
    ::api::Response answer;
    return stub->ChangeCommand(&call, q, &answer);
  };
  ::grpc::Status st = change();
  EXPECT_FALSE(st.ok());  // no driver, as above
  seen = monitor.Drain(300);
  EXPECT_EQ(lookups(seen), 1) << seen;
  auto rows = Rows<velqor::entity::DriverInstruct>(velqor::entity::kDriverInstructTable);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) EXPECT_EQ(row.User, "u1");

  ASSERT_FALSE(tokens_.auther->DestroyToken(velqor::Context::Background(), token));
  r = velqor::web::Fetch("POST", base_ + "/driver/driver/command", headers_,
                         R"({"table":"tbl-pump","tableData":"dev-1","name":"open"})", 30000);
  EXPECT_EQ(r.status, 401) << r.body;
  st = change();
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(Rows<velqor::entity::DriverInstruct>(velqor::entity::kDriverInstructTable).size(), 2u);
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

  // Bodies of 0.9 MiB: two are 1.8 MiB of a 10 MiB cap.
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


// A clean that keeps more days than the range of times holds ("keep for ever") deletes
// nothing, whether run once or by its plan; before, the cut-off overflowed into the future.
TEST_F(RunningService, ARetentionBeyondTheRangeOfTimesDeletesNothing) {
  {
    auto store = Store();
    ASSERT_TRUE(store.ok()) << store.error().Text();
    for (std::string_view table : {velqor::entity::kDriverInstructTable, std::string_view("driver_instruct_archive")}) {
      velqor::entity::DriverInstruct r;
      r.ID = "kept-" + std::string(table);
      r.User = "u1";
      r.Time = std::chrono::system_clock::now() - 24h * 400;
      auto n = store->value->Save(velqor::Context::Background(), "p1", table, r);
      ASSERT_TRUE(n.ok()) << n.error().Text();
    }
    store->clean();
  }
  auto once = velqor::web::Fetch("POST", base_ + "/driver/cleancycle/cleanonce", headers_,
                                 R"({"actionType":"retained","duration":999999,"clean_archive":true})");
  EXPECT_EQ(once.status, 200) << once.body << Log();
  EXPECT_EQ(json::parse(once.body, nullptr, false), json("清除指令状态条数:0, 归档信息0条")) << once.body;

  // A day plan due a few seconds from now, in the service's local time.
  auto at = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + 8s);
  struct tm local;
  localtime_r(&at, &local);
  if (local.tm_hour == 0 && local.tm_min == 0 && local.tm_sec < 20) {
    std::this_thread::sleep_for(25s);  // not across midnight: the first run would be tomorrow
    at = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + 8s);
    localtime_r(&at, &local);
  }
  char hms[16];
  std::strftime(hms, sizeof hms, "%H:%M:%S", &local);
  const std::string plan = std::string(R"({"name":"forever","cycle":1,"cycle_type":"day","time_config":{"hms":")") +
                           hms + R"("},"duration":150000,"clean_archive":true})";
  auto created = velqor::web::Fetch("POST", base_ + "/driver/cleancycle", headers_, plan);
  ASSERT_EQ(created.status, 200) << created.body << Log();
  // The operation-log entries as the core service received them (bytes travel as Base64).
  auto entries = [&] {
    std::vector<std::string> out;
    const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (const auto& c : platform_->Journal()) {
      if (c.method != "/core.LogService/Create") continue;
      std::string in = c.request.value("data", ""), text;
      int bits = 0, acc = 0;
      for (char ch : in) {
        auto at = abc.find(ch);
        if (at == std::string::npos) continue;
        acc = (acc << 6) | static_cast<int>(at);
        bits += 6;
        if (bits >= 8) {
          bits -= 8;
          text += static_cast<char>((acc >> bits) & 0xff);
        }
      }
      out.push_back(text);
    }
    return out;
  };
  std::string entry;
  ASSERT_TRUE(PollUntil([&] {
    for (const auto& text : entries()) {
      if (text.find("定时清除指令状态计划forever执行") != std::string::npos) {
        entry = text;
        return true;
      }
    }
    return false;
  }, 60s, 50ms)) << Log();
  EXPECT_NE(entry.find("定时清除指令状态计划forever执行,清除指令状态0条,清除归档指令状态0条"), std::string::npos) << entry;
  EXPECT_EQ(Rows<velqor::entity::DriverInstruct>(velqor::entity::kDriverInstructTable).size(), 1u);
  EXPECT_EQ(Rows<velqor::entity::DriverInstruct>("driver_instruct_archive").size(), 1u);
}

// The live and the archived listing join a command record alike: one that lists only devices
// the platform does not have comes back without "tableData" from both.
TEST_F(RunningService, LiveAndArchivedListingsJoinARecordAlike) {
  velqor::tools::fakeplatform::Reply reply;
  reply.result = R"({"id":"tbl-x","name":"X"})";
  platform_->SetReply("/core.TableSchemaService/Get", reply);
  reply.result = R"([{"id":"d1","name":"D1"}])";
  platform_->SetReply("/core.TableDataService/Query", reply);
  {
    auto store = Store();
    ASSERT_TRUE(store.ok()) << store.error().Text();
    for (std::string_view table : {velqor::entity::kDriverInstructTable, std::string_view("driver_instruct_archive")}) {
      for (auto [id, devices] : {std::pair{"a-found", R"(["d1","dx"])"}, std::pair{"b-none-found", R"(["dx"])"}}) {
        velqor::entity::DriverInstruct r;
        r.ID = id;
        r.Table = "tbl-x";
        r.TableData = devices;
        r.Time = std::chrono::system_clock::now();
        auto n = store->value->Save(velqor::Context::Background(), "p1", table, r);
        ASSERT_TRUE(n.ok()) << n.error().Text();
      }
    }
    store->clean();
  }
  // {"project":{"table":1,"tableData":1},"sort":{"id":1}}
  const std::string query =
      "?query=%7B%22project%22%3A%7B%22table%22%3A1%2C%22tableData%22%3A1%7D%2C%22sort%22%3A%7B%22id%22%3A1%7D%7D";
  for (const char* listing : {"/driver/instruct", "/driver/archivedlog"}) {
    SCOPED_TRACE(listing);
    auto got = velqor::web::Fetch("GET", base_ + listing + query, headers_);
    ASSERT_EQ(got.status, 200) << got.body << Log();
    json j = json::parse(got.body, nullptr, false);
    ASSERT_TRUE(j.is_array() && j.size() == 2u) << got.body;
    EXPECT_EQ(j[0].value("tableData", json()), json::parse(R"([{"id":"d1","name":"D1"}])")) << got.body;
    EXPECT_EQ(j[1]["table"], json::parse(R"({"id":"tbl-x","name":"X"})")) << got.body;
    EXPECT_FALSE(j[1].contains("tableData")) << got.body;
  }
}

// Plan forms as the service writes and reads them: empty members left out, an empty projection
// read as one, a change answered as sent and refused whole when its job cannot be filed.
TEST_F(RunningService, PlanAndRecordFormsFollowTheirRecords) {
  auto created = velqor::web::Fetch(
      "POST", base_ + "/driver/cleancycle", headers_,
      R"({"name":"p47","cycle":1,"cycle_type":"day","time_config":{"hms":"02:00:00"},"duration":0,"clean_archive":false,"tables":[],"users":[]})");
  ASSERT_EQ(created.status, 200) << created.body << Log();
  const auto others = HeadersOf("u2");
  const std::string listing = "/driver/cleancycle?query=";
  struct Row {
    const char* name;
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::function<void(const json&)> check;
  };
  auto lacks = [](std::vector<std::string> keys) {
    return [keys](const json& j) {
      for (const auto& k : keys) EXPECT_FALSE(j.contains(k)) << k << " in " << j.dump();
    };
  };
  const std::vector<Row> rows = {
      {"the creation's answer leaves out empty members", "", "", "", {}, 200,
       [&](const json&) {
         lacks({"duration", "clean_archive", "tables", "users", "commands"})(json::parse(created.body));
       }},
      {"a plan read back leaves out empty members", "GET", "/driver/cleancycle/p47", "", headers_, 200,
       lacks({"duration", "clean_archive", "tables", "users", "commands"})},
      {"a listing without projection reads the plan's settings", "GET", listing, "", headers_, 200,
       [](const json& j) {
         ASSERT_EQ(j.size(), 1u) << j.dump();
         EXPECT_EQ(j[0].value("cycle", 0), 1);
         EXPECT_EQ(j[0].value("cycle_type", ""), "day");
       }},
      {"an empty projection reads the listing's own keys alone", "GET", listing + "%7B%22project%22%3A%7B%7D%7D", "",
       headers_, 200,
       [](const json& j) {
         ASSERT_EQ(j.size(), 1u) << j.dump();
         EXPECT_EQ(j[0].value("name", ""), "p47");
         EXPECT_FALSE(j[0].contains("cycle")) << j.dump();
         EXPECT_FALSE(j[0].contains("cycle_type")) << j.dump();
         EXPECT_EQ(j[0].value("task_type", "-"), "") << j.dump();
       }},
      {"a change that cannot be scheduled is refused", "PATCH", "/driver/cleancycle/p47",
       R"({"name":"p47","cycle":1,"time_config":{"hms":"25:00:00"}})", others, 400,
       [](const json& j) { EXPECT_EQ(j.value("code", 0), 130060012) << j.dump(); }},
      {"and nothing of it is stored", "GET", "/driver/cleancycle/p47", "", headers_, 200,
       [](const json& j) { EXPECT_EQ(j["time_config"].value("hms", ""), "02:00:00") << j.dump(); }},
      {"a change is answered as validated", "PATCH", "/driver/cleancycle/p47", R"({"name":"p47","cycle":2})", others,
       200,
       [](const json& j) {
         EXPECT_EQ(j.value("cycle", 0), 2) << j.dump();
         EXPECT_FALSE(j.contains("cycle_type")) << j.dump();
         EXPECT_EQ(j.value("id", "-"), "") << j.dump();
         EXPECT_EQ(j.value("task_type", ""), "clean") << j.dump();
       }},
      {"the stored plan keeps its creator and takes the change", "GET", "/driver/cleancycle/p47", "", headers_, 200,
       [](const json& j) {
         EXPECT_EQ(j.value("cycle", 0), 2) << j.dump();
         EXPECT_EQ(j.value("cycle_type", ""), "day") << j.dump();
         EXPECT_EQ(j["user"].value("user", ""), "u1") << j.dump();
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    json body;
    if (!r.method.empty()) {
      auto got = velqor::web::Fetch(r.method, base_ + r.path, r.headers, r.body);
      EXPECT_EQ(got.status, r.status) << got.body;
      body = json::parse(got.body, nullptr, false);
    }
    if (r.check) r.check(body);
  }
}

// A command record's command and tag are read as a command and a data-point write: a value of
// another shape is refused by every writing route and nothing of it is stored; what is stored is
// the record's own text, so a command sent with its keys in another case is still found by the
// archive's command-name condition.
TEST_F(RunningService, ACommandRecordsCommandAndTagAreTheirRecords) {
  const std::string time = R"("time":"2024-05-06T07:08:09Z")";
  auto post = [&](const std::string& members) {
    return velqor::web::Fetch("POST", base_ + "/driver/instruct", headers_, "{" + members + "," + time + "}");
  };
  auto opened = post(R"("id":"rec-open","command":{"NAME":"open","Params":{"valve":2},"note":"x"},)"
                     R"("tag":{"ID":"p1","params":[1,"a"]})");
  ASSERT_EQ(opened.status, 200) << opened.body << Log();
  ASSERT_EQ(post(R"("id":"rec-close","command":{"name":"close"})").status, 200) << Log();

  const struct {
    const char* member;
    const char* value;
  } bad[] = {
      {"command", "5"},
      {"command", R"("open")"},
      {"command", R"([{"name":"open"}])"},
      {"command", R"({"name":7})"},
      {"command", R"({"name":"open","retry":"2"})"},
      {"command", R"({"name":"open","retry":1.5})"},
      {"command", R"({"name":"open","params":[1]})"},
      {"command", R"({"name":"open","signatures":{"username":"u"}})"},
      {"command", R"({"name":"open","authorizers":"u2"})"},
      {"tag", R"("t")"},
      {"tag", "5"},
      {"tag", R"({"id":5})"},
      {"tag", R"({"id":"p1","tableData":["d1"]})"},
  };
  for (const auto& b : bad) {
    const std::string member = std::string("\"") + b.member + "\":" + b.value;
    SCOPED_TRACE(member);
    const std::vector<std::pair<std::string, std::string>> writes = {
        {"POST", "/driver/instruct"}, {"PATCH", "/driver/instruct/rec-open"}, {"PUT", "/driver/instruct/rec-open"}};
    for (const auto& [method, path] : writes) {
      auto got = velqor::web::Fetch(method, base_ + path, headers_, R"({"id":"rec-bad",)" + member + "," + time + "}");
      EXPECT_EQ(got.status, 400) << method << " " << got.body;
      EXPECT_EQ(json::parse(got.body, nullptr, false).value("code", 0), 100020001) << method << " " << got.body;
    }
  }

  // Nothing refused is stored, and the record kept its command.
  auto stored = Rows<velqor::entity::DriverInstruct>(velqor::entity::kDriverInstructTable);
  ASSERT_EQ(stored.size(), 2u);
  for (const auto& row : stored) {
    ASSERT_TRUE(row.Command) << row.ID;
    EXPECT_EQ(json::parse(*row.Command).value("name", ""), row.ID == "rec-open" ? "open" : "close") << *row.Command;
  }
  auto got = velqor::web::Fetch("GET", base_ + "/driver/instruct/rec-open", headers_, "");
  ASSERT_EQ(got.status, 200) << got.body;
  json record = json::parse(got.body, nullptr, false);
  EXPECT_EQ(record["command"].value("name", ""), "open") << got.body;
  EXPECT_EQ(record["command"]["params"], json({{"valve", 2}})) << got.body;
  EXPECT_FALSE(record["command"].contains("note")) << got.body;
  EXPECT_EQ(record["tag"].value("id", ""), "p1") << got.body;
  EXPECT_EQ(record["tag"]["params"], json::array({1, "a"})) << got.body;

  auto once = velqor::web::Fetch(
      "POST", base_ + "/driver/archivecycle/archiveonce", headers_,
      R"({"time":{"$gte":"2020-01-01 00:00:00","$lte":"2030-01-01 00:00:00"},"commands":[{"name":"open"}]})");
  ASSERT_EQ(once.status, 200) << once.body << Log();
  EXPECT_EQ(json::parse(once.body, nullptr, false), json("一次性归档指令状态条数:1")) << once.body;
  std::vector<velqor::entity::DriverInstruct> archived;
  ASSERT_TRUE(PollUntil([&] {
    archived = Rows<velqor::entity::DriverInstruct>("driver_instruct_archive");
    return !archived.empty();
  }, 30s, 50ms)) << Log();
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(archived[0].ID, "rec-open");
}

// Sixteen "sync" batches waiting out a long delay, as many as the service has batch threads,
// leave another project's batch to run at once; a delay beyond the bound is refused.
TEST_F(RunningService, BatchesWaitingTheirDelayHoldUpNoOtherBatch) {
  const std::string command = R"("tableId":"tbl-pump","command":{"name":"open"})";
  for (const char* delay : {"3600001", "7400000000000", "9223372036854775807"}) {
    auto r = velqor::web::Fetch("POST", base_ + "/driver/driver/batchRun", headers_,
                                "{" + command + R"(,"tableDataIds":["dev-1"],"type":"sync","delayTime":)" +
                                    delay + "}");
    EXPECT_EQ(r.status, 400) << delay << ": " << r.body;
    json body = json::parse(r.body, nullptr, false);
    EXPECT_EQ(body.is_object() ? body.value("code", int64_t{0}) : 0, 130010060) << delay << ": " << r.body;
  }
  std::vector<std::string> waiting;
  for (int i = 0; i < 16; ++i) {
    auto r = velqor::web::Fetch("POST", base_ + "/driver/driver/batchRun", headers_,
                                "{" + command + R"(,"tableDataIds":["dev-1"],"type":"sync","delayTime":3600000})");
    ASSERT_EQ(r.status, 200) << r.body << Log();
    waiting.push_back(json::parse(r.body).get<std::string>());
  }
  auto other = Headers("p2");
  auto r = velqor::web::Fetch("POST", base_ + "/driver/driver/batchRun", other,
                              "{" + command + R"(,"tableDataIds":["dev-1","dev-2"],"type":"async"})");
  ASSERT_EQ(r.status, 200) << r.body << Log();
  const std::string id = json::parse(r.body).get<std::string>();
  // No driver serves p2: each device's result is that failure, but it is there.
  json results;
  EXPECT_TRUE(PollUntil([&] {
    auto got = velqor::web::Fetch("GET", base_ + "/driver/driver/batchRunLog/" + id, other);
    results = json::parse(got.body, nullptr, false);
    return results.is_object() && results.size() == 2;
  }, 10s, 50ms)) << results.dump() << Log();
  EXPECT_EQ(results.value("dev-1", ""), "未找到运行设备采集的驱动服务") << results.dump();
  auto still = velqor::web::Fetch("GET", base_ + "/driver/driver/batchRunLog/" + waiting.front(), headers_);
  EXPECT_EQ(still.body, "{}");
}

// A stop while a "sync" batch makes its tries, each running the command's parameter script and
// then waiting on its operation log, which the platform refuses after a while: the try in
// flight is joined in the pipeline's clean-up, before the script runner, the store and the
// platform client go, so every log write the platform took is answered to a try that logs
// the refusal before the service's exit line, and the sanitizers see nothing.
TEST_F(RunningService, AStopDuringASyncBatchWithAParameterScriptJoinsItsTries) {
  velqor::tools::fakeplatform::Reply reply;
  reply.result = R"([{"name":"open","params":{"valve":1,"speed":2},)"
                 R"("paramsScript":"function handler(v) { var t = Date.now(); while (Date.now() - t < 50) {} return v * 10; }"}])";
  platform_->SetReply("/core.TableDataService/FindCommandByID", reply);
  velqor::tools::fakeplatform::Fault slow;
  slow.delay_ms = 1500;
  slow.status_false = true;
  slow.info = "log store busy";
  platform_->SetFault("/core.LogService/Create", slow);

  std::string devices;
  for (int i = 0; i < 50; ++i) devices += (i ? ",\"" : "\"") + std::string("dev-") + std::to_string(i) + "\"";
  auto r = velqor::web::Fetch("POST", base_ + "/driver/driver/batchRun", headers_,
                              R"({"tableId":"tbl-pump","type":"sync","command":{"name":"open"},"tableDataIds":[)" +
                                  devices + "]}");
  ASSERT_EQ(r.status, 200) << r.body << Log();
  // The second try has run its script and waits on its log write.
  ASSERT_TRUE(PollUntil([&] { return platform_->Count("/core.LogService/Create") >= 2; }, 30s, 20ms)) << Log();
  EXPECT_EQ(Stop(60s), 0) << Log();
  const std::string log = Log();
  size_t refused = 0;
  for (size_t at = 0; (at = log.find("保存指令执行操作日志错误", at)) != std::string::npos; ++at) ++refused;
  EXPECT_EQ(refused, static_cast<size_t>(platform_->Count("/core.LogService/Create"))) << log;
  // ... and before the clean-ups were over: the exit line follows the last of them.
  const size_t last_refusal = log.rfind("保存指令执行操作日志错误");
  const size_t exited = log.find("服务退出");
  ASSERT_NE(exited, std::string::npos) << log;
  EXPECT_LT(last_refusal, exited) << log;
  EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
  EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
}

}  // namespace

// What reaches callers and the operation service: an instance's creator is read from the core
// service without the password members its record holds, and the install request carries its
// JSON body without a content type of the service's own.
TEST_F(RunningService, InstanceUsersLoseTheirSecretsAndTheInstallSendsNoContentType) {
  velqor::tools::fakeplatform::Reply reply;
  const std::string user = R"({"id":"u1","name":"Ann","password":"p","passwordSum":"s"})";
  reply.result = user;
  platform_->SetReply("/core.UserService/Get", reply);
  reply.result = "[" + user + "]";
  platform_->SetReply("/core.UserService/Query", reply);

  auto made = velqor::web::Fetch("POST", base_ + "/driver/driverInstance", headers_,
                                 R"({"name":"secret","driverType":"modbus","runMode":"one","distributed":"all"})");
  ASSERT_EQ(made.status, 200) << made.body << Log();
  std::string id = json::parse(made.body).value("InsertedID", "");
  struct Case {
    std::string name;
    std::string target;
    std::function<json(const json&)> user_of;
  };
  const std::vector<Case> cases = {
      {"one instance", "/driver/driverInstance/" + id, [](const json& b) { return b["user"]; }},
      {"listing with the user", "/driver/driverInstance?query=%7B%22project%22%3A%7B%22user%22%3A1%7D%7D",
       [&](const json& b) {
         for (const auto& i : b) {
           if (i.value("id", "") == id) return i["user"];
         }
         return json();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = velqor::web::Fetch("GET", base_ + c.target, headers_);
    ASSERT_EQ(r.status, 200) << r.body;
    json got = c.user_of(json::parse(r.body, nullptr, false));
    EXPECT_EQ(got, json({{"id", "u1"}, {"name", "Ann"}})) << r.body;
  }

  auto r = velqor::web::Fetch("POST", base_ + "/driver/driver/install", headers_,
                              R"({"instanceId":")" + id + R"(","url":"http://pkg"})", 30000);
  EXPECT_EQ(r.status, 200) << r.body << Log();
  bool seen = false;
  for (const auto& call : operation_->Journal()) {
    if (call.method != "POST" || call.path != "driver/install") continue;
    seen = true;
    EXPECT_EQ(call.headers.count("content-type"), 0u) << call.headers.find("content-type")->second;
    EXPECT_EQ(json::parse(call.body, nullptr, false).value("instanceId", ""), id) << call.body;
  }
  EXPECT_TRUE(seen);
}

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
