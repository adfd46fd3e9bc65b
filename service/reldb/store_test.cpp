// The store on all three dialects: pool limits, stopped statements, identifiers, tables and
// indexes from record declarations, error classes from real server errors, concurrent first
// writes and transactions.
#include <atomic>
#include <future>
#include <latch>
#include <set>
#include <thread>

#include <gmock/gmock.h>

#include "base/clock.h"
#include "service/reldb/driver_error.h"
#include "service/reldb/group_commit.h"
#include "service/reldb/test_env.h"
#include "testsupport/poll.h"
#include "testsupport/poll.h"

namespace velqor::service::reldb {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;
using testing::DialectTest;

// Holds one member of each value kind the tests store: text, integer, floating point, bool, time,
// JSON, a nullable text and a creation time. Tests fill it by position, as in Item{"1"}, so a
// member inserted in the middle would shift those values.
struct Item {
  std::string id;
  std::string name;
  int64_t n = 0;
  double score = 0;
  bool on = false;
  Time at{};
  nlohmann::json doc;
  std::optional<std::string> note;
  Time created{};
  VELQOR_FIELDS(Item, VELQOR_F(id, "id", json::Column{"id"}, json::PrimaryKey, json::Size{24}),
                VELQOR_F(name, "name", json::Column{"name"}, json::Size{100}),
                VELQOR_F(n, "n", json::Column{"n"}), VELQOR_F(score, "score", json::Column{"score"}),
                VELQOR_F(on, "on", json::Column{"on"}), VELQOR_F(at, "at", json::Column{"at"}),
                VELQOR_F(doc, "doc", json::Column{"doc"}), VELQOR_F(note, "note", json::Column{"note"}),
                VELQOR_F(created, "createTime", json::Column{"createTime"}, json::AutoCreateTime))
};

// Deadlines come from a manual clock; polling only waits for the other thread to get where
// the test needs it.
using testsupport::PollUntil;

// ------------------------------------------------------------------ pool

using PoolTest = DialectTest;

// Two leases use up the pool, so a third caller has to queue. The first such caller runs into its
// deadline, the second gets a connection that is given back.
TEST_P(PoolTest, CallerBeyondMaxOpenWaitsUntilItsDeadline) {
  DBConfig cfg = Config();
  cfg.MaxOpenConns = 2;
  cfg.MaxIdleConns = 2;
  auto s = NewDB(cfg);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  DB& db = *s->value->DB();
  auto a = db.pool().Acquire(Context::Background());
  auto b = db.pool().Acquire(Context::Background());
  ASSERT_TRUE(a.ok() && b.ok());

  // This clock drives only the context's deadline. No real time passes for it, so the 30 seconds
  // elapse exactly when the test says so.
  auto clock = std::make_shared<ManualClock>();
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30), clock);
  auto run = std::async(std::launch::async, [&, c = ctx] { return db.Run(c, Sql("SELECT 1")); });
  // The clock may move only once the caller is queued. Otherwise the checks at 29 and 30 seconds
  // could pass for a call that had not reached the pool yet.
  ASSERT_TRUE(PollUntil([&] { return db.pool().Stats().waiting == 1; }));
  clock->Advance(std::chrono::seconds(29));
  // At 29 of 30 seconds the call must still be waiting. The zero wait just looks at the future
  // without blocking.
  EXPECT_NE(run.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "gave up early";
  clock->Advance(std::chrono::seconds(1));
  // The deadline has now been reached (29 + 1 = 30). The sixty seconds are real time and only a
  // ceiling for the other thread to wake up and return.
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto r = run.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(errors::DeadlineExceeded())) << r.error().Text();
  // Giving up must leave the two leased connections alone and open no third one. The queued call
  // is still counted once in waits.
  EXPECT_EQ(db.pool().Stats().open, 2);
  EXPECT_EQ(db.pool().Stats().waits, 1);

  // A waiter without a deadline gets the connection that comes back.
  auto second =
      std::async(std::launch::async, [&] { return db.Run(Context::Background(), Sql("SELECT 1")); });
  // The lease goes back only after the second caller is queued; earlier, that caller could find an
  // idle connection and prove nothing about waiters.
  ASSERT_TRUE(PollUntil([&] { return db.pool().Stats().waiting == 1; }));
  // Assigning an empty lease gives up the connection that a held, which wakes the waiter while b
  // still keeps the other one.
  a = Pool::Lease();
  auto ok = second.get();
  EXPECT_TRUE(ok.ok()) << ok.error().Text();
  // The returned connection was passed on: had it been closed and replaced, the total ever opened
  // would be 3.
  EXPECT_LE(db.pool().Stats().opened, 2);
  cancel();
  // The last lease goes back before clean(), so no connection is still out when the store is shut
  // down.
  b = Pool::Lease();
  s->clean();
}

// The server's own id of the connection a statement ran on.
Sql SessionIdQuery(std::string_view dialect) {
  if (dialect == "postgres") return Sql("SELECT pg_backend_pid()");
  if (dialect == "mysql") return Sql("SELECT CONNECTION_ID()");
  // There is no server session to ask for here, so the answer is a constant; tests must not count
  // distinct values on this dialect.
  return Sql("SELECT 1");
}

// Compares two idle limits by counting the sessions that three statements in a row ran on: with 0
// each statement needs a new connection, with 3 one connection serves them.
TEST_P(PoolTest, NoIdleConnectionsCloseAfterEachStatement) {
  for (int idle : {0, 3}) {
    DBConfig cfg = Config();
    cfg.MaxIdleConns = idle;
    auto s = NewDB(cfg);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    DB& db = *s->value->DB();
    std::set<std::string> sessions;
    for (int i = 0; i < 3; ++i) {
      auto r = db.Run(Context::Background(), SessionIdQuery(db.dialect().Name()));
      ASSERT_TRUE(r.ok()) << r.error().Text();
      sessions.insert(r->rows[0][0].ToText());
      // The statements run one after another, so even with room for 3 idle connections there is
      // just one to keep.
      EXPECT_EQ(db.pool().Stats().idle, idle == 0 ? 0 : 1);
    }
    if (idle == 0) {
      EXPECT_EQ(db.pool().Stats().open, 0);
      // A lower bound, because setting up the store may have opened connections before the three
      // statements did.
      EXPECT_GE(db.pool().Stats().opened, 3);
      // SQLite answers with the constant 1 each time, so its set holds one entry however many
      // connections were used.
      if (db.dialect().Name() != "sqlite") {
        EXPECT_EQ(sessions.size(), 3u);
      }
    } else {
      EXPECT_EQ(db.pool().Stats().open, 1);
      EXPECT_EQ(sessions.size(), 1u);
    }
    s->clean();
  }
}

