// The running service binary on a PostgreSQL or MariaDB server that restarts or stops
// answering: after a restart every request succeeds (the idle pooled connections the server
// closed are not used), on a stopped server every caller is answered at its request time, and
// a COMMIT answered after its caller's deadline leaves no record without its status log. The
// servers are the test binary's own, never the shared test servers. And on SQLite files
// that were unwritable for a moment: the store recovers by itself once they are writable.
#include <sys/types.h>

#include <cstdlib>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/ids.h"
#include "cmd/driver/test_platform.h"
#include "cmd/driver/test_service.h"
#include "cmd/driver/test_spawn.h"
#include "internal/model/entity/driver_instruct.h"
#include "service/etcd/test_env.h"
#include "service/reldb/client.h"
#include "service/reldb/test_private_server.h"
#include "service/reldb/test_targets.h"
#include "service/web/http_client.h"
#include "testsupport/poll.h"
#include "testsupport/tcp_proxy.h"
#include "testsupport/timing.h"
#include "tools/fakeplatform/fake_platform.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using velqor::driver_test::EnvOr;
using velqor::service::reldb::testing::PrivateServer;
using velqor::testsupport::PollUntil;
using Headers = std::vector<std::pair<std::string, std::string>>;


// One server per kind for the whole binary; stopped at its end.
PrivateServer* Shared(const std::string& type, std::string* why) {
  static std::map<std::string, std::unique_ptr<PrivateServer>> servers;
  auto it = servers.find(type);
  if (it != servers.end()) return it->second.get();
  auto s = PrivateServer::Start(type == "postgres" ? PrivateServer::Kind::kPostgres : PrivateServer::Kind::kMariaDB,
                                why);
  if (!s) return nullptr;
  return (servers[type] = std::move(s)).get();
}

