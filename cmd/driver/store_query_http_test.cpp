// The running service binary on a PostgreSQL or MariaDB store: a request acts on exactly the
// record it names (a NUL byte in an id or a filter value), and a query runs as asked (a
// negative skip, "$regex" texts, a time column compared with something that is no time,
// integers past 2^53).
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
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

StoreTarget TargetFor(const std::string& type) {
  StoreTarget t;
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
class StoreQueryHttp : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    redis_ = EnvOr("VELQOR_TEST_REDIS");
    std::string etcd = EnvOr("VELQOR_TEST_ETCD");
    target_ = TargetFor(GetParam());
    std::string missing = redis_.empty() || etcd.empty() ? "no test Redis or etcd" : target_.missing;
    if (!missing.empty()) {
      if (InCI()) FAIL() << missing;
      GTEST_SKIP() << missing;
    }
    dir_ = fs::temp_directory_path() / ("driver_store_query_" + velqor::ids::NewUUID());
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
    if (!project_.empty() && target_.missing.empty() && !redis_.empty()) {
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

TEST_P(StoreQueryHttp, ARequestActsOnExactlyTheRecordItNames) {
  for (const char* id : {"v1", "v2", "d2", "i1"}) Instance(id, std::string("name-") + id);
  const bool pg = GetParam() == "postgres";

  auto r = Do("PATCH", "/driverInstance/v1%00x", json({{"name", "renamed"}}).dump());
  if (pg) {
    EXPECT_EQ(r.status, 400) << r.body;
  }
  EXPECT_EQ(NameOf("v1"), "name-v1") << r.body;

  r = Do("DELETE", "/driverInstance/v2%00zzz");
  if (pg) {
    EXPECT_EQ(r.status, 400) << r.body;
  }
  EXPECT_EQ(NameOf("v2"), "name-v2") << r.body;

  // A record holding a NUL byte is refused on every store, since one of them cannot keep it.
  r = Do("PUT", "/driverInstance/d2%00q", Form("d2\0q"s, "over").dump());
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(NameOf("d2"), "name-d2") << r.body;

  auto [status, ids] = List("driverInstance", R"({"filter":{"id":"i1\u0000zzz"}})");
  if (pg) {
    EXPECT_EQ(status, 400);
  } else {
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(ids.empty()) << ids.size() << " records";
  }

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

  // A negative skip passes over nothing and keeps the limit.
  auto [status, ids] = List("driverInstance", R"({"limit":1,"skip":-1})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(ids.size(), 1u);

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

INSTANTIATE_TEST_SUITE_P(Stores, StoreQueryHttp, ::testing::Values("postgres", "mysql"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