// The store gets the manual clock, so the age of a connection is measured in steps the test
// controls.
TEST_P(PoolTest, ConnectionOlderThanMaxLifetimeIsNotReused) {
  auto clock = std::make_shared<ManualClock>();
  DBConfig cfg = Config();
  // Counted in seconds: the steps below place the connection just under this age and then just
  // over it.
  cfg.MaxLifetime = 30;
  auto s = NewDB(cfg, clock);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  DB& db = *s->value->DB();
  ASSERT_TRUE(db.Run(Context::Background(), Sql("SELECT 1")).ok());
  // A baseline taken after the first statement, since the number opened so far also includes what
  // the set-up needed.
  int64_t opened = db.pool().Stats().opened;
  clock->Advance(std::chrono::seconds(29));
  ASSERT_TRUE(db.Run(Context::Background(), Sql("SELECT 1")).ok());
  // After 29 seconds the connection is still within its 30 and must be reused, so nothing new is
  // opened.
  EXPECT_EQ(db.pool().Stats().opened, opened);
  // Now 29 + 2 = 31 seconds have passed. The statement still succeeds for the caller, but on a
  // fresh connection, which raises opened by exactly one.
  clock->Advance(std::chrono::seconds(2));
  ASSERT_TRUE(db.Run(Context::Background(), Sql("SELECT 1")).ok());
  EXPECT_EQ(db.pool().Stats().opened, opened + 1);
  s->clean();
}

// Runs a slow statement on another thread, waits until it is really executing, then moves the
// clock to the deadline. This covers stopping a running statement, unlike the pool test above,
// where the call never got a connection.
TEST_P(PoolTest, LongStatementStopsAtTheDeadline) {
  DB& db = Handle();
  Sql slow;
  if (Dialect() == "postgres") {
    slow = Sql("SELECT pg_sleep(5)");
  } else if (Dialect() == "mysql") {
    slow = Sql("SELECT SLEEP(5)");
  } else {
    // The recursion has no end condition, so the count never finishes on its own and the statement
    // ends only by being interrupted.
    slow = Sql("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c");
  }
  // Who is running the slow statement, seen from another session of the server.
  std::string running;
  if (Dialect() == "postgres") {
    // Compares the whole text, so the literal must stay identical to the slow statement above. The
    // watching query has a different text and therefore does not count itself.
    running = "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query = 'SELECT pg_sleep(5)'";
  } else if (Dialect() == "mysql") {
    running = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO = 'SELECT SLEEP(5)'";
  }
  // The two seconds pass only when the clock is advanced, so a slow start of the other thread
  // cannot use up the deadline.
  auto clock = std::make_shared<ManualClock>();
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(2), clock);
  auto run = std::async(std::launch::async, [&, c = ctx] { return db.Run(c, slow); });
  // The statement is under way (SQLite runs it in this process: its lease has to do).
  ASSERT_TRUE(PollUntil([&] {
    // With no server to ask, one connection in use stands for the running statement.
    if (running.empty()) return db.pool().Stats().in_use == 1;
    auto n = db.Run(Context::Background(), Sql(running));
    // A failed look at the server counts as "not yet", and the poll tries again.
    return n.ok() && n->rows[0][0].ToText() == "1";
  }));
  // Brings the clock exactly to the deadline while the server is still busy with the statement.
  clock->Advance(std::chrono::seconds(2));
  // A statement the deadline did not stop ends well (or, on SQLite, never).
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto r = run.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(errors::DeadlineExceeded())) << r.error().Text();
  cancel();
  // The pool goes on working; a session that was stopped is not handed out again half-used.
  for (int i = 0; i < 3; ++i) {
    auto ok = db.Run(Context::Background(), Sql("SELECT 1"));
    EXPECT_TRUE(ok.ok()) << ok.error().Text();
  }
  // The coded form of a stopped statement keeps the context's error as its cause.
  Error coded = Impl().resError(r.error());
  // The code is the general database one, so a caller that needs to tell a timeout from other
  // failures has to ask Is() along the chain of causes.
  EXPECT_EQ(errors::AsResponse(coded)->Code, errors::kCodeDatabase);
  EXPECT_TRUE(coded.Is(errors::DeadlineExceeded()));
}

// Every PoolTest case runs once per dialect. The parameter is the dialect name, which Dialect()
// returns in the tests.
INSTANTIATE_TEST_SUITE_P(All, PoolTest, ::testing::ValuesIn(testing::AllDialects()),
                         testing::DialectName);

// ------------------------------------------------------------------ identifiers

struct Odd {
  // The columns below carry characters that have a meaning in SQL or in a driver: both quote
  // characters, the placeholder forms ?, $1 and :x, a dot and non-ASCII letters. Unquoted or
  // wrongly scanned, each would change the statement.
  std::string id;
  std::string quote;
  std::string tick;
  std::string question;
  std::string dollar;
  std::string colon;
  std::string dot;
  std::string chinese;
  VELQOR_FIELDS(Odd, VELQOR_F(id, "id", json::Column{"id"}, json::PrimaryKey, json::Size{24}),
                VELQOR_F(quote, "quote", json::Column{"a\"b"}),
                VELQOR_F(tick, "tick", json::Column{"c`d"}),
                VELQOR_F(question, "question", json::Column{"x?y"}),
                VELQOR_F(dollar, "dollar", json::Column{"$1"}),
                VELQOR_F(colon, "colon", json::Column{":x"}),
                VELQOR_F(dot, "dot", json::Column{"a.b"}),
                VELQOR_F(chinese, "chinese", json::Column{"名字"}, json::Index{"名字索引"}, json::Size{40}))
};

using SchemaTest = DialectTest;