class StoreRecovery : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    redis_ = EnvOr("VELQOR_TEST_REDIS");
    etcd_ = EnvOr("VELQOR_TEST_ETCD");
    if (redis_.empty() || etcd_.empty()) {
      if (velqor::service::etcd::testing::InCI()) FAIL() << "VELQOR_TEST_REDIS and VELQOR_TEST_ETCD must be set";
      GTEST_SKIP() << "no test Redis or etcd";
    }
    if (GetParam() != "sqlite3") {
      std::string why;
      server_ = Shared(GetParam(), &why);
      if (!server_) {
        if (velqor::service::reldb::testing::InCI()) FAIL() << why;
        GTEST_SKIP() << why;
      }
    }
    dir_ = fs::temp_directory_path() / ("driver_store_recovery_" + velqor::ids::NewUUID());
    fs::create_directories(dir_);
    name_ = "driver-recovery-" + velqor::ids::NewUUID().substr(0, 8);
    project_ = "p_" + velqor::ids::RandomHex(6);
    run_ = velqor::ids::NewUUID();
    platform_ = velqor::driver_test::StartPumpPlatform(etcd_, run_);
    ASSERT_TRUE(platform_) << "the fake platform did not start";
    // Reading an instance reads its creator too.
    velqor::tools::fakeplatform::Reply user;
    user.result = R"({"id":"u1","name":"Ann"})";
    platform_->SetReply("/core.UserService/Get", user);
    user.result = R"([{"id":"u1","name":"Ann"}])";
    platform_->SetReply("/core.UserService/Query", user);
    velqor::Error opened = tokens_.Open(redis_, "store-recovery-test-key", name_ + ":");
    ASSERT_FALSE(opened) << opened.Text();
  }

  void TearDown() override {
    if (pid_ > 0) {
      EXPECT_EQ(velqor::driver_test::StopDriver(pid_, 30s), 0) << Log();
    }
    tokens_.Close();
    if (platform_) platform_->Stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Starts the service on the private server with `idle` idle connections kept and
  // `http_timeout` seconds per request (0: the default).
  void StartService(int idle, int64_t http_timeout) {
    velqor::driver_test::ServiceConfig sc;
    sc.name = name_;
    sc.etcd = etcd_;
    sc.redis = redis_;
    sc.signingKey = "store-recovery-test-key";
    sc.redisPrefix = name_ + ":";
    sc.run = run_;
    sc.httpTimeout = http_timeout;
    std::string port = store_port_ ? std::to_string(store_port_) : server_ ? std::to_string(server_->port()) : "";
    std::vector<std::string> env;
    if (GetParam() == "sqlite3") {
      fs::create_directories(dir_ / "store");
      env = {"App.reldb.DBType=sqlite3", "App.reldb.Sqlite3.Path=" + (dir_ / "store" / "driver.db").string()};
    } else if (GetParam() == "postgres") {
      env = {"App.reldb.DBType=postgres", "App.reldb.Postgres.Host=127.0.0.1", "App.reldb.Postgres.Port=" + port,
             std::string("App.reldb.Postgres.User=") + PrivateServer::kUser,
             std::string("App.reldb.Postgres.Password=") + PrivateServer::kPassword,
             std::string("App.reldb.Postgres.DBName=") + PrivateServer::kDB, "App.reldb.Postgres.SSLMode=disable"};
    } else {
      env = {"App.reldb.DBType=mysql", "App.reldb.MySQL.Host=127.0.0.1", "App.reldb.MySQL.Port=" + port,
             std::string("App.reldb.MySQL.User=") + PrivateServer::kUser,
             std::string("App.reldb.MySQL.Password=") + PrivateServer::kPassword,
             std::string("App.reldb.MySQL.DBName=") + PrivateServer::kDB,
             "App.reldb.MySQL.Parameters=charset=utf8mb4&parseTime=True&loc=Local"};
    }
    env.push_back("App.reldb.MaxIdleConns=" + std::to_string(idle));
    out_ = dir_ / "out.txt";
    err_ = dir_ / "err.txt";
    auto started = velqor::driver_test::StartService(dir_, sc, env, out_, err_);
    ASSERT_TRUE(started.ok()) << started.error().Text();
    pid_ = started->pid;
    base_ = "http://127.0.0.1:" + std::to_string(started->http);
  }

  std::string Log() const { return velqor::driver_test::Slurp(out_) + velqor::driver_test::Slurp(err_); }

  Headers HeadersOf(const std::string& project) {
    auto headers = tokens_.Headers(project);
    EXPECT_TRUE(headers.ok()) << headers.error().Text();
    if (!headers.ok()) return {};
    headers->emplace_back("Content-Type", "application/json");
    return *headers;
  }

  velqor::web::ClientResponse Do(const std::string& method, const std::string& path, const std::string& body = "") {
    return velqor::web::Fetch(method, base_ + path, HeadersOf(project_), body);
  }

  // Makes an instance, then reads it with n requests at once, so that the pool keeps as many
  // connections idle as the settings let it.
  std::string MakeAndReadAtOnce(int n) {
    auto r = Do("POST", "/driver/driverInstance",
                R"({"name":"n1","driverType":"modbus","runMode":"one","distributed":"all"})");
    EXPECT_EQ(r.status, 200) << r.body << "\n" << Log();
    std::string id = json::parse(r.body, nullptr, false).value("InsertedID", "");
    std::vector<std::future<long>> reads;
    for (int i = 0; i < n; ++i) {
      reads.push_back(std::async(std::launch::async, [&] { return static_cast<long>(Do("GET", "/driver/driverInstance/" + id).status); }));
    }
    for (auto& f : reads) EXPECT_EQ(f.get(), 200L);
    return id;
  }

  // The records of the test's project as the store holds them, read on the server itself.
  template <class Row>
  std::vector<Row> Rows(std::string_view table) const {
    std::vector<Row> rows;
    velqor::service::reldb::DBConfig db;
    db.DBType = GetParam();
    if (GetParam() == "postgres") {
      db.Postgres.Host = "127.0.0.1";
      db.Postgres.Port = server_->port();
      db.Postgres.User = PrivateServer::kUser;
      db.Postgres.Password = PrivateServer::kPassword;
      db.Postgres.DBName = PrivateServer::kDB;
      db.Postgres.SSLMode = "disable";
    } else {
      db.MySQL.Host = "127.0.0.1";
      db.MySQL.Port = server_->port();
      db.MySQL.User = PrivateServer::kUser;
      db.MySQL.Password = PrivateServer::kPassword;
      db.MySQL.DBName = PrivateServer::kDB;
      db.MySQL.Parameters = "charset=utf8mb4&parseTime=True&loc=Local";
    }
    auto store = velqor::service::reldb::NewDB(db);
    EXPECT_TRUE(store.ok()) << store.error().Text();
    if (!store.ok()) return rows;
    auto n = store->value->FindFilter(velqor::Context::Background(), project_, table,
                                      velqor::service::reldb::QueryOption{}, rows);
    EXPECT_TRUE(n.ok()) << n.error().Text();
    store->clean();
    return rows;
  }

  // The project's command records against their relations and status logs.
  struct Kept {
    size_t records = 0;
    int without_relation = 0;
    int without_log = 0;
    int doubled = 0;  // with more than one status log
    std::vector<std::string> lacking;  // serials of those without one
  };
  Kept CheckRecords() const {
    std::map<std::string, int> logs_of_serial;
    std::map<std::string, std::string> serial_of_record;
    for (const auto& l : Rows<velqor::entity::DriverInstructLog>(velqor::entity::kDriverInstructLogTable)) {
      ++logs_of_serial[l.SerialNo];
    }
    for (const auto& r :
         Rows<velqor::entity::DriverInstructRelation>(velqor::entity::kDriverInstructRelationTable)) {
      serial_of_record[r.InstructID] = r.SerialNo;
    }
    Kept k;
    auto records = Rows<velqor::entity::DriverInstruct>(velqor::entity::kDriverInstructTable);
    k.records = records.size();
    for (const auto& rec : records) {
      auto s = serial_of_record.find(rec.ID);
      if (s == serial_of_record.end()) {
        ++k.without_relation;
      } else if (logs_of_serial[s->second] == 0) {
        ++k.without_log;
        k.lacking.push_back(s->second);
      } else if (logs_of_serial[s->second] > 1) {
        ++k.doubled;
      }
    }
    return k;
  }

  velqor::web::ClientResponse Command() {
    return velqor::web::Fetch("POST", base_ + "/driver/driver/command", HeadersOf(project_),
                              R"({"table":"tbl-pump","tableData":"dev-1","name":"open"})", 60000);
  }

  // The project's tables are made by the first commands, answered as they come. On a loaded
  // machine making them can outlast the request time: sent again until a record is stored.
  bool FirstRecordStored() {
    return PollUntil(
        [&] {
          auto first = Command();
          return first.status != 0 &&
                 !Rows<velqor::entity::DriverInstruct>(velqor::entity::kDriverInstructTable).empty();
        },
        60s, 100ms);
  }

  std::string redis_, etcd_, name_, run_, base_;
  int store_port_ = 0;  // where the service finds the store when not the server itself
  std::string project_;  // the test's own, on the binary's one server
  fs::path dir_, out_, err_;
  pid_t pid_ = 0;
  PrivateServer* server_ = nullptr;
  std::unique_ptr<velqor::tools::fakeplatform::FakePlatform> platform_;
  velqor::driver_test::ServiceTokens tokens_;
};

