// The running service binary on each relational store, over its HTTP routes: project ids that
// name a store's own schemas are refused, ids and texts compare exactly on a new MariaDB
// database, and an instance whose driver removal cannot be asked for stays stored.
#include <sys/types.h>

#include <cctype>
#include <filesystem>
#include <tuple>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/ids.h"
#include "cmd/driver/test_platform.h"
#include "cmd/driver/test_service.h"
#include "cmd/driver/test_spawn.h"
#include "internal/model/entity/driver_instance.h"
#include "service/etcd/test_env.h"
#include "service/reldb/client.h"
#include "service/reldb/db.h"
#include "service/reldb/test_targets.h"
#include "service/util/rsa/test_keys.h"
#include "service/web/http_client.h"
#include "testsupport/poll.h"
#include "tools/fakeoperation/fake_operation.h"
#include "tools/fakeplatform/fake_platform.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using velqor::driver_test::EnvOr;
using velqor::service::etcd::testing::DeadPort;
using velqor::testsupport::PollUntil;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A query value with every byte outside letters, digits and "-_.~" as %XX.
std::string Escape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

const char kInstance[] = R"({"name":"n1","driverType":"modbus","runMode":"one","distributed":"all"})";

// The service binary on the store of the test parameter (sqlite3, postgres or mysql), with the
// fake platform and the operation service's stand-in. Each test starts the service itself,
// with the operation settings it needs.
class StoreService : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    redis_ = EnvOr("VELQOR_TEST_REDIS");
    etcd_ = EnvOr("VELQOR_TEST_ETCD");
    if (redis_.empty() || etcd_.empty()) {
      if (velqor::service::etcd::testing::InCI()) FAIL() << "VELQOR_TEST_REDIS and VELQOR_TEST_ETCD must be set";
      GTEST_SKIP() << "no test Redis or etcd";
    }
    dir_ = fs::temp_directory_path() / ("driver_store_http_" + velqor::ids::NewUUID());
    fs::create_directories(dir_);
    target_ = velqor::service::reldb::testing::TargetFor(GetParam(), dir_.string());
    if (!target_.missing.empty()) {
      if (velqor::service::reldb::testing::InCI()) FAIL() << target_.missing;
      GTEST_SKIP() << target_.missing;
    }
    if (GetParam() == "sqlite3") target_.cfg.Sqlite3.Path = (dir_ / "driver.db").string();
    name_ = "driver-store-" + velqor::ids::NewUUID().substr(0, 8);
    run_ = velqor::ids::NewUUID();
    platform_ = velqor::driver_test::StartPumpPlatform(etcd_, run_);
    ASSERT_TRUE(platform_) << "the fake platform did not start";
    // Reading an instance reads its creator too.
    velqor::tools::fakeplatform::Reply user;
    user.result = R"({"id":"u1","name":"Ann"})";
    platform_->SetReply("/core.UserService/Get", user);
    user.result = R"([{"id":"u1","name":"Ann"}])";
    platform_->SetReply("/core.UserService/Query", user);
    ASSERT_FALSE(Keys().private_pem.empty()) << "openssl could not make keys";
    velqor::tools::fakeoperation::Options oo;
    oo.public_key = Keys().public_pem;
    operation_ = std::make_unique<velqor::tools::fakeoperation::FakeOperation>(oo);
    ASSERT_FALSE(operation_->Start());

    velqor::Error opened = tokens_.Open(redis_, "store-http-test-key", name_ + ":");
    ASSERT_FALSE(opened) << opened.Text();
  }

  void TearDown() override {
    StopService();
    if (!projects_.empty()) {
      auto store = Store();
      if (store.ok()) {
        for (const auto& p : projects_) EXPECT_FALSE(store->value->DropDB(velqor::Context::Background(), p)) << p;
        store->clean();
      }
    }
    tokens_.Close();
    if (operation_) operation_->Stop();
    if (platform_) platform_->Stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Starts the service: with the operation service's key or without, at `operation` (empty:
  // the stand-in). Up once it answers over HTTP.
  void StartService(bool with_key, std::string operation = "") {
    velqor::driver_test::ServiceConfig sc;
    sc.name = name_;
    sc.etcd = etcd_;
    sc.redis = redis_;
    sc.signingKey = "store-http-test-key";
    sc.redisPrefix = name_ + ":";
    sc.run = run_;
    sc.operation = operation.empty() ? operation_->BaseAddress() : operation;
    std::vector<std::string> env = StoreEnv();
    if (with_key) env.push_back("Service.OperationPrivateKey=" + Keys().private_pem);
    out_ = dir_ / "out.txt";
    err_ = dir_ / "err.txt";
    auto started = velqor::driver_test::StartService(dir_, sc, env, out_, err_);
    ASSERT_TRUE(started.ok()) << started.error().Text();
    pid_ = started->pid;
    http_ = started->http;
    base_ = "http://127.0.0.1:" + std::to_string(http_);
    auto headers = HeadersOf("p_up");
    ASSERT_TRUE(PollUntil([&] { return velqor::web::Fetch("GET", base_ + "/driver/driver/list", headers).status == 200; },
                          60s, 50ms))
        << Log();
  }

  void StopService() {
    if (pid_ > 0) {
      EXPECT_EQ(velqor::driver_test::StopDriver(pid_, 30s), 0) << Log();
    }
    pid_ = 0;
  }

  // The settings file names SQLite; the environment, which wins over it, names the server.
  std::vector<std::string> StoreEnv() const {
    const auto& c = target_.cfg;
    if (c.DBType == "postgres") {
      const auto& p = c.Postgres;
      return {"App.reldb.DBType=postgres", "App.reldb.Postgres.Host=" + p.Host,
              "App.reldb.Postgres.Port=" + std::to_string(p.Port), "App.reldb.Postgres.User=" + p.User,
              "App.reldb.Postgres.Password=" + p.Password, "App.reldb.Postgres.DBName=" + p.DBName,
              "App.reldb.Postgres.SSLMode=disable"};
    }
    if (c.DBType == "mysql") {
      const auto& m = c.MySQL;
      return {"App.reldb.DBType=mysql", "App.reldb.MySQL.Host=" + m.Host,
              "App.reldb.MySQL.Port=" + std::to_string(m.Port), "App.reldb.MySQL.User=" + m.User,
              "App.reldb.MySQL.Password=" + m.Password, "App.reldb.MySQL.DBName=" + m.DBName,
              "App.reldb.MySQL.Parameters=" + m.Parameters};
    }
    return {};
  }

  std::string Log() const { return velqor::driver_test::Slurp(out_) + velqor::driver_test::Slurp(err_); }

  // The headers of a request of user u1 in `project`.
  Headers HeadersOf(const std::string& project) {
    auto headers = tokens_.Headers(project);
    EXPECT_TRUE(headers.ok()) << headers.error().Text();
    if (!headers.ok()) return {};
    headers->emplace_back("Content-Type", "application/json");
    return *headers;
  }

  // A project of the test's own, dropped at the end.
  std::string NewProject() {
    std::string p = "p_" + velqor::ids::RandomHex(6);
    projects_.push_back(p);
    return p;
  }

  velqor::web::ClientResponse Do(const std::string& method, const std::string& project, const std::string& path,
                                 const std::string& body = "") {
    return velqor::web::Fetch(method, base_ + path, HeadersOf(project), body);
  }

  // A store client of the service's store.
  velqor::Result<velqor::Started<std::shared_ptr<velqor::service::reldb::DBClient>>> Store() const {
    return velqor::service::reldb::NewDB(target_.cfg);
  }

  static json Body(const velqor::web::ClientResponse& r) { return json::parse(r.body, nullptr, false); }
  // The reply's "message", "" when it is no error body.
  static std::string Message(const velqor::web::ClientResponse& r) {
    json b = Body(r);
    return b.is_object() ? b.value("message", "") : "";
  }

  static velqor::service::rsa::testing::KeyFiles& Keys() {
    static auto* k = new velqor::service::rsa::testing::KeyFiles(velqor::service::rsa::testing::MakePemKeys(2048));
    return *k;
  }

  std::string redis_, etcd_, name_, run_, base_;
  fs::path dir_, out_, err_;
  int http_ = 0;
  pid_t pid_ = 0;
  velqor::service::reldb::testing::Target target_;
  std::vector<std::string> projects_;
  std::unique_ptr<velqor::tools::fakeplatform::FakePlatform> platform_;
  std::unique_ptr<velqor::tools::fakeoperation::FakeOperation> operation_;
  velqor::driver_test::ServiceTokens tokens_;
};