// Writes and reads one row whose table name, column names and values are all full of special
// characters, then compares names and values separately.
TEST_P(SchemaTest, OddIdentifiersRoundTrip) {
  std::string project = NewProject();
  // One name with both quote characters, three placeholder forms and a dot. The dot must stay
  // inside the name and not split it into schema and table.
  const std::string table = "t\"`?$1:x.表";
  // The values repeat the special characters, so the test also shows that data is passed as data
  // and not read as quoting or placeholders.
  Odd row{"r1", "q'\"", "`", "?", "$1", ":x", "a.b", "值"};
  auto n = Client().Save(Context::Background(), project, table, row);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, 1);
  Odd back;
  // An Error is true when it holds a failure, so ASSERT_FALSE on a call that returns one means
  // that the call succeeded. The same reading applies throughout these tests.
  ASSERT_FALSE(Client().FindByID(Context::Background(), project, table, "r1", back));
  EXPECT_EQ(back.quote, row.quote);
  EXPECT_EQ(back.tick, row.tick);
  EXPECT_EQ(back.question, row.question);
  EXPECT_EQ(back.dollar, row.dollar);
  EXPECT_EQ(back.colon, row.colon);
  EXPECT_EQ(back.dot, row.dot);
  EXPECT_EQ(back.chinese, row.chinese);
  auto cols = Client().GetColumnTypes(Context::Background(), project, table);
  ASSERT_TRUE(cols.ok()) << cols.error().Text();
  std::vector<std::string> names;
  for (const auto& c : *cols) names.push_back(c.Name);
  // ElementsAre also fixes the order: the table's columns follow the order in which the record
  // declares them.
  EXPECT_THAT(names, ElementsAre("id", "a\"b", "c`d", "x?y", "$1", ":x", "a.b", "名字"));
  // Read through a map holder too: keys are the columns' own names.
  MapRow m;
  ASSERT_FALSE(Client().Find(Context::Background(), project, table, "r1", m));
  // The map is keyed by the bare column name, with neither quotes nor doubling left over from the
  // statement.
  EXPECT_EQ(m["c`d"], "`");
  EXPECT_EQ(m["名字"], "值");
  // ":" cannot be part of a declared column name in the column list.
  EXPECT_THAT(Client().GetColumns(row), ElementsAre("id", "a\"b", "c`d", "x?y", "$1", "a.b", "名字"));
}

TEST_P(SchemaTest, ProjectIdsThatCannotNameADatabaseAreRefused) {
  // Quote characters, a dot, nothing at all, a space and a non-ASCII letter: each is outside what
  // a project id may contain.
  for (const char* bad : {"p`x", "p\"x", "a.b", "", "x y", "ü"}) {
    // The bad id becomes part of the primary key, because on SQLite these rows land in one shared
    // table and equal keys would collide.
    auto n = Client().Save(Context::Background(), bad, "t", Item{std::string("id ") + bad});
    if (Dialect() == "sqlite") {
      // Projects name nothing on SQLite: they all share one set of tables.
      EXPECT_TRUE(n.ok()) << n.error().Text();
      continue;
    }
    ASSERT_FALSE(n.ok()) << bad;
    EXPECT_EQ(errors::AsResponse(n.error())->Code, errors::kCodeDatabase);
    EXPECT_EQ(errors::AsResponse(n.error())->StatusCode, 400);
    // CreateDB must refuse the id as well, so a bad name cannot get in by creating the database
    // first.
    EXPECT_TRUE(Client().CreateDB(Context::Background(), bad)) << bad;
  }
  // The limit lies between these two lengths: 63 characters are accepted, 64 are not. PostgreSQL
  // identifiers end at 63 bytes too.
  EXPECT_FALSE(ValidProjectId(std::string(64, 'a')));
  EXPECT_TRUE(ValidProjectId(std::string(63, 'a')));
  EXPECT_TRUE(ValidProjectId("Ab_9-z"));
}

// The project is a database on MySQL and a schema on PostgreSQL, and SQLite leaves it out. Each
// part is quoted by itself; one pair of quotes around both would name a single object containing a
// dot.
TEST_P(SchemaTest, TableNameQuotesProjectAndTableSeparately) {
  auto t = Client().GetTableName("p1", "driver_event");
  ASSERT_TRUE(t.ok());
  if (Dialect() == "mysql") {
    EXPECT_EQ(*t, "`p1`.`driver_event`");
  }
  if (Dialect() == "postgres") {
    EXPECT_EQ(*t, "\"p1\".\"driver_event\"");
  }
  if (Dialect() == "sqlite") {
    EXPECT_EQ(*t, "\"driver_event\"");
  }
  auto dotted = Client().GetTableName("p1", "a.b");
  if (Dialect() == "mysql") {
    // The dot in the table name stays inside its quotes, so the result still has two parts and not
    // three.
    EXPECT_EQ(*dotted, "`p1`.`a.b`");
  }
  // A quote in a name is doubled.
  if (Dialect() == "mysql") {
    EXPECT_EQ(Client().GetField("a`b"), "`a``b`");
  } else {
    EXPECT_EQ(Client().GetField("a\"b"), "\"a\"\"b\"");
  }
  // Already quoted (well formed) stays; a name that only looks quoted is quoted afresh.
  std::string q(1, Handle().dialect().QuoteChar());
  EXPECT_EQ(Client().GetField(q + "a" + q), q + "a" + q);
  // Between the outer quotes every quote is doubled, so this is a complete quoted name and must
  // come back unchanged.
  EXPECT_EQ(Client().GetField(q + "a" + q + q + "b" + q), q + "a" + q + q + "b" + q);
  // The single quote in the middle makes this a plain name with three quote characters. Each is
  // doubled and one pair goes around the whole: 1 + 2 = 3 in front, 2 in the middle, 2 + 1 = 3 at
  // the end.
  EXPECT_EQ(Client().GetField(q + "a" + q + "b" + q), q + q + q + "a" + q + q + "b" + q + q + q);
  // A lone quote is not a quoted name: doubled it gives two, and with the surrounding pair four.
  EXPECT_EQ(Client().GetField(q), q + q + q + q);
}

// Members a and b form one index because they give the same index name, with 1 and 2 as their
// positions; ",desc" applies to b alone. The comment on b holds a quote and a backslash, which
// must survive being written as an SQL literal.
struct Indexed {
  std::string id;
  std::string a;
  int64_t b = 0;
  std::string c;
  std::string plain;
  VELQOR_FIELDS(Indexed, VELQOR_F(id, "id", json::Column{"id"}, json::PrimaryKey, json::Size{24}),
                VELQOR_F(a, "a", json::Column{"a"}, json::Size{50}, json::Index{"idx_ab", 1},
                         json::Comment{"甲列"}),
                VELQOR_F(b, "b", json::Column{"b"}, json::Index{"idx_ab,desc", 2},
                         json::Comment{"it's b \\ 乙"}),
                VELQOR_F(c, "c", json::Column{"c"}, json::Size{30}, json::Unique, json::NotNull),
                VELQOR_F(plain, "plain"))
};