// Without the check every idle connection of the pool failed one request after the restart
// with 400 and the server's text; the writes of a new instance failed alike.
TEST_P(StoreRecovery, EveryRequestAfterTheStoreRestartedSucceeds) {
  StartService(8, 0);
  std::string id = MakeAndReadAtOnce(8);
  ASSERT_FALSE(id.empty());
  std::string why;
  ASSERT_TRUE(server_->Restart(&why)) << why;
  for (int i = 0; i < 10; ++i) {
    auto r = Do("GET", "/driver/driverInstance/" + id);
    EXPECT_EQ(r.status, 200) << "read " << i << ": " << r.body;
  }
  ASSERT_TRUE(server_->Restart(&why)) << why;
  for (int i = 0; i < 3; ++i) {
    auto r = Do("POST", "/driver/driverInstance",
                json({{"name", "after-" + std::to_string(i)}, {"driverType", "modbus"}, {"runMode", "one"},
                      {"distributed", "all"}})
                    .dump());
    EXPECT_EQ(r.status, 200) << "write " << i << ": " << r.body;
  }
}

// On a stopped PostgreSQL the callers on pooled connections were answered only once the server
// resumed (the cancel request waited for it without bound), later at their request time plus
// the cancel's grace (the cancel ran on the caller's thread); on a stopped MariaDB at their
// request time plus the kill's connect bound and the grace for its answer (the kill ran on the
// caller's thread too).
TEST_P(StoreRecovery, CallersOnAFrozenStoreAreAnsweredByTheirRequestTime) {
  const int callers = 12;
  const auto request_time = 2s;
  StartService(callers, 2);
  std::string id = MakeAndReadAtOnce(callers);
  ASSERT_FALSE(id.empty());

  server_->Freeze();
  std::promise<void> done;
  auto thaw = std::async(std::launch::async, [&, f = done.get_future()] {
    f.wait_for(45s);
    server_->Thaw();
  });
  std::vector<std::future<std::chrono::steady_clock::duration>> calls;
  for (int i = 0; i < callers; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      auto start = std::chrono::steady_clock::now();
      // The client waits well past the bound, so that a late answer shows as late.
      auto r = velqor::web::Fetch("GET", base_ + "/driver/driverInstance/" + id, HeadersOf(project_), "", 30000);
      EXPECT_NE(r.status, 0) << "no answer";
      EXPECT_NE(r.status, 200) << r.body;
      return std::chrono::steady_clock::now() - start;
    }));
  }
  // The request time and room for a loaded machine, well below the cancel's or the kill's
  // bounds (5 s) that callers waited for before.
  for (auto& c : calls) {
    auto took = c.get();
    EXPECT_LT(took, request_time + 3s)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
  done.set_value();
  thaw.get();
  EXPECT_TRUE(PollUntil([&] { return Do("GET", "/driver/driverInstance/" + id).status == 200; }, 30s, 50ms))
      << Log();
}

