// A database server that restarts or stops answering under the pool: idle connections the
// server closed are not lent, a statement that failed before it reached the server runs on
// another connection, one that may have run is never repeated, callers on a stopped server
// are answered at their deadline, and a COMMIT is told as failed only when it stored nothing. The servers are the test binary's own (restarting or stopping a shared one
// would break tests running beside).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/reldb/client.h"
#include "service/reldb/db.h"
#include "service/reldb/dialect.h"
#include "service/reldb/driver_error.h"
#include "service/reldb/test_private_server.h"
#include "service/reldb/test_targets.h"
#include "service/reldb/unsent.h"
#include "testsupport/poll.h"

namespace velqor::service::reldb {
namespace {

using namespace std::chrono_literals;
using testing::PrivateServer;
using testsupport::PollUntil;

// --- the pool's retry rule, on connections that fail as told --------------------------------

struct FakeState {
  std::atomic<int> runs{0};
  std::atomic<int> opened{0};
};

// Fails every statement, as one that never reached the server or as one that may have run.
class FakeConn final : public Conn {
 public:
  FakeConn(FakeState* st, bool fail, bool unsent) : st_(st), fail_(fail), unsent_(unsent) {}
  Result<ResultSet> Run(const Context&, const std::string&, const std::vector<Value>&) override {
    ++st_->runs;
    if (!fail_) return ResultSet{};
    broken_ = true;
    Error e(std::make_shared<MySQLError>(2013, "HY000", "Lost connection to server during query"));
    return unsent_ ? Unsent(e) : e;
  }
  Error Ping(const Context&) override { return Error(); }
  bool Broken() const override { return broken_; }

 private:
  FakeState* st_;
  bool fail_, unsent_;
  bool broken_ = false;
};

TEST(UnsentRetry, OnlyAStatementThatCannotHaveRunGoesAgainOnAnotherConnection) {
  struct Case {
    const char* name;
    int failing;  // connections, in the order opened, whose statements fail
    bool unsent;  // the failure came before the statement reached the server
    bool ok;      // the statement's outcome
    int runs;     // statements sent over all connections
  };
  const Case cases[] = {
      {"two idle connections broken on send: a fresh one runs it", 2, true, true, 3},
      {"a failure that may have run it is returned at once", 2, false, false, 1},
      {"every connection broken on send: given up after a few", 1000, true, false, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeState st;
    DB db(DialectFor("sqlite3"),
          [&](const Context&) -> Result<std::unique_ptr<Conn>> {
            int n = st.opened++;
            return std::unique_ptr<Conn>(std::make_unique<FakeConn>(&st, n < c.failing, c.unsent));
          },
          nullptr, StatementLog{1});
    db.pool().SetMaxIdle(4);
    {
      // Two connections go idle.
      auto a = db.pool().Acquire(Context::Background());
      auto b = db.pool().Acquire(Context::Background());
      ASSERT_TRUE(a.ok() && b.ok());
    }
    auto r = db.Run(Context::Background(), Sql("SELECT 1"));
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().Text());
    EXPECT_EQ(st.runs.load(), c.runs);
    if (!r.ok()) {
      // The caller sees the driver's own error, as the store classifies it.
      EXPECT_NE(DriverErrorAs<MySQLError>(r.error()), nullptr) << r.error().Text();
    }
  }
}

// --- the servers -----------------------------------------------------------------------------

// One server per kind for the whole binary; stopped at its end.
PrivateServer* Shared(const std::string& type, std::string* why) {
  static std::map<std::string, std::unique_ptr<PrivateServer>> servers;
  static std::map<std::string, std::string> failed;
  auto it = servers.find(type);
  if (it != servers.end()) return it->second.get();
  if (failed.count(type)) {
    *why = failed[type];
    return nullptr;
  }
  auto s = PrivateServer::Start(type == "postgres" ? PrivateServer::Kind::kPostgres : PrivateServer::Kind::kMariaDB,
                                why);
  if (!s) {
    failed[type] = *why;
    return nullptr;
  }
  return (servers[type] = std::move(s)).get();
}

class RecoveryTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string why;
    server_ = Shared(GetParam(), &why);
    if (!server_) {
      if (testing::InCI()) FAIL() << why;
      GTEST_SKIP() << why;
    }
  }

