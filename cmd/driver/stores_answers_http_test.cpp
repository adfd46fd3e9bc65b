// The running service binary on each store answers alike: a number compared with a text id, a
// "$regex" search's letter case, a grouping's projection and sort names, command times the
// stores cannot hold, commands longer than MySQL's TEXT, serial numbers past their column, and
// racing creates, replaces and renames of one driver instance id or name.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/ids.h"
#include "cmd/driver/test_platform.h"
#include "cmd/driver/test_service.h"
#include "cmd/driver/test_spawn.h"
#include "service/etcd/test_env.h"
#include "internal/model/entity/driver_instruct.h"
#include "service/reldb/client.h"
#include "service/web/http_client.h"
#include "testsupport/poll.h"
#include "tools/fakeplatform/fake_platform.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using velqor::driver_test::EnvOr;
using velqor::service::etcd::testing::InCI;
using velqor::testsupport::PollUntil;

std::string Escape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The store's settings as the service reads them from its environment, and as a client here
// opens them; empty `missing` when the server's variables are there.
struct StoreTarget {
  std::vector<std::string> env;
  velqor::service::reldb::DBConfig cfg;
  std::string missing;
};

StoreTarget TargetFor(const std::string& type, const fs::path& dir) {
  StoreTarget t;
  if (type == "sqlite3") {
    t.cfg.DBType = type;
    t.cfg.Sqlite3.Path = (dir / "store.db").string();
    t.env = {"App.reldb.DBType=sqlite3", "App.reldb.Sqlite3.Path=" + t.cfg.Sqlite3.Path};
    return t;
  }
  t.cfg.DBType = type;
  t.cfg.MaxOpenConns = 4;
  t.cfg.MaxIdleConns = 2;
  t.cfg.LogLevel = 1;
  const std::string prefix = type == "postgres" ? "VELQOR_TEST_PG_" : "VELQOR_TEST_MYSQL_";
  const std::string section = type == "postgres" ? "App.reldb.Postgres." : "App.reldb.MySQL.";
  if (EnvOr((prefix + "HOST").c_str()).empty()) {
    t.missing = prefix + "HOST is not set";
    return t;
  }
  auto var = [&](const char* name) { return EnvOr((prefix + name).c_str()); };
  t.env = {"App.reldb.DBType=" + type,          section + "Host=" + var("HOST"),
           section + "Port=" + var("PORT"),     section + "User=" + var("USER"),
           section + "Password=" + var("PASSWORD"), section + "DBName=" + var("DB")};
  if (type == "postgres") {
    t.env.push_back(section + "SSLMode=disable");
    auto& p = t.cfg.Postgres;
    p.Host = var("HOST");
    p.Port = std::atoi(var("PORT").c_str());
    p.User = var("USER");
    p.Password = var("PASSWORD");
    p.DBName = var("DB");
    p.SSLMode = "disable";
  } else {
    t.env.push_back(section + "Parameters=charset=utf8mb4&parseTime=True&loc=Local");
    auto& m = t.cfg.MySQL;
    m.Host = var("HOST");
    m.Port = std::atoi(var("PORT").c_str());
    m.User = var("USER");
    m.Password = var("PASSWORD");
    m.DBName = var("DB");
    m.Parameters = "charset=utf8mb4&parseTime=True&loc=Local";
  }
  return t;
}