// Creates the table from the declaration alone, then asks the database what it really has, so the
// checks do not depend on the text of the statements used.
TEST_P(SchemaTest, CompositeDescendingIndexAndCommentsByIntrospection) {
  std::string project = NewProject();
  ASSERT_FALSE(Client().CreateDB(Context::Background(), project));
  // The list is empty on purpose: the element type is enough to declare the table, and no row is
  // written.
  ASSERT_FALSE(Client().CreateTable(Context::Background(), project, "ix", std::vector<Indexed>{}));
  auto idx = Handle().dialect().Indexes(Handle(), Context::Background(), project, "ix");
  ASSERT_TRUE(idx.ok()) << idx.error().Text();
  // These point into the list held by idx, which stays alive and unchanged until the checks are
  // done.
  const IndexInfo* ab = nullptr;
  const IndexInfo* uc = nullptr;
  for (const auto& i : *idx) {
    // A declared index name is not the stored one. Looking it up needs PhysicalIndexName with the
    // table's name, here and wherever indexes are read back.
    if (i.Name == PhysicalIndexName("ix", "idx_ab")) ab = &i;
    if (i.Name == PhysicalIndexName("ix", "uni_c")) uc = &i;
  }
  // A fatal check, because the lines after it go through the pointer.
  ASSERT_NE(ab, nullptr);
  ASSERT_EQ(ab->Columns.size(), 2u);
  EXPECT_EQ(ab->Columns[0].Name, "a");
  EXPECT_FALSE(ab->Columns[0].Desc);
  EXPECT_EQ(ab->Columns[1].Name, "b");
  EXPECT_TRUE(ab->Columns[1].Desc);
  EXPECT_FALSE(ab->Unique);
  ASSERT_NE(uc, nullptr);
  EXPECT_TRUE(uc->Unique);

  auto cols = Client().GetColumnTypes(Context::Background(), project, "ix");
  ASSERT_TRUE(cols.ok()) << cols.error().Text();
  // The size is checked first since the columns are then read by position: 0 is id, 1 is a, 2 is
  // b, 3 is c and 4 is plain.
  ASSERT_EQ(cols->size(), 5u);
  const auto& col = *cols;
  EXPECT_EQ(col[0].Name, "id");
  EXPECT_TRUE(col[0].PrimaryKey);
  EXPECT_FALSE(col[0].Nullable);
  EXPECT_EQ(col[1].Length, 50);
  EXPECT_FALSE(col[3].Nullable);
  // A column is nullable unless the record declares NotNull or makes it the primary key.
  EXPECT_TRUE(col[4].Nullable);
  EXPECT_EQ(col[4].Name, "plain");  // no column declared: the member's own name
  if (Dialect() != "sqlite") {  // SQLite keeps no column comments
    EXPECT_EQ(col[1].Comment, "甲列");
    EXPECT_EQ(col[2].Comment, "it's b \\ 乙");
  }
  // The unique index holds.
  ASSERT_TRUE(Client().Save(Context::Background(), project, "ix", Indexed{"1", "x", 1, "same"}).ok());
  // The two rows have different ids and share only the value of c, so nothing but the unique index
  // can refuse the second one. Such a refusal carries the general database code.
  auto dup = Client().Save(Context::Background(), project, "ix", Indexed{"2", "y", 2, "same"});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(errors::AsResponse(dup.error())->Code, errors::kCodeDatabase);
}

// PostgreSQL keeps index names unique within a schema and SQLite within a database. Two tables
// made from one record type would clash there if the declared name were used as it stands.
TEST_P(SchemaTest, TwoTablesShareAnIndexNameInOneSchema) {
  std::string project = NewProject();
  for (const char* t : {"first", "second"}) {
    ASSERT_FALSE(Client().CreateDB(Context::Background(), project));
    ASSERT_FALSE(Client().CreateTable(Context::Background(), project, t, Indexed{})) << t;
  }
  for (const char* t : {"first", "second"}) {
    auto idx = Handle().dialect().Indexes(Handle(), Context::Background(), project, t);
    ASSERT_TRUE(idx.ok());
    bool found = false;
    for (const auto& i : *idx) found |= i.Name == PhysicalIndexName(t, "idx_ab") && i.Columns.size() == 2;
    EXPECT_TRUE(found) << t;
  }
  // Joining table and index with an underscore would give a_b_c for both pairs. The function has
  // to keep them apart.
  EXPECT_NE(PhysicalIndexName("a_b", "c"), PhysicalIndexName("a", "b_c"));
  // An 80-character table name must still give an index name of at most 63 bytes, the length
  // PostgreSQL keeps.
  EXPECT_LE(PhysicalIndexName(std::string(80, 'x'), "idx").size(), 63u);
}

// The earlier shape of a record. V2 below has the same two columns plus two more, so a table made
// from V1 lacks exactly extra and tag.
struct V1 {
  std::string id;
  std::string name;
  VELQOR_FIELDS(V1, VELQOR_F(id, "id", json::Column{"id"}, json::PrimaryKey, json::Size{24}),
                VELQOR_F(name, "name", json::Column{"name"}, json::Size{100}))
};
// Adds a NOT NULL number and an indexed text to V1. The first is the harder case, since rows
// already stored need a value for it.
struct V2 {
  std::string id;
  std::string name;
  int64_t extra = 0;
  std::string tag;
  VELQOR_FIELDS(V2, VELQOR_F(id, "id", json::Column{"id"}, json::PrimaryKey, json::Size{24}),
                VELQOR_F(name, "name", json::Column{"name"}, json::Size{100}),
                VELQOR_F(extra, "extra", json::Column{"extra"}, json::NotNull),
                VELQOR_F(tag, "tag", json::Column{"tag"}, json::Size{20}, json::Index{"idx_tag"}))
};

// Covers both ways for a table to gain columns: an explicit UpdateTable, and a Save that meets a
// table older than its record.
TEST_P(SchemaTest, UpdateTableAddsColumnsAndIndexesAndKeepsRows) {
  std::string project = NewProject();
  ASSERT_TRUE(Client().Save(Context::Background(), project, "evolve", V1{"a", "alpha"}).ok());
  ASSERT_TRUE(Client().Save(Context::Background(), project, "evolve", std::vector<V1>{{"b", "beta"}, {"c", "gamma"}}).ok());
  // Three rows are already there when the NOT NULL column is added, so the step must supply a
  // value for them; row b then reads back with extra at 0.
  ASSERT_FALSE(Client().UpdateTable(Context::Background(), project, "evolve", std::vector<V2>{}));
  // The second run finds the columns and the index in place and must succeed without trying to add
  // them again.
  ASSERT_FALSE(Client().UpdateTable(Context::Background(), project, "evolve", V2{})) << "idempotent";
  V2 back;
  ASSERT_FALSE(Client().FindByID(Context::Background(), project, "evolve", "b", back));
  EXPECT_EQ(back.name, "beta");
  EXPECT_EQ(back.extra, 0);
  auto idx = Handle().dialect().Indexes(Handle(), Context::Background(), project, "evolve");
  ASSERT_TRUE(idx.ok());
  bool tag_index = false;
  for (const auto& i : *idx) tag_index |= i.Name == PhysicalIndexName("evolve", "idx_tag");
  EXPECT_TRUE(tag_index);

  // Save heals a missing column by itself: a table made from V1 meets a V2 row.
  ASSERT_TRUE(Client().Save(Context::Background(), project, "heal", V1{"a", "alpha"}).ok());
  // The table has no column for extra or tag, so the row can be stored only once both were added,
  // all within this one call.
  auto n = Client().Save(Context::Background(), project, "heal", V2{"b", "beta", 7, "t"});
  ASSERT_TRUE(n.ok()) << n.error().Text();
  ASSERT_FALSE(Client().FindByID(Context::Background(), project, "heal", "b", back));
  EXPECT_EQ(back.extra, 7);
  EXPECT_EQ(back.tag, "t");
  // A fresh holder, because back still contains row b and a read that found nothing would leave
  // those values in it.
  V2 old;
  ASSERT_FALSE(Client().FindByID(Context::Background(), project, "heal", "a", old));
  EXPECT_EQ(old.name, "alpha");
}

