// The running service binary on each store (SQLite, PostgreSQL, MariaDB) answers a query alike:
// a request acts on exactly the record it names (a NUL byte in a path id or anywhere in a query
// is refused), and a query runs as asked (a negative skip, "$regex" texts, a time column
// compared with something that is no time, integers past 2^53, a grouping's rows, dotted names,
// paths into event text data, times given to the second, the stored forms records rely on).
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/ids.h"
#include "cmd/driver/test_platform.h"
#include "cmd/driver/test_service.h"
#include "cmd/driver/test_spawn.h"
#include "service/etcd/test_env.h"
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
  t.cfg.DBType = type;
  if (type == "sqlite3") {
    t.cfg.Sqlite3.Path = (dir / "store.db").string();
    t.env = {"App.reldb.DBType=sqlite3", "App.reldb.Sqlite3.Path=" + t.cfg.Sqlite3.Path};
    return t;
  }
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
class StoreQueryHttp : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    redis_ = EnvOr("VELQOR_TEST_REDIS");
    std::string etcd = EnvOr("VELQOR_TEST_ETCD");
    dir_ = fs::temp_directory_path() / ("driver_store_query_" + velqor::ids::NewUUID());
    target_ = TargetFor(GetParam(), dir_);
    std::string missing = redis_.empty() || etcd.empty() ? "no test Redis or etcd" : target_.missing;
    if (!missing.empty()) {
      if (InCI()) FAIL() << missing;
      GTEST_SKIP() << missing;
    }
    fs::create_directories(dir_);
    name_ = "driver-sq-" + velqor::ids::NewUUID().substr(0, 8);
    project_ = "sq" + velqor::ids::RandomHex(6);
    std::string run = velqor::ids::NewUUID();
    platform_ = velqor::driver_test::StartPumpPlatform(etcd, run);
    ASSERT_TRUE(platform_) << "the fake platform did not start";

    velqor::driver_test::ServiceConfig sc;
    sc.name = name_;
    sc.etcd = etcd;
    sc.redis = redis_;
    sc.signingKey = "store-query-http-test-key";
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
  StoreTarget target_;
  fs::path dir_, out_, err_;
  pid_t pid_ = 0;
  std::unique_ptr<velqor::tools::fakeplatform::FakePlatform> platform_;
  velqor::driver_test::ServiceTokens tokens_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

using namespace std::string_literals;

// A NUL byte, which each store would read its own way (PostgreSQL cannot hold one in a text,
// the others cut the SQL at it or compare it), is refused 400 wherever a request names
// records with it: in a path id, in a record and anywhere in a query document.
TEST_P(StoreQueryHttp, ARequestActsOnExactlyTheRecordItNames) {
  for (const char* id : {"v1", "v2", "d2", "i1"}) Instance(id, std::string("name-") + id);

  struct PathCase {
    const char* method;
    std::string path;
    std::string body;
  };
  const PathCase paths[] = {
      {"PATCH", "/driverInstance/v1%00x", json({{"name", "renamed"}}).dump()},
      {"PATCH", "/driverInstance/v1%00", json({{"name", "renamed"}}).dump()},
      {"GET", "/driverInstance/v1%00", ""},
      {"DELETE", "/driverInstance/v2%00zzz", ""},
      {"PUT", "/driverInstance/d2%00q", Form("d2\0q"s, "over").dump()},
      {"GET", "/archivedlog/r1%00", ""},
      {"POST", "/archivedlog/restore/r1%00", ""},
      {"GET", "/cleancycle/n%00", ""},
      {"DELETE", "/cleancycle/n%00", ""},
  };
  for (const auto& p : paths) {
    auto r = Do(p.method, p.path, p.body);
    EXPECT_EQ(r.status, 400) << p.method << " " << p.path << ": " << r.body;
    EXPECT_NE(r.body.find("NUL byte"), std::string::npos) << p.method << " " << p.path << ": " << r.body;
  }
  EXPECT_EQ(NameOf("v1"), "name-v1");
  EXPECT_EQ(NameOf("v2"), "name-v2");
  EXPECT_EQ(NameOf("d2"), "name-d2");

  // The same record also reached by the instruct family's path.
  auto made = Do("POST", "/instruct", json({{"id", "r1"}, {"time", "2024-05-06T07:08:09Z"},
                                             {"command", {{"name", "n1"}}}}).dump());
  ASSERT_EQ(made.status, 200) << made.body << Log();
  auto r = Do("PATCH", "/instruct/r1%00", json({{"command", {{"name", "n2"}}}}).dump());
  EXPECT_EQ(r.status, 400) << r.body;

  const char* docs[] = {
      R"({"filter":{"id":"i1\u0000zzz"}})",
      R"({"filter":{"id\u0000":"i1"}})",
      R"({"filter":{"id":{"$regex":"\u0000"}}})",
      R"({"filter":{"id":{"$in":["i1","\u0000"]}}})",
      R"({"filter":{"$or":[{"id\u0000 x":"i1"}]}})",
      R"({"groupBy":{"name\u0000":""}})",
      R"({"groupBy":{"g":"$name\u0000"}})",
      R"({"groupBy":{"name":""},"groupFields":{"n\u0000":{"$sum":1}}})",
      R"({"distinct":{"name\u0000":1}})",
      R"({"sort":{"name\u0000":1}})",
  };
  for (const char* doc : docs) {
    auto got = Do("GET", "/driverInstance?query=" + Escape(doc));
    EXPECT_EQ(got.status, 400) << doc << ": " << got.body;
    EXPECT_NE(got.body.find("NUL byte"), std::string::npos) << doc << ": " << got.body;
  }
  for (const char* doc : {R"({"filter":{"command.name\u0000":"n1"}})", R"({"filter":{"user":"a\u0000b"}})"}) {
    auto got = Do("GET", "/instruct?query=" + Escape(doc));
    EXPECT_EQ(got.status, 400) << doc << ": " << got.body;
    EXPECT_NE(got.body.find("NUL byte"), std::string::npos) << doc << ": " << got.body;
  }
  EXPECT_EQ(List("instruct", R"({"filter":{"command.name":"n1"}})").second, std::vector<std::string>{"r1"})
      << "the record is unchanged";

  r = Do("POST", "/driverInstance", Form("n\0a"s, "name-n").dump());
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(List("driverInstance", R"({"filter":{"id":"n"}})").second.size(), 0u)
      << "the record is stored under its own id or not at all";
  EXPECT_EQ(List("driverInstance", "{}").second, (std::vector<std::string>{"d2", "i1", "v1", "v2"}));
}

