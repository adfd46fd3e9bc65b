// What each record family answers for an id no record holds, through the binary on each store:
// in a project that has written the family and in one that has not (on SQLite every project
// shares one set of tables, so there "not written" is a store where no project has).
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/driver/test_operators.h"
#include "service/reldb/test_targets.h"

namespace velqor::driver_test {
namespace {

using nlohmann::json;

// The service binary on the store of the test's parameter, with two projects of its own
// (their databases or schemas dropped at the end).
class MissingIds : public OperatorsTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    OperatorsTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    target_ = service::reldb::testing::TargetFor(GetParam(), dir_.string());
    if (!target_.missing.empty()) {
      if (service::reldb::testing::InCI()) FAIL() << target_.missing;
      GTEST_SKIP() << target_.missing;
    }
    const auto& c = target_.cfg;
    if (GetParam() == "postgres") {
      const auto& p = c.Postgres;
      store_env_ = {"App.reldb.DBType=postgres", "App.reldb.Postgres.Host=" + p.Host,
                    "App.reldb.Postgres.Port=" + std::to_string(p.Port), "App.reldb.Postgres.User=" + p.User,
                    "App.reldb.Postgres.Password=" + p.Password, "App.reldb.Postgres.DBName=" + p.DBName,
                    "App.reldb.Postgres.SSLMode=disable"};
    } else if (GetParam() == "mysql") {
      const auto& m = c.MySQL;
      store_env_ = {"App.reldb.DBType=mysql", "App.reldb.MySQL.Host=" + m.Host,
                    "App.reldb.MySQL.Port=" + std::to_string(m.Port), "App.reldb.MySQL.User=" + m.User,
                    "App.reldb.MySQL.Password=" + m.Password, "App.reldb.MySQL.DBName=" + m.DBName,
                    "App.reldb.MySQL.Parameters=" + m.Parameters};
    } else {
      store_env_ = {"App.reldb.DBType=sqlite3", "App.reldb.Sqlite3.Path=" + c.Sqlite3.Path};
    }
    writer_ = "mw" + ids::RandomHex(6);
    other_ = "mo" + ids::RandomHex(6);
  }
  void TearDown() override {
    OperatorsTest::TearDown();
    if (GetParam() == "sqlite3" || !target_.missing.empty() || writer_.empty()) return;
    auto store = service::reldb::NewDB(target_.cfg);
    ASSERT_TRUE(store.ok()) << store.error().Text();
    for (const auto& p : {writer_, other_}) errors::IgnoreError(store->value->DropDB(Context::Background(), p));
    store->clean();
  }
  bool Shared() const { return GetParam() == "sqlite3"; }

  service::reldb::testing::Target target_;
  std::string writer_, other_;  // the project that writes every family, and one that writes none
};

const char* kTime = "2024-05-06T07:08:09Z";

// A family, the route that writes one record of it, and what its read and delete of a missing
// id answer once the family has been written: the read's body, or the delete's error code.
struct Family {
  const char* path;
  const char* table;   // the store's table the family lives in
  const char* create;
  json body;
  json empty;                 // GET of a missing id: 200 with this
  int64_t delete_code = 0;    // DELETE of a missing id: 0 for {"status":"OK"}, else 400 with it
  int64_t fresh_get_code;     // both on a store where the family was never written
  int64_t fresh_delete_code;
};

