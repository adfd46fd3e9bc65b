// Reloads of a group against a real instance store (SQLite), the real registry with in-memory
// start streams, a stand-in for the core service's tables and the scheduler on a manual clock.
#include "internal/bll/driver_reload.h"

#include <gmock/gmock.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "base/ids.h"
#include "errors/format.h"
#include "json/json.h"
#include "service/reldb/client.h"
#include "testsupport/log_capture.h"
#include "testsupport/poll.h"

namespace velqor::bll {
namespace {

using namespace std::chrono_literals;
using model::StreamKind;
using testsupport::PollUntil;

constexpr char kProject[] = "p1";
constexpr char kGroup[] = "g1";
constexpr std::chrono::seconds kTimeout{30};

// The start stream of one driver: records every configuration and answers it as told.
class StartSender final : public model::StreamServer<StreamKind::kStart> {
 public:
  enum class Mode { kOk, kError, kSilent };

  StartSender() {
    auto [ctx, end] = WithCancel(Context::Background());
    ended_ = ctx;
    end_ = end;
  }
  Error Send(const Context&, const ::driver::StartRequest& req) override {
    Mode mode;
    {
      std::lock_guard l(mu_);
      configs_.push_back(nlohmann::json::parse(req.config()));
      mode = mode_;
    }
    if (mode == Mode::kSilent) return {};
    ::driver::StartResult r;
    r.set_request(req.request());
    r.set_message(mode == Mode::kOk ? R"({"code":200,"result":null})"
                                    : R"({"code":500,"error":"端口被占用"})");
    table_->Result(std::move(r));
    return {};
  }
  Context Ended() const override { return ended_; }

  void Bind(model::PendingRequests<StreamKind::kStart>* t) { table_ = t; }
  void SetMode(Mode m) {
    std::lock_guard l(mu_);
    mode_ = m;
  }
  void End() { end_(); }
  std::vector<nlohmann::json> Configs() const {
    std::lock_guard l(mu_);
    return configs_;
  }
  // The table ids of the last configuration received.
  std::vector<std::string> LastTables() const {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    if (configs_.empty()) return {"<none>"};
    for (const auto& t : configs_.back()["tables"]) out.push_back(t["id"]);
    return out;
  }

 private:
  mutable std::mutex mu_;
  Mode mode_ = Mode::kOk;
  std::vector<nlohmann::json> configs_;
  model::PendingRequests<StreamKind::kStart>* table_ = nullptr;
  Context ended_;
  CancelFunc end_;
};

// The core service's tables of a group, set by the test.
class FakeCore final : public CoreTables {
 public:
  Result<Tables> QueryTables(const Context&, const std::string&, const std::string& driver,
                             const std::string& group, bool only_tables) override {
    std::lock_guard l(mu_);
    ++queries;
    asked = {driver, group, only_tables ? "only" : "devices"};
    if (fail) return fail;
    if (!only_tables) return tables;
    Tables bare = tables;
    for (auto& t : bare) t.Devices.reset();
    return bare;
  }
  Result<entity::TableDataSchemaConfig> FindDevice(const Context&, const std::string&,
                                                   const std::string&, const std::string&,
                                                   const std::string& table,
                                                   const std::string& id) override {
    std::lock_guard l(mu_);
    for (const auto& t : tables) {
      if (t.ID != table || !t.Devices) continue;
      for (const auto& d : *t.Devices) {
        if (d.ID == id) return d;
      }
    }
    return errors::New("no such device");
  }
  void Set(Tables t) {
    std::lock_guard l(mu_);
    tables = std::move(t);
  }
  int Queries() {
    std::lock_guard l(mu_);
    return queries;
  }

