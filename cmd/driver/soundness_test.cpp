// The running service binary on the command path under faults: a "send" flow that holds a
// command past its caller's deadline, a driver that drops a request larger than its stream's
// window, and an operation log the platform never answers while many commands run.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/ids.h"
#include "cmd/driver/test_platform.h"
#include "cmd/driver/test_service.h"
#include "cmd/driver/test_spawn.h"
#include "internal/model/entity/driver_instruct.h"
#include "service/etcd/test_env.h"
#include "service/reldb/client.h"
#include "service/web/http_client.h"
#include "testsupport/poll.h"
#include "testsupport/timing.h"
#include "tools/fakedriver/fake_driver.h"
#include "tools/fakeplatform/fake_platform.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using velqor::model::StreamKind;
using velqor::service::etcd::testing::InCI;
using velqor::testsupport::PollUntil;
using velqor::driver_test::EnvOr;

constexpr char kCommand[] = R"({"table":"tbl-pump","tableData":"dev-1","name":"open"})";

// The service binary with one stored driver instance (s1 of group g1 in project p1) and the
// one-pump core service, plus a flow service, on the fake platform; a token of user u1.
class CommandPath : public ::testing::Test {
 protected:
  void SetUp() override {
    redis_ = EnvOr("VELQOR_TEST_REDIS");
    etcd_ = EnvOr("VELQOR_TEST_ETCD");
    if (redis_.empty() || etcd_.empty()) {
      if (InCI()) FAIL() << "VELQOR_TEST_REDIS and VELQOR_TEST_ETCD must be set under CI";
      GTEST_SKIP() << "no test Redis or etcd";
    }
    dir_ = fs::temp_directory_path() / ("driver_soundness_" + velqor::ids::NewUUID());
    fs::create_directories(dir_);
    name_ = "driver-soundness-" + velqor::ids::NewUUID().substr(0, 8);
    run_ = velqor::ids::NewUUID();
    ASSERT_FALSE(velqor::driver_test::SaveInstance(dir_ / "driver.db", "p1",
                                                   velqor::driver_test::InstanceRow("s1")));

    velqor::Error opened = tokens_.Open(redis_, "soundness-test-key", name_ + ":");
    ASSERT_FALSE(opened) << opened.Text();
    auto headers = tokens_.Headers("p1");
    ASSERT_TRUE(headers.ok()) << headers.error().Text();
    headers_ = *headers;
  }

  // The one-pump core and spm services; with_flows adds a flow service that lists no flows.
  void StartPlatform(bool with_flows) {
    if (!with_flows) {
      platform_ = velqor::driver_test::StartPumpPlatform(etcd_, run_);
      ASSERT_TRUE(platform_) << "the fake platform did not start";
      return;
    }
    velqor::tools::fakeplatform::Options po;
    po.etcd = {etcd_};
    po.instances = {{"core", {{"run", run_}}}, {"spm", {{"run", run_}}}, {"flow", {{"run", run_}}}};
    po.ak = "AK-1";
    po.sk = "SK-1";
    platform_ = std::make_unique<velqor::tools::fakeplatform::FakePlatform>(po);
    ASSERT_FALSE(platform_->Start());
    velqor::tools::fakeplatform::Reply reply;
    reply.result = "[]";
    platform_->SetReply("/spm.ProjectService/Query", reply);
    platform_->SetReply("/flow.FlowService/Query", reply);
    reply.result = R"([{"id":"tbl-pump","name":"Pump","devices":[{"id":"dev-1","name":"Pump 1"}]}])";
    platform_->SetReply("/core.TableSchemaService/QueryDeviceByDriverAndGroup", reply);
    reply.result = R"([{"name":"open","params":{"valve":1}}])";
    platform_->SetReply("/core.TableDataService/FindCommandByID", reply);
    reply.result = R"({"id":"log-1"})";
    platform_->SetReply("/core.LogService/Create", reply);
  }

  void Launch(int64_t http_timeout, uint64_t api_timeout, std::vector<std::string> env) {
    velqor::driver_test::ServiceConfig sc;
    sc.name = name_;
    sc.etcd = etcd_;
    sc.redis = redis_;
    sc.signingKey = "soundness-test-key";
    sc.redisPrefix = name_ + ":";
    sc.run = run_;
    sc.httpTimeout = http_timeout;
    sc.apiTimeout = api_timeout;
    out_ = dir_ / "out.txt";
    err_ = dir_ / "err.txt";
    auto started = velqor::driver_test::StartService(dir_, sc, env, out_, err_);
    ASSERT_TRUE(started.ok()) << started.error().Text();
    pid_ = started->pid;
    grpc_ = started->grpc;
    base_ = "http://127.0.0.1:" + std::to_string(started->http);
    ASSERT_TRUE(PollUntil([&] { return Fetch("GET", "/driver/driver/list").status == 200; }, 60s, 50ms))
        << Log();
  }

