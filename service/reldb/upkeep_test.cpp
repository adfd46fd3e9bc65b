// The upkeep of tables the store sees: an old table gets the indexes its record declares now
// (on every store), and an old MySQL table whose text columns were TEXT is widened once, on a
// bound of its own, however short the deadlines of the writes that need it.
#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include "service/reldb/test_env.h"
#include "testsupport/poll.h"

namespace velqor::service::reldb {
namespace {

using namespace std::chrono_literals;
using testing::DialectTest;
using testsupport::PollUntil;

// A record's link to the runs of another record, looked up by that record's id.
struct Link {
  std::string id;
  std::string recordId;
  std::string serial;
  VELQOR_FIELDS(Link, VELQOR_F(id, "id", json::Column{"id"}, json::PrimaryKey, json::Size{30}),
                VELQOR_F(recordId, "recordId", json::Column{"recordId"}, json::NotNull, json::Type{"text"},
                         json::Index{"idx_recordid"}),
                VELQOR_F(serial, "serial", json::Column{"serial"}, json::NotNull, json::Index{"idx_serial"}))
};

// The same table as an older release made it: no index on the record id.
struct OldLink {
  std::string id;
  std::string recordId;
  std::string serial;
  VELQOR_FIELDS(OldLink, VELQOR_F(id, "id", json::Column{"id"}, json::PrimaryKey, json::Size{30}),
                VELQOR_F(recordId, "recordId", json::Column{"recordId"}, json::NotNull, json::Type{"text"}),
                VELQOR_F(serial, "serial", json::Column{"serial"}, json::NotNull, json::Index{"idx_serial"}))
};

// A statement that fills `table` with n rows: record ids r<i>, serials s<i>.
Sql Fill(const std::string& dialect, const std::string& table, int n) {
  std::string count = std::to_string(n);
  if (dialect == "postgres") {
    return Sql("INSERT INTO " + table +
               " (\"id\",\"recordId\",\"serial\") SELECT 'l' || i, 'r' || i, 's' || i FROM generate_series(1, " +
               count + ") AS i");
  }
  if (dialect == "mysql") {
    // Digits crossed: the server bounds recursive queries.
    std::string digits = "(SELECT 0 d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 "
                         "UNION ALL SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9)";
    std::string from, sum;
    for (int k = 0, scale = 1; k < 6; ++k, scale *= 10) {
      from += (k ? " CROSS JOIN " : "") + digits + " AS d" + std::to_string(k);
      sum += (k ? " + " : "") + std::to_string(scale) + " * d" + std::to_string(k) + ".d";
    }
    return Sql("INSERT INTO " + table + " (`id`,`recordId`,`serial`) SELECT CONCAT('l', i), CONCAT('r', i), "
               "CONCAT('s', i) FROM (SELECT " + sum + " + 1 AS i FROM " + from + ") AS x WHERE i <= " + count);
  }
  return Sql("INSERT INTO " + table +
             " (\"id\",\"recordId\",\"serial\") SELECT 'l' || i, 'r' || i, 's' || i FROM (WITH RECURSIVE n(i) AS "
             "(SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + count + ") SELECT i FROM n) AS x");
}

class Upkeep : public DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    project_ = NewProject();
    table_ = "uk_" + ids::RandomHex(3);  // SQLite projects share tables
  }

  bool HasIndex(const std::string& physical) {
    auto idx = Handle().dialect().Indexes(Handle(), Context::Background(), project_, table_);
    if (!idx.ok()) return false;
    for (const auto& i : *idx) {
      if (i.Name == physical) return true;
    }
    return false;
  }

  // The time of one look-up of the links of a record by its id, in milliseconds (the best of
  // a few, so that one stall of a loaded machine does not count).
  double LookUp(const std::string& record) {
    QueryOption q;
    q.Filter["recordId"] = record;
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
      std::vector<Link> rows;
      auto start = std::chrono::steady_clock::now();
      auto n = Client().FindFilter(Context::Background(), project_, table_, q, rows);
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      EXPECT_TRUE(n.ok()) << n.error().Text();
      EXPECT_EQ(rows.size(), 1u);
      best = std::min(best, ms);
    }
    return best;
  }

  std::string project_, table_;
};

// Before, a table made before the record declared an index never got it: the relation look-ups
// by record id read the whole table (0.2-0.8 s at 100,000 rows).
TEST_P(Upkeep, AnOldTableGetsTheIndexesItsRecordDeclaresWhenTheStoreFirstWritesIt) {
  ASSERT_FALSE(Client().CreateTable(Context::Background(), project_, table_, OldLink{}));
  const std::string table = Handle().dialect().Table(project_, table_);
  const int rows = 100000;
  auto filled = Raw(Fill(Dialect(), table, rows));
  ASSERT_TRUE(filled.ok()) << filled.error().Text();
  const std::string physical = PhysicalIndexName(table_, "idx_recordid");
  ASSERT_FALSE(HasIndex(physical));
  double before = LookUp("r77777");

  Link l{"new", "r-new", "s-new"};
  auto n = Client().Create(Context::Background(), project_, table_, l);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  ASSERT_TRUE(PollUntil([&] { return HasIndex(physical); }, 120s, 20ms)) << "the index was not made";
  double after = LookUp("r77777");
  std::printf("[ %s ] a look-up by record id at %d rows: %.3f ms without the index, %.3f ms with it\n",
              Dialect().c_str(), rows, before, after);
}

// Before, each write of a long text into an old MySQL table ran the ALTER on its own deadline:
// cut by it, rolled back, and started over by the next write, so the table never widened.
TEST_P(Upkeep, AnOldNarrowTableIsWidenedOnceWhateverTheWritersDeadlines) {
  if (Dialect() != "mysql") GTEST_SKIP() << "only MySQL's TEXT stops at 64 KiB";
  ASSERT_FALSE(Client().CreateTable(Context::Background(), project_, table_, Link{}));
  const std::string table = Handle().dialect().Table(project_, table_);
  auto narrowed = Raw(Sql("ALTER TABLE " + table + " MODIFY COLUMN `recordId` text NOT NULL"));
  ASSERT_TRUE(narrowed.ok()) << narrowed.error().Text();
  // Rows enough that copying the table takes far longer than a writer's deadline.
  auto filled = Raw(Fill(Dialect(), table, 300000));
  ASSERT_TRUE(filled.ok()) << filled.error().Text();

  const auto deadline = 50ms;
  int tries = 0;
  bool stored = PollUntil([&] {
    ++tries;
    Link l{"long-" + std::to_string(tries), std::string(70 * 1024, 'x'), "s"};
    auto [ctx, cancel] = WithTimeout(Context::Background(), deadline);
    auto n = Client().Save(ctx, project_, table_, l);
    cancel();
    return n.ok();
  }, 120s, 100ms);
  EXPECT_TRUE(stored) << "the table was never widened in " << tries << " writes";
  auto types = Client().GetColumnTypes(Context::Background(), project_, table_);
  ASSERT_TRUE(types.ok()) << types.error().Text();
  for (const auto& t : *types) {
    if (t.Name == "recordId") {
      EXPECT_EQ(t.DatabaseTypeName, "longtext");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, Upkeep, ::testing::ValuesIn(testing::AllDialects()), testing::DialectName);

}  // namespace
}  // namespace velqor::service::reldb
