// The idle connections of a store whose settings name no MaxIdleConns: a few stay, so that
// statements do not each open a connection (a PostgreSQL backend apiece).
#include <gmock/gmock.h>

#include "service/config/decode.h"
#include "service/reldb/test_env.h"

namespace velqor::service::reldb {
namespace {

using testing::DialectTest;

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