// The service binary on the store of the test's parameter, a project of its own (dropped at
// the end) and a token of user u1 in it.
class StoreAnswersHttp : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    redis_ = EnvOr("VELQOR_TEST_REDIS");
    std::string etcd = EnvOr("VELQOR_TEST_ETCD");
    dir_ = fs::temp_directory_path() / ("driver_store_answers_" + velqor::ids::NewUUID());
    target_ = TargetFor(GetParam(), dir_);
    std::string missing = redis_.empty() || etcd.empty() ? "no test Redis or etcd" : target_.missing;
    if (!missing.empty()) {
      if (InCI()) FAIL() << missing;
      GTEST_SKIP() << missing;
    }
    fs::create_directories(dir_);
    name_ = "driver-sa-" + velqor::ids::NewUUID().substr(0, 8);
    project_ = "sa" + velqor::ids::RandomHex(6);
    std::string run = velqor::ids::NewUUID();
    platform_ = velqor::driver_test::StartPumpPlatform(etcd, run);
    ASSERT_TRUE(platform_) << "the fake platform did not start";

    velqor::driver_test::ServiceConfig& sc = sc_;
    sc.name = name_;
    sc.etcd = etcd;
    sc.redis = redis_;
    sc.signingKey = "store-answers-http-test-key";
    sc.redisPrefix = name_ + ":";
    sc.run = run;
    out_ = dir_ / "out.txt";
    err_ = dir_ / "err.txt";
    auto started = velqor::driver_test::StartService(dir_, sc, target_.env, out_, err_);
    ASSERT_TRUE(started.ok()) << started.error().Text();
    pid_ = started->pid;

    velqor::Error opened = tokens_.Open(redis_, sc.signingKey, sc.redisPrefix);
    ASSERT_FALSE(opened) << opened.Text();
    auto headers = tokens_.Headers(project_);
    ASSERT_TRUE(headers.ok()) << headers.error().Text();
    headers_ = *headers;
    headers_.emplace_back("Content-Type", "application/json");
    base_ = "http://127.0.0.1:" + std::to_string(started->http) + "/driver";
    ASSERT_TRUE(PollUntil([&] { return Do("GET", "/driver/list").status == 200; }, 60s, 50ms)) << Log();
  }

  void TearDown() override {
    if (pid_ > 0) {
      EXPECT_EQ(velqor::driver_test::StopDriver(pid_, 30s), 0) << Log();
    }
    if (!project_.empty() && target_.missing.empty() && !redis_.empty() && GetParam() != "sqlite3") {
      auto store = velqor::service::reldb::NewDB(target_.cfg);
      if (store.ok()) {
        EXPECT_FALSE(store->value->DropDB(velqor::Context::Background(), project_));
        store->clean();
      }
    }
    tokens_.Close();
    if (platform_) platform_->Stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string Log() const { return velqor::driver_test::Slurp(out_) + velqor::driver_test::Slurp(err_); }

  velqor::web::ClientResponse Do(const std::string& method, const std::string& path, const std::string& body = "") {
    return velqor::web::Fetch(method, base_ + path, headers_, body, 30000);
  }
  static json Body(const velqor::web::ClientResponse& r) { return json::parse(r.body, nullptr, false); }

  // A driver instance with the id and name given.
  void Instance(const std::string& id, const std::string& name) {
    auto r = Do("POST", "/driverInstance", Form(id, name).dump());
    ASSERT_EQ(r.status, 200) << r.body << Log();
    ASSERT_EQ(Body(r), json({{"InsertedID", id}}));
  }
  static json Form(const std::string& id, const std::string& name) {
    json f = {{"name", name}, {"driverType", "modbus"}, {"runMode", "one"}, {"distributed", "all"}};
    if (!id.empty()) f["id"] = id;
    return f;
  }
  // The listing's reply to a query document: its status and the ids it names, sorted.
  std::pair<long, std::vector<std::string>> List(const std::string& family, const std::string& doc) {
    auto r = Do("GET", "/" + family + "?query=" + Escape(doc));
    std::vector<std::string> ids;
    json b = Body(r);
    if (r.status == 200 && b.is_array()) {
      for (const auto& item : b) ids.push_back(item.value("id", ""));
    }
    std::sort(ids.begin(), ids.end());
    return {r.status, ids};
  }
  // The name of the one instance with the id, from the listing.
  std::string NameOf(const std::string& id) {
    auto r = Do("GET", "/driverInstance?query=" + Escape(json({{"filter", {{"id", id}}}}).dump()));
    json b = Body(r);
    EXPECT_EQ(r.status, 200) << id << ": " << r.body;
    EXPECT_TRUE(b.is_array() && b.size() == 1) << id << ": " << r.body;
    return b.is_array() && b.size() == 1 ? b[0].value("name", "") : "";
  }

  std::string redis_, name_, base_, project_;
  velqor::driver_test::ServiceConfig sc_;
  StoreTarget target_;
  fs::path dir_, out_, err_;
  pid_t pid_ = 0;
  std::unique_ptr<velqor::tools::fakeplatform::FakePlatform> platform_;
  velqor::driver_test::ServiceTokens tokens_;
  std::vector<std::pair<std::string, std::string>> headers_;
};


int64_t CodeOf(const velqor::web::ClientResponse& r) {
  json b = json::parse(r.body, nullptr, false);
  return b.is_object() ? b.value("code", int64_t{0}) : 0;
}