using PgStoreRecovery = StoreRecovery;

// Commands whose COMMIT the server completed at once but whose answer came only after the
// callers' deadline (the proxy holds it): every record stored has its relation and its status
// log. Before, a COMMIT answered late was told as failed, and the record it had stored never
// got its status log.
TEST_P(PgStoreRecovery, ACommitAnsweredAfterTheDeadlineLeavesNoRecordWithoutItsStatusLog) {
  std::string why;
  auto proxy = velqor::testsupport::TcpProxy::Start(server_->port(), &why);
  ASSERT_TRUE(proxy) << why;
  store_port_ = proxy->port();
  const int64_t request_time = 1;  // seconds
  StartService(16, request_time);
  ASSERT_TRUE(FirstRecordStored()) << Log();

  // Held well past the request time, and within the grace a cancelled statement once waited
  // for its answer.
  proxy->HoldAnswersAfter("COMMIT", velqor::testsupport::Scaled(std::chrono::milliseconds(3000)));
  const int callers = 8;
  std::vector<std::future<long>> calls;
  for (int i = 0; i < callers; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return static_cast<long>(Command().status); }));
  }
  for (auto& c : calls) EXPECT_EQ(c.get(), 400L);
  proxy->HoldAnswersAfter("", {});
  EXPECT_GE(proxy->holds(), callers) << "the COMMITs were not held: the test shows nothing";

  // The status logs are written after the answers: polled until each record has its own.
  Kept kept;
  bool all = PollUntil(
      [&] {
        kept = CheckRecords();
        return kept.without_relation == 0 && kept.without_log == 0 && kept.doubled == 0;
      },
      30s, 100ms);
  // Held COMMITs that the server completed: their records are stored.
  EXPECT_GT(kept.records, 1u) << "no held COMMIT stored its record";
  std::string lacking;
  for (const auto& serial : kept.lacking) lacking += " " + serial;
  EXPECT_TRUE(all) << kept.without_relation << " records without relation, " << kept.without_log << " of "
                   << kept.records << " without a status log (serials" << lacking << "), " << kept.doubled
                   << " with more than one\n" << Log();
}