  DBConfig Config(int idle) const {
    DBConfig cfg;
    cfg.DBType = GetParam();
    cfg.MaxOpenConns = 40;
    cfg.MaxIdleConns = idle;
    cfg.LogLevel = 1;
    if (GetParam() == "postgres") {
      cfg.Postgres.Host = "127.0.0.1";
      cfg.Postgres.Port = server_->port();
      cfg.Postgres.User = PrivateServer::kUser;
      cfg.Postgres.Password = PrivateServer::kPassword;
      cfg.Postgres.DBName = PrivateServer::kDB;
      cfg.Postgres.SSLMode = "disable";
    } else {
      cfg.MySQL.Host = "127.0.0.1";
      cfg.MySQL.Port = server_->port();
      cfg.MySQL.User = PrivateServer::kUser;
      cfg.MySQL.Password = PrivateServer::kPassword;
      cfg.MySQL.DBName = PrivateServer::kDB;
      cfg.MySQL.Parameters = "charset=utf8mb4&parseTime=True&loc=Local";
    }
    return cfg;
  }

  // Fills the idle list with n connections that have each run a statement.
  static void Warm(DB& db, int n) {
    std::vector<Pool::Lease> held;
    for (int i = 0; i < n; ++i) {
      auto l = db.pool().Acquire(Context::Background());
      ASSERT_TRUE(l.ok()) << l.error().Text();
      auto r = l->conn().Run(Context::Background(), "SELECT 1", {});
      ASSERT_TRUE(r.ok()) << r.error().Text();
      held.push_back(std::move(l.value()));
    }
    held.clear();
    ASSERT_EQ(db.pool().Stats().idle, n);
  }

  void Restart() {
    std::string why;
    ASSERT_TRUE(server_->Restart(&why)) << why;
  }

  PrivateServer* server_ = nullptr;
};

TEST_P(RecoveryTest, EveryRequestAfterARestartSucceeds) {
  // The first use after the restart: single statements (a read) and a transaction (an
  // archive's writes).
  for (bool tx_first : {false, true}) {
    SCOPED_TRACE(tx_first ? "a transaction first" : "statements first");
    auto s = NewDB(Config(8));
    ASSERT_TRUE(s.ok()) << s.error().Text();
    DB& db = *s->value->DB();
    Warm(db, 8);
    Restart();
    if (tx_first) {
      auto tx = db.Begin(Context::Background());
      ASSERT_TRUE(tx.ok()) << tx.error().Text();
      auto r = (*tx)->Run(Context::Background(), Sql("SELECT 1"));
      EXPECT_TRUE(r.ok()) << r.error().Text();
      EXPECT_FALSE((*tx)->Commit(Context::Background()));
    }
    for (int i = 0; i < 10; ++i) {
      auto r = db.Run(Context::Background(), Sql("SELECT 1"));
      EXPECT_TRUE(r.ok()) << i << ": " << r.error().Text();
    }
    s->clean();
  }
}

TEST_P(RecoveryTest, AStatementCutByARestartIsNotRepeated) {
  auto s = NewDB(Config(4));
  ASSERT_TRUE(s.ok()) << s.error().Text();
  DB& db = *s->value->DB();
  bool pg = GetParam() == "postgres";
  ASSERT_TRUE(db.Run(Context::Background(), Sql("DROP TABLE IF EXISTS cut_rows")).ok());
  ASSERT_TRUE(db.Run(Context::Background(), Sql("CREATE TABLE cut_rows (n INT)")).ok());
  Warm(db, 4);
  // A write that holds the server for a while; running it twice would add a second row.
  Sql slow(pg ? "INSERT INTO cut_rows (n) SELECT 1 FROM pg_sleep(3)" : "INSERT INTO cut_rows (n) SELECT SLEEP(3)");
  auto run = std::async(std::launch::async, [&] { return db.Run(Context::Background(), slow); });
  Sql running(pg ? "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'INSERT INTO cut_rows%' AND state = 'active'"
                 : "SELECT count(*) FROM information_schema.processlist WHERE info LIKE 'INSERT INTO cut_rows%'");
  ASSERT_TRUE(PollUntil([&] {
    auto r = db.Run(Context::Background(), running);
    return r.ok() && !r->rows.empty() && r->rows[0][0].ToText() == "1";
  }));
  Restart();
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  auto r = run.get();
  EXPECT_FALSE(r.ok()) << "the cut statement ran again and succeeded";
  auto rows = db.Run(Context::Background(), Sql("SELECT count(*) FROM cut_rows"));
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  EXPECT_LE(rows->rows[0][0].AsInt(), 1);
  s->clean();
}