TEST_P(SchemaTest, TableStepsIgnoreValuesWithoutARecordType) {
  std::string project = NewProject();
  // A list of pointers and a map carry no field declarations, so there is nothing to build columns
  // from. Both are passed over without an error and no table appears.
  std::vector<Item*> pointers;
  MapRow map;
  EXPECT_FALSE(Client().CreateTable(Context::Background(), project, "none", pointers));
  EXPECT_FALSE(Client().CreateTable(Context::Background(), project, "none", map));
  EXPECT_FALSE(Client().UpdateTable(Context::Background(), project, "none", map));
  EXPECT_FALSE(*Handle().dialect().HasTable(Handle(), Context::Background(), project, "none"));
}

TEST_P(SchemaTest, CreateAndDropDatabase) {
  std::string project = NewProject();
  ASSERT_FALSE(Client().CreateDB(Context::Background(), project));
  ASSERT_FALSE(Client().CreateDB(Context::Background(), project)) << "a second call succeeds too";
  // Puts a table into the database, so that dropping the database has a visible effect to check
  // afterwards.
  ASSERT_FALSE(Client().CreateTable(Context::Background(), project, "t", Item{}));
  ASSERT_FALSE(Client().DropDB(Context::Background(), project));
  bool has = *Handle().dialect().HasTable(Handle(), Context::Background(), project, "t");
  // SQLite has no per-project database: nothing is dropped there.
  EXPECT_EQ(has, Dialect() == "sqlite");
  // Dropping the table must succeed even where it went away together with its database a moment
  // ago.
  ASSERT_FALSE(Client().DropTable(Context::Background(), project, "t"));
  EXPECT_FALSE(*Handle().dialect().HasTable(Handle(), Context::Background(), project, "t"));
}

// One row takes every value kind to the database and back, including a null and a time with
// microseconds, and then checks the stored form of the time.
TEST_P(SchemaTest, ValuesOfEveryKindRoundTrip) {
  std::string project = NewProject();
  // The microseconds matter: the read-back time is compared for equality, so a column that kept
  // only seconds or milliseconds would fail.
  Time at = LocalTime(2024, 3, 10, 23, 59, 58, 123456);
  Item row{"k1", "名", -42, 2.5, true, at, {{"a", {1, "x"}}}, std::nullopt, {}};
  ASSERT_TRUE(Client().Save(Context::Background(), project, "items", row).ok());
  // Save fills the creation time into the caller's own record, which is why the value read back
  // can be compared with row.created.
  EXPECT_NE(row.created.time_since_epoch().count(), 0) << "creation time filled in";
  Item back;
  // Set beforehand so that the stored null has to clear it. For a row that exists, null overwrites
  // the member.
  back.note = "untouched?";
  ASSERT_FALSE(Client().FindByID(Context::Background(), project, "items", "k1", back));
  EXPECT_EQ(back.name, "名");
  EXPECT_EQ(back.n, -42);
  EXPECT_EQ(back.score, 2.5);
  EXPECT_TRUE(back.on);
  EXPECT_EQ(back.at, at);
  EXPECT_EQ(back.doc, row.doc);
  EXPECT_FALSE(back.note.has_value());
  EXPECT_EQ(back.created, row.created);
  // Times are local wall time in the database on every dialect.
  std::string col = Client().GetField("at");
  // The database itself formats the time, so a shift made on writing and undone on reading would
  // show up here.
  std::string wall = Dialect() == "postgres" ? "to_char(" + col + ", 'YYYY-MM-DD HH24:MI:SS')"
                     : Dialect() == "mysql"  ? "DATE_FORMAT(" + col + ", '%Y-%m-%d %H:%i:%s')"
                                             : "strftime('%Y-%m-%d %H:%M:%S', " + col + ")";
  auto r = Raw(Sql("SELECT " + wall + " FROM " + *Client().GetTableName(project, "items")));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->rows[0][0].ToText(), "2024-03-10 23:59:58");

  // No row: no error, the record keeps its members.
  Item missing;
  // The counterpart to the null case above: with no row found, nothing in the record is
  // overwritten.
  missing.name = "kept";
  ASSERT_FALSE(Client().FindByID(Context::Background(), project, "items", "nope", missing));
  EXPECT_EQ(missing.name, "kept");
}

// A missing row is not an error, a missing table is. The caller gets a "not found" answer, with
// the more exact error kept inside it.
TEST_P(SchemaTest, FindByIDOnMissingProjectOrTableIsNotFound) {
  std::string project = NewProject();
  Item r;
  Error e = Client().FindByID(Context::Background(), project, "never", "1", r);
  ASSERT_TRUE(e);
  const auto* resp = errors::AsResponse(e);
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->Code, errors::kCodeNotFound);
  EXPECT_EQ(resp->StatusCode, 400);
  EXPECT_EQ(resp->Message, "资源不存在");
  // The primitive's coded error is the cause; nothing was created.
  const auto* cause = errors::AsResponse(resp->ERR);
  ASSERT_NE(cause, nullptr);
  // No CreateDB came before this read, and still the cause is the missing-table code on each
  // dialect, not the missing-database one.
  EXPECT_EQ(cause->Code, errors::kCodeNoTable);
  // Unlike Save, a read must not create the table it failed to find.
  EXPECT_FALSE(*Handle().dialect().HasTable(Handle(), Context::Background(), project, "never"));
}

struct Named {
  std::string id;
  std::string title;
  // The entity functions take the table name from here and not from their arguments.
  std::string TableName() const { return "named_table"; }
  VELQOR_FIELDS(Named, VELQOR_F(id, "id", json::Column{"id"}, json::PrimaryKey, json::Size{24}),
                VELQOR_F(title, "title", json::Column{"title"}))
};