  std::mutex mu_;
  Tables tables;
  Error fail;
  int queries = 0;
  std::vector<std::string> asked;
};

class NoUsers final : public model::UserDirectory {
 public:
  Result<std::vector<json::Raw>> QueryUser(const Context&, const std::string&,
                                           const nlohmann::json&) override {
    return std::vector<json::Raw>{};
  }
  Result<json::Raw> GetUser(const Context&, const std::string&, const std::string& id) override {
    return json::Raw{R"({"id":")" + id + R"("})"};
  }
};

// Tables t0.. with `devices` devices each, named t<i>d<j>.
Tables MakeTables(int n, int devices = 1) {
  Tables out;
  for (int i = 0; i < n; ++i) {
    entity::TableSchema t;
    t.ID = "t" + std::to_string(i);
    t.Devices.emplace();
    for (int j = 0; j < devices; ++j) {
      entity::TableDataSchemaConfig d;
      d.ID = t.ID + "d" + std::to_string(j);
      d.Name = "device " + d.ID;
      t.Devices->push_back(d);
    }
    out.push_back(t);
  }
  return out;
}

struct Inst {
  std::string id;
  std::string run_mode = "one";
  std::string distributed = "average";
  bool disable = false;
  std::string device;       // JSON text
  std::string auto_reload;  // JSON text
  std::string driver_type = "modbus";
};

int64_t CodeOf(const Error& e) {
  const auto* r = errors::AsResponse(e);
  return r ? r->Code : 0;
}

class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("reload-" + ids::NewUUID());
    std::filesystem::create_directories(dir_);
    service::reldb::DBConfig db;
    db.DBType = "sqlite3";
    db.Sqlite3.Path = (dir_ / "store.db").string();
    auto store = service::reldb::NewDB(db);
    ASSERT_TRUE(store.ok()) << store.error().Text();
    store_ = *store;
    model_ = std::make_shared<model::DriverInstance>(store_.value, std::make_shared<NoUsers>());
    registry_ = std::make_shared<model::ProjectService>();
    errors_ = std::make_shared<model::ProjectDriverError>();
    auto driver = std::make_shared<Driver>(registry_, errors_);
    cron_ = std::make_shared<service::cron::Cron>(clock_);
    cron_->Start();
    dist_ = std::make_shared<DriverDistribution>(
        driver, std::make_shared<model::DriverCache>(),
        std::make_shared<DriverInstanceBase>(model_, nullptr), core_,
        std::make_shared<service::cron::CustomCron>(cron_), ReloadSettings{kTimeout, clock_});
  }
  void TearDown() override {
    dist_.reset();
    cron_->Stop();
    // A run still waiting on a silent driver ends by its bound, which only this clock moves.
    clock_->Advance(kTimeout);
    cron_->Wait();
    if (store_.clean) store_.clean();
    std::filesystem::remove_all(dir_);
  }

  static entity::DriverInstance Row(const Inst& i, const std::string& group) {
    entity::DriverInstance row;
    row.ID = i.id;
    row.Name = "name-" + i.id;
    row.GroupId = group;
    row.DriverType = i.driver_type;
    row.RunMode = i.run_mode;
    row.Disable = i.disable;
    if (!i.distributed.empty()) row.Distributed = i.distributed;
    if (!i.device.empty()) row.Device = i.device;
    row.AutoReload = i.auto_reload;
    return row;
  }
  void Store(const Inst& i, const std::string& project = kProject,
             const std::string& group = kGroup) {
    entity::DriverInstance row = Row(i, group);
    ASSERT_FALSE(model_->Create(Context(), project, &row));
  }
  void Replace(const Inst& i) {
    auto n = model_->Replace(Context(), kProject, i.id, Row(i, kGroup));
    ASSERT_TRUE(n.ok()) << n.error().Text();
  }

  // A connected driver process (start stream only) of the instance.
  std::shared_ptr<StartSender> Connect(const std::string& id, const std::string& driver = "modbus",
                                       const std::string& project = kProject) {
    auto s = std::make_shared<StartSender>();
    entity::MetaData meta{project, driver, "串口", id};
    auto rec = registry_->AddStreamServer<StreamKind::kStart>(meta, s);
    s->Bind(&rec->GetRequest<StreamKind::kStart>());
    records_.push_back(rec);
    return s;
  }