using MySqlStoreRecovery = StoreRecovery;

// Commands whose COMMIT the server ran and whose connection was lost before its answer came
// (the proxy drops the answer to the COMMIT and closes the connection; each lease opens a new
// one, whose first COMMIT is prepared and then executed): every record stored has its relation
// and its status log. Before, MariaDB told such a COMMIT as a plain failure, and the record it
// had stored never got its status log.
TEST_P(MySqlStoreRecovery, ACommitWhoseConnectionIsLostLeavesNoRecordWithoutItsStatusLog) {
  std::string why;
  auto proxy = velqor::testsupport::TcpProxy::Start(server_->port(), &why);
  ASSERT_TRUE(proxy) << why;
  store_port_ = proxy->port();
  StartService(0, 5);
  ASSERT_TRUE(FirstRecordStored()) << Log();

  proxy->DropTheAnswerAfter("COMMIT");
  const int callers = 8;
  std::vector<std::future<long>> calls;
  for (int i = 0; i < callers; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return static_cast<long>(Command().status); }));
  }
  for (auto& c : calls) EXPECT_EQ(c.get(), 400L);
  EXPECT_GE(proxy->drops(), callers) << "no COMMIT's answer was dropped: the test shows nothing";
  proxy->DropTheAnswerAfter("");

  Kept kept;
  bool all = PollUntil(
      [&] {
        kept = CheckRecords();
        return kept.without_relation == 0 && kept.without_log == 0 && kept.doubled == 0;
      },
      30s, 100ms);
  EXPECT_GT(kept.records, 1u) << "no COMMIT whose answer was dropped stored its record";
  std::string lacking;
  for (const auto& serial : kept.lacking) lacking += " " + serial;
  EXPECT_TRUE(all) << kept.without_relation << " records without relation, " << kept.without_log << " of "
                   << kept.records << " without a status log (serials" << lacking << "), " << kept.doubled
                   << " with more than one\n" << Log();
}

// Callers without pause while the server restarts twice (its shutdown ends every session):
// every record stored keeps its relation and exactly one status log. Before, the status log of
// a command whose record went in just before a restart was tried once, failed, and was never
// written; a record whose COMMIT the shutdown answered with the end of its session was told
// as not stored and got none either (on MariaDB, also a COMMIT whose connection was lost
// before its answer came).
TEST_P(StoreRecovery, EveryRecordKeepsItsStatusLogAcrossRestarts) {
  StartService(16, 5);
  ASSERT_TRUE(FirstRecordStored()) << Log();
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::future<void>> callers;
  for (int i = 0; i < 16; ++i) {
    callers.push_back(std::async(std::launch::async, [&] {
      while (!stop) {
        if (Command().status != 0) ++answered;
      }
    }));
  }
  std::string why;
  for (int round = 0; round < 2; ++round) {
    // Commands on the way before each restart, and stored again after it.
    int before = answered;
    ASSERT_TRUE(PollUntil([&] { return answered >= before + 64; }, 60s, 5ms)) << Log();
    ASSERT_TRUE(server_->Restart(&why)) << why;
  }
  size_t after_restarts = CheckRecords().records;
  ASSERT_TRUE(PollUntil([&] { return CheckRecords().records >= after_restarts + 64; }, 60s, 50ms)) << Log();
  stop = true;
  for (auto& c : callers) c.get();

  Kept kept;
  bool all = PollUntil(
      [&] {
        kept = CheckRecords();
        return kept.without_relation == 0 && kept.without_log == 0 && kept.doubled == 0;
      },
      30s, 100ms);
  std::string lacking;
  for (const auto& serial : kept.lacking) lacking += " " + serial;
  EXPECT_TRUE(all) << kept.without_relation << " records without relation, " << kept.without_log << " of "
                   << kept.records << " without a status log (serials" << lacking << "), " << kept.doubled
                   << " with more than one\n" << Log();
}