// Goes through the create-on-error helpers with real server errors as input. CheckErrAndCreate and
// CreateEntityTable use the record's own table name, CreateSchemaTable the one it is given.
TEST_P(SchemaTest, RecordsThatNameTheirOwnTable) {
  std::string project = NewProject();
  auto has = [&](const char* t) { return *Handle().dialect().HasTable(Handle(), Context::Background(), project, t); };
  // Without a table name of its own the value is refused.
  EXPECT_EQ(Impl().CreateEntityTable(Context::Background(), project, V1{}).Text(), "格式不正确");
  // The error passed in is empty, and the value is refused all the same: the check for an own
  // table name does not depend on there being something to repair.
  EXPECT_EQ(Impl().CheckErrAndCreate(Context::Background(), project, "x", V1{}, Error()).Text(), "格式不正确");
  // A missing table is created under the record's own name, not the one passed.
  ASSERT_TRUE(Client().Save(Context::Background(), project, "named_table", Named{"1", "t"}).ok());
  // Saving and then dropping leaves the project's database in place, so the next error is about
  // the table and nothing else.
  ASSERT_FALSE(Client().DropTable(Context::Background(), project, "named_table"));
  // Provokes the server's real error for a missing table, which the helper below has to recognise.
  Error missing_table = Raw(Sql("SELECT * FROM " + *Client().GetTableName(project, "named_table"))).error();
  ASSERT_TRUE(missing_table);
  EXPECT_FALSE(Impl().CheckErrAndCreate(Context::Background(), project, "ignored", Named{}, missing_table));
  EXPECT_TRUE(has("named_table"));
  EXPECT_FALSE(has("ignored"));
  // An unknown column: the columns are added, and the class is reported.
  Error unknown = Raw(Sql("SELECT " + Client().GetField("zz") + " FROM " +
                          *Client().GetTableName(project, "named_table"))).error();
  // Returning the class, and not success, tells the caller that the statement failed on a column
  // and that the table has since been brought up to date.
  EXPECT_EQ(Impl().CheckSchemaErrAndCreate(Context::Background(), project, "", Named{}, unknown),
            ErrUnknownColumn());
  // Another error passes through.
  Error other = errors::New("other");
  EXPECT_EQ(Impl().CheckSchemaErrAndCreate(Context::Background(), project, "", Named{}, other), other);
  // The table must be gone first, otherwise finding it afterwards would not show that
  // CreateEntityTable made it.
  ASSERT_FALSE(Client().DropTable(Context::Background(), project, "named_table"));
  EXPECT_FALSE(Impl().CreateEntityTable(Context::Background(), project, std::vector<Named>{}));
  EXPECT_TRUE(has("named_table"));
  // Here the passed name wins, although the record names a table of its own.
  EXPECT_FALSE(Impl().CreateSchemaTable(Context::Background(), project, "second", Named{}));
  EXPECT_TRUE(has("second"));
}

INSTANTIATE_TEST_SUITE_P(All, SchemaTest, ::testing::ValuesIn(testing::AllDialects()),
                         testing::DialectName);

// ------------------------------------------------------------------ error classes

using ErrorClassTest = DialectTest;

// One row of the table below: a statement that fails, the code resError must give its error, and
// the class CheckErr must name.
struct ErrorCase {
  std::string what;
  Sql statement;
  int64_t code;
  // Points at the class value that functions such as ErrTableNotExist() return by reference, so
  // nothing is copied or owned here.
  const Error* cls;  // null: the error itself
};

// Sends each failing statement straight to the server, without any repair, and follows its error
// through resError for the code and CheckErr for the class.
TEST_P(ErrorClassTest, RealServerErrorsMapToCodesAndClasses) {
  std::string project = NewProject();
  // Creates the items table and also stores the key "1", which the duplicate case below inserts
  // again.
  ASSERT_TRUE(Client().Save(Context::Background(), project, "items", Item{"1"}).ok());
  auto table = [&](const char* t) { return *Client().GetTableName(project, t); };
  const std::string d = Dialect();
  std::vector<ErrorCase> cases;
  cases.push_back({"missing table", Sql("SELECT * FROM " + table("nope")), errors::kCodeNoTable, &ErrTableNotExist()});
  cases.push_back({"missing column",
                   Sql("SELECT " + Client().GetField("nope") + " FROM " + table("items")),
                   errors::kCodeUnknownColumn, &ErrUnknownColumn()});
  Sql ins("INSERT INTO " + table("items") + " (" + Client().GetField("nope") + ") VALUES (");
  // The value goes in as a parameter between two pieces of text, so the placeholder is written in
  // the style of the dialect at hand.
  ins.Param(1).Text(")");
  cases.push_back({"insert unknown column", ins, errors::kCodeUnknownColumn, &ErrUnknownColumn()});
  Sql dup("INSERT INTO " + table("items") + " (" + Client().GetField("id") + ") VALUES (");
  dup.Param("1").Text(")");
  cases.push_back({"duplicate key", dup, errors::kCodeDatabase, nullptr});
  cases.push_back({"syntax", Sql("SELEC 1"), errors::kCodeDatabase, nullptr});
  if (d != "sqlite") {
    std::string q(1, Handle().dialect().QuoteChar());
    // A random name keeps the database or schema missing even if earlier runs left others behind
    // on the server.
    cases.push_back({"missing database or schema",
                     Sql("CREATE TABLE " + q + "p_missing_" + ids::RandomHex(3) + q + "." + q + "t" + q + " (a int)"),
                     errors::kCodeNoDatabase, &ErrDBNotExist()});
  }
  for (const auto& c : cases) {
    auto r = Raw(c.statement);
    ASSERT_FALSE(r.ok()) << c.what;
    Error coded = Impl().resError(r.error());
    const auto* resp = errors::AsResponse(coded);
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->Code, c.code) << c.what << ": " << r.error().Text();
    EXPECT_EQ(resp->StatusCode, 400);
    // The response adds no message of its own; the text comes from the server's error, as the next
    // check shows.
    EXPECT_EQ(resp->Message, "");
    EXPECT_EQ(coded.Text(), r.error().Text()) << "the server's own message";
    // The class must come out the same whether the error has been coded already or is still raw,
    // so callers may ask at either stage.
    Error cls = Client().CheckErr(project, coded);
    Error cls_raw = Client().CheckErr(project, r.error());
    if (c.cls) {
      EXPECT_EQ(cls, *c.cls) << c.what;
      EXPECT_EQ(cls_raw, *c.cls) << c.what;
    } else {
    // Without a matching class CheckErr gives back the very error it received.
    EXPECT_EQ(cls, coded) << c.what;
  }
  }
  // An error that only wraps a server error is coded as any other failure.
  auto r = Raw(Sql("SELECT * FROM " + table("nope")));
  Error wrapped = errors::Wrap(r.error(), "while reading");
  // On SQLite the missing table is still recognised through the wrapping. The server dialects fall
  // back to the general code, so there only CheckErr finds the class.
  EXPECT_EQ(errors::AsResponse(Impl().resError(wrapped))->Code,
            d == "sqlite" ? errors::kCodeNoTable : errors::kCodeDatabase);
  EXPECT_EQ(Client().CheckErr(project, wrapped), ErrTableNotExist()) << "class tests look through";
  // No error in, no error out: CheckErr may be called without testing first.
  EXPECT_EQ(Client().CheckErr(project, Error()), Error());
}