  std::vector<std::string> CacheOf(const std::string& table, const std::string& device) {
    return dist_->Cache().Get(kProject).Get(table).Get(device);
  }

  std::filesystem::path dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  Started<std::shared_ptr<service::reldb::DBClient>> store_;
  std::shared_ptr<model::DriverInstance> model_;
  std::shared_ptr<model::ProjectService> registry_;
  std::shared_ptr<model::ProjectDriverError> errors_;
  std::shared_ptr<FakeCore> core_ = std::make_shared<FakeCore>();
  std::shared_ptr<service::cron::Cron> cron_;
  std::shared_ptr<DriverDistribution> dist_;
  std::vector<std::shared_ptr<model::Service>> records_;
};

// Contiguous runs of ⌊t/n⌋ tables in list order, the remainder to the last; with n ≥ t one
// table each and [] for the rest. Each device lists the one instance that got its table.
TEST_F(ReloadTest, LoadBalanceSharesTablesInListOrder) {
  struct Case {
    int tables, instances;
    std::vector<std::vector<std::string>> want;
  };
  const std::vector<Case> cases = {
      {10, 3, {{"t0", "t1", "t2"}, {"t3", "t4", "t5"}, {"t6", "t7", "t8", "t9"}}},
      {5, 4, {{"t0"}, {"t1"}, {"t2"}, {"t3", "t4"}}},
      {2, 4, {{"t0"}, {"t1"}, {}, {}}},
      {0, 2, {{}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.tables) + " tables over " + std::to_string(c.instances));
    TearDown();
    SetUp();
    std::vector<std::shared_ptr<StartSender>> drivers;
    for (int i = 0; i < c.instances; ++i) {
      std::string id = "i" + std::to_string(i);
      Store({.id = id, .run_mode = i == 0 ? "one" : "node"});
      drivers.push_back(Connect(id));
    }
    core_->Set(MakeTables(c.tables));
    ASSERT_FALSE(dist_->Reload(Context(), "", kProject, kGroup));
    for (int i = 0; i < c.instances; ++i) {
      EXPECT_EQ(drivers[i]->LastTables(), c.want[i]) << "instance " << i;
      for (const auto& t : c.want[i]) {
        EXPECT_THAT(CacheOf(t, t + "d0"), testing::ElementsAre("i" + std::to_string(i)));
      }
    }
  }
}

