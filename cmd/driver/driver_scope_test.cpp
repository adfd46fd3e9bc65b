// The running service binary takes a driver's record updates and status logs only for what
// the distribution gave that driver: with two instances of one project sharing a group, each
// is handed one table, and neither may update the other's device or log the other's command,
// not even after asking for that device's settings.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/ids.h"
#include "cmd/driver/test_platform.h"
#include "cmd/driver/test_service.h"
#include "cmd/driver/test_spawn.h"
#include "driver/driver.grpc.pb.h"
#include "internal/model/entity/driver_instruct.h"
#include "service/etcd/test_env.h"
#include "service/reldb/client.h"
#include "service/web/http_client.h"
#include "testsupport/poll.h"
#include "tools/fakedriver/fake_driver.h"
#include "tools/fakeplatform/fake_platform.h"

namespace velqor::driver_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::PollUntil;

// Runs the real service binary against a fake platform, with two fake drivers connected over gRPC,
// and checks which reports it accepts. SetUp stores the instance rows and platform replies before
// starting the service, then prepares the request headers used over HTTP. The test learns from the
// service's mapping which driver owns the pump, sends one command through HTTP, and reuses its
// serial number in a table of reports. Results are checked from three sides: the answer to each
// report, the platform's journal of calls, and the log rows in the service's database file.
class DriverScope : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string redis = EnvOr("VELQOR_TEST_REDIS"), etcd = EnvOr("VELQOR_TEST_ETCD");
    if (redis.empty() || etcd.empty()) {
      // Under CI a missing server must fail, or the test would pass unnoticed without running.
      // Both exits leave SetUp before anything is created, which is why TearDown tests pid_,
      // platform_ and dir_ first.
      if (service::etcd::testing::InCI()) FAIL() << "VELQOR_TEST_REDIS and VELQOR_TEST_ETCD must be set under CI";
      GTEST_SKIP() << "no test Redis or etcd";
    }
    dir_ = std::filesystem::temp_directory_path() / ("driver_scope_" + ids::NewUUID());
    std::filesystem::create_directories(dir_);
    const std::string run = ids::NewUUID();
    platform_ = StartPumpPlatform(etcd, run);
    ASSERT_TRUE(platform_) << "the fake platform did not start";
    tools::fakeplatform::Reply reply;
    // Two tables with one device each, so that two instances can hold one apiece.
    reply.result = R"([{"id":"tbl-pump","name":"Pump","devices":[{"id":"dev-1","name":"Pump 1"}]},
                       {"id":"tbl-fan","name":"Fan","devices":[{"id":"dev-2","name":"Fan 1"}]}])";
    platform_->SetReply("/core.TableSchemaService/QueryDeviceByDriverAndGroup", reply);
    // The core service accepts any update that reaches it, so a refusal seen by a driver does not
    // come from this reply.
    reply.result = R"({"updated":true})";
    platform_->SetReply("/core.TableDataService/Update", reply);
    // Two instances of group g1 sharing the tables out, one each once both run.
    for (const char* id : {"s1", "s2"}) {
      entity::DriverInstance row = InstanceRow(id);
      row.Distributed = "loadBalance";
      ASSERT_FALSE(SaveInstance(dir_ / "driver.db", "p1", row));
    }

    ServiceConfig sc;
    sc.name = "driver-scope-" + ids::NewUUID().substr(0, 8);
    sc.etcd = etcd;
    sc.redis = redis;
    sc.signingKey = "driver-scope-test-key";
    // The name ends in eight characters of a fresh UUID, so the key prefix built from it keeps
    // runs on a shared Redis apart.
    sc.redisPrefix = sc.name + ":";
    sc.run = run;
    out_ = dir_ / "out.txt";
    err_ = dir_ / "err.txt";
    auto started = StartService(dir_, sc, {}, out_, err_);
    ASSERT_TRUE(started.ok()) << started.error().Text();
    pid_ = started->pid;
    grpc_ = started->grpc;
    base_ = "http://127.0.0.1:" + std::to_string(started->http);
    // Key, prefix and Redis must be the ones given to the service, since the headers made here are
    // sent to it.
    Error opened = tokens_.Open(redis, sc.signingKey, sc.redisPrefix);
    ASSERT_FALSE(opened) << opened.Text();
    auto headers = tokens_.Headers("p1");
    ASSERT_TRUE(headers.ok()) << headers.error().Text();
    headers_ = *headers;
  }

  void TearDown() override {
    // The drivers go before the service is stopped, and the directory goes last because Log()
    // still reads the output files if the exit status is wrong.
    drivers_.clear();
    if (pid_ > 0) {
      EXPECT_EQ(StopDriver(pid_, std::chrono::seconds(30)), 0) << Log();
    }
    tokens_.Close();
    if (platform_) platform_->Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string Log() const { return Slurp(out_) + Slurp(err_); }

  // The returned reference stays valid when a later Connect grows drivers_, because the vector
  // moves only the owning pointers. A failed start is an EXPECT, as ASSERT cannot be used in a
  // function that returns a value.
  fakedriver::FakeDriver& Connect(const std::string& instance) {
    fakedriver::Options o;
    o.address = "127.0.0.1:" + std::to_string(grpc_);
    o.identity = {"p1", "modbus", "n", instance};
    o.script.fallback.action = "answer";
    o.script.fallback.result = json::object();
    auto d = std::make_unique<fakedriver::FakeDriver>(o);
    EXPECT_FALSE(d->Start());
    drivers_.push_back(std::move(d));
    return *drivers_.back();
  }

  // The service's device-to-instance mapping of p1.
  json Mapping() const {
    auto r = web::Fetch("GET", base_ + "/driver/driver/serviceMapping", headers_);
    // Neither a null value, for a status other than 200, nor a discarded one, for a body that is
    // not JSON, is an object, so the polling caller simply tries again.
    return r.status == 200 ? json::parse(r.body, nullptr, false) : json();
  }

  // The serial numbers of the command requests the driver received.
  static std::vector<std::string> Serials(const fakedriver::FakeDriver& d) {
    std::vector<std::string> out;
    for (const auto& r : d.Requests()) {
      // The cast below is valid only for run requests; other kinds must be skipped before it.
      if (r.kind != model::StreamKind::kRun) continue;
      out.push_back(static_cast<const ::driver::RunRequest&>(*r.message).serialno());
    }
    return out;
  }

  // Reads the service's SQLite file through a separate client while the service is running. A
  // failure to open or query gives an empty list, which the test's final comparison rejects.
  std::vector<entity::DriverInstructLog> Logs() const {
    std::vector<entity::DriverInstructLog> rows;
    service::reldb::DBConfig db;
    db.DBType = "sqlite3";
    db.Sqlite3.Path = (dir_ / "driver.db").string();
    auto store = service::reldb::NewDB(db);
    EXPECT_TRUE(store.ok()) << store.error().Text();
    if (!store.ok()) return rows;
    auto n = store->value->FindFilter(Context::Background(), "p1", entity::kDriverInstructLogTable,
                                      service::reldb::QueryOption{}, rows);
    if (!n.ok()) rows.clear();
    store->clean();
    return rows;
  }

  std::filesystem::path dir_, out_, err_;
  int grpc_ = 0;
  pid_t pid_ = 0;
  std::string base_;
  ServiceTokens tokens_;
  RequestHeaders headers_;
  std::unique_ptr<tools::fakeplatform::FakePlatform> platform_;
  std::vector<std::unique_ptr<fakedriver::FakeDriver>> drivers_;
};