using PostgresOnlyTest = DialectTest;

// Changes a table between two runs of one prepared statement, the case where PostgreSQL refuses to
// go on with its stored plan.
TEST_P(PostgresOnlyTest, CachedPlanError) {
  std::string project = NewProject();
  ASSERT_TRUE(Client().Save(Context::Background(), project, "items", Item{"1"}).ok());
  std::string t = *Client().GetTableName(project, "items");
  // A prepared statement belongs to its session. The transaction keeps all four statements on one
  // connection, which separate calls through the pool would not ensure.
  auto tx = Handle().Begin(Context::Background());
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE((*tx)->Run(Context::Background(), Sql("PREPARE s AS SELECT * FROM " + t)).ok());
  // The first run succeeds and ties the statement to the columns the table has now.
  ASSERT_TRUE((*tx)->Run(Context::Background(), Sql("EXECUTE s")).ok());
  // The new column changes what SELECT * returns, so the prepared result type no longer fits.
  ASSERT_TRUE((*tx)->Run(Context::Background(), Sql("ALTER TABLE " + t + " ADD COLUMN extra int")).ok());
  auto r = (*tx)->Run(Context::Background(), Sql("EXECUTE s"));
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().As<PgError>(), nullptr);
  EXPECT_EQ(r.error().As<PgError>()->sqlstate(), "0A000");
  Error coded = Impl().resError(r.error());
  EXPECT_EQ(errors::AsResponse(coded)->Code, errors::kCodeDatabase);
  // The code is the general one; the class alone tells that a stale plan was the reason.
  EXPECT_EQ(Client().CheckErr(project, coded), ErrCachePlan());
  // After an error PostgreSQL accepts nothing in a transaction but its end. The rollback also
  // takes back the added column and releases the connection.
  EXPECT_FALSE((*tx)->Rollback(Context::Background()));
}

INSTANTIATE_TEST_SUITE_P(Postgres, PostgresOnlyTest, ::testing::Values("postgres"),
                         testing::DialectName);

// The class values are told apart by text as well, so their wording is fixed here. The rest feeds
// plain text errors to each dialect without needing a server.
TEST(ErrorClasses, TextsOfTheClassValues) {
  EXPECT_EQ(ErrDBNotExist().Text(), "db not exist");
  EXPECT_EQ(ErrTableNotExist().Text(), "table not exist");
  EXPECT_EQ(ErrUnknownColumn().Text(), "Unknown column");
  EXPECT_EQ(ErrCachePlan().Text(), "cached plan must not change result type");
  EXPECT_EQ(ErrLackColumn().Text(), "does not exist");
  // Classified by text when no code or server error is there.
  auto pg = DialectFor("postgres");
  auto my = DialectFor("mysql");
  auto lite = DialectFor("sqlite3");
  EXPECT_TRUE(pg->IsCacheErr(errors::New("x (SQLSTATE 0A000)")));
  EXPECT_TRUE(pg->IsDBErr(errors::New("x (SQLSTATE 3F000)")));
  EXPECT_TRUE(my->IsTableErr(errors::New("Error 1146: no")));
  // The same text that PostgreSQL recognises means nothing to MySQL: each dialect looks only for
  // its own codes.
  EXPECT_FALSE(my->IsCacheErr(errors::New("x (SQLSTATE 0A000)")));
  EXPECT_TRUE(lite->IsColumnErr(errors::New("table t has no column named x")));
  EXPECT_TRUE(lite->IsColumnErr(errors::New("no such column: x")));
  EXPECT_FALSE(lite->IsDBErr(errors::New("Error 1049")));
  // MySQL's 1062 is a duplicate key. It has no code of its own here and gets the general one, like
  // the duplicate in the server test above.
  EXPECT_EQ(my->ErrorCode(Error(std::make_shared<MySQLError>(1062, "23000", "dup"))), errors::kCodeDatabase);
}

INSTANTIATE_TEST_SUITE_P(All, ErrorClassTest, ::testing::ValuesIn(testing::AllDialects()),
                         testing::DialectName);

// ------------------------------------------------------------------ concurrency, transactions

using WriteTest = DialectTest;

// Eight threads write into a project that does not exist yet, so several may try to create its
// database, table, columns and index at once. None of them may see an error from losing that race.
TEST_P(WriteTest, ConcurrentFirstWritesIntoANewProjectAllSucceed) {
  for (int round = 0; round < 3; ++round) {
    std::string project = NewProject();
    constexpr int kTasks = 8;
    // Holds the threads back until all eight have started, which makes the first writes meet.
    std::latch go(kTasks);
    // Each thread writes only to its own slot and the slots are read after the join, so no lock is
    // needed.
    std::vector<Error> errs(kTasks);
    std::vector<std::thread> threads;
    DBClient& c = Client();
    for (int i = 0; i < kTasks; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        // The project is part of the key because SQLite puts the rows of each round into one
        // table, where a bare 0 to 7 would collide in the second round.
        V2 row{project + "-" + std::to_string(i), "n", i, "t"};
        auto n = c.Save(Context::Background(), project, "events", row);
        if (!n.ok()) errs[i] = n.error();
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kTasks; ++i) EXPECT_FALSE(errs[i]) << "task " << i << ": " << errs[i].Text();
    auto r = Raw(Sql("SELECT count(*) FROM " + *c.GetTableName(project, "events")));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    // On SQLite the rounds add up to 8, 16 and 24 rows; elsewhere each project has a table of its
    // own with 8.
    EXPECT_EQ(r->rows[0][0].ToText(), std::to_string(Dialect() == "sqlite" ? 8 * (round + 1) : 8))
        << "SQLite projects share one table";
  }
}