// How each distribution hands out tables and fills the cache; disabled running instances
// always get "tables": [] and instances that are not running get nothing.
TEST_F(ReloadTest, DistributionsAndDisabledInstances) {
  struct Case {
    std::string distributed;
    std::vector<std::string> enabled_tables;  // each enabled instance's tables
    std::vector<std::string> cached;          // the instances t0d0 lists
    bool only_tables;                         // the core is asked for tables only
  };
  const std::vector<Case> cases = {
      {"all", {"t0", "t1"}, {"i0", "i1"}, false},
      {"lazy", {"t0", "t1"}, {}, true},
      {"customized", {"<none>"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.distributed);
    TearDown();
    SetUp();
    Store({.id = "i0", .distributed = c.distributed});
    Store({.id = "i1", .run_mode = "node"});
    Store({.id = "i2", .run_mode = "node", .disable = true});
    Store({.id = "i3", .run_mode = "node"});  // never connects
    auto d0 = Connect("i0"), d1 = Connect("i1"), d2 = Connect("i2");
    core_->Set(MakeTables(2));
    ASSERT_FALSE(dist_->Reload(Context(), "", kProject, kGroup));
    EXPECT_EQ(core_->asked[2], c.only_tables ? "only" : "devices");
    EXPECT_EQ(d0->LastTables(), c.enabled_tables);
    EXPECT_EQ(d1->LastTables(), c.enabled_tables);
    ASSERT_EQ(d2->Configs().size(), 1u);
    EXPECT_EQ(d2->Configs()[0]["tables"], nlohmann::json::array());
    EXPECT_EQ(CacheOf("t0", "t0d0"), c.cached);
    if (c.only_tables && !d0->Configs().empty()) {
      EXPECT_FALSE(d0->Configs()[0]["tables"][0].contains("devices") &&
                   !d0->Configs()[0]["tables"][0]["devices"].is_null());
    }
  }
}

// The start configuration is the instance record as the group listing reads it, with the main
// instance's device settings (the last "one" or "cluster" instance) and its share of the tables;
// disabled and switched-off devices are left out.
TEST_F(ReloadTest, StartConfigurationCarriesTheMainInstancesDeviceAndEnabledDevices) {
  Store({.id = "i0", .run_mode = "node", .distributed = "", .device = R"({"settings":{"a":1}})"});
  Store({.id = "i1", .distributed = "all", .device = R"({"settings":{"port":502}})"});
  auto d0 = Connect("i0");
  Tables tables = MakeTables(1, 3);
  (*tables[0].Devices)[1].Disable = true;
  (*tables[0].Devices)[2].Off = true;
  core_->Set(tables);
  ASSERT_FALSE(dist_->Reload(Context(), "", kProject, kGroup));
  ASSERT_EQ(d0->Configs().size(), 1u);
  nlohmann::json got = d0->Configs()[0];

  // The first instance ("node", no distribution) picks load balancing: it gets the table.
  auto listed = dist_->Cache().Get(kProject).Get("t0").GetAll();
  EXPECT_THAT(listed["t0d0"], testing::ElementsAre("i0"));
  EXPECT_EQ(listed.count("t0d1"), 0u);

  entity::DriverInstanceSchema want;
  want.ID = "i0";
  want.Name = "name-i0";
  want.GroupId = kGroup;
  want.DriverType = "modbus";
  want.RunMode = "node";
  want.Device.value = nlohmann::json::parse(R"({"settings":{"port":502}})");
  Tables sent = MakeTables(1, 1);
  want.Tables.emplace();
  want.Tables->push_back(nlohmann::json::parse(*json::Marshal(sent[0])));
  EXPECT_EQ(got.dump(), nlohmann::json::parse(*json::Marshal(want)).dump());
}

// The start configuration leaves empty keys out, empty objects included; "tables" stays.
TEST_F(ReloadTest, StartConfigurationsLeaveEmptyObjectsOut) {
  struct Case {
    std::string device, auto_reload;
    std::vector<std::string> present, absent;
  };
  const std::vector<Case> cases = {
      {"{}", "{}", {"tables"}, {"device", "autoReload"}},
      {"", "", {"tables"}, {"device", "autoReload"}},
      {R"({"settings":{"port":502}})", R"({"enable":false})", {"device", "autoReload", "tables"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device + " " + c.auto_reload);
    TearDown();
    SetUp();
    Store({.id = "i0", .distributed = "all", .device = c.device, .auto_reload = c.auto_reload});
    auto d0 = Connect("i0");
    core_->Set(MakeTables(1));
    ASSERT_FALSE(dist_->Reload(Context(), "", kProject, kGroup));
    ASSERT_EQ(d0->Configs().size(), 1u);
    nlohmann::json got = d0->Configs()[0];
    for (const auto& k : c.present) EXPECT_TRUE(got.contains(k)) << k << ": " << got.dump();
    for (const auto& k : c.absent) EXPECT_FALSE(got.contains(k)) << k << ": " << got.dump();
  }
}

TEST_F(ReloadTest, NothingRunningFailsAndLeavesTheCacheAlone) {
  Store({.id = "i0"});
  core_->Set(MakeTables(1));
  ASSERT_FALSE(dist_->Cache().Get(kProject).Get("t0").Set("t0d0", "old"));
  Error err = dist_->Reload(Context(), "", kProject, kGroup);
  EXPECT_EQ(CodeOf(err), kCodeNoRunningInstance);
  EXPECT_EQ(err.Text(), "查询的可用驱动实例列表都为空");
  EXPECT_THAT(CacheOf("t0", "t0d0"), testing::ElementsAre("old"));
}

// One instance answering with an error fails the reload naming it, and the sends that still
// wait (silent drivers, on a clock that never moves) end at once.
TEST_F(ReloadTest, OneFailingDriverEndsTheOthersWaits) {
  for (int i = 0; i < 4; ++i) Store({.id = "i" + std::to_string(i), .distributed = "all"});
  std::vector<std::shared_ptr<StartSender>> drivers;
  for (int i = 0; i < 4; ++i) drivers.push_back(Connect("i" + std::to_string(i)));
  for (int i = 0; i < 4; ++i) drivers[i]->SetMode(StartSender::Mode::kSilent);
  drivers[2]->SetMode(StartSender::Mode::kError);
  core_->Set(MakeTables(2));
  auto done = std::async(std::launch::async,
                         [&] { return dist_->Reload(Context(), "", kProject, kGroup); });
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  Error err = done.get();
  const auto* re = errors::AsResponse(err);
  ASSERT_NE(re, nullptr) << err.Text();
  EXPECT_EQ(re->Code, kCodeReloadInstance);
  EXPECT_EQ(re->StatusCode, 400);
  EXPECT_EQ(re->Data, nlohmann::json({{"id", "i2"}}));
  EXPECT_EQ(err.Text(), "执行实例 i2 重载错误,端口被占用");
}

// A failure of a reload that a driver stream started is recorded for every connected service
// of the driver type in the project; the same failure from the HTTP operation, or a group that
// cannot be read, records nothing.
TEST_F(ReloadTest, StreamReloadFailuresAreRecordedAsStartErrors) {
  Store({.id = "i0"});
  Connect("i0");
  Connect("other-group");          // same driver type, another group
  Connect("x1", "opcua");          // another driver type
  Connect("i0", "modbus", "p2");   // another project
  core_->fail = errors::New("core down");

  Error http = dist_->Reload(Context(), "", kProject, kGroup);
  EXPECT_EQ(CodeOf(http), kCodeQueryTables);
  EXPECT_EQ(http.Text(), "core down");
  Error unknown = dist_->Reload(Context(), kReloadSourceGrpc, kProject, "no-such-group");
  EXPECT_EQ(CodeOf(unknown), kCodeNoInstance);
  for (const char* id : {"i0", "other-group"}) {
    EXPECT_TRUE(errors_->Get(kProject).Get(id).empty()) << id;
  }

  EXPECT_TRUE(dist_->Reload(Context(), kReloadSourceGrpc, kProject, kGroup));
  for (const char* id : {"i0", "other-group"}) {
    auto got = errors_->Get(kProject).Get(id);
    ASSERT_EQ(got.size(), 1u) << id;
    EXPECT_EQ(got[0].code(), ::driver::Error::Start);
    EXPECT_EQ(got[0].message(), "core down");
  }
  EXPECT_TRUE(errors_->Get(kProject).Get("x1").empty());
  EXPECT_TRUE(errors_->Get("p2").Get("i0").empty());
}

// A reload never outlives the service's bound, and a wait ends with its driver's stream: a
// reconnecting driver that never answers cannot leave reloads hanging behind it.
TEST_F(ReloadTest, ReloadWaitsEndWithTheStreamOrTheBound) {
  Store({.id = "i0"});
  core_->Set(MakeTables(1));
  for (bool end_stream : {true, false}) {
    SCOPED_TRACE(end_stream ? "stream ends" : "bound passes");
    auto d = Connect("i0");
    d->SetMode(StartSender::Mode::kSilent);
    int alarms = clock_->Alarms();
    auto done = std::async(std::launch::async, [&] {
      return dist_->Reload(Context(), kReloadSourceGrpc, kProject, kGroup);
    });
    ASSERT_TRUE(PollUntil([&] { return d->Configs().size() == 1; }, 30s));
    ASSERT_TRUE(clock_->WaitForAlarms(alarms + 1, 30000ms));
    if (end_stream) {
      d->End();
    } else {
      clock_->Advance(kTimeout);
    }
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    Error err = done.get();
    EXPECT_EQ(CodeOf(err), kCodeReloadInstance);
    EXPECT_EQ(err.Text(), "执行实例 i0 重载错误,发送grpc请求响应超时");
  }
}

TEST_F(ReloadTest, FindDevice) {
  Store({.id = "i0"});
  Tables tables = MakeTables(1, 2);
  (*tables[0].Devices)[1].Off = true;
  core_->Set(tables);

  auto got = dist_->FindDevice(Context(), kProject, "modbus", "i0", "t0", "t0d0");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->Name, "device t0d0");
  EXPECT_THAT(CacheOf("t0", "t0d0"), testing::ElementsAre("i0"));
  // Asked again: listed once, and the call still succeeds.
  ASSERT_TRUE(dist_->FindDevice(Context(), kProject, "modbus", "i0", "t0", "t0d0").ok());
  EXPECT_THAT(CacheOf("t0", "t0d0"), testing::ElementsAre("i0"));

  auto off = dist_->FindDevice(Context(), kProject, "modbus", "i0", "t0", "t0d1");
  EXPECT_EQ(off.error().Text(), "设备禁用或断电");
  EXPECT_TRUE(CacheOf("t0", "t0d1").empty());
  auto stranger = dist_->FindDevice(Context(), kProject, "modbus", "nobody", "t0", "t0d0");
  EXPECT_EQ(stranger.error().Text(), "驱动实例组id为空");
}

// Asking for a device joins its entry only under the lazy distribution or where no other
// instance was given it: the checks of a driver's reports read that entry.
TEST_F(ReloadTest, AskingForADeviceTakesNoneGivenToAnother) {
  const struct {
    std::string distributed;
    bool given_elsewhere;
    std::vector<std::string> cached;
  } cases[] = {
      {"average", true, {"i1"}},
      {"customized", true, {"i1"}},
      {"average", false, {"i0"}},
      {"lazy", true, {"i1", "i0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.distributed + (c.given_elsewhere ? " given to i1" : " given to none"));
    TearDown();
    SetUp();
    Store({.id = "i0", .distributed = c.distributed});
    core_->Set(MakeTables(1));
    if (c.given_elsewhere) {
      ASSERT_FALSE(dist_->Cache().Get(kProject).Get("t0").Set("t0d0", "i1"));
    }
    auto got = dist_->FindDevice(Context(), kProject, "modbus", "i0", "t0", "t0d0");
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(CacheOf("t0", "t0d0"), c.cached);
  }
}

// ---- automatic reloads ----

constexpr char kEverySecond[] = R"({"enable":true,"cronExpression":"* * * * * *"})";

// A set-up that fails (an expression the scheduler refuses, a setting that is no map) fails
// the reload with 130010050 before anything is sent, and leaves the group without a job.
TEST_F(ReloadTest, AFailedJobSetUpFailsTheReloadAndSendsNothing) {
  for (const char* setting : {R"({"enable":true,"cronExpression":"not a cron"})",
                              R"({"enable":"yes","cronExpression":"* * * * * *"})"}) {
    SCOPED_TRACE(setting);
    TearDown();
    SetUp();
    Store({.id = "i0", .auto_reload = setting});
    auto d = Connect("i0");
    core_->Set(MakeTables(1));
    Error err = dist_->Reload(Context(), "", kProject, kGroup);
    const auto* re = errors::AsResponse(err);
    ASSERT_NE(re, nullptr) << err.Text();
    EXPECT_EQ(re->Code, kCodeAutoReload);
    EXPECT_EQ(re->StatusCode, 400);
    EXPECT_TRUE(d->Configs().empty());
    EXPECT_EQ(dist_->JobOf(kProject, kGroup), 0);
  }
}

// A job is set up for an enabled main instance and replaced by every reload; it is dropped when
// the setting turns off, when the main instance is disabled and when the group has none.
TEST_F(ReloadTest, JobsFollowTheMainInstance) {
  Store({.id = "i0", .auto_reload = kEverySecond});
  Connect("i0");
  ASSERT_FALSE(dist_->Reload(Context(), "", kProject, kGroup));
  auto first = dist_->JobOf(kProject, kGroup);
  EXPECT_NE(first, 0);
  ASSERT_FALSE(dist_->Reload(Context(), "", kProject, kGroup));
  EXPECT_NE(dist_->JobOf(kProject, kGroup), first);
  EXPECT_EQ(cron_->Entries().size(), 1u);

  for (const Inst& change : {Inst{.id = "i0", .auto_reload = R"({"enable":false,"cronExpression":"* * * * * *"})"},
                             Inst{.id = "i0", .disable = true, .auto_reload = kEverySecond},
                             Inst{.id = "i0", .run_mode = "node", .auto_reload = kEverySecond}}) {
    SCOPED_TRACE(change.auto_reload + (change.disable ? " disabled " : " ") + change.run_mode);
    Replace({.id = "i0", .auto_reload = kEverySecond});
    ASSERT_FALSE(dist_->Reload(Context(), "", kProject, kGroup));
    ASSERT_NE(dist_->JobOf(kProject, kGroup), 0);
    Replace(change);
    Error err = dist_->Reload(Context(), "", kProject, kGroup);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(dist_->JobOf(kProject, kGroup), 0);
    EXPECT_TRUE(cron_->Entries().empty());
  }
}

// Group ids are the callers' choice: the same one in two projects keeps a job in each, and a
// reload of one leaves the other's job alone.
TEST_F(ReloadTest, JobsAreKeyedByProjectAndGroup) {
  Store({.id = "i0", .auto_reload = kEverySecond});
  Store({.id = "j0", .auto_reload = kEverySecond}, "p2");
  Connect("i0");
  Connect("j0", "modbus", "p2");
  ASSERT_FALSE(dist_->Reload(Context(), "", kProject, kGroup));
  ASSERT_FALSE(dist_->Reload(Context(), "", "p2", kGroup));
  auto p2_job = dist_->JobOf("p2", kGroup);
  EXPECT_NE(dist_->JobOf(kProject, kGroup), 0);
  EXPECT_NE(p2_job, 0);
  ASSERT_FALSE(dist_->Reload(Context(), "", kProject, kGroup));
  EXPECT_EQ(dist_->JobOf("p2", kGroup), p2_job);
  EXPECT_EQ(cron_->Entries().size(), 2u);
}

// What a firing compares: only what the drivers receive.
TEST(ReloadDiff, OnlyWhatTheDriversReceiveCounts) {
  auto base = [] {
    Tables t = MakeTables(2, 2);
    auto& dev = (*t[0].Devices)[0].Device;
    dev.Settings = entity::Object{{"port", 502}};
    dev.Tags = std::vector<entity::Object>{{{"id", "a"}, {"v", 1}}, {{"id", "b"}, {"v", 2}}};
    dev.Commands = std::vector<entity::Object>{{{"name", "start"}}};
    dev.Events = std::vector<entity::Object>{{{"name", "alarm"}}};
    return t;
  };
  auto dev = [](Tables& t) -> entity::DeviceSchema& { return (*t[0].Devices)[0].Device; };
  struct Case {
    std::string name;
    std::function<void(Tables&)> change;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"nothing", [](Tables&) {}, false},
      {"events only", [&](Tables& t) { dev(t).Events->push_back({{"name", "more"}}); }, false},
      {"disable and off", [](Tables& t) { (*t[1].Devices)[0].Disable = (*t[1].Devices)[1].Off = true; }, false},
      {"tag order", [&](Tables& t) { std::swap((*dev(t).Tags)[0], (*dev(t).Tags)[1]); }, false},
      {"absent settings equal empty", [&](Tables& t) { (*t[1].Devices)[0].Device.Settings = entity::Object{}; }, false},
      {"tag value", [&](Tables& t) { (*dev(t).Tags)[1]["v"] = 3; }, true},
      {"tag key added", [&](Tables& t) { (*dev(t).Tags)[1]["unit"] = "m"; }, true},
      {"command renamed", [&](Tables& t) { (*dev(t).Commands)[0]["name"] = "stop"; }, true},
      {"setting value", [&](Tables& t) { (*dev(t).Settings)["port"] = "502"; }, true},
      {"device renamed", [](Tables& t) { (*t[1].Devices)[1].Name = "new name"; }, true},
      {"device added", [](Tables& t) { t[1].Devices->push_back({}); }, true},
      {"table added", [](Tables& t) { t.push_back({}); }, true},
      {"table replaced", [](Tables& t) { t[1].ID = "other"; }, true},
      {"table settings", [](Tables& t) { t[1].Device.Settings = entity::Object{{"x", true}}; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tables now = base();
    c.change(now);
    EXPECT_EQ(diff(base(), now), c.changed);
  }
}

// At a firing the job reads the group again and reloads only after a change; a run is bounded
// by Service.Timeout, and a firing while a run still goes is skipped.
TEST_F(ReloadTest, AFiringReloadsOnChangeWithinTheBoundAndSkipsWhileRunning) {
  auto capture = std::make_shared<testsupport::LogCapture>();
  testsupport::LogCapture& logs = *capture;
  logger::SetSink(capture, logger::DebugLevel);
  Store({.id = "i0", .distributed = "all", .auto_reload = kEverySecond});
  auto d = Connect("i0");
  core_->Set(MakeTables(1));
  ASSERT_FALSE(dist_->Reload(Context(), "", kProject, kGroup));
  auto id = dist_->JobOf(kProject, kGroup);
  ASSERT_NE(id, 0);
  ASSERT_EQ(d->Configs().size(), 1u);

  // Waits until the job's run that follows the next second has finished.
  auto fire = [&] {
    int before = core_->Queries();
    ASSERT_TRUE(PollUntil([&] { return cron_->GetEntry(id).Next != service::cron::TimePoint{}; }));
    clock_->Set(cron_->GetEntry(id).Next);
    ASSERT_TRUE(PollUntil([&] { return core_->Queries() > before && !cron_->GetEntry(id).Running; }, 30s));
  };
  fire();
  EXPECT_EQ(d->Configs().size(), 1u) << "nothing changed: nothing sent";

  Tables changed = MakeTables(1);
  (*changed[0].Devices)[0].Name = "renamed";
  core_->Set(changed);
  fire();
  ASSERT_EQ(d->Configs().size(), 2u);
  EXPECT_EQ(d->Configs()[1]["tables"][0]["devices"][0]["name"], "renamed");
  fire();
  EXPECT_EQ(d->Configs().size(), 2u) << "the job remembers what it sent";

  // A silent driver: the run waits on its deadline; the firings meanwhile are skipped.
  d->SetMode(StartSender::Mode::kSilent);
  core_->Set(MakeTables(2));
  int alarms = clock_->Alarms();
  clock_->Set(cron_->GetEntry(id).Next);
  ASSERT_TRUE(PollUntil([&] { return d->Configs().size() == 3; }, 30s));
  ASSERT_TRUE(clock_->WaitForAlarms(alarms + 1, 30000ms));
  int queries = core_->Queries();
  clock_->Advance(1s);
  ASSERT_TRUE(PollUntil([&] { return cron_->GetEntry(id).Next > clock_->Now(); }));
  EXPECT_EQ(core_->Queries(), queries) << "a firing during a run is skipped";
  clock_->Advance(kTimeout);
  EXPECT_TRUE(logs.WaitFor("定时重载实例=g1. 之前驱动重启错误", 30s));
  auto rec = logs.Find("定时重载实例=g1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Field("module"), "自动驱动重载");
  EXPECT_EQ(rec->Field("projectId"), kProject);
  logger::SetSink(std::make_shared<testsupport::LogCapture>(), logger::InfoLevel);
}

}  // namespace
}  // namespace velqor::bll