// The database and its log made unwritable for a moment (as a read-only remount would), then
// writable again: the commands fail during the fault, and the store recovers by itself after
// it. Before, the connections opened during the fault stayed read-only in the pool and every
// write failed until the service restarted.
using SqliteStoreRecovery = StoreRecovery;

// Makes the store's files unwritable and back: immutable files where the file system lets
// root set that, else a read-only mount over the folder (new opens fail, as on a remount).
class Unwritable {
 public:
  explicit Unwritable(fs::path dir) : dir_(std::move(dir)) {}
  ~Unwritable() { Lift(); }
  bool Impose() {
    std::string db = (dir_ / "driver.db").string();
    if (std::system(("chattr +i '" + db + "' '" + db + "-wal' 2>/dev/null").c_str()) == 0) {
      how_ = kImmutable;
      return true;
    }
    std::system(("chattr -i '" + db + "' '" + db + "-wal' 2>/dev/null").c_str());
    std::string d = dir_.string();
    if (std::system(("mount --bind -o ro '" + d + "' '" + d + "' 2>/dev/null").c_str()) == 0) {
      how_ = kMount;
      return true;
    }
    return false;
  }
  void Lift() {
    std::string db = (dir_ / "driver.db").string();
    if (how_ == kImmutable) std::system(("chattr -i '" + db + "' '" + db + "-wal'").c_str());
    if (how_ == kMount) std::system(("umount '" + dir_.string() + "'").c_str());
    how_ = kNone;
  }

 private:
  enum How { kNone, kImmutable, kMount };
  fs::path dir_;
  How how_ = kNone;
};

TEST_P(SqliteStoreRecovery, TheStoreRecoversByItselfOnceItsFilesAreWritableAgain) {
  StartService(8, 0);
  auto create = [&](const std::string& name) {
    return Do("POST", "/driver/driverInstance",
              json({{"name", name}, {"driverType", "modbus"}, {"runMode", "one"}, {"distributed", "all"}}).dump());
  };
  std::string id = MakeAndReadAtOnce(8);
  ASSERT_FALSE(id.empty());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Unwritable fault(dir_ / "store");
    if (!fault.Impose()) GTEST_SKIP() << "neither immutable files nor a read-only mount can be made here";
    // Writes and reads together, so that the pool opens connections during the fault.
    std::vector<std::future<long>> during;
    for (int i = 0; i < 16; ++i) {
      during.push_back(std::async(std::launch::async, [&, i] {
        return i % 2 ? static_cast<long>(create("during-" + std::to_string(round) + "-" + std::to_string(i)).status)
                     : static_cast<long>(Do("GET", "/driver/driverInstance/" + id).status);
      }));
    }
    for (auto& f : during) EXPECT_NE(f.get(), 0L);
    fault.Lift();
    // The connections that met the fault were closed; each command after it is stored.
    for (int i = 0; i < 20; ++i) {
      auto r = create("after-" + std::to_string(round) + "-" + std::to_string(i));
      EXPECT_EQ(r.status, 200) << "write " << i << " after the fault: " << r.body;
    }
  }
  EXPECT_EQ(Do("GET", "/driver/driverInstance/" + id).status, 200);
}

std::string StoreName(const ::testing::TestParamInfo<std::string>& i) { return i.param; }

INSTANTIATE_TEST_SUITE_P(Servers, StoreRecovery, ::testing::Values("postgres", "mysql"), StoreName);
INSTANTIATE_TEST_SUITE_P(Postgres, PgStoreRecovery, ::testing::Values("postgres"), StoreName);
INSTANTIATE_TEST_SUITE_P(MySql, MySqlStoreRecovery, ::testing::Values("mysql"), StoreName);
INSTANTIATE_TEST_SUITE_P(Sqlite, SqliteStoreRecovery, ::testing::Values("sqlite3"), StoreName);

}  // namespace
