// What the running service binary keeps of a command when it cannot answer it: the status log
// and the operation log of commands whose time ran out while the outcome workers were all
// busy, and the answers and status logs of commands caught by a stop.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

constexpr char kLogCreate[] = "/core.LogService/Create";
constexpr char kStopUnknown[] = "服务正在停止, 请求结果未知";
constexpr char kStopUnsent[] = "服务正在停止, 请求未发送";

// The service binary over the one-pump platform, with instance s1 of project p1 stored and a
// fake driver of it that never answers a command.
class Outcomes : public ::testing::Test {
 protected:
  void SetUp() override {
    redis_ = EnvOr("VELQOR_TEST_REDIS");
    etcd_ = EnvOr("VELQOR_TEST_ETCD");
    if (redis_.empty() || etcd_.empty()) {
      if (InCI()) FAIL() << "VELQOR_TEST_REDIS and VELQOR_TEST_ETCD must be set under CI";
      GTEST_SKIP() << "no test Redis or etcd";
    }
    dir_ = fs::temp_directory_path() / ("driver_outcomes_" + velqor::ids::NewUUID());
    fs::create_directories(dir_);
    name_ = "driver-outcomes-" + velqor::ids::NewUUID().substr(0, 8);
    run_ = velqor::ids::NewUUID();
    ASSERT_FALSE(velqor::driver_test::SaveInstance(dir_ / "driver.db", "p1",
                                                   velqor::driver_test::InstanceRow("s1")));
    velqor::Error opened = tokens_.Open(redis_, "outcomes-test-key", name_ + ":");
    ASSERT_FALSE(opened) << opened.Text();
    auto headers = tokens_.Headers("p1");
    ASSERT_TRUE(headers.ok()) << headers.error().Text();
    headers_ = *headers;
    platform_ = velqor::driver_test::StartPumpPlatform(etcd_, run_);
    ASSERT_TRUE(platform_) << "the fake platform did not start";
  }

  // Starts the service and connects the silent driver.
  void Launch(int64_t http_timeout, uint64_t api_timeout) {
    velqor::driver_test::ServiceConfig sc;
    sc.name = name_;
    sc.etcd = etcd_;
    sc.redis = redis_;
    sc.signingKey = "outcomes-test-key";
    sc.redisPrefix = name_ + ":";
    sc.run = run_;
    sc.httpTimeout = http_timeout;
    sc.apiTimeout = api_timeout;
    out_ = dir_ / "out.txt";
    err_ = dir_ / "err.txt";
    auto started = velqor::driver_test::StartService(dir_, sc, {}, out_, err_);
    ASSERT_TRUE(started.ok()) << started.error().Text();
    pid_ = started->pid;
    base_ = "http://127.0.0.1:" + std::to_string(started->http);

    velqor::fakedriver::Options o;
    o.address = "127.0.0.1:" + std::to_string(started->grpc);
    o.identity = {"p1", "modbus", "串口", "s1"};
    o.script.fallback.action = "answer";
    o.script.fallback.result = json::object();
    o.handler = [](const velqor::fakedriver::Received& r) -> std::optional<velqor::fakedriver::Reply> {
      if (r.kind != StreamKind::kRun) return std::nullopt;
      velqor::fakedriver::Reply silence;
      silence.action = "silence";
      return silence;
    };
    driver_ = std::make_unique<velqor::fakedriver::FakeDriver>(o);
    ASSERT_FALSE(driver_->Start());
    ASSERT_TRUE(PollUntil([&] { return Received(StreamKind::kStart) > 0; }, 60s, 20ms)) << Log();
  }