// Without the refusal PostgreSQL stored instances in "public" and "information_schema",
// MariaDB in "mysql" and "sys", and MariaDB's "performance_schema" answered with the database
// account and the client's host. Every store refuses every reserved name alike.
TEST_P(StoreService, ProjectIdsNamingTheStoresOwnSchemasAreRefused) {
  StartService(true);
  const std::string tables[] = {std::string(velqor::entity::kDriverInstanceTable)};
  for (const char* project : {"public", "PUBLIC", "information_schema", "pg_catalog", "pg_x", "mysql", "MySQL",
                              "sys", "performance_schema"}) {
    SCOPED_TRACE(project);
    for (const auto& [method, path, body] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"POST", "/driver/driverInstance", kInstance},
             {"GET", "/driver/driverInstance", ""},
             {"GET", "/driver/driverInstance/i1", ""}}) {
      auto r = Do(method, project, path, body);
      EXPECT_EQ(r.status, 400) << method << " " << path << ": " << r.body;
      EXPECT_THAT(Message(r), ::testing::HasSubstr("cannot name a database or schema"))
          << method << " " << path << ": " << r.body;
      EXPECT_THAT(r.body, ::testing::Not(::testing::HasSubstr("@"))) << "the account leaked: " << r.body;
    }
    if (GetParam() == "sqlite3") continue;
    auto store = Store();
    ASSERT_TRUE(store.ok()) << store.error().Text();
    auto db = store->value->DB();
    for (const auto& t : tables) {
      auto has = db->dialect().HasTable(*db, velqor::Context::Background(), project, t);
      ASSERT_TRUE(has.ok()) << has.error().Text();
      EXPECT_FALSE(*has) << "a table in the store's own " << project;
      if (*has) {
        EXPECT_TRUE(db->Run(velqor::Context::Background(), db->dialect().DropTable(project, t)).ok());
      }
    }
    store->clean();
  }
  // A project of its own works on the same service.
  std::string p = NewProject();
  auto made = Do("POST", p, "/driver/driverInstance", kInstance);
  EXPECT_EQ(made.status, 200) << made.body << "\n" << Log();
}