// A statement whose session the server ended while it ran, by a restart or by a KILL of the
// session, may have run (a COMMIT may have stored its rows): it is told as outcome unknown, so
// that its writer keeps the record's logs. Before, MariaDB told it as a plain failure.
TEST_P(RecoveryTest, AStatementWhoseSessionEndsWhileItRunsHasAnUnknownOutcome) {
  bool pg = GetParam() == "postgres";
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "a restart" : "a kill of the session");
    auto s = NewDB(Config(4));
    ASSERT_TRUE(s.ok()) << s.error().Text();
    DB& db = *s->value->DB();
    auto lease = db.pool().Acquire(Context::Background());
    ASSERT_TRUE(lease.ok()) << lease.error().Text();
    Conn& conn = lease->conn();
    auto id = conn.Run(Context::Background(), pg ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()", {});
    ASSERT_TRUE(id.ok()) << id.error().Text();
    std::string session = id->rows[0][0].ToText();
    auto run = std::async(std::launch::async, [&] {
      return conn.Run(Context::Background(), pg ? "SELECT pg_sleep(20)" : "SELECT SLEEP(20)", {});
    });
    Sql running(pg ? "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(20)' AND state = 'active'"
                   : "SELECT count(*) FROM information_schema.processlist WHERE info = 'SELECT SLEEP(20)'");
    ASSERT_TRUE(PollUntil([&] {
      auto r = db.Run(Context::Background(), running);
      return r.ok() && !r->rows.empty() && r->rows[0][0].ToText() == "1";
    }));
    if (restart) {
      Restart();
    } else {
      auto k = db.Run(Context::Background(), pg ? Sql("SELECT pg_terminate_backend(").Param(Value(int64_t{std::stoll(session)})).Text(")")
                                                : Sql("KILL CONNECTION " + session));
      ASSERT_TRUE(k.ok()) << k.error().Text();
    }
    ASSERT_EQ(run.wait_for(15s), std::future_status::ready);
    auto r = run.get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(IsOutcomeUnknown(r.error())) << r.error().Text();
    EXPECT_FALSE(IsUnsent(r.error())) << r.error().Text();
    lease->Discard();
    s->clean();
  }
}

// Every caller on a stopped server is answered at its deadline, not when the server resumes
// (nor at the deadline plus the time the request to stop its statement may take: that request
// goes out on the pool's background task). Before, PostgreSQL's cancel request and MariaDB's
// kill ran on the caller's thread, each bounded by 5 s, and the answer was awaited 5 s more.

// The answer's room past the deadline on a loaded machine; far below the cancel's or the
// kill's bounds (5 s).
constexpr auto kAnswerRoom = 2s;