TEST_P(StoreAnswersHttp, AListingAnswersAlikeOnEveryStore) {
  for (const char* id : {"0", "00", "10", "abc", "r1", "r2"}) Instance(id, std::string("n-") + id);
  Instance("rx", "Rx-upper");
  Instance("rx2", "rx-lower");
  struct Case {
    const char* doc;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {R"({"filter":{"id":0}})", {"0"}},
      {R"({"filter":{"id":10.0}})", {"10"}},
      {R"({"filter":{"id":{"$gt":2},"name":{"$regex":"^n-"}}})", {"abc", "r1", "r2"}},
      {R"({"filter":{"id":{"$in":[0,10]}}})", {"0", "10"}},
      {R"({"filter":{"name":{"$regex":"^Rx"}}})", {"rx"}},
      {R"({"filter":{"name":{"$regex":"rx"}}})", {"rx2"}},
  };
  for (const auto& c : cases) {
    auto [status, ids] = List("driverInstance", c.doc);
    EXPECT_EQ(status, 200) << c.doc;
    EXPECT_EQ(ids, c.ids) << c.doc;
  }
  // A grouping keeps its projection and sort to the names it knows.
  for (const char* doc : {R"({"groupBy":{"name":""},"project":{"user\"; --":1}})",
                          R"({"groupBy":{"name":""},"sort":{"user`; --":1}})"}) {
    auto r = Do("GET", "/driverInstance?query=" + Escape(doc));
    EXPECT_EQ(r.body.find("user"), std::string::npos) << doc << ": the name reached the store: " << r.body;
    EXPECT_EQ(r.status, 200) << doc << ": " << r.body;
    json b = Body(r);
    EXPECT_TRUE(b.is_array() && b.size() == 8u) << doc << ": " << r.body;
  }
}

TEST_P(StoreAnswersHttp, CommandsTheStoresCannotHoldAreRefusedAlike) {
  auto command = [](std::string params) {
    return json{{"name", "c"}, {"params", {{"text", std::move(params)}}}};
  };
  // Times past the range the stores hold.
  for (const char* time : {"0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    auto r = Do("POST", "/instruct", json({{"time", time}, {"command", command("t")}}).dump());
    EXPECT_EQ(r.status, 400) << time << ": " << r.body;
    EXPECT_EQ(CodeOf(r), 130040010) << time << ": " << r.body;
  }
  EXPECT_EQ(List("instruct", "{}").second.size(), 0u) << "nothing refused was stored";

  // A command longer than MySQL's TEXT is kept whole.
  const std::string big(70 * 1024, 'p');
  auto r = Do("POST", "/instruct", json({{"time", "2024-05-06T07:08:09Z"}, {"command", command(big)}}).dump());
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300) << Log();
  std::string id = Body(r).value("InsertedID", "");
  auto got = Do("GET", "/instruct/" + id);
  ASSERT_EQ(got.status, 200) << got.body.substr(0, 300);
  json b = Body(got);
  EXPECT_EQ(b["command"]["params"]["text"], big) << got.body.substr(0, 300);
}

TEST_P(StoreAnswersHttp, RacingCreatesOfOneInstanceHearTheCheck) {
  struct Case {
    const char* what;
    bool same_id;
    int64_t code;
  };
  const Case cases[] = {{"one id", true, 130030012}, {"one name", false, 130030016}};
  for (const auto& c : cases) {
    for (int round = 0; round < 3; ++round) {
      const std::string tag = std::string(c.same_id ? "i" : "n") + std::to_string(round);
      constexpr int kRacers = 20;
      std::atomic<int> ready{0};
      std::vector<velqor::web::ClientResponse> got(kRacers);
      std::vector<std::thread> racers;
      for (int i = 0; i < kRacers; ++i) {
        racers.emplace_back([&, i] {
          json f = c.same_id ? Form(tag, tag + "-" + std::to_string(i)) : Form(tag + "-" + std::to_string(i), tag);
          ready.fetch_add(1);
          while (ready.load() < kRacers) std::this_thread::yield();
          got[i] = Do("POST", "/driverInstance", f.dump());
        });
      }
      for (auto& t : racers) t.join();
      int won = 0;
      for (const auto& r : got) {
        if (r.status == 200) {
          ++won;
          continue;
        }
        EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
        EXPECT_EQ(CodeOf(r), c.code) << c.what << " round " << round << ": " << r.body;
      }
      EXPECT_EQ(won, 1) << c.what << " round " << round;
      auto listed = List("driverInstance", json({{"filter", {{c.same_id ? "id" : "name", tag}}}}).dump());
      EXPECT_EQ(listed.second.size(), 1u) << c.what << " round " << round;
    }
  }
}

// Racing writes of one name by replace (new ids) and by rename: one wins, the others hear the
// name's check, and only the winner's row holds the name.
TEST_P(StoreAnswersHttp, RacingReplacesAndRenamesOfOneNameHearTheCheck) {
  struct Case {
    const char* what;
    bool rename;
  };
  const Case cases[] = {{"replaces of new ids", false}, {"renames", true}};
  constexpr int kRacers = 16;
  for (const auto& c : cases) {
    for (int round = 0; round < 3; ++round) {
      const std::string tag = std::string(c.rename ? "m" : "p") + std::to_string(round);
      auto id_of = [&](int i) { return tag + "-" + std::to_string(i); };
      if (c.rename) {
        for (int i = 0; i < kRacers; ++i) Instance(id_of(i), id_of(i) + "-own");
      } else if (round == 0) {
        Instance("other", "other");  // a replace in a project without instances is not found
      }
      std::atomic<int> ready{0};
      std::vector<velqor::web::ClientResponse> got(kRacers);
      std::vector<std::thread> racers;
      for (int i = 0; i < kRacers; ++i) {
        racers.emplace_back([&, i] {
          json f = c.rename ? json{{"name", tag}} : Form(id_of(i), tag);
          f["groupId"] = "g-" + id_of(i);
          ready.fetch_add(1);
          while (ready.load() < kRacers) std::this_thread::yield();
          got[i] = Do(c.rename ? "PATCH" : "PUT", "/driverInstance/" + id_of(i), f.dump());
        });
      }
      for (auto& t : racers) t.join();
      std::vector<std::string> winners;
      for (int i = 0; i < kRacers; ++i) {
        const auto& r = got[i];
        if (r.status == 200) {
          winners.push_back(id_of(i));
          continue;
        }
        EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
        EXPECT_EQ(CodeOf(r), 130030016) << c.what << " round " << round << ": " << r.body;
      }
      EXPECT_EQ(winners.size(), 1u) << c.what << " round " << round;
      auto r = Do("GET", "/driverInstance?query=" + Escape(json({{"filter", {{"name", tag}}}}).dump()));
      json rows = Body(r);
      ASSERT_TRUE(rows.is_array()) << r.body;
      ASSERT_EQ(rows.size(), 1u) << c.what << " round " << round << ": " << r.body;
      ASSERT_EQ(winners.size(), 1u);
      EXPECT_EQ(rows[0].value("id", ""), winners[0]) << c.what << " round " << round;
      if (!c.rename) {
        auto [status, ids] = List("driverInstance", json({{"filter", {{"id", {{"$regex", "^" + tag + "-"}}}}}}).dump());
        EXPECT_EQ(ids, winners) << c.what << " round " << round << ": only the winner's row was stored";
      }
    }
  }
}

// Replaces racing deletes of one record: every answer is the store's success, as PostgreSQL's
// upsert and SQLite's one writer give it. Before, on MariaDB a replace whose insert met the row
// a racing replace stored, which a delete then took, or one the server chose as a deadlock's
// victim, answered 400 with the server's own text.
TEST_P(StoreAnswersHttp, ReplacesRacingDeletesOfOneRecordSucceed) {
  struct Family {
    const char* path;
    json form;
  };
  const Family families[] = {
      {"/instruct", {{"time", "2024-05-06T07:08:09Z"}, {"command", {{"name", "c"}}}}},
      {"/instructLog", {{"type", "驱动"}, {"time", "2024-05-06T07:08:09Z"}, {"status", "s"}}},
      {"/event", {{"time", "2024-05-06T07:08:09Z"}, {"event", "e"}}},
  };
  constexpr int kEach = 8;
  for (const auto& f : families) {
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE(std::string(f.path) + " round " + std::to_string(round));
      auto made = Do("POST", f.path, f.form.dump());
      ASSERT_EQ(made.status, 200) << made.body << Log();
      const std::string id = Body(made).value("InsertedID", "");
      ASSERT_FALSE(id.empty()) << made.body;
      std::atomic<int> ready{0};
      std::vector<velqor::web::ClientResponse> got(2 * kEach);
      std::vector<std::thread> racers;
      for (int i = 0; i < 2 * kEach; ++i) {
        racers.emplace_back([&, i] {
          ready.fetch_add(1);
          while (ready.load() < 2 * kEach) std::this_thread::yield();
          got[i] = i % 2 ? Do("DELETE", std::string(f.path) + "/" + id) : Do("PUT", std::string(f.path) + "/" + id, f.form.dump());
        });
      }
      for (auto& t : racers) t.join();
      for (int i = 0; i < 2 * kEach; ++i) {
        EXPECT_EQ(got[i].status, 200) << (i % 2 ? "DELETE: " : "PUT: ") << got[i].body;
      }
    }
  }
}

// A device filter selects the records whose device list holds exactly that id, however the
// other ids of the lists end.
TEST_P(StoreAnswersHttp, ADeviceFilterMatchesWholeIdsOfTheDeviceList) {
  struct Record {
    const char* id;
    json devices;
  };
  const Record records[] = {{"plain", json::array({{{"id", "x"}}})},
                            {"quoted", json::array({{{"id", "\"x"}}})},
                            {"joined", json::array({{{"id", "a\",\"x"}}})},
                            {"upper", json::array({{{"id", "X"}}})},
                            {"pattern", json::array({{{"id", "x%_"}}, {{"id", "b"}}})}};
  for (const auto& rec : records) {
    json body = {{"id", rec.id}, {"time", "2024-05-06T07:08:09Z"}, {"table", {{"id", "T"}}},
                 {"tableData", rec.devices}, {"command", {{"name", "c"}}}};
    auto r = Do("POST", "/instruct", body.dump());
    ASSERT_EQ(r.status, 200) << rec.id << ": " << r.body << Log();
  }
  struct Case {
    std::string device;
    std::vector<std::string> ids;
  };
  const Case cases[] = {{"x", {"plain"}},
                        {"\"x", {"quoted"}},
                        {"a\",\"x", {"joined"}},
                        {"X", {"upper"}},
                        {"x%_", {"pattern"}},
                        {"b", {"pattern"}},
                        {"x%", {}},
                        {"a", {}}};
  for (const auto& c : cases) {
    for (const char* key : {"tableData", "tableDataId"}) {
      auto [status, ids] = List("instruct", json({{"filter", {{"table", "T"}, {key, c.device}}}}).dump());
      EXPECT_EQ(status, 200) << key << " " << c.device;
      EXPECT_EQ(ids, c.ids) << key << " " << c.device;
    }
  }
}

// Records of a megabyte beside small ones are all archived at once, on every store, however
// many of them one statement could carry.
TEST_P(StoreAnswersHttp, AnArchiveMovesRecordsLargerTogetherThanOneStatement) {
  const std::string big(1 << 20, 'p');
  for (int i = 0; i < 40; ++i) {
    json command = {{"name", "c"}, {"params", {{"text", i < 20 ? big : std::string("s")}}}};
    json body = {{"id", "ar-" + std::to_string(i)}, {"time", "2024-05-06T07:08:09Z"}, {"command", command}};
    auto r = Do("POST", "/instruct", body.dump());
    ASSERT_EQ(r.status, 200) << i << ": " << r.body.substr(0, 300) << Log();
  }
  auto once = Do("POST", "/archivecycle/archiveonce",
                 R"({"time":{"$gte":"2020-01-01 00:00:00","$lte":"2030-01-01 00:00:00"},"commands":[{"name":"c"}]})");
  ASSERT_EQ(once.status, 200) << once.body << Log();
  auto store = velqor::service::reldb::NewDB(target_.cfg);
  ASSERT_TRUE(store.ok()) << store.error().Text();
  auto archived = [&] {
    velqor::service::reldb::QueryOption q;
    velqor::entity::DriverInstruct type;
    auto n = store->value->Count(velqor::Context::Background(), project_, "driver_instruct_archive", q, type);
    return n.ok() ? *n : -1;
  };
  EXPECT_TRUE(PollUntil([&] { return archived() == 40 && List("instruct", "{}").second.empty(); }, 60s, 200ms))
      << "archived " << archived() << ", live " << List("instruct", "{}").second.size() << "\n" << Log();
  store->clean();
}

// One-time archives of one project started together, on one service and on two services of one
// PostgreSQL or MySQL store: one runs at a time, the others are told a run is in progress (or,
// started after it, find nothing left), and the counts answered add up to the records moved.
// Before, they met each other's copies in the archive ("指令记录未能移动") and each run answered
// 200 reported every record.
TEST_P(StoreAnswersHttp, ArchivesOfOneProjectStartedTogetherRunOneAtATime) {
  constexpr int kRecords = 100;
  constexpr int kRuns = 4;
  std::vector<std::string> bases = {base_};
  pid_t second = 0;
  if (GetParam() != "sqlite3") {
    velqor::driver_test::ServiceConfig sc = sc_;
    sc.name = name_ + "-b";
    fs::create_directories(dir_ / "b");
    auto b = velqor::driver_test::StartService(dir_ / "b", sc, target_.env, dir_ / "b" / "out.txt", dir_ / "b" / "err.txt");
    ASSERT_TRUE(b.ok()) << b.error().Text();
    second = b->pid;
    bases.push_back("http://127.0.0.1:" + std::to_string(b->http) + "/driver");
  }
  auto store = velqor::service::reldb::NewDB(target_.cfg);
  ASSERT_TRUE(store.ok()) << store.error().Text();
  auto archived = [&] {
    velqor::service::reldb::QueryOption q;
    velqor::entity::DriverInstruct type;
    auto n = store->value->Count(velqor::Context::Background(), project_, "driver_instruct_archive", q, type);
    return n.ok() ? *n : -1;
  };
  for (size_t services = 1; services <= bases.size(); ++services) {
    SCOPED_TRACE(std::to_string(services) + " services");
    const std::string name = "c" + std::to_string(services);
    for (int i = 0; i < kRecords; ++i) {
      json body = {{"time", "2024-05-06T07:08:09Z"}, {"command", {{"name", name}}}};
      auto r = Do("POST", "/instruct", body.dump());
      ASSERT_EQ(r.status, 200) << i << ": " << r.body << Log();
    }
    const std::string doc = json({{"time", {{"$gte", "2020-01-01 00:00:00"}, {"$lte", "2030-01-01 00:00:00"}}},
                                  {"commands", {{{"name", name}}}}})
                                .dump();
    std::atomic<int> ready{0};
    std::vector<velqor::web::ClientResponse> got(kRuns);
    std::vector<std::thread> runs;
    for (int i = 0; i < kRuns; ++i) {
      runs.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kRuns) std::this_thread::yield();
        got[i] = velqor::web::Fetch("POST", bases[i % services] + "/archivecycle/archiveonce", headers_, doc, 30000);
      });
    }
    for (auto& t : runs) t.join();
    int64_t counted = 0;
    for (const auto& r : got) {
      if (r.status == 200) {
        json text = Body(r);
        ASSERT_TRUE(text.is_string()) << r.body;
        const std::string& t = text.get_ref<const std::string&>();
        counted += std::atoll(t.substr(t.rfind(':') + 1).c_str());
        continue;
      }
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_NE(r.body.find("正在归档或清除"), std::string::npos) << r.body;
    }
    EXPECT_EQ(counted, kRecords) << "the answers count what their runs moved";
    const int64_t want = kRecords * static_cast<int64_t>(services);
    EXPECT_TRUE(PollUntil([&] { return archived() == want && List("instruct", "{}").second.empty(); }, 60s, 200ms))
        << "archived " << archived() << ", live " << List("instruct", "{}").second.size() << "\n" << Log();
  }
  store->clean();
  if (second > 0) {
    EXPECT_EQ(velqor::driver_test::StopDriver(second, 30s), 0)
        << velqor::driver_test::Slurp(dir_ / "b" / "out.txt") << velqor::driver_test::Slurp(dir_ / "b" / "err.txt");
  }
}

// A plan's scheduled run happens once on a store that two services share: both schedule the
// plan and fire together, one runs it, the other finds the run claimed and skips it. Before,
// each service ran every scheduled run of the plan.
TEST_P(StoreAnswersHttp, APlansScheduledRunHappensOnceAcrossTheServicesOfOneStore) {
  for (int i = 0; i < 20; ++i) {
    auto r = Do("POST", "/instruct", json({{"time", "2024-05-06T07:08:09Z"}, {"command", {{"name", "c"}}}}).dump());
    ASSERT_EQ(r.status, 200) << r.body << Log();
  }
  // A day plan due well after the second service has started, in the services' local time,
  // not across midnight (the first run would be tomorrow).
  auto due = [] {
    auto at = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + 30s);
    struct tm local;
    localtime_r(&at, &local);
    return local;
  };
  struct tm local = due();
  if (local.tm_hour == 0 && local.tm_min == 0 && local.tm_sec < 40) {
    std::this_thread::sleep_for(45s);
    local = due();
  }
  char hms[16];
  std::strftime(hms, sizeof hms, "%H:%M:%S", &local);
  auto created = Do("POST", "/archivecycle",
                    json({{"name", "nightly"}, {"cycle", 1}, {"cycle_type", "day"}, {"time_config", {{"hms", hms}}}}).dump());
  ASSERT_EQ(created.status, 200) << created.body << Log();
  // The second service reads the project's plans as it starts.
  velqor::tools::fakeplatform::Reply projects;
  projects.result = json::array({{{"id", project_}}}).dump();
  platform_->SetReply("/spm.ProjectService/Query", projects);
  velqor::driver_test::ServiceConfig sc = sc_;
  sc.name = name_ + "-b";
  fs::create_directories(dir_ / "b");
  auto b = velqor::driver_test::StartService(dir_ / "b", sc, target_.env, dir_ / "b" / "out.txt", dir_ / "b" / "err.txt");
  ASSERT_TRUE(b.ok()) << b.error().Text();
  auto log_b = [&] {
    return velqor::driver_test::Slurp(dir_ / "b" / "out.txt") + velqor::driver_test::Slurp(dir_ / "b" / "err.txt");
  };
  // The runs' operation-log entries as the core service received them (bytes travel as Base64).
  auto runs = [&] {
    int n = 0;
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
      if (text.find("定时归档指令状态计划nightly执行") != std::string::npos) ++n;
    }
    return n;
  };
  // The runs begun, by the line each logs with its plan of batches (a run that fails writes no
  // entry: the second run on the same records did).
  auto begun = [&] {
    int n = 0;
    for (const std::string& log : {Log(), log_b()}) {
      for (size_t at = log.find("条记录，需执行"); at != std::string::npos; at = log.find("条记录，需执行", at + 1)) ++n;
    }
    return n;
  };
  const bool ran = PollUntil([&] { return runs() > 0 && List("instruct", "{}").second.empty(); }, 90s, 100ms);
  // The other service's run, had it started, begins within a few seconds of the first.
  const bool again = PollUntil([&] { return begun() > 1 || runs() > 1; }, 5s, 100ms);
  EXPECT_TRUE(ran) << Log() << log_b();
  EXPECT_FALSE(again) << begun() << " runs begun, " << runs() << " entries\n" << Log() << log_b();
  EXPECT_EQ(velqor::driver_test::StopDriver(b->pid, 30s), 0) << log_b();
}

// An archive that can move nothing (the archive holds a record of the same id already) is
// answered with an error, not with the count of records it would have moved.
TEST_P(StoreAnswersHttp, AnArchiveThatMovesNothingIsAnError) {
  auto r = Do("POST", "/instruct",
              json({{"id", "held"}, {"time", "2024-05-06T07:08:09Z"}, {"command", {{"name", "c"}}}}).dump());
  ASSERT_EQ(r.status, 200) << r.body << Log();
  auto store = velqor::service::reldb::NewDB(target_.cfg);
  ASSERT_TRUE(store.ok()) << store.error().Text();
  velqor::entity::DriverInstruct twin;
  twin.ID = "held";
  twin.User = "u";
  twin.Time = velqor::json::TimePoint(std::chrono::seconds(1714979289));
  auto saved = store->value->Save(velqor::Context::Background(), project_, "driver_instruct_archive", twin);
  ASSERT_TRUE(saved.ok()) << saved.error().Text();
  store->clean();
  auto once = Do("POST", "/archivecycle/archiveonce",
                 R"({"time":{"$gte":"2020-01-01 00:00:00","$lte":"2030-01-01 00:00:00"},"commands":[{"name":"c"}]})");
  EXPECT_EQ(once.status, 400) << once.body;
  EXPECT_EQ(List("instruct", "{}").second, std::vector<std::string>{"held"}) << "the record stays live";
}

// The ids a listing shows name their records: an id holding an apostrophe (stored, as every
// body text, with "u+0027" in its place) is found by the path and by the query document's
// comparisons and searches, changed and deleted through its path.
TEST_P(StoreAnswersHttp, ARecordIsNamedByTheIdItIsListedWith) {
  const std::string time = "2024-05-06T07:08:09Z";
  struct Family {
    const char* path;
    json body;    // without its id
    json change;         // a PATCH body
    const char* member;  // where the record read back shows the change
  };
  const Family families[] = {
      {"/instruct", {{"time", time}, {"command", {{"name", "c"}}}}, {{"command", {{"name", "d'x"}}}}, "/command/name"},
      {"/instructLog", {{"type", "驱动"}, {"status", "s"}, {"time", time}}, {{"status", "d'x"}}, "/status"},
      {"/event", {{"event", "e"}, {"data", "v"}, {"time", time}}, {{"event", "d'x"}}, "/event"},
  };
  const std::string id = "o'k";
  for (const auto& f : families) {
    SCOPED_TRACE(f.path);
    for (const std::string& each : {id, std::string("ok")}) {
      json body = f.body;
      body["id"] = each;
      auto r = Do("POST", f.path, body.dump());
      ASSERT_EQ(r.status, 200) << r.body << Log();
      EXPECT_EQ(Body(r), json({{"InsertedID", each}}));
    }
    const std::string family = std::string(f.path).substr(1);
    auto got = Do("GET", std::string(f.path) + "/" + Escape(id));
    EXPECT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(Body(got).value("id", ""), id) << got.body;
    for (const json& filter : {json{{"id", id}}, json{{"id", {{"$eq", id}}}}, json{{"id", {{"$in", {id}}}}},
                               json{{"id", {{"$regex", "^o'"}}}}}) {
      auto [status, ids] = List(family, json({{"filter", filter}}).dump());
      EXPECT_EQ(status, 200) << filter.dump();
      EXPECT_EQ(ids, std::vector<std::string>{id}) << filter.dump();
    }
    auto patched = Do("PATCH", std::string(f.path) + "/" + Escape(id), f.change.dump());
    EXPECT_EQ(patched.status, 200) << patched.body;
    got = Do("GET", std::string(f.path) + "/" + Escape(id));
    EXPECT_EQ(Body(got).value(json::json_pointer(f.member), ""), "d'x") << got.body;
    auto deleted = Do("DELETE", std::string(f.path) + "/" + Escape(id));
    EXPECT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(List(family, "{}").second, std::vector<std::string>{"ok"}) << "the record was deleted";
  }
}

// A text holding a NUL byte, which PostgreSQL cannot keep in a text column, is refused on every
// store before it is sent; within a list or an object it travels as JSON's escape and is kept.
TEST_P(StoreAnswersHttp, EventDataHoldingANulByteHasOneAnswer) {
  const std::string nul("a\0b", 3);
  json kept = {{"s", nul}};
  auto r = Do("POST", "/event", json({{"id", "kept"}, {"event", "e"}, {"data", kept}, {"time", "2024-05-06T07:08:09Z"}}).dump());
  ASSERT_EQ(r.status, 200) << r.body << Log();
  auto got = Do("GET", "/event/kept");
  EXPECT_EQ(Body(got)["data"], kept) << got.body;
  for (const char* member : {"data", "event"}) {
    json body = {{"id", "refused"}, {"event", "e"}, {"data", "v"}, {"time", "2024-05-06T07:08:09Z"}};
    body[member] = nul;
    r = Do("POST", "/event", body.dump());
    EXPECT_EQ(r.status, 400) << member << ": " << r.body;
    EXPECT_NE(r.body.find("NUL byte"), std::string::npos) << member << ": " << r.body;
  }
  EXPECT_EQ(List("event", "{}").second, std::vector<std::string>{"kept"}) << "nothing refused was stored";
}

// A dotted name reads into the columns that hold JSON documents; into a text column that holds
// other texts (a user's id) it is refused before the store is asked, naming the column.
TEST_P(StoreAnswersHttp, ADottedNameIntoATextThatHoldsNoDocumentIsRefused) {
  auto r = Do("POST", "/instruct",
              json({{"id", "i1"}, {"time", "2024-05-06T07:08:09Z"}, {"user", {{"id", "abc"}}},
                    {"command", {{"name", "c"}, {"params", {{"s", "v"}}}}}}).dump());
  ASSERT_EQ(r.status, 200) << r.body << Log();
  for (const char* filter : {R"({"user.id":"abc"})", R"({"table.id":{"$in":["abc"]}})"}) {
    auto got = Do("GET", "/instruct?query=" + Escape(std::string(R"({"filter":)") + filter + "}"));
    EXPECT_EQ(got.status, 400) << filter << ": " << got.body;
    EXPECT_NE(got.body.find("holds no JSON document"), std::string::npos) << filter << ": " << got.body;
  }
  auto [status, ids] = List("instruct", R"({"filter":{"command.params.s":"v"}})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(ids, std::vector<std::string>{"i1"});
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreAnswersHttp, ::testing::Values("sqlite3", "postgres", "mysql"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