TEST_P(StoreQueryHttp, AListingReadsWhatItsQueryAsks) {
  Instance("victim", "victim");
  Instance("v_ctim", "v_ctim");
  Instance("ab", "ab");

  // A negative skip passes over nothing and keeps the limit; a skip without a limit pages
  // nothing and lists every record.
  auto [status, ids] = List("driverInstance", R"({"limit":1,"skip":-1})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(List("driverInstance", R"({"skip":2})").second, (std::vector<std::string>{"ab", "v_ctim", "victim"}));
  EXPECT_EQ(List("driverInstance", R"({"skip":2,"limit":5,"sort":{"id":1}})").second,
            std::vector<std::string>{"victim"});

  // "$regex": LIKE's own characters are sought as written; ^ and $ both anchor.
  struct Case {
    const char* filter;
    long status;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {R"({"name":{"$regex":"^v_ctim"}})", 200, {"v_ctim"}},
      {R"({"name":{"$regex":"%"}})", 200, {}},
      {R"({"name":{"$regex":"^ab$"}})", 200, {"ab"}},
      {R"({"name":{"$regex":"^v.*m$"}})", 200, {}},
      // A time column compared with something that is no time.
      {R"({"createTime":{"$gt":99999999999999}})", 400, {}},
      {R"({"createTime":{"$gt":"zzz"}})", 400, {}},
      {R"({"createTime":{"$gt":"9999-99-99 99:99:99"}})", 400, {}},
      {R"({"createTime":{"$gt":"$now"}})", 400, {}},
      {R"({"createTime":{"$gt":"2000-01-01 00:00:00"}})", 200, {"ab", "v_ctim", "victim"}},
  };
  for (const auto& c : cases) {
    auto got = List("driverInstance", std::string(R"({"filter":)") + c.filter + "}");
    EXPECT_EQ(got.first, c.status) << c.filter;
    EXPECT_EQ(got.second, c.ids) << c.filter;
  }
}

TEST_P(StoreQueryHttp, FilterIntegersPastTwoToThe53CompareExactly) {
  std::vector<std::pair<int64_t, std::string>> made;
  for (int64_t retry : {(int64_t{1} << 53) + 1, int64_t{1} << 53, int64_t{1000000}}) {
    json body = {{"time", "2024-05-06T07:08:09Z"},
                 {"command", {{"name", "c"}, {"retry", retry}}}};
    auto r = Do("POST", "/instruct", body.dump());
    ASSERT_EQ(r.status, 200) << r.body << Log();
    made.emplace_back(retry, Body(r).value("InsertedID", ""));
  }
  for (const auto& [retry, id] : made) {
    auto [status, ids] = List("instruct", R"({"filter":{"command.retry":)" + std::to_string(retry) + "}}");
    EXPECT_EQ(status, 200) << retry;
    EXPECT_EQ(ids, std::vector<std::string>{id}) << retry;
  }
}

// A grouping lists its groups (and aggregates) alone on every store: the listing's own id and
// name of one member beside them would be refused by PostgreSQL and filled from any member by
// the others.
TEST_P(StoreQueryHttp, AGroupingListsItsGroupsAlone) {
  for (const auto& [id, group] : std::vector<std::pair<std::string, std::string>>{
           {"a1", "ga"}, {"a2", "ga"}, {"b1", "gb"}}) {
    json f = Form(id, "name-" + id);
    f["groupId"] = group;
    auto r = Do("POST", "/driverInstance", f.dump());
    ASSERT_EQ(r.status, 200) << r.body << Log();
  }
  for (const char* doc : {R"({"groupBy":{"groupId":""},"withCount":true})",
                          R"({"groupBy":{"groupId":""},"project":{"name":1},"sort":{"groupId":-1},"withCount":true})"}) {
    auto r = Do("GET", "/driverInstance?query=" + Escape(doc));
    ASSERT_EQ(r.status, 200) << doc << ": " << r.body;
    json b = Body(r);
    ASSERT_TRUE(b.is_array()) << r.body;
    std::vector<std::string> groups;
    for (const auto& row : b) {
      groups.push_back(row.value("groupId", ""));
      EXPECT_EQ(row.value("id", ""), "") << doc << ": a member's id beside its group: " << r.body;
      EXPECT_EQ(row.value("name", ""), "") << doc << ": a member's name beside its group: " << r.body;
    }
    std::sort(groups.begin(), groups.end());
    EXPECT_EQ(groups, (std::vector<std::string>{"ga", "gb"})) << doc;
    EXPECT_EQ(r.Header("count"), "2") << doc;
  }
  // A sort by a name that a grouped row does not hold has nothing to order by.
  auto r = Do("GET", "/driverInstance?query=" + Escape(R"({"groupBy":{"groupId":""},"sort":{"name":1}})"));
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find("neither a group nor an aggregate"), std::string::npos) << r.body;
}