TEST_P(RecoveryTest, CallersOnAFrozenServerAreAnsweredAtTheirDeadline) {
  const int callers = 12;
  auto s = NewDB(Config(callers));
  ASSERT_TRUE(s.ok()) << s.error().Text();
  DB& db = *s->value->DB();
  Warm(db, callers);

  server_->Freeze();
  // Resumes the server late enough to tell a bounded answer from one that waited for it.
  std::promise<void> done;
  auto thaw = std::async(std::launch::async, [&, f = done.get_future()] {
    f.wait_for(30s);
    server_->Thaw();
  });
  const auto deadline = 1s;
  std::vector<std::future<std::pair<Result<ResultSet>, std::chrono::steady_clock::duration>>> calls;
  for (int i = 0; i < callers; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      auto start = std::chrono::steady_clock::now();
      auto [ctx, cancel] = WithTimeout(Context::Background(), deadline);
      auto r = db.Run(ctx, Sql("SELECT 1"));
      cancel();
      return std::make_pair(std::move(r), std::chrono::steady_clock::now() - start);
    }));
  }
  for (auto& c : calls) {
    auto [r, took] = c.get();
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_TRUE(r.error().Is(errors::DeadlineExceeded())) << r.error().Text();
    }
    EXPECT_LT(took, deadline + kAnswerRoom) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
  // The given-up connections are not counted as open while they are closed in the background.
  EXPECT_EQ(db.pool().Stats().in_use, 0);
  done.set_value();
  thaw.get();
  // The resumed server serves again.
  EXPECT_TRUE(PollUntil([&] { return db.Run(Context::Background(), Sql("SELECT 1")).ok(); }, 30s, 50ms));
  s->clean();
}

// Statements cut by their deadline end at it, the next statement is served, and the server
// stops each cut statement (asked on the pool's background task): none is left running.
TEST_P(RecoveryTest, CancelledStatementsEndAtTheirDeadlineAndTheServerStopsThem) {
  auto s = NewDB(Config(1));
  ASSERT_TRUE(s.ok()) << s.error().Text();
  DB& db = *s->value->DB();
  const bool pg = GetParam() == "postgres";
  const Sql sleep(pg ? "SELECT pg_sleep(60)" : "SELECT SLEEP(60)");
  for (int i = 0; i < 40; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(5 + i % 10));
    auto r = db.Run(ctx, sleep);
    cancel();
    ASSERT_FALSE(r.ok()) << i;
    EXPECT_TRUE(r.error().Is(errors::DeadlineExceeded())) << i << ": " << r.error().Text();
    auto next = db.Run(Context::Background(), Sql("SELECT 1"));
    ASSERT_TRUE(next.ok()) << i << ": " << next.error().Text();
  }
  Sql sleeping(pg ? "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(60)'"
                  : "SELECT count(*) FROM information_schema.processlist WHERE info = 'SELECT SLEEP(60)'");
  EXPECT_TRUE(PollUntil([&] {
    auto r = db.Run(Context::Background(), sleeping);
    return r.ok() && r->rows[0][0].AsInt() == 0;
  }, 30s, 50ms));
  s->clean();
}

// A statement cut while it waits for a row lock is stopped by the server, asked on the pool's
// background task once the connection was given up: it does not write after the lock's holder
// is done. (A server notices that the connection is gone only when the statement ends by
// itself, here at the lock-wait timeout.)
TEST_P(RecoveryTest, AStatementCutWhileItWaitsForALockNeverWrites) {
  auto s = NewDB(Config(2));
  ASSERT_TRUE(s.ok()) << s.error().Text();
  DB& db = *s->value->DB();
  const bool pg = GetParam() == "postgres";
  ASSERT_TRUE(db.Run(Context::Background(), Sql("DROP TABLE IF EXISTS locked_rows")).ok());
  ASSERT_TRUE(db.Run(Context::Background(), Sql("CREATE TABLE locked_rows (id INT PRIMARY KEY, n INT)")).ok());
  ASSERT_TRUE(db.Run(Context::Background(), Sql("INSERT INTO locked_rows (id, n) VALUES (1, 0)")).ok());
  auto holder = db.Begin(Context::Background());
  ASSERT_TRUE(holder.ok()) << holder.error().Text();
  ASSERT_TRUE((*holder)->Run(Context::Background(), Sql("UPDATE locked_rows SET n = 1 WHERE id = 1")).ok());
  const char* cut_text = "UPDATE locked_rows SET n = 2 WHERE id = 1";
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
    auto r = db.Run(ctx, Sql(cut_text));
    cancel();
    ASSERT_FALSE(r.ok()) << "the update did not wait for the lock";
  }
  Sql waiting(pg ? std::string("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query = '") + cut_text + "'"
                 : std::string("SELECT count(*) FROM information_schema.processlist WHERE info = '") + cut_text + "'");
  // Well below the servers' lock-wait timeouts (PostgreSQL's: none here; InnoDB's: 50 s).
  EXPECT_TRUE(PollUntil([&] {
    auto r = db.Run(Context::Background(), waiting);
    return r.ok() && r->rows[0][0].AsInt() == 0;
  }, 15s, 50ms)) << "the cut statement still waits for the lock";
  ASSERT_FALSE((*holder)->Commit(Context::Background()));
  holder->reset();
  auto n = db.Run(Context::Background(), Sql("SELECT n FROM locked_rows WHERE id = 1"));
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(n->rows[0][0].AsInt(), 1) << "the cut statement wrote after its caller was answered";
  s->clean();
}