std::vector<Family> Families() {
  const json plan = {{"name", "night"}, {"cycle", 1}, {"cycle_type", "day"},
                     {"time_config", {{"hms", "01:00:00"}}}, {"duration", 30}};
  constexpr int64_t kNotFound = 100030002, kNoTable = 100030008;
  return {
      {"/driverInstance", "driver_instance", "/driverInstance",
       {{"id", "made"}, {"name", "made"}, {"driverType", "modbus"}, {"runMode", "one"}, {"distributed", "all"}},
       {{"tables", nullptr}}, kNotFound, kNotFound, kNotFound},
      {"/instruct", "driver_instruct", "/instruct", {{"id", "made"}, {"time", kTime}, {"command", {{"name", "c"}}}},
       {{"table", nullptr}}, 0, kNotFound, kNoTable},
      {"/instructLog", "driver_instruct_log", "/instructLog",
       {{"id", "made"}, {"type", "驱动"}, {"status", "s"}, {"time", kTime}}, json::object(), 0, kNotFound, kNoTable},
      {"/event", "driver_event", "/event", {{"id", "made"}, {"event", "e"}, {"data", "v"}, {"time", kTime}},
       json::object(), 0, kNotFound, kNoTable},
      // Plans are read by name: a name no plan has is null, also before any plan was stored.
      {"/cleancycle", "driver_instruct_cron", "/cleancycle", plan, nullptr, 0, 0, kNoTable},
      {"/archivecycle", "driver_instruct_cron", "/archivecycle", plan, nullptr, 0, 0, kNoTable},
      // The archive run of the record stored above writes the archived records.
      {"/archivedlog", "driver_instruct_archive", "/archivecycle/archiveonce",
       {{"time", {{"$gte", "2020-01-01 00:00:00"}, {"$lte", "2030-01-01 00:00:00"}}}, {"commands", {{{"name", "c"}}}}},
       json::object(), 0, kNotFound, kNoTable},
  };
}

TEST_P(MissingIds, EachFamilyAnswersAMissingIdAsTheReadmeSays) {
  const Instance svc = Start();
  ASSERT_GT(svc.pid, 0);
  auto refused = [&](const web::ClientResponse& r, int64_t code, const Family& f) {
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Body(r).value("code", int64_t{0}), code) << r.body;
    // The store's own text, naming the table.
    EXPECT_NE(Body(r).value("message", "").find(f.table), std::string::npos) << r.body;
  };

  // Not written: the family has no table, and a delete does not make one.
  auto never_written = [&](const std::string& project) {
    for (const auto& f : Families()) {
      SCOPED_TRACE("never written, " + project + ": " + f.path);
      auto got = Do(svc, "GET", std::string(f.path) + "/x", "", project);
      if (f.fresh_get_code == 0) {
        EXPECT_EQ(got.status, 200) << got.body;
        EXPECT_EQ(Body(got), f.empty) << got.body;
      } else {
        refused(got, f.fresh_get_code, f);
      }
      refused(Do(svc, "DELETE", std::string(f.path) + "/x", "", project), f.fresh_delete_code, f);
      refused(Do(svc, "DELETE", std::string(f.path) + "/x", "", project), f.fresh_delete_code, f);
    }
  };
  never_written(writer_);

  for (const auto& f : Families()) {
    auto r = Do(svc, "POST", f.create, f.body.dump(), writer_);
    ASSERT_EQ(r.status, 200) << f.create << ": " << r.body << "\n" << Log(svc);
  }
  // The other project has written nothing: on SQLite it shares the writer's tables, elsewhere
  // its own have not been made.
  std::vector<std::string> written = {writer_};
  if (Shared()) {
    written.push_back(other_);
  } else {
    never_written(other_);
  }
  for (const std::string& project : written) {
    for (const auto& f : Families()) {
      SCOPED_TRACE("written, " + project + ": " + f.path);
      auto got = Do(svc, "GET", std::string(f.path) + "/x", "", project);
      EXPECT_EQ(got.status, 200) << got.body;
      EXPECT_EQ(Body(got), f.empty) << got.body;
      auto gone = Do(svc, "DELETE", std::string(f.path) + "/x", "", project);
      if (f.delete_code == 0) {
        EXPECT_EQ(gone.status, 200) << gone.body;
        EXPECT_EQ(Body(gone), json({{"status", "OK"}})) << gone.body;
      } else {
        EXPECT_EQ(gone.status, 400) << gone.body;
        EXPECT_EQ(Body(gone), json({{"code", f.delete_code}, {"message", "资源不存在"}, {"field", ""},
                                    {"detail", "资源不存在"}}))
            << gone.body;
      }
    }
  }
  // The records written are still there: a missing id's delete took nothing else.
  auto kept = Do(svc, "GET", "/event/made", "", writer_);
  EXPECT_EQ(Body(kept).value("id", ""), "made") << kept.body;
}

INSTANTIATE_TEST_SUITE_P(Stores, MissingIds, ::testing::ValuesIn(service::reldb::testing::AllDialects()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace velqor::driver_test