  void TearDown() override {
    if (pid_ > 0) {
      // The stop ends the outcomes still held within its own bounds; the process's exit after
      // it (the sanitizers' checks at exit among them) is slower on a loaded machine.
      EXPECT_EQ(velqor::driver_test::StopDriver(pid_, velqor::testsupport::Scaled(30s)), 0) << Log();
    }
    tokens_.Close();
    if (platform_) platform_->Stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  velqor::web::ClientResponse Fetch(const std::string& method, const std::string& path,
                                    const std::string& body = "", long timeout_ms = 60000) const {
    return velqor::web::Fetch(method, base_ + path, headers_, body, timeout_ms);
  }
  velqor::web::ClientResponse Command(const std::string& body = kCommand) const {
    return Fetch("POST", "/driver/driver/command", body);
  }
  static int64_t Code(const velqor::web::ClientResponse& r) {
    json b = json::parse(r.body, nullptr, false);
    return b.is_object() ? b.value("code", int64_t{0}) : 0;
  }
  std::string Log() const {
    return velqor::driver_test::Slurp(out_) + velqor::driver_test::Slurp(err_);
  }

  velqor::fakedriver::Options DriverOptions() const {
    velqor::fakedriver::Options o;
    o.address = "127.0.0.1:" + std::to_string(grpc_);
    o.identity = {"p1", "modbus", "串口", "s1"};
    o.script.fallback.action = "answer";
    o.script.fallback.result = json::object();
    return o;
  }
  static size_t Received(const velqor::fakedriver::FakeDriver& d, StreamKind k) {
    size_t n = 0;
    for (const auto& r : d.Requests()) n += r.kind == k;
    return n;
  }
  // Connected: the driver has its start configuration.
  static bool Connected(const velqor::fakedriver::FakeDriver& d) {
    return PollUntil([&] { return Received(d, StreamKind::kStart) > 0; }, 60s, 20ms);
  }

  // The status logs stored so far.
  std::vector<velqor::entity::DriverInstructLog> StatusLogs() const {
    velqor::service::reldb::DBConfig db;
    db.DBType = "sqlite3";
    db.Sqlite3.Path = (dir_ / "driver.db").string();
    std::vector<velqor::entity::DriverInstructLog> rows;
    auto store = velqor::service::reldb::NewDB(db);
    if (!store.ok()) return rows;
    auto n = store->value->FindFilter(velqor::Context::Background(), "p1",
                                      velqor::entity::kDriverInstructLogTable,
                                      velqor::service::reldb::QueryOption{}, rows);
    if (!n.ok()) rows.clear();
    store->clean();
    return rows;
  }

  std::string redis_, etcd_, name_, run_, base_;
  fs::path dir_, out_, err_;
  int grpc_ = 0;
  pid_t pid_ = 0;
  std::unique_ptr<velqor::tools::fakeplatform::FakePlatform> platform_;
  velqor::driver_test::ServiceTokens tokens_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

// The flows of "send" (their first platform read held far past the caller's deadline) run on
// the request's time: the caller is told 130010028 by its deadline, and the driver never
// receives that command, so a retry cannot run it twice.
TEST_F(CommandPath, ACommandWhoseTimeRanOutInItsSendFlowsIsNeverSent) {
  constexpr int64_t kTimeout = 2;  // seconds, Server.HTTP.Timeout
  ASSERT_NO_FATAL_FAILURE(StartPlatform(true));
  velqor::tools::fakeplatform::Fault hold;
  hold.delay_ms = 8000;
  platform_->SetFault("/flow.FlowService/Query", hold);
  ASSERT_NO_FATAL_FAILURE(Launch(kTimeout, 0, {}));
  velqor::fakedriver::FakeDriver driver(DriverOptions());
  ASSERT_FALSE(driver.Start());
  ASSERT_TRUE(Connected(driver)) << Log();

  const auto start = std::chrono::steady_clock::now();
  auto late = Command();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(kTimeout) + 1500ms);
  EXPECT_EQ(late.status, 400) << late.body << late.error;
  EXPECT_EQ(Code(late), 130010028) << late.body;
  ASSERT_GE(platform_->Count("/flow.FlowService/Query"), 1) << "the send flows were not asked";

  // Its try is over once its status log is stored (the failure's text in it); a command sent
  // after that, with the flows answering again, is written behind anything sent for it.
  ASSERT_TRUE(PollUntil([&] { return !StatusLogs().empty(); }, 30s, 50ms)) << Log();
  EXPECT_EQ(StatusLogs().front().Desc, "发送grpc请求响应超时");
  platform_->ClearFault("/flow.FlowService/Query");
  auto next = Command();
  EXPECT_EQ(next.status, 200) << next.body << "\n" << Log();
  EXPECT_EQ(Received(driver, StreamKind::kRun), 1u) << "the timed-out command reached the driver";
  EXPECT_TRUE(driver.Close(5s));
}

// A driver that reads a request larger than its stream's window and never answers it: at the
// stall bound the service ends that stream (and says so), the driver connects again, and the
// commands after it are carried out.
TEST_F(CommandPath, AStreamHeldByADroppedRequestEndsAtTheStallBound) {
  ASSERT_NO_FATAL_FAILURE(StartPlatform(false));
  ASSERT_NO_FATAL_FAILURE(Launch(3, 0, {"Service.StreamWindow=4", "Service.StreamStallTimeout=2"}));
  velqor::fakedriver::Options o = DriverOptions();
  std::atomic<bool> dropped{false};
  o.handler = [&](const velqor::fakedriver::Received& r) -> std::optional<velqor::fakedriver::Reply> {
    if (r.kind != StreamKind::kRun || dropped.exchange(true)) return std::nullopt;
    velqor::fakedriver::Reply silence;
    silence.action = "silence";
    return silence;
  };
  auto driver = std::make_unique<velqor::fakedriver::FakeDriver>(o);
  ASSERT_FALSE(driver->Start());
  ASSERT_TRUE(Connected(*driver)) << Log();

  const std::string large = R"({"table":"tbl-pump","tableData":"dev-1","name":"open","params":{"blob":")" +
                            std::string(6000, 'x') + R"("}})";
  auto first = Command(large);
  EXPECT_EQ(Code(first), 130010028) << first.body;
  ASSERT_TRUE(dropped.load());

  // The run stream ends from the service's side; the driver, as real ones do, connects again.
  ASSERT_TRUE(PollUntil([&] { return driver->StreamStatus(StreamKind::kRun).has_value(); }, 30s, 20ms))
      << "the held stream was never ended\n" << Log();
  EXPECT_NE(Log().find("发送窗口已满"), std::string::npos) << Log();
  driver->Close(5s);
  driver = std::make_unique<velqor::fakedriver::FakeDriver>(DriverOptions());
  ASSERT_FALSE(driver->Start());
  ASSERT_TRUE(Connected(*driver)) << Log();
  for (int i = 0; i < 3; ++i) {
    auto r = Command(i == 0 ? large : kCommand);
    EXPECT_EQ(r.status, 200) << i << ": " << r.body << "\n" << Log();
  }
  EXPECT_TRUE(driver->Close(5s));
}