// A COMMIT whose answer came after its caller's deadline: the caller is answered at the
// deadline, and a failure is told as a definite one only when nothing was stored; one that
// may have stored its rows says that its outcome is unknown (so that its writer keeps the
// record's logs). Before, the COMMIT that completed within the cancel's grace was answered as
// a plain deadline failure with its row stored.
TEST_P(RecoveryTest, ACommitIsToldAsFailedOnlyWhenItStoredNothing) {
  auto s = NewDB(Config(4));
  ASSERT_TRUE(s.ok()) << s.error().Text();
  DB& db = *s->value->DB();
  ASSERT_TRUE(db.Run(Context::Background(), Sql("DROP TABLE IF EXISTS late_commits")).ok());
  ASSERT_TRUE(db.Run(Context::Background(), Sql("CREATE TABLE late_commits (n INT)")).ok());
  const auto deadline = 300ms;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto tx = db.Begin(Context::Background());
    ASSERT_TRUE(tx.ok()) << tx.error().Text();
    ASSERT_TRUE((*tx)->Run(Context::Background(), Sql("INSERT INTO late_commits (n) VALUES (").Param(Value(int64_t{round})).Text(")")).ok());
    // The server stops just before the COMMIT and resumes once the caller was answered: it
    // then completes the COMMIT it had received.
    server_->Freeze();
    auto start = std::chrono::steady_clock::now();
    auto [ctx, cancel] = WithTimeout(Context::Background(), deadline);
    Error err = (*tx)->Commit(ctx);
    auto took = std::chrono::steady_clock::now() - start;
    cancel();
    server_->Thaw();
    tx->reset();
    EXPECT_LT(took, deadline + kAnswerRoom) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    Sql stored = Sql("SELECT count(*) FROM late_commits WHERE n = ").Param(Value(int64_t{round}));
    // Settled once the given-up connection has been closed.
    int64_t rows = -1;
    ASSERT_TRUE(PollUntil([&] {
      auto r = db.Run(Context::Background(),
                      Sql(GetParam() == "postgres"
                              ? "SELECT count(*) FROM pg_stat_activity WHERE query = 'COMMIT' AND state = 'active'"
                              : "SELECT count(*) FROM information_schema.processlist WHERE info = 'COMMIT'"));
      if (!r.ok() || r->rows[0][0].AsInt() != 0) return false;
      auto n = db.Run(Context::Background(), stored);
      if (!n.ok()) return false;
      rows = n->rows[0][0].AsInt();
      return true;
    }, 30s, 50ms));
    if (!err) {
      EXPECT_EQ(rows, 1);
    } else if (!IsOutcomeUnknown(err)) {
      EXPECT_EQ(rows, 0) << "a COMMIT told as failed stored its row: " << err.Text();
    }
  }
  s->clean();
}

// --- SQLite files unwritable for a moment -----------------------------------------------------