TEST_F(DriverScope, ADriverSpeaksOnlyForTheDevicesAndCommandsItWasGiven) {
  fakedriver::FakeDriver& s1 = Connect("s1");
  fakedriver::FakeDriver& s2 = Connect("s2");
  // Once both run, each instance holds one of the two tables.
  json mapping;
  // Waits out the time before both drivers are counted. If s1 held both devices, each list would
  // have size one, but both would name s1 and the inequality would fail.
  ASSERT_TRUE(PollUntil(
      [&] {
        mapping = Mapping();
        if (!mapping.is_object()) return false;
        auto one = [&](const char* table, const char* device) {
          const json* l = mapping.contains(table) ? &mapping[table] : nullptr;
          // The contains check must come first: indexing a const JSON object with an absent key is
          // undefined.
          return l && l->contains(device) && (*l)[device].size() == 1;
        };
        return one("tbl-pump", "dev-1") && one("tbl-fan", "dev-2") &&
               mapping["tbl-pump"]["dev-1"][0] != mapping["tbl-fan"]["dev-2"][0];
      },
      60s, 50ms))
      << mapping.dump() << "\n" << Log();
  // Which instance receives the pump is not fixed, so the roles are taken from the mapping: if it
  // names s2, s2 is the owner and s1 the other.
  const std::string pump_owner = mapping["tbl-pump"]["dev-1"][0];
  fakedriver::FakeDriver& owner = pump_owner == "s1" ? s1 : s2;
  fakedriver::FakeDriver& other = pump_owner == "s1" ? s2 : s1;

  auto r = web::Fetch("POST", base_ + "/driver/driver/command", headers_,
                      R"({"table":"tbl-pump","tableData":"dev-1","name":"open"})", 30000);
  ASSERT_EQ(r.status, 200) << r.body << "\n" << Log();
  const std::vector<std::string> serials = Serials(owner);
  // Exactly one run request must have reached the owner, so serials[0] is the number of the
  // command just sent.
  ASSERT_EQ(serials.size(), 1u) << Log();
  const std::string serial = serials[0];

  const struct {
    const char* name;
    fakedriver::FakeDriver* who;
    std::string method, data;
    bool taken;
  } cases[] = {
      {"the owner updates its device", &owner, "UpdateTableData",
       R"({"table":"tbl-pump","id":"dev-1","data":{"v":1}})", true},
      {"the other instance updates that device", &other, "UpdateTableData",
       R"({"table":"tbl-pump","id":"dev-1","data":{"v":666}})", false},
      {"a device of the other table named under this one", &other, "UpdateTableData",
       R"({"table":"tbl-pump","id":"dev-2","data":{"v":666}})", false},
      {"a device no one was given", &owner, "UpdateTableData",
       R"({"table":"tbl-pump","id":"dev-9","data":{"v":666}})", false},
      {"the owner logs its command", &owner, "CommandLog",
       R"({"serialNo":")" + serial + R"(","status":"成功"})", true},
      {"the other instance logs that command", &other, "CommandLog",
       R"({"serialNo":")" + serial + R"(","status":"失败"})", false},
      {"a serial never sent", &owner, "CommandLog", R"({"serialNo":"sn-forged","status":"失败"})", false},
      {"no serial", &owner, "CommandLog", R"({"status":"失败"})", false},
  };
  // Counts accepted table updates over both rounds of checks. Only the first case qualifies and it
  // is not repeated, so the total is 1.
  size_t updates = 0;
  auto check = [&](const auto& c) {
    SCOPED_TRACE(c.name);
    auto got = c.who->Report(c.method, c.data, 30s);
    EXPECT_EQ(got.ok(), c.taken) << (got.ok() ? got->result() : got.error().Text());
    if (!got.ok()) {
      // A refusal must carry this message; a timeout or a broken stream would also be an error,
      // but not the one meant here.
      EXPECT_NE(got.error().Text().find("未找到运行的驱动服务"), std::string::npos) << got.error().Text();
    }
    updates += c.taken && c.method == "UpdateTableData";
  };
  for (const auto& c : cases) check(c);

  // Asking for the other's device answers its settings but gives it nothing: the other
  // instance still may not update that device or log its command.
  tools::fakeplatform::Reply device;
  device.result = R"({"id":"dev-1","name":"Pump 1"})";
  platform_->SetReply("/core.TableSchemaService/FindDevice", device);
  auto found = other.FindTableData("tbl-pump", "dev-1", 30s);
  ASSERT_TRUE(found.ok()) << found.error().Text() << "\n" << Log();
  EXPECT_EQ(found->code(), 200);
  // The lookup must not have added the asking instance to the device's list, which still holds the
  // owner alone.
  EXPECT_EQ(Mapping()["tbl-pump"]["dev-1"], json::array({pump_owner})) << Mapping().dump();
  for (const auto& c : cases) {
    // Repeats the three cases of the other instance, each still expected to be refused.
    if (c.who == &other) check(c);
  }
  size_t core_updates = 0;
  for (const auto& e : platform_->Journal()) core_updates += e.method == "/core.TableDataService/Update";
  // A refused update must not reach the core service either: one extra journal entry would make
  // this 2 against 1.
  EXPECT_EQ(core_updates, updates);
  std::vector<std::string> statuses;
  for (const auto& row : Logs()) {
    if (row.Type == "驱动") statuses.push_back(row.SerialNo + " " + row.Status);
  }
  // One driver row is expected, from the owner's accepted log. A refused report that was stored
  // anyway would add a second entry ending in 失败.
  EXPECT_EQ(statuses, std::vector<std::string>{serial + " 成功"});
}

}  // namespace
}  // namespace velqor::driver_test