// A new MariaDB database compared ids and texts ignoring letter case, trailing blanks and the
// difference between two emoji, so "I1" and "i1  " read and changed the instance "i1".
using ServerStore = StoreService;

TEST_P(ServerStore, IdsAndTextsCompareExactly) {
  StartService(true);
  std::string p = NewProject();
  auto r = Do("POST", p, "/driver/driverInstance",
              R"({"id":"i1","name":"n1","driverType":"modbus","runMode":"one","distributed":"all"})");
  ASSERT_EQ(r.status, 200) << r.body << "\n" << Log();
  r = Do("POST", p, "/driver/driverInstance",
         R"({"id":"e1","name":"a😀","driverType":"modbus","runMode":"one","distributed":"all"})");
  ASSERT_EQ(r.status, 200) << r.body;

  for (const char* other : {"I1", "i1%20%20"}) {
    r = Do("GET", p, std::string("/driver/driverInstance/") + other);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(Body(r).value("id", ""), "i1") << other << ": " << r.body;
  }
  r = Do("PATCH", p, "/driver/driverInstance/I1", R"({"name":"changed"})");
  r = Do("GET", p, "/driver/driverInstance/i1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r).value("name", ""), "n1") << "a change of I1 reached i1";

  // Names that differ only in letter case or emoji are other names.
  for (const char* name : {"N1", "a😃"}) {
    json q = {{"filter", {{"name", name}}}};
    r = velqor::web::Fetch("GET", base_ + "/driver/driverInstance?query=" + Escape(q.dump()),
                           HeadersOf(p));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Body(r), json::array()) << name << ": " << r.body;
  }
  // And so are ids: "I1" and an instance named "a😃" can be made beside them.
  r = Do("POST", p, "/driver/driverInstance",
         R"({"id":"I1","name":"a😃","driverType":"modbus","runMode":"one","distributed":"all"})");
  EXPECT_EQ(r.status, 200) << r.body;
  r = Do("GET", p, "/driver/driverInstance/I1");
  EXPECT_EQ(Body(r).value("name", ""), "a😃") << r.body;
}

// A deletion answered 130030024 "未配置运维服务签名私钥" after it had removed the row.
// The order of a deletion is the same on every store.
using AnyStore = StoreService;