// A dotted name reads into a document by equality, in a filter only: a sort, a grouping or an
// operator other than equality is refused on every store, never dropped or sent as a column.
TEST_P(StoreQueryHttp, ADottedNameIsReadByEqualityInAFilterAlone) {
  auto made = Do("POST", "/instruct", json({{"id", "i1"}, {"time", "2024-05-06T07:08:09Z"}, {"user", {{"id", "u"}}},
                                             {"table", {{"id", "t"}}}, {"command", {{"name", "c1"}}}}).dump());
  ASSERT_EQ(made.status, 200) << made.body << Log();
  const char* refused[] = {
      R"({"sort":{"user.id":1}})",
      R"({"sort":{"command.name":-1}})",
      R"({"sorts":[{"table.id":1}]})",
      R"({"groupBy":{"command.name":""}})",
      R"({"groupBy":{"g":"$command.name"}})",
      R"({"filter":{"command.name":{"$regex":"c"}}})",
      R"({"filter":{"command.name":{"$gt":"a"}}})",
      R"({"filter":{"command.name":{"$in":["c1"]}}})",
      R"({"filter":{"command.name":{"$exists":true}}})",
      R"({"filter":{"command.name":{"$ne":"x"}}})",
      R"({"filter":{"command.name":{"$not":{"$regex":"x"}}}})",
  };
  for (const char* doc : refused) {
    auto r = Do("GET", "/instruct?query=" + Escape(doc));
    EXPECT_EQ(r.status, 400) << doc << ": " << r.body;
    EXPECT_NE(r.body.find("dotted name"), std::string::npos) << doc << ": " << r.body;
  }
  for (const char* doc : {R"({"filter":{"command.name":"c1"}})", R"({"filter":{"command.name":{"$eq":"c1"}}})",
                          R"({"filter":{"command.name":["x","c1"]}})", R"({"filter":{"$or":{"command.name":"c1"}}})"}) {
    auto [status, ids] = List("instruct", doc);
    EXPECT_EQ(status, 200) << doc;
    EXPECT_EQ(ids, std::vector<std::string>{"i1"}) << doc;
  }
}