// The error returned by the callback decides the outcome: none commits, any other rolls back, and
// so does an exception. The row count after each case shows which happened.
TEST_P(WriteTest, TransactionCommitsOrRollsBack) {
  std::string project = NewProject();
  ASSERT_FALSE(Client().CreateDB(Context::Background(), project));
  ASSERT_FALSE(Client().CreateTable(Context::Background(), project, "tx", V1{}));
  // On failure the error text is returned in place of the number, so a failed comparison prints
  // the reason.
  auto count = [&] {
    auto r = Raw(Sql("SELECT count(*) FROM " + *Client().GetTableName(project, "tx")));
    return r.ok() ? r->rows[0][0].ToText() : r.error().Text();
  };
  Error e = Client().Transaction(Context::Background(), [&](SimpleClient& s) -> Error {
    if (auto n = s.Create(Context::Background(), project, "tx", V1{"a", "1"}); !n.ok()) return n.error();
    // One row from the first call and two from this one make the 3 expected below; they become
    // visible together.
    return s.Create(Context::Background(), project, "tx", std::vector<V1>{{"b", "2"}, {"c", "3"}}).error();
  });
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(count(), "3");

  Error mine = errors::New("changed my mind");
  e = Client().Transaction(Context::Background(), [&](SimpleClient& s) -> Error {
    // The insert itself succeeds, so the row is missing afterwards only because the callback
    // returned an error.
    EXPECT_TRUE(s.Create(Context::Background(), project, "tx", V1{"d", "4"}).ok());
    return mine;
  });
  // The caller gets back its own error value, neither wrapped nor coded.
  EXPECT_EQ(e, mine);
  EXPECT_EQ(count(), "3");

  // An exception must leave Transaction unchanged, but only after the inserted row was rolled
  // back.
  EXPECT_THROW(Client().Transaction(Context::Background(), [&](SimpleClient& s) -> Error {
    EXPECT_TRUE(s.Create(Context::Background(), project, "tx", V1{"e", "5"}).ok());
    throw std::runtime_error("abrupt");
  }), std::runtime_error);
  EXPECT_EQ(count(), "3");

  // Nothing heals inside a transaction: a missing table is an error.
  e = Client().Transaction(Context::Background(), [&](SimpleClient& s) -> Error {
    return s.Create(Context::Background(), project, "missing", V1{"x"}).error();
  });
  ASSERT_TRUE(e);
  EXPECT_EQ(errors::AsResponse(e)->Code, errors::kCodeNoTable);
  // The pool is whole again: every connection came back (the tables' upkeep, which the first
  // writes started, uses one for a moment).
  EXPECT_TRUE(testsupport::PollUntil([&] { return Handle().pool().Stats().in_use == 0; }));
}

// Concurrent grouped writes share commits; a write that fails after its first row (or throws,
// or meets a missing table) takes back only its own rows, and every other row is stored.
TEST_P(WriteTest, GroupedWritesFailOnlyTheirOwnRows) {
  std::string project = NewProject();
  ASSERT_FALSE(Client().CreateDB(Context::Background(), project));
  ASSERT_FALSE(Client().CreateTable(Context::Background(), project, "grouped", V1{}));
  // 8 threads with 25 writes each give 200 writes, numbered 0 to 199.
  constexpr int kThreads = 8, kEach = 25;
  enum class Kind { kOk, kFails, kThrows, kNoTable };
  // Decides from the number alone how a write ends, so the expected rows can be worked out again
  // later. Of 0 to 199, 29 fail (3, 10, ...), 28 throw (5, 12, ...) and 14 meet a missing table
  // (13, 27, ...), which leaves 129 that succeed.
  auto kind_of = [](int n) {
    switch (n % 7) {
      case 3: return Kind::kFails;
      case 5: return Kind::kThrows;
      case 6: return n % 2 ? Kind::kNoTable : Kind::kOk;
      default: return Kind::kOk;
    }
  };
  std::atomic<int> wrong{0};
  std::latch go(kThreads);
  std::vector<std::thread> threads;
  DBClient& c = Client();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        // Unique across the threads: thread 1 at step 2 gets 1 * 25 + 2 = 27, which leaves 6 when
        // divided by 7 and is odd, so that write meets the missing table.
        const int n = t * kEach + i;
        const Kind kind = kind_of(n);
        const std::string id = "g" + std::to_string(n);
        auto write = [&](SimpleClient& s) -> Error {
          // Two rows per write: a failure after the first must take it back.
          VELQOR_RETURN_IF_ERROR(s.Create(Context::Background(), project, "grouped", V1{id + "a", "x"}));
          // Both this return and the throw below come after the first row was inserted, so a
          // leftover "a" row would reveal a write that was not taken back.
          if (kind == Kind::kFails) return errors::New("refused " + id);
          if (kind == Kind::kThrows) throw std::runtime_error("abrupt " + id);
          if (kind == Kind::kNoTable) {
            // The table does not exist and is not created inside a grouped write, so the insert
            // fails and its error ends the write.
            VELQOR_RETURN_IF_ERROR(s.Create(Context::Background(), project, "absent", V1{id + "b", "x"}));
          }
          return s.Create(Context::Background(), project, "grouped", V1{id + "b", "x"}).error();
        };
        Error e;
        bool threw = false;
        try {
          e = Grouped(c, Context::Background(), write);
        } catch (const std::runtime_error& x) {
          // Compares the whole text with this write's id: an exception from another write of the
          // same group must not arrive here.
          threw = std::string(x.what()) == "abrupt " + id;
        }
        // Each writer must get exactly its own outcome. A good write sharing a commit with failing
        // ones sees no error, and a refused one sees its own text.
        const bool right = kind == Kind::kOk       ? !e && !threw
                           : kind == Kind::kFails  ? e && e.Text() == "refused " + id
                           : kind == Kind::kThrows ? threw
                                                   : e && errors::AsResponse(e) &&
                                                         errors::AsResponse(e)->Code == errors::kCodeNoTable;
        // The threads share this counter, hence the atomic; it is compared with zero once they
        // have all finished.
        if (!right) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  std::vector<V1> rows;
  auto n = c.FindFilter(Context::Background(), project, "grouped", QueryOption{}, rows);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  // Sets, because the order in which the threads' rows were stored is not fixed.
  std::set<std::string> got, want;
  for (const auto& r : rows) got.insert(r.id);
  for (int k = 0; k < kThreads * kEach; ++k) {
    // Writes that did not succeed add nothing, not even their first row. The 129 others add two
    // ids each, 258 in all.
    if (kind_of(k) != Kind::kOk) continue;
    want.insert("g" + std::to_string(k) + "a");
    want.insert("g" + std::to_string(k) + "b");
  }
  // Equality catches both kinds of damage: a good row lost with a failing neighbour, and a row
  // left over from a failed write.
  EXPECT_EQ(got, want);
  // Every connection came back; the new table's upkeep may hold one for a moment.
  EXPECT_TRUE(testsupport::PollUntil([&] { return Handle().pool().Stats().in_use == 0; }));
}

INSTANTIATE_TEST_SUITE_P(All, WriteTest, ::testing::ValuesIn(testing::AllDialects()),
                         testing::DialectName);

}  // namespace
}  // namespace velqor::service::reldb