TEST_P(AnyStore, ADeletionThatCannotAskForTheRemovalLeavesTheInstance) {
  struct Case {
    const char* name;
    bool with_key;
    std::string address;  // empty: the stand-in
    int64_t code;
    std::string message;
  };
  const Case cases[] = {
      {"no key", false, "", 130030024, "未配置运维服务签名私钥"},
      {"an address of no http scheme", true, "htp://127.0.0.1:" + std::to_string(operation_->port()), 400,
       "运维服务地址无效: htp://127.0.0.1:" + std::to_string(operation_->port())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartService(c.with_key, c.address);
    operation_->ClearJournal();
    auto r = Do("POST", "p1", "/driver/driverInstance",
                json({{"name", std::string("n-") + c.name}, {"driverType", "modbus"}, {"runMode", "one"},
                      {"distributed", "all"}})
                    .dump());
    ASSERT_EQ(r.status, 200) << r.body << "\n" << Log();
    std::string id = Body(r).value("InsertedID", "");
    r = Do("DELETE", "p1", "/driver/driverInstance/" + id);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Body(r).value("code", int64_t{0}), c.code) << r.body;
    EXPECT_EQ(Body(r).value("message", ""), c.message) << r.body;
    r = Do("GET", "p1", "/driver/driverInstance/" + id);
    EXPECT_EQ(Body(r).value("id", ""), id) << "the refused deletion removed the instance: " << r.body;
    EXPECT_TRUE(operation_->Journal().empty());
    StopService();
  }
}

// Once the row is gone a failed removal says so, and the row stays deleted.
TEST_P(AnyStore, ARemovalThatFailsAfterTheDeletionSaysTheInstanceIsGone) {
  StartService(true);
  struct Case {
    const char* name;
    velqor::tools::fakeoperation::Fault fault;
    int64_t code;
    std::string cause;
  };
  using F = velqor::tools::fakeoperation::Fault;
  for (const Case& c : {Case{"refused", F{500, 1, "busy", false, {}}, 130030026, "busy"},
                        Case{"an error body that does not decode", F{502, 0, "", true, {}}, 130030025, ""}}) {
    SCOPED_TRACE(c.name);
    auto r = Do("POST", "p1", "/driver/driverInstance",
                json({{"name", std::string("n-") + c.name}, {"driverType", "modbus"}, {"runMode", "one"},
                      {"distributed", "all"}})
                    .dump());
    ASSERT_EQ(r.status, 200) << r.body << "\n" << Log();
    std::string id = Body(r).value("InsertedID", "");
    operation_->SetFault("DELETE driver", c.fault);
    r = Do("DELETE", "p1", "/driver/driverInstance/" + id);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Body(r).value("code", int64_t{0}), c.code) << r.body;
    EXPECT_THAT(Body(r).value("message", ""), ::testing::StartsWith("驱动实例已删除, 运维服务移除驱动失败: "))
        << r.body;
    EXPECT_THAT(Body(r).value("message", ""), ::testing::HasSubstr(c.cause)) << r.body;
    ASSERT_FALSE(operation_->Journal().empty());
    EXPECT_EQ(operation_->Journal().back().method, "DELETE");
    r = Do("GET", "p1", "/driver/driverInstance/" + id);
    EXPECT_EQ(Body(r).value("id", ""), "") << r.body;
  }

  // No answer at all: the transport's error, without a code of its own, says so too.
  StopService();
  StartService(true, "http://127.0.0.1:" + std::to_string(DeadPort()));
  auto r = Do("POST", "p1", "/driver/driverInstance",
              R"({"name":"n-no-answer","driverType":"modbus","runMode":"one","distributed":"all"})");
  ASSERT_EQ(r.status, 200) << r.body << "\n" << Log();
  std::string id = Body(r).value("InsertedID", "");
  r = Do("DELETE", "p1", "/driver/driverInstance/" + id);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_THAT(Body(r).value("message", ""),
              ::testing::StartsWith("驱动实例已删除, 运维服务移除驱动失败: DELETE /api/backend/driver/p1-" + id))
      << r.body;
  r = Do("GET", "p1", "/driver/driverInstance/" + id);
  EXPECT_EQ(Body(r).value("id", ""), "") << r.body;
}

std::string StoreName(const ::testing::TestParamInfo<std::string>& i) { return i.param; }

INSTANTIATE_TEST_SUITE_P(Stores, StoreService, ::testing::Values("sqlite3", "postgres", "mysql"), StoreName);
// SQLite compares exactly without any setting.
INSTANTIATE_TEST_SUITE_P(Servers, ServerStore, ::testing::Values("postgres", "mysql"), StoreName);
INSTANTIATE_TEST_SUITE_P(Sqlite, AnyStore, ::testing::Values("sqlite3"), StoreName);

}  // namespace