// Makes a store's files unwritable and back: immutable files where the file system lets root
// set that, else a read-only mount over the folder (new opens fail, as on a remount).
class Unwritable {
 public:
  explicit Unwritable(std::string dir) : dir_(std::move(dir)) {}
  ~Unwritable() { Lift(); }
  bool Impose() {
    std::string db = dir_ + "/store.db";
    if (std::system(("chattr +i '" + db + "' '" + db + "-wal' 2>/dev/null").c_str()) == 0) {
      how_ = kImmutable;
      return true;
    }
    if (std::system(("chattr -i '" + db + "' '" + db + "-wal' 2>/dev/null").c_str()) != 0) {
      // Nothing was set.
    }
    if (std::system(("mount --bind -o ro '" + dir_ + "' '" + dir_ + "' 2>/dev/null").c_str()) == 0) {
      how_ = kMount;
      return true;
    }
    return false;
  }
  void Lift() {
    std::string db = dir_ + "/store.db";
    int rc = 0;
    if (how_ == kImmutable) rc = std::system(("chattr -i '" + db + "' '" + db + "-wal'").c_str());
    if (how_ == kMount) rc = std::system(("umount '" + dir_ + "'").c_str());
    EXPECT_EQ(rc, 0) << "the files stay unwritable";
    how_ = kNone;
  }

 private:
  enum How { kNone, kImmutable, kMount };
  std::string dir_;
  How how_ = kNone;
};

// The database and its log unwritable for a moment, then writable again: every write after the
// fault is stored. Before, the connections opened during the fault (the engine opens an
// unwritable file read-only) and those that met a disk I/O error stayed in the pool, and writes
// failed until the process restarted.
TEST(SqliteRecovery, TheStoreRecoversByItselfOnceItsFilesAreWritableAgain) {
  char tmpl[] = "/tmp/reldb-sqlite-fault.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  DBConfig cfg;
  cfg.DBType = "sqlite3";
  cfg.Sqlite3.Path = dir + "/store.db";
  cfg.MaxOpenConns = 32;
  cfg.MaxIdleConns = 16;
  cfg.LogLevel = 1;
  auto s = NewDB(cfg);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  DB& db = *s->value->DB();
  ASSERT_TRUE(db.Run(Context::Background(), Sql("CREATE TABLE kept (n INT)")).ok());
  // n statements at once, each on a connection of its own; how many succeeded.
  auto burst = [&](int n, bool write) {
    std::vector<std::future<bool>> runs;
    std::atomic<int> started{0};
    for (int i = 0; i < n; ++i) {
      runs.push_back(std::async(std::launch::async, [&, i] {
        auto lease = db.pool().Acquire(Context::Background());
        if (!lease.ok()) return false;
        // Every task holds its connection until all have one: the pool opens n.
        ++started;
        PollUntil([&] { return started.load() >= n; }, 10s, 1ms);
        Sql q = write ? Sql("INSERT INTO kept (n) VALUES (").Param(Value(int64_t{i})).Text(")") : Sql("SELECT count(*) FROM kept");
        auto r = lease->conn().Run(Context::Background(), q.Render(db.dialect().Placeholders()), q.args());
        if (r.ok() || !IsUnsent(r.error())) return r.ok();
        // A connection kept from the fault may refuse its first write before storing anything;
        // the store runs such a write again on a connection opened afresh, as here.
        lease->Discard();
        *lease = Pool::Lease();
        return db.Run(Context::Background(), q).ok();
      }));
    }
    int ok = 0;
    for (auto& r : runs) ok += r.get();
    return ok;
  };
  ASSERT_EQ(burst(16, true), 16);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Unwritable fault(dir);
    if (!fault.Impose()) GTEST_SKIP() << "neither immutable files nor a read-only mount can be made here";
    // Reads and writes during the fault, on the pooled connections and on ones opened now.
    burst(24, true);
    burst(24, false);
    fault.Lift();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(burst(24, true), 24) << "writes after the fault";
  }
  s->clean();
  std::filesystem::remove_all(dir);
}

std::string ServerName(const ::testing::TestParamInfo<std::string>& i) { return i.param; }

INSTANTIATE_TEST_SUITE_P(Servers, RecoveryTest, ::testing::Values("postgres", "mysql"), ServerName);

}  // namespace
}  // namespace velqor::service::reldb