// The platform takes the operation log and never answers it while 300 commands run: the
// outcome pool fills and the commands beyond it settle inline, yet every caller is answered
// by its deadline; the service stays usable.
TEST_F(CommandPath, AnOperationLogNeverAnsweredHoldsNoCallerPastItsDeadline) {
  constexpr int kCallers = 300;
  constexpr int64_t kTimeout = 3;       // seconds, Server.HTTP.Timeout
  constexpr uint64_t kCallBound = 10;   // seconds, the platform client's call timeout
  ASSERT_NO_FATAL_FAILURE(StartPlatform(false));
  velqor::tools::fakeplatform::Fault never;
  never.delay_ms = 600000;
  platform_->SetFault("/core.LogService/Create", never);
  ASSERT_NO_FATAL_FAILURE(Launch(kTimeout, kCallBound, {}));
  velqor::fakedriver::FakeDriver driver(DriverOptions());
  ASSERT_FALSE(driver.Start());
  ASSERT_TRUE(Connected(driver)) << Log();

  std::vector<velqor::web::ClientResponse> answers(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] { answers[i] = Command(); });
  }
  for (auto& t : callers) t.join();
  // Each caller's time from its request's sending: its deadline, what a loaded machine adds
  // before the request is read whole, and the answer's wake-up and writing. A caller held for
  // its outcome, or for the others' writes of the store's shared commit, waits longer.
  const auto held = std::chrono::seconds(kTimeout) + velqor::testsupport::kBeforeRead +
                    velqor::testsupport::kPastDeadline;
  int late = 0;
  std::string which;  // the first late ones: after how long, and what they were answered
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_NE(answers[i].status, 0) << "caller " << i << ": " << answers[i].error;
    if (answers[i].answered_after < held) continue;
    if (++late <= 10) {
      which += "\n  " + std::to_string(answers[i].answered_after.count() / 1000) + " ms: " +
               std::to_string(answers[i].status) + " " + answers[i].body.substr(0, 160);
    }
  }
  EXPECT_EQ(late, 0) << "callers answered past their deadline:" << which;
  // Callers beyond the busy workers are answered before their outcomes run: the workers reach
  // the unanswered log in their own time.
  EXPECT_TRUE(PollUntil([&] { return platform_->Count("/core.LogService/Create") >= 256; }, 60s, 50ms))
      << "the outcome pool never filled: " << platform_->Count("/core.LogService/Create");

  // Usable: with the log answering again, a command is answered at once although the outcome
  // pool is still held by the unanswered logs.
  platform_->ClearFault("/core.LogService/Create");
  auto after = Command();
  EXPECT_EQ(after.status, 200) << after.body << "\n" << Log();
  EXPECT_LT(after.answered_after, std::chrono::seconds(kTimeout));
  EXPECT_TRUE(driver.Close(5s));
}

}  // namespace