// Event data is stored as its text when it is a text: a path into the data reads only the
// events whose data is a document holding that member.
TEST_P(StoreQueryHttp, APathIntoEventDataSkipsDataThatIsNoDocument) {
  const std::pair<const char*, json> events[] = {
      {"text", "hello"}, {"brace", "{k"}, {"shaped", "{x}"}, {"list", json::array({1})}, {"number", 5},
      {"hit", {{"k", "v"}}}, {"miss", {{"k", "w"}}}, {"other", {{"j", "v"}}}};
  for (const auto& [id, data] : events) {
    auto r = Do("POST", "/event", json({{"id", id}, {"event", "e"}, {"data", data}, {"time", "2024-05-06T07:08:09Z"}}).dump());
    ASSERT_EQ(r.status, 200) << id << ": " << r.body << Log();
  }
  for (const char* doc : {R"({"filter":{"data.k":"v"}})", R"({"filter":{"data.k":["v","x"]}})",
                          R"({"filter":{"event":"e","data.k":{"$eq":"v"}}})"}) {
    auto [status, ids] = List("event", doc);
    EXPECT_EQ(status, 200) << doc;
    EXPECT_EQ(ids, std::vector<std::string>{"hit"}) << doc;
  }
}

// A time given to the second names the whole second in every form of the filter: a record
// stamped half a second past it is found by a plain value, a list and "$in" as by "$eq" and a
// range of that second.
TEST_P(StoreQueryHttp, ATimeGivenToTheSecondFindsTheStampsWithinIt) {
  const std::time_t at = 1714953600;  // 2024-05-06T00:00:00Z
  std::tm local{};
  ASSERT_NE(localtime_r(&at, &local), nullptr);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  const std::string second = text;
  for (const auto& [id, stamp] : std::vector<std::pair<std::string, std::string>>{
           {"half", "2024-05-06T00:00:00.5Z"}, {"whole", "2024-05-06T00:00:00Z"}, {"next", "2024-05-06T00:00:01Z"}}) {
    auto r = Do("POST", "/instruct", json({{"id", id}, {"time", stamp}, {"command", {{"name", "c"}}}}).dump());
    ASSERT_EQ(r.status, 200) << id << ": " << r.body << Log();
  }
  const json filters[] = {
      {{"time", second}},
      {{"time", {second}}},
      {{"time", {{"$in", {second}}}}},
      {{"time", {{"$eq", second}}}},
      {{"time", {{"$gte", second}, {"$lte", second}}}},
  };
  for (const json& f : filters) {
    auto [status, ids] = List("instruct", json({{"filter", f}}).dump());
    EXPECT_EQ(status, 200) << f.dump();
    EXPECT_EQ(ids, (std::vector<std::string>{"half", "whole"})) << f.dump();
  }
  auto [status, ids] = List("instruct", json({{"filter", {{"time", {{"$nin", {second}}}}}}}).dump());
  EXPECT_EQ(status, 200);
  EXPECT_EQ(ids, std::vector<std::string>{"next"});
}

// What stored records already rely on stays as it is on every store: a plan's duration of 0
// is kept as no duration (found by null, not by 0), and bytes of a body that are not UTF-8
// are kept as U+FFFD, by which the record is then found.
TEST_P(StoreQueryHttp, StoredFormsThatRecordsRelyOnAreFoundAsStored) {
  for (const auto& [name, days] : std::vector<std::pair<std::string, int>>{{"none", 0}, {"month", 30}}) {
    json plan = {{"name", name}, {"cycle", 1}, {"cycle_type", "day"}, {"time_config", {{"hms", "01:00:00"}}},
                 {"duration", days}};
    auto r = Do("POST", "/cleancycle", plan.dump());
    ASSERT_EQ(r.status, 200) << r.body << Log();
  }
  auto plans = [&](const std::string& filter) {
    auto r = Do("GET", "/cleancycle?query=" + Escape(R"({"filter":)" + filter + "}"));
    std::vector<std::string> names;
    json b = Body(r);
    EXPECT_EQ(r.status, 200) << filter << ": " << r.body;
    if (b.is_array()) {
      for (const auto& p : b) names.push_back(p.value("name", ""));
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(plans(R"({"duration":null})"), std::vector<std::string>{"none"});
  EXPECT_EQ(plans(R"({"duration":0})"), std::vector<std::string>{});
  EXPECT_EQ(plans(R"({"duration":30})"), std::vector<std::string>{"month"});

  auto r = Do("POST", "/driverInstance", "{\"id\":\"u8\",\"name\":\"a\xff" "b\",\"driverType\":\"modbus\",\"runMode\":\"one\",\"distributed\":\"all\"}");
  ASSERT_EQ(r.status, 200) << r.body << Log();
  EXPECT_EQ(NameOf("u8"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(List("driverInstance", json({{"filter", {{"name", "a\xef\xbf\xbd" "b"}}}}).dump()).second,
            std::vector<std::string>{"u8"});
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreQueryHttp, ::testing::Values("sqlite3", "postgres", "mysql"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