  void TearDown() override {
    if (pid_ > 0) {
      // The stop ends the outcomes still held within its own bounds; the process's exit after
      // it (the sanitizers' checks at exit among them) is slower on a loaded machine.
      EXPECT_EQ(velqor::driver_test::StopDriver(pid_, velqor::testsupport::Scaled(30s)), 0) << Log();
    }
    if (driver_) driver_->Close(5s);
    tokens_.Close();
    if (platform_) platform_->Stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // A command to device `device` of the pump table, with a parameter of `blob` bytes when
  // that is not 0.
  velqor::web::ClientResponse Command(const std::string& device = "dev-1", size_t blob = 0) const {
    std::string body = R"({"table":"tbl-pump","tableData":")" + device + R"(","name":"open")";
    if (blob > 0) body += R"(,"params":{"blob":")" + std::string(blob, 'x') + R"("})";
    body += "}";
    return velqor::web::Fetch("POST", base_ + "/driver/driver/command", headers_, body, 60000);
  }
  // `n` commands at once, each on its own connection; the answers in order, and how long the
  // service held the longest from its request's sending.
  std::vector<velqor::web::ClientResponse> Commands(int n, std::chrono::microseconds& longest) const {
    std::vector<velqor::web::ClientResponse> answers(n);
    std::vector<std::thread> callers;
    for (int i = 0; i < n; ++i) {
      callers.emplace_back([&, i] { answers[i] = Command(); });
    }
    for (auto& t : callers) t.join();
    longest = {};
    for (const auto& a : answers) longest = std::max(longest, a.answered_after);
    return answers;
  }
  static json Body(const velqor::web::ClientResponse& r) { return json::parse(r.body, nullptr, false); }

  size_t Received(StreamKind k) const {
    size_t n = 0;
    for (const auto& r : driver_->Requests()) n += r.kind == k;
    return n;
  }
  std::string Log() const {
    return velqor::driver_test::Slurp(out_) + velqor::driver_test::Slurp(err_);
  }

  template <class Row>
  std::vector<Row> Rows(std::string_view table) const {
    std::vector<Row> rows;
    velqor::service::reldb::DBConfig db;
    db.DBType = "sqlite3";
    db.Sqlite3.Path = (dir_ / "driver.db").string();
    auto store = velqor::service::reldb::NewDB(db);
    if (!store.ok()) return rows;
    auto n = store->value->FindFilter(velqor::Context::Background(), "p1", table,
                                      velqor::service::reldb::QueryOption{}, rows);
    if (!n.ok()) rows.clear();
    store->clean();
    return rows;
  }
  // Per stored command record, the descriptions of its status logs (none: an empty list).
  std::map<std::string, std::vector<std::string>> StatusOfRecords() const {
    std::map<std::string, std::vector<std::string>> by_serial, out;
    for (const auto& l : Rows<velqor::entity::DriverInstructLog>(velqor::entity::kDriverInstructLogTable)) {
      by_serial[l.SerialNo].push_back(l.Desc);
    }
    std::map<std::string, std::string> serial_of;
    for (const auto& r :
         Rows<velqor::entity::DriverInstructRelation>(velqor::entity::kDriverInstructRelationTable)) {
      serial_of[r.InstructID] = r.SerialNo;
    }
    for (const auto& rec : Rows<velqor::entity::DriverInstruct>(velqor::entity::kDriverInstructTable)) {
      auto s = serial_of.find(rec.ID);
      out[rec.ID] = s == serial_of.end() ? std::vector<std::string>{} : by_serial[s->second];
    }
    return out;
  }
  // The operation-log entries of commands the platform was sent.
  int OperationLogs() const {
    int n = 0;
    for (const auto& e : platform_->Journal()) {
      n += e.method == kLogCreate && e.raw.find("tbl-pump") != std::string::npos;
    }
    return n;
  }

  std::string redis_, etcd_, name_, run_, base_;
  fs::path dir_, out_, err_;
  pid_t pid_ = 0;
  std::unique_ptr<velqor::tools::fakeplatform::FakePlatform> platform_;
  std::unique_ptr<velqor::fakedriver::FakeDriver> driver_;
  velqor::driver_test::ServiceTokens tokens_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

// 300 commands whose time runs out at once (on the silent driver, or earlier on a machine so
// busy that their reads outlast it) while the operation log answers slowly: the outcome
// workers are all busy when the last of them settle, and those are answered by their deadline
// too, yet every record gets its failure status log and every command its operation log.
TEST_F(Outcomes, CommandsBeyondTheBusyWorkersKeepTheirLogs) {
  constexpr int kCallers = 300;
  // Seconds, Server.HTTP.Timeout: long enough for some records to be stored and sent before
  // it runs out on a loaded machine, so that the outcomes below are not of failed writes only.
  constexpr int64_t kTimeout = 3 * velqor::testsupport::kSlowdown;
  velqor::tools::fakeplatform::Fault slow;
  slow.delay_ms = 20000;  // far beyond the margin a caller is allowed past its deadline
  platform_->SetFault(kLogCreate, slow);
  ASSERT_NO_FATAL_FAILURE(Launch(kTimeout, 40));

  std::chrono::microseconds longest{};
  auto answers = Commands(kCallers, longest);
  // A caller held for its outcome would take the operation log's delay beyond its deadline;
  // what a loaded machine adds before a request is read and after its answer is made stays
  // below that.
  EXPECT_LT(longest, std::chrono::seconds(kTimeout) + std::chrono::milliseconds(slow.delay_ms))
      << "callers answered past their deadline";
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_EQ(answers[i].status, 400) << i << ": " << answers[i].body << answers[i].error;
  }

  ASSERT_TRUE(PollUntil([&] { return OperationLogs() >= kCallers; }, 120s, 100ms))
      << OperationLogs() << " operation logs\n" << Log();
  // Each command the driver was sent had its record stored first; one whose time ran out
  // before its record was stored has neither record nor status log.
  const size_t sent = Received(StreamKind::kRun);
  EXPECT_GT(sent, 0u) << "no command reached the driver: the outcomes below are of failed reads only";
  std::map<std::string, std::vector<std::string>> records;
  ASSERT_TRUE(PollUntil(
      [&] {
        // Each status log is written before its operation log is sent.
        records = StatusOfRecords();
        if (records.size() < sent) return false;
        for (const auto& [id, logs] : records) {
          if (logs.empty()) return false;
        }
        return true;
      },
      60s, 100ms))
      << records.size() << " records of " << sent << " commands sent, "
      << std::count_if(records.begin(), records.end(), [](const auto& r) { return r.second.empty(); })
      << " without a status log\n" << Log();
  EXPECT_LE(records.size(), static_cast<size_t>(kCallers));
  for (const auto& [id, logs] : records) {
    ASSERT_EQ(logs.size(), 1u) << id;
    EXPECT_FALSE(logs[0].empty()) << id;
  }
  EXPECT_EQ(OperationLogs(), kCallers);
  const std::string text = Log();
  EXPECT_EQ(text.find("保存指令执行状态日志错误"), std::string::npos) << text;
  EXPECT_EQ(text.find("保存指令执行操作日志错误"), std::string::npos) << text;
}

// A stop while commands wait on the driver (which holds them) and others are still on their
// way to it (their definitions held by the platform): every caller is answered, and every
// record stored, with a text that says the service is stopping: of the outcome unknown for
// the commands the driver held, of the command not sent for the others.
TEST_F(Outcomes, AStopAnswersAndRecordsWhatItCuts) {
  constexpr int kHeld = 6, kOnTheWay = 6;
  // A device per command: reads of one device are shared by the commands asking them at once,
  // and the platform must see each command's own.
  json devices = json::array();
  for (int i = 0; i < kHeld + kOnTheWay; ++i) devices.push_back({{"id", "dev-" + std::to_string(i)}});
  velqor::tools::fakeplatform::Reply groups;
  groups.result = json::array({{{"id", "tbl-pump"}, {"name", "Pump"}, {"devices", devices}}}).dump();
  platform_->SetReply("/core.TableSchemaService/QueryDeviceByDriverAndGroup", groups);
  ASSERT_NO_FATAL_FAILURE(Launch(30, 0));
  std::vector<velqor::web::ClientResponse> answers(kHeld + kOnTheWay);
  std::vector<std::thread> callers;
  // A failed step stops the service before the callers are joined, so that each returns.
  struct Join {
    pid_t& pid;
    std::vector<std::thread>& callers;
    ~Join() {
      if (pid > 0 && !callers.empty()) {
        velqor::driver_test::StopDriver(pid, std::chrono::seconds(30));
        pid = 0;
      }
      for (auto& c : callers) {
        if (c.joinable()) c.join();
      }
    }
  } join{pid_, callers};
  auto call = [&](int i) {
    callers.emplace_back([&, i] {
      answers[i] = Command("dev-" + std::to_string(i));
    });
  };
  for (int i = 0; i < kHeld; ++i) call(i);
  ASSERT_TRUE(PollUntil([&] { return Received(StreamKind::kRun) == kHeld; }, 30s, 10ms)) << Log();
  const int asked = platform_->Count("/core.TableDataService/FindCommandByID");
  velqor::tools::fakeplatform::Fault hold;
  hold.delay_ms = 3000;
  platform_->SetFault("/core.TableDataService/FindCommandByID", hold);
  for (int i = kHeld; i < kHeld + kOnTheWay; ++i) call(i);
  ASSERT_TRUE(PollUntil(
      [&] { return platform_->Count("/core.TableDataService/FindCommandByID") == asked + kOnTheWay; },
      30s, 10ms))
      << platform_->Count("/core.TableDataService/FindCommandByID") << " asked, " << asked << " before\n" << Log();

  EXPECT_EQ(velqor::driver_test::StopDriver(pid_, 60s), 0) << Log();
  pid_ = 0;
  for (auto& t : callers) t.join();
  for (int i = 0; i < kHeld + kOnTheWay; ++i) {
    json body = Body(answers[i]);
    EXPECT_EQ(answers[i].status, 400) << i << ": " << answers[i].body << answers[i].error;
    EXPECT_EQ(body.value("message", ""), i < kHeld ? kStopUnknown : kStopUnsent) << i << ": " << answers[i].body;
    if (i < kHeld) {
      EXPECT_EQ(body.value("code", int64_t{0}), 130010028) << answers[i].body;
    }
  }
  EXPECT_EQ(Received(StreamKind::kRun), static_cast<size_t>(kHeld)) << "a command was sent during the stop";

  std::multiset<std::string> descs;
  auto records = StatusOfRecords();
  EXPECT_EQ(records.size(), static_cast<size_t>(kHeld + kOnTheWay));
  for (const auto& [id, logs] : records) {
    EXPECT_EQ(logs.size(), 1u) << id;
    descs.insert(logs.begin(), logs.end());
  }
  EXPECT_EQ(descs.count(kStopUnknown), static_cast<size_t>(kHeld));
  EXPECT_EQ(descs.count(kStopUnsent), static_cast<size_t>(kOnTheWay));
}

// A stop while six large commands wait on a driver that reads but never answers: the first
// fills the stream's window and goes out, the five behind it wait in the service's queue.
// The one sent is answered, and recorded, as of unknown outcome; the five never sent as not
// sent.
TEST_F(Outcomes, AStopTellsTheCommandsQueuedBehindAFullWindowTheyWereNotSent) {
  constexpr int kCommands = 6;
  constexpr size_t kBlob = 40 << 10;  // two do not fit the 64 KiB window
  json devices = json::array();
  for (int i = 0; i < kCommands; ++i) devices.push_back({{"id", "dev-" + std::to_string(i)}});
  velqor::tools::fakeplatform::Reply groups;
  groups.result = json::array({{{"id", "tbl-pump"}, {"name", "Pump"}, {"devices", devices}}}).dump();
  platform_->SetReply("/core.TableSchemaService/QueryDeviceByDriverAndGroup", groups);
  ASSERT_NO_FATAL_FAILURE(Launch(30, 0));
  std::vector<velqor::web::ClientResponse> answers(kCommands);
  std::vector<std::thread> callers;
  struct Join {
    pid_t& pid;
    std::vector<std::thread>& callers;
    ~Join() {
      if (pid > 0 && !callers.empty()) {
        velqor::driver_test::StopDriver(pid, std::chrono::seconds(30));
        pid = 0;
      }
      for (auto& c : callers) {
        if (c.joinable()) c.join();
      }
    }
  } join{pid_, callers};
  for (int i = 0; i < kCommands; ++i) {
    callers.emplace_back([&, i] { answers[i] = Command("dev-" + std::to_string(i), kBlob); });
  }
  // Each command's definition is logged just before it is handed to the stream.
  auto ready = [&] {
    const std::string text = Log();
    int n = 0;
    for (size_t at = text.find("处理后查询到的指令信息为="); at != std::string::npos;
         at = text.find("处理后查询到的指令信息为=", at + 1)) {
      ++n;
    }
    return n;
  };
  ASSERT_TRUE(PollUntil([&] { return ready() == kCommands && Received(StreamKind::kRun) == 1; },
                        30s, 10ms))
      << ready() << " commands ready, " << Received(StreamKind::kRun) << " received\n" << Log();
  std::string sent;
  for (const auto& r : driver_->Requests()) {
    if (r.kind == StreamKind::kRun) sent = static_cast<const ::driver::RunRequest&>(*r.message).id();
  }

  EXPECT_EQ(velqor::driver_test::StopDriver(pid_, 60s), 0) << Log();
  pid_ = 0;
  for (auto& t : callers) t.join();
  EXPECT_EQ(Received(StreamKind::kRun), 1u) << "a queued command was sent during the stop";
  for (int i = 0; i < kCommands; ++i) {
    const bool was_sent = "dev-" + std::to_string(i) == sent;
    json body = Body(answers[i]);
    EXPECT_EQ(answers[i].status, 400) << i << ": " << answers[i].body << answers[i].error;
    EXPECT_EQ(body.value("message", ""), was_sent ? kStopUnknown : kStopUnsent)
        << i << (was_sent ? " (sent)" : " (queued)") << ": " << answers[i].body.substr(0, 300);
  }
  std::multiset<std::string> descs;
  auto records = StatusOfRecords();
  EXPECT_EQ(records.size(), static_cast<size_t>(kCommands));
  for (const auto& [id, logs] : records) {
    EXPECT_EQ(logs.size(), 1u) << id;
    descs.insert(logs.begin(), logs.end());
  }
  EXPECT_EQ(descs.count(kStopUnknown), 1u);
  EXPECT_EQ(descs.count(kStopUnsent), static_cast<size_t>(kCommands - 1));
}

}  // namespace
