// The idle connections of a store whose settings name no MaxIdleConns: a few stay, so that
// statements do not each open a connection (a PostgreSQL backend apiece); and a connection
// being closed still counts against MaxOpenConns.
#include <atomic>
#include <chrono>
#include <future>

#include <gmock/gmock.h>

#include "service/config/decode.h"
#include "service/reldb/test_env.h"
#include "service/reldb/pool.h"
#include "service/reldb/unsent.h"
#include "testsupport/gate.h"
#include "testsupport/poll.h"

namespace velqor::service::reldb {
namespace {

using testing::DialectTest;

// A connection whose close waits at the gate (a cancel sent to a server that does not answer).
class SlowClosingConn final : public Conn {
 public:
  explicit SlowClosingConn(testsupport::Gate* gate) : gate_(gate) {}
  ~SlowClosingConn() override { gate_->Wait(); }
  Result<ResultSet> Run(const Context&, const std::string&, const std::vector<Value>&) override {
    broken_ = true;
    return OutcomeUnknown(errors::New("context deadline exceeded"));
  }
  Error Ping(const Context&) override { return Error(); }
  bool Broken() const override { return broken_; }

 private:
  testsupport::Gate* gate_;
  bool broken_ = false;
};

// A connection given up at its deadline is counted until its close ends: before, the count
// dropped as the close began, and a waiting caller opened another backend beyond MaxOpenConns.
TEST(PoolCount, AConnectionBeingClosedStillCountsAgainstMaxOpen) {
  testsupport::Gate gate;
  std::atomic<int> opened{0};
  Pool pool(
      [&](const Context&) -> Result<std::unique_ptr<Conn>> {
        ++opened;
        return std::unique_ptr<Conn>(std::make_unique<SlowClosingConn>(&gate));
      },
      nullptr);
  pool.SetMaxOpen(1);
  {
    auto l = pool.Acquire(Context::Background());
    ASSERT_TRUE(l.ok()) << l.error().Text();
    EXPECT_FALSE(l->conn().Run(Context::Background(), "SELECT 1", {}).ok());
  }
  // Its close is under way on the pool's task: the one connection allowed still exists.
  ASSERT_TRUE(testsupport::PollUntil([&] { return gate.arrived.load() == 1; }, std::chrono::seconds(10),
                                     std::chrono::milliseconds(1)));
  EXPECT_EQ(pool.Stats().open, 1);
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
    auto l = pool.Acquire(ctx);
    cancel();
    EXPECT_FALSE(l.ok()) << "a second connection was opened while the first was being closed";
    EXPECT_EQ(opened.load(), 1);
  }
  // Once closed, its place is free, and a caller waiting for it gets a new one.
  auto waiter = std::async(std::launch::async, [&] { return pool.Acquire(Context::Background()).ok(); });
  gate.Open();
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(opened.load(), 2);
  EXPECT_EQ(pool.Stats().closed, 1);
}

// The server's own id of the connection a statement ran on.
Sql SessionIdQuery(std::string_view dialect) {
  if (dialect == "postgres") return Sql("SELECT pg_backend_pid()");
  return Sql("SELECT CONNECTION_ID()");
}

class IdleTest : public DialectTest {
 protected:
  // The fixture's settings as the settings file gives them, with `idle` as MaxIdleConns
  // (absent when null) and `open` as MaxOpenConns.
  DBConfig Decoded(const nlohmann::json& idle, int open) {
    auto text = json::Marshal(Config());
    EXPECT_TRUE(text.ok());
    nlohmann::json tree = nlohmann::json::parse(*text);
    tree.erase("MaxIdleConns");
    tree["MaxOpenConns"] = open;
    if (!idle.is_null()) tree["MaxIdleConns"] = idle;
    DBConfig cfg;
    Error e = config::DecodeTree(tree, cfg);
    EXPECT_FALSE(e) << e.Text();
    return cfg;
  }
};

TEST_P(IdleTest, AbsentMaxIdleConnsKeepsTwoIdleAndAGivenNumberHolds) {
  struct Case {
    const char* name;
    nlohmann::json idle;  // null: absent
    int open;
    int kept;  // idle after a burst of four statements at once
  };
  const Case cases[] = {
      {"absent", nullptr, 20, 2},
      {"absent, bounded by MaxOpenConns", nullptr, 1, 1},
      {"0: none", 0, 20, 0},
      {"3", 3, 20, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DBConfig cfg = Decoded(c.idle, c.open);
    EXPECT_EQ(cfg.MaxIdleConns.has_value(), !c.idle.is_null());
    auto s = NewDB(cfg);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    DB& db = *s->value->DB();

    // One statement after another runs on one connection, which stays.
    std::set<std::string> sessions;
    for (int i = 0; i < 3; ++i) {
      auto r = db.Run(Context::Background(), SessionIdQuery(db.dialect().Name()));
      ASSERT_TRUE(r.ok()) << r.error().Text();
      sessions.insert(r->rows[0][0].ToText());
    }
    if (c.kept > 0) {
      EXPECT_EQ(sessions.size(), 1u);
      EXPECT_EQ(db.pool().Stats().idle, 1);
    } else {
      EXPECT_EQ(sessions.size(), 3u);
      EXPECT_EQ(db.pool().Stats().open, 0);
    }

    // A burst: four at once where MaxOpenConns lets them, then what stays.
    {
      std::vector<Pool::Lease> held;
      for (int i = 0; i < std::min(4, c.open); ++i) {
        auto l = db.pool().Acquire(Context::Background());
        ASSERT_TRUE(l.ok()) << l.error().Text();
        held.push_back(std::move(l.value()));
      }
    }
    EXPECT_EQ(db.pool().Stats().idle, c.kept);
    EXPECT_EQ(db.pool().Stats().open, c.kept);
    s->clean();
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, IdleTest, ::testing::Values("postgres", "mysql"), testing::DialectName);

}  // namespace
}  // namespace velqor::service::reldb
