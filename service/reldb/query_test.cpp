// Record operations and query documents against the real databases, on all three dialects.
#include <mutex>

#include <gmock/gmock.h>

#include "logger/logger.h"
#include "service/reldb/test_env.h"
#include "service/util/timex/timex.h"
#include "testsupport/log_capture.h"

namespace velqor::service::reldb {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::DialectTest;

// The record that the tests save and read back. Rows are built as positional aggregates
// (Dev{"r02", "n"} sets id and name), so the order of the members is part of every such
// initializer.
struct Dev {
  std::string id;
  std::string name;
  int64_t n = 0;
  double v = 0;
  bool on = false;
  Time time{};
  // Optional, so that a row can hold NULL here; the $exists, $ne null and $not null cases depend
  // on both kinds of row.
  std::optional<std::string> note;
  nlohmann::json command;
  // Left unset by the fixture; the store fills it from its clock on an update, which
  // WritesByIdFilterAndModel checks after moving the clock.
  Time updated{};
  VELQOR_FIELDS(Dev, VELQOR_F(id, "id", json::Column{"id"}, json::PrimaryKey, json::Size{24}),
                VELQOR_F(name, "name", json::Column{"name"}, json::Size{50}),
                VELQOR_F(n, "n", json::Column{"n"}), VELQOR_F(v, "v", json::Column{"v"}),
                VELQOR_F(on, "on", json::Column{"on"}), VELQOR_F(time, "time", json::Column{"time"}),
                VELQOR_F(note, "note", json::Column{"note"}),
                VELQOR_F(command, "command", json::Column{"command"}),
                VELQOR_F(updated, "updateTime", json::Column{"updateTime"}, json::AutoUpdateTime))
};

// The same table with one more declared column.
struct DevPlus {
  std::string id;
  std::string name;
  int64_t n = 0;
  // Dev does not declare this column, so a table created by saving Dev rows lacks it until a read
  // with DevPlus makes the client add it.
  std::string extra;
  VELQOR_FIELDS(DevPlus, VELQOR_F(id, "id", json::Column{"id"}, json::PrimaryKey, json::Size{24}),
                VELQOR_F(name, "name", json::Column{"name"}, json::Size{50}),
                VELQOR_F(n, "n", json::Column{"n"}), VELQOR_F(extra, "extra", json::Column{"extra"}))
};

// Fixes the year and month to March 2024, next to the manual clock's start of 2 March at 12:00, so
// that relative time words have known answers.
Time Day(int day, int hour, int minute = 0) { return LocalTime(2024, 3, day, hour, minute, 0); }

// Builds the JSON object that dotted keys such as "command.level" read into; the three members
// give a text, a boolean and a number to compare.
nlohmann::json Cmd(const char* name, bool ok, int level) {
  return {{"name", name}, {"ok", ok}, {"level", level}};
}

// Ten rows whose values follow the row number: n is the number, v is 1.5 times n, and on is true
// for odd rows. The expected id lists, sums and counts below are worked out from this, so changing
// a row means recomputing them. r10 has a null command, and r07 lies exactly on midnight of 3
// March to test day boundaries.
std::vector<Dev> Fixture() {
  return {
      {"r01", "alpha", 1, 1.5, true, Day(1, 8), "x", Cmd("start", true, 1), {}},
      {"r02", "beta", 2, 3, false, Day(1, 12), std::nullopt, Cmd("stop", false, 2), {}},
      {"r03", "gamma", 3, 4.5, true, Day(1, 18), "y", Cmd("start", false, 3), {}},
      {"r04", "delta", 4, 6, false, Day(2, 9), std::nullopt, Cmd("reset", true, 1), {}},
      {"r05", "alpha2", 5, 7.5, true, Day(2, 10), "x", Cmd("stop", true, 2), {}},
      {"r06", "50%off", 6, 9, false, Day(2, 23, 30), "z", Cmd("start", true, 3), {}},
      {"r07", "omega", 7, 10.5, true, Day(3, 0), std::nullopt, Cmd("reset", false, 1), {}},
      {"r08", "a_b", 8, 12, false, Day(3, 6), "x", Cmd("stop", true, 2), {}},
      {"r09", "Alpha", 9, 13.5, true, Day(3, 12), "y", Cmd("start", true, 3), {}},
      {"r10", "zeta", 10, 15, false, Day(3, 20), std::nullopt, nullptr, {}},
  };
}

// Text form of a document, compared before and after a call to show that the client translated its
// own copy and left the caller's alone.
std::string Snapshot(const QueryOption& q) {
  auto t = json::Marshal(q);
  return t.ok() ? *t : t.error().Text();
}

// Parses through the document's own codec, as a real request would, so integers in the filter
// arrive exactly. It uses EXPECT because a fatal assertion cannot return from a function that
// yields a value; the text in the message identifies the bad document.
QueryOption Doc(std::string_view text) {
  QueryOption q;
  Error e = json::Unmarshal(text, q);
  EXPECT_FALSE(e) << e.Text() << " in " << text;
  return q;
}

// Gives each test its own project and table holding the fixture, so writes in one test cannot
// change the rows another expects.
class QueryTest : public DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Noon on 2 March makes "today" cover r04, r05 and r06, with rows on the days before and after
    // that must stay out.
    clock_ = std::make_shared<ManualClock>(LocalTime(2024, 3, 2, 12, 0, 0));
    auto s = NewDB(Config(), clock_);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    store_ = *s;
    project_ = NewProject();
    table_ = "dev_" + ids::RandomHex(3);  // SQLite projects share tables
    // The first save into the new project also creates the table, with the columns Dev declares.
    auto n = Client().Save(Context::Background(), project_, table_, Fixture());
    ASSERT_TRUE(n.ok()) << n.error().Text();
  }

  // Runs a read and checks that the caller's document did not change.
  std::vector<std::string> Ids(const QueryOption& q, int64_t* count = nullptr) {
    std::string before = Snapshot(q);
    std::vector<Dev> rows;
    auto n = Client().FindFilter(Context::Background(), project_, table_, q, rows);
    EXPECT_TRUE(n.ok()) << n.error().Text();
    EXPECT_EQ(Snapshot(q), before) << "the caller's document changed";
    // A failed read reports -1, so it cannot pass for a count of zero.
    if (count) *count = n.ok() ? *n : -1;
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.id);
    // Without a sort the stores may return rows in any order; sorting makes the comparison about
    // which rows were selected.
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  std::shared_ptr<ManualClock> clock_;
  std::string project_, table_;
};

// Turns row numbers into fixture ids, padded to two digits: 3 gives "r03", 10 gives "r10". The
// padding makes text order equal number order, so a list written in ascending order matches the
// sorted result of Ids.
std::vector<std::string> R(std::initializer_list<int> n) {
  std::vector<std::string> out;
  for (int i : n) out.push_back(i < 10 ? "r0" + std::to_string(i) : "r" + std::to_string(i));
  return out;
}
// Expected both for an empty filter and for shapes that add no condition, such as "$in" with a
// number in place of a list.
const std::vector<std::string> kAll = R({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});

// Runs each filter through the database and compares the selected ids, so that one expectation has
// to hold for all dialects whatever SQL each one gets.
TEST_P(QueryTest, FilterDocumentsSelectTheRightRows) {
  struct Case {
    std::string filter;
    std::vector<std::string> ids;
  };
  // Several results are rules rather than plain matches. An empty list under "$in" or "$nin"
  // selects nothing, while an empty list on a JSON path adds no condition. "$not" negates its
  // operators as a whole: not (n >= 3 and n < 8) gives 1, 2, 8, 9, 10. In the "$or" case with
  // "on":false outside, r01 and r03 satisfy an alternative but have on true, leaving r02 and r10.
  // r10 matches neither value of "command.ok", because its command is null.
  const std::vector<Case> cases = {
      {R"({})", kAll},
      {R"({"name":"beta"})", R({2})},
      {R"({"n":{"$gt":8}})", R({9, 10})},
      {R"({"n":{"$gte":8}})", R({8, 9, 10})},
      {R"({"n":{"$lt":2}})", R({1})},
      {R"({"n":{"$lte":2}})", R({1, 2})},
      {R"({"n":{"$gte":3,"$lt":6}})", R({3, 4, 5})},
      {R"({"n":{"$ne":1}})", R({2, 3, 4, 5, 6, 7, 8, 9, 10})},
      {R"({"note":{"$ne":null}})", R({1, 3, 5, 6, 8, 9})},
      {R"({"note":{"$eq":null}})", R({2, 4, 7, 10})},
      {R"({"note":null})", R({2, 4, 7, 10})},
      {R"({"n":{"$eq":4}})", R({4})},
      {R"({"on":true,"n":{"$lt":6}})", R({1, 3, 5})},
      {R"({"n":{"$in":[1,3,3,5]}})", R({1, 3, 5})},
      {R"({"n":{"$in":[]}})", {}},
      {R"({"n":{"$nin":[1,2,3,4,5,6,7,8]}})", R({9, 10})},
      {R"({"n":{"$nin":[]}})", {}},
      {R"({"n":{"$in":5}})", kAll},
      {R"({"n":[2,4]})", R({2, 4})},
      {R"({"name":{"$regex":"^gam"}})", R({3})},
      {R"({"name":{"$regex":"ta$"}})", R({2, 4, 10})},
      {R"({"name":{"$regex":"lph"}})", R({1, 5, 9})},
      {R"({"name":{"$regex":"50%"}})", R({6})},
      {R"({"name":{"$regex":""}})", kAll},
      {R"({"note":{"$exists":true}})", R({1, 3, 5, 6, 8, 9})},
      {R"({"note":{"$exists":false}})", R({2, 4, 7, 10})},
      {R"({"note":{"$exists":"yes"}})", kAll},
      {R"({"n":{"$not":{"$gte":3,"$lt":8}}})", R({1, 2, 8, 9, 10})},
      {R"({"n":{"$not":{"$gte":3,"$lt":8}},"on":true})", R({1, 9})},
      {R"({"name":{"$not":{"$regex":"a"}}})", R({6})},
      {R"({"n":{"$not":[1,2,3]}})", R({4, 5, 6, 7, 8, 9, 10})},
      {R"({"note":{"$not":null}})", R({1, 3, 5, 6, 8, 9})},
      {R"({"n":{"$not":4}})", R({1, 2, 3, 5, 6, 7, 8, 9, 10})},
      {R"({"n":{"$not":{"$in":[1,2]}}})", R({3, 4, 5, 6, 7, 8, 9, 10})},
      // The alternatives stay inside their group: r01 and r03 would leak in otherwise.
      {R"({"$or":[{"n":1},{"n":2,"on":false},{"name":"gamma"},{"name":"zeta"}],"on":false})", R({2, 10})},
      {R"({"$or":[]})", kAll},
      {R"({"$or":[{}]})", kAll},
      {R"({"$or":["x"]})", kAll},
      {R"({"$or":{"n":3,"on":true}})", R({3})},
      {R"({"$and":[{"n":{"$gt":1}},{"n":{"$lt":4}}]})", R({2, 3})},
      {R"({"$and":[{"$or":[{"n":1},{"n":9}]},{"on":true}]})", R({1, 9})},
      {R"({"command.name":"start"})", R({1, 3, 6, 9})},
      {R"({"command.name":["reset","stop"],"n":{"$gte":5}})", R({5, 7, 8})},
      {R"({"command.name":[]})", kAll},
      {R"({"command.ok":true})", R({1, 4, 5, 6, 8, 9})},
      {R"({"command.ok":false})", R({2, 3, 7})},
      {R"({"command.level":{"$eq":2}})", R({2, 5, 8})},
      // Dynamic time words against the store's clock (2024-03-02 12:00).
      {R"({"time":"今天"})", R({4, 5, 6})},
      {R"({"time":{"$gte":"2024-03-03 00:00:00"}})", R({7, 8, 9, 10})},
      {R"({"$or":[{"time":"今天"},{"n":1}]})", R({1, 4, 5, 6})},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining cases run after a failure, and the printed filter tells which one
    // failed.
    EXPECT_EQ(Ids(Doc("{\"filter\":" + c.filter + "}")), c.ids) << c.filter;
  }
  // A time value built in code: the column is formatted on MySQL and SQLite.
  QueryOption q;
  // A half-open range: r04 at 09:00 is on the included lower bound, r06 at 23:30 is on the
  // excluded upper bound, so r04 and r05 remain.
  q.Filter["time"] = {{"$gte", util::timex::MakeTimeValue(Day(2, 9))},
                      {"$lt", util::timex::MakeTimeValue(Day(2, 23, 30))}};
  EXPECT_EQ(Ids(q), R({4, 5}));
  // Assigning the key replaces the range above, leaving an equality with the exact time of r08.
  q.Filter["time"] = util::timex::MakeTimeValue(Day(3, 6));
  EXPECT_EQ(Ids(q), R({8}));
}

// Groups the rows by a formatted day, then by a plain column under a filter, reading into maps
// because a grouped row has the aliases as its keys and not Dev's members.
TEST_P(QueryTest, GroupingByDayWithSums) {
  QueryOption q = Doc(R"({"groupBy":{"day":{"$dateToString":{"format":"%Y-%m-%d","date":"$time"}}},
                          "groupFields":{"total":{"$sum":"$v"},"cnt":{"$sum":1}},"withCount":true})");
  std::string before = Snapshot(q);
  std::vector<MapRow> rows;
  auto n = Client().FindFilter(Context::Background(), project_, table_, q, rows);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(Snapshot(q), before);
  // The filter step selects ten rows, but they fall on three days, and it is the days that are
  // counted.
  EXPECT_EQ(*n, 3) << "withCount counts the groups";
  ASSERT_EQ(rows.size(), 3u);
  struct Want {
    const char* day;
    double total;
    int cnt;
  };
  // Sums of v per day: 1.5 + 3 + 4.5 = 9, then 6 + 7.5 + 9 = 22.5, then 10.5 + 12 + 13.5 + 15 =
  // 51. "$sum" of 1 counts the rows of the group.
  const Want want[] = {{"2024-03-01", 9, 3}, {"2024-03-02", 22.5, 3}, {"2024-03-03", 51, 4}};
  // Rows are compared by position although the document names no sort, so ascending day order is
  // part of what is checked.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i]["day"], want[i].day);
    // Reading as double accepts either an integer or a floating JSON number, so the check does not
    // depend on the type a store returns for an aggregate.
    EXPECT_DOUBLE_EQ(rows[i]["total"].get<double>(), want[i].total);
    EXPECT_EQ(rows[i]["cnt"].get<double>(), want[i].cnt);
  }
  // Grouped with a filter, and by a plain column with an explicit order.
  q = Doc(R"({"filter":{"on":true},"groupBy":{"state":"$note"},"groupFields":{"c":{"$count":"$id"}},
              "sorts":[{"c":-1},{"state":1}]})");
  rows.clear();
  ASSERT_TRUE(Client().FindFilter(Context::Background(), project_, table_, q, rows).ok());
  ASSERT_EQ(rows.size(), 3u);  // x: r01 r05; y: r03 r09; null: r07
  // x and y tie at two rows and the second sort key orders them. The null group has one row and
  // comes last by its count, so the check does not depend on where a store places NULL in an
  // order.
  EXPECT_EQ(rows[0]["c"].get<double>(), 2);
  EXPECT_EQ(rows[2]["c"].get<double>(), 1);
}

// Uses a table of its own with 25 rows, n from 0 to 24, so that a page, a short last page and the
// full count all differ.
TEST_P(QueryTest, PagingAndCounting) {
  std::string table = "page_" + ids::RandomHex(3);
  std::vector<Dev> many;
  for (int i = 0; i < 25; ++i) {
    // on is true for even n, which makes 13 such rows (0, 2, up to 24); the withoutBody check
    // relies on that number.
    many.push_back({"p" + std::string(i < 10 ? "0" : "") + std::to_string(i), "n", i, 0, i % 2 == 0, Day(1, 0), {}, nullptr, {}});
  }
  ASSERT_TRUE(Client().Save(Context::Background(), project_, table, many).ok());
  // Returns the n values in the order the store delivered them, unlike Ids, because the sort is
  // under test here.
  auto page = [&](std::string_view doc, int64_t* count) {
    QueryOption q = Doc(doc);
    std::vector<Dev> rows;
    auto n = Client().FindFilter(Context::Background(), project_, table, q, rows);
    EXPECT_TRUE(n.ok()) << n.error().Text();
    *count = n.ok() ? *n : -1;
    std::vector<int64_t> ns;
    for (const auto& r : rows) ns.push_back(r.n);
    return ns;
  };
  int64_t count = 0;
  EXPECT_EQ(page(R"({"withCount":true,"limit":10,"sort":{"n":1}})", &count).size(), 10u);
  // The count ignores limit: ten rows come back, 25 are counted.
  EXPECT_EQ(count, 25);
  // Descending order starts at 24, so skipping 20 leaves 4 down to 0: a short page, while the
  // count stays 25.
  EXPECT_THAT(page(R"({"withCount":true,"limit":10,"skip":20,"sort":{"n":-1}})", &count),
              ElementsAre(4, 3, 2, 1, 0));
  EXPECT_EQ(count, 25);
  EXPECT_THAT(page(R"({"limit":3,"skip":1,"sort":{"n":1}})", &count), ElementsAre(1, 2, 3));
  EXPECT_EQ(count, 0) << "no count without withCount";
  // A limit of zero is a limit and returns no rows; it differs from an absent one.
  EXPECT_EQ(page(R"({"limit":0})", &count).size(), 0u);
  // skip takes effect together with a limit; alone it is ignored and all 25 rows come back.
  EXPECT_EQ(page(R"({"skip":20})", &count).size(), 25u);
  // withoutBody: the count only.
  QueryOption q = Doc(R"({"withoutBody":true,"filter":{"on":true},"limit":2})");
  // Starts with one element, so the size check below shows that withoutBody leaves the holder as
  // it was.
  std::vector<Dev> untouched(1);
  auto n = Client().FindFilter(Context::Background(), project_, table, q, untouched);
  ASSERT_TRUE(n.ok());
  // All 13 rows with on true are counted, although the document's limit is 2.
  EXPECT_EQ(*n, 13);
  EXPECT_EQ(untouched.size(), 1u);
  EXPECT_EQ(*Client().Count(Context::Background(), project_, table, Doc(R"({"filter":{"n":{"$lt":5}}})"), Dev{}), 5);
  EXPECT_EQ(*Client().FindCount(Context::Background(), project_, table, Doc("{}")), 25);
  // distinct over the keys given.
  std::vector<MapRow> rows;
  q = Doc(R"({"distinct":{"on":1},"withCount":true})");
  n = Client().FindFilter(Context::Background(), project_, table, q, rows);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  // Counts the distinct rows, here the two values of on, not the 25 rows behind them.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(rows.size(), 2u);
  // Projection onto a map holder.
  rows.clear();
  ASSERT_TRUE(Client().FindFilter(Context::Background(), project_, table,
                                  Doc(R"({"project":{"n":1},"filter":{"n":3}})"), rows).ok());
  ASSERT_EQ(rows.size(), 1u);
  // A map holder receives the projected column and nothing else.
  EXPECT_EQ(rows[0].size(), 1u);
  EXPECT_EQ(rows[0]["n"].get<double>(), 3);
}

// Walks through the calls on a project whose table does not exist yet: reads and filter writes
// report zero rows, calls by id report not found, and deletes report the missing table. The save
// comes last because it creates the table and would change those answers.
TEST_P(QueryTest, NewProjectReadsEmptyAndTheFirstWriteCreatesIt) {
  std::string fresh = NewProject();
  std::string table = "fresh_" + ids::RandomHex(3);
  std::vector<Dev> rows;
  QueryOption q = Doc(R"({"filter":{"n":1},"withCount":true})");
  auto n = Client().FindFilter(Context::Background(), fresh, table, q, rows);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, 0);
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(*Client().Count(Context::Background(), fresh, table, q, Dev{}), 0);
  EXPECT_EQ(*Client().UpdateFilter(Context::Background(), fresh, table, q, Dev{"x", "y"}), 0);
  EXPECT_EQ(*Client().ReplaceFilter(Context::Background(), fresh, table, q, Dev{"x", "y"}), 0);
  Dev one;
  // All three calls run while the list is built, before the loop body checks the first error.
  for (Error e : {Client().FindByID(Context::Background(), fresh, table, "r01", one),
                  Client().UpdateByID(Context::Background(), fresh, table, "r01", Dev{"r01", "n"}).error(),
                  Client().ReplaceByID(Context::Background(), fresh, table, "r01", Dev{"r01", "n"}).error()}) {
    ASSERT_TRUE(e);
    EXPECT_EQ(errors::AsResponse(e)->Code, errors::kCodeNotFound);
    EXPECT_EQ(errors::AsResponse(e)->Message, "资源不存在");
  }
  Error del = Client().DeleteByID(Context::Background(), fresh, table, "r01");
  ASSERT_TRUE(del);
  EXPECT_EQ(errors::AsResponse(del)->Code, errors::kCodeNoTable);
  EXPECT_EQ(errors::AsResponse(Client().DeleteFilter(Context::Background(), fresh, table, q).error())->Code,
            errors::kCodeNoTable);
  // Checked after every call above, so neither the reads nor the updates and replaces may have
  // created the table on the way.
  EXPECT_FALSE(*Handle().dialect().HasTable(Handle(), Context::Background(), fresh, table)) << "reads create nothing";

  ASSERT_EQ(*Client().Save(Context::Background(), fresh, table, Fixture()[0]), 1);
  ASSERT_FALSE(Client().FindByID(Context::Background(), fresh, table, "r01", one));
  EXPECT_EQ(one.name, "alpha");
  EXPECT_EQ(one.command, Fixture()[0].command);
  // The same document that found nothing before now matches r01, whose n is 1.
  EXPECT_EQ(*Client().FindFilter(Context::Background(), fresh, table, q, rows), 1);
}

// Covers both outcomes of a read that meets an unknown column: the holder declares it, so adding
// it lets the repeated read succeed, or nobody declares it, so the repeat fails as well and the
// error goes to the caller.
TEST_P(QueryTest, UnknownColumnsMigrateOnceThenFail) {
  // A declared column the table lacks: added, and the read repeated.
  QueryOption q = Doc(R"({"filter":{"extra":""}})");
  std::vector<DevPlus> plus;
  auto n = Client().FindFilter(Context::Background(), project_, table_, q, plus);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  // A comparison with NULL is not true, so existing rows do not match; an empty result without an
  // error shows that the repeated read ran.
  EXPECT_EQ(plus.size(), 0u) << "the new column holds NULL";
  bool added = false;
  auto cols = Client().GetColumnTypes(Context::Background(), project_, table_);
  ASSERT_TRUE(cols.ok());
  for (const auto& c : *cols) added |= c.Name == "extra";
  EXPECT_TRUE(added);

  // A column nobody declares: one migration, one more read, then the unknown-column code.
  DBConfig cfg = Config();
  // The reads are counted from log messages, so this part opens a second store with its own log
  // level.
  cfg.LogLevel = 4;
  auto s = NewDB(cfg);
  ASSERT_TRUE(s.ok());
  auto sink = std::make_shared<testsupport::LogCapture>();
  // The sink goes in after the store has opened, which keeps messages from opening it out of the
  // capture.
  logger::SetSink(sink, logger::InfoLevel);
  q = Doc(R"({"filter":{"nope":1}})");
  std::vector<Dev> rows;
  n = s->value->FindFilter(Context::Background(), project_, table_, q, rows);
  // The logger is set up again before the assertions, since a fatal one would leave the test early
  // and skip this.
  logger::Config restore;
  restore.Level = logger::InfoLevel;
  logger::InitLogger(restore);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(errors::AsResponse(n.error())->Code, errors::kCodeUnknownColumn) << n.error().Text();
  int reads = 0;
  // The quotes depend on the dialect (MySQL uses backticks), so both forms are sought. The sum of
  // the two tests is a boolean, so a message adds at most one however often it names the column.
  for (const auto& l : sink->Messages()) reads += l.find("\"nope\"") != std::string::npos || l.find("`nope`") != std::string::npos;
  EXPECT_EQ(reads, 2) << "one read, one repeat";
  s->clean();
}

// The steps build on one another: later expectations use rows that earlier ones changed, such as
// r03 with n 20 or the inserted r11. Moving or removing a step changes the counts after it.
TEST_P(QueryTest, WritesByIdFilterAndModel) {
  auto& c = Client();
  auto ctx = Context::Background();
  // Update writes only the members that are set, plus the update time.
  Dev change;
  change.name = "renamed";
  // Moves the clock from 12:00 to 13:00, so the update time expected below can come from this
  // update alone.
  clock_->Advance(std::chrono::hours(1));
  ASSERT_EQ(*c.UpdateByID(ctx, project_, table_, "r02", change), 1);
  Dev got;
  ASSERT_FALSE(c.FindByID(ctx, project_, table_, "r02", got));
  EXPECT_EQ(got.name, "renamed");
  EXPECT_EQ(got.n, 2) << "unset members are not written";
  EXPECT_EQ(got.updated, LocalTime(2024, 3, 2, 13, 0, 0));
  // A map writes exactly its keys.
  MapRow m{{"n", 20}, {"note", nullptr}};
  ASSERT_EQ(*c.UpdateByID(ctx, project_, table_, "r03", m), 1);
  ASSERT_FALSE(c.FindByID(ctx, project_, table_, "r03", got));
  // Unlike a record, a map has no unset members: its null is written as NULL, and name, which it
  // does not hold, keeps its value.
  EXPECT_EQ(got.n, 20);
  EXPECT_FALSE(got.note.has_value());
  EXPECT_EQ(got.name, "gamma");

  QueryOption f = Doc(R"({"filter":{"on":false,"n":{"$gte":8}}})");
  std::string before = Snapshot(f);
  Dev flag;
  flag.note = "bulk";
  // r09 also has n of at least 8, and r03 now has 20, but both have on true and stay out.
  EXPECT_EQ(*c.UpdateFilter(ctx, project_, table_, f, flag), 2);  // r08, r10
  EXPECT_EQ(Snapshot(f), before);
  EXPECT_EQ(Ids(Doc(R"({"filter":{"note":"bulk"}})")), R({8, 10}));
  // No condition: refused, nothing changes.
  auto refused = c.UpdateFilter(ctx, project_, table_, Doc("{}"), flag);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(errors::AsResponse(refused.error())->Code, errors::kCodeDatabase);
  auto no_key = c.UpdateModel(ctx, project_, table_, Dev{"", "x"});
  ASSERT_FALSE(no_key.ok());
  EXPECT_EQ(errors::AsResponse(no_key.error())->Code, errors::kCodeDatabase);
  // The row is chosen by the primary key inside the model, with no separate id or filter.
  EXPECT_EQ(*c.UpdateModel(ctx, project_, table_, Dev{"r04", "by-key"}), 1);

  // Replace writes every column; a missing row is inserted; a list upserts.
  Dev whole = Fixture()[0];
  whole.name = "replaced";
  whole.note.reset();
  // At least one, not exactly one: stores can count an upsert differently, and MySQL reports two
  // for a row that ON DUPLICATE KEY UPDATE changes.
  ASSERT_GE(*c.ReplaceByID(ctx, project_, table_, "r01", whole), 1);
  ASSERT_FALSE(c.FindByID(ctx, project_, table_, "r01", got));
  EXPECT_EQ(got.name, "replaced");
  EXPECT_FALSE(got.note.has_value()) << "a save writes unset members too";
  Dev fresh{"r11", "new", 11, 0, true, Day(3, 21), "n", nullptr, {}};
  ASSERT_EQ(*c.ReplaceByID(ctx, project_, table_, "r11", fresh), 1);
  EXPECT_EQ(*c.FindCount(ctx, project_, table_, Doc("{}")), 11);
  // One row from the fixture (r05) and one inserted just above (r11). Both keys exist, so the
  // total must stay 11 after the upsert.
  std::vector<Dev> batch = {Fixture()[4], fresh};
  batch[0].name = "upserted";
  batch[1].name = "upserted";
  ASSERT_TRUE(c.ReplaceModel(ctx, project_, table_, batch).ok());
  EXPECT_EQ(Ids(Doc(R"({"filter":{"name":"upserted"}})")), R({5, 11}));
  EXPECT_EQ(*c.FindCount(ctx, project_, table_, Doc("{}")), 11);
  // Index 6 is r07, whose n is 7, so the filter below selects the row with the same id as the
  // replacement.
  Dev again = Fixture()[6];
  again.name = "by-filter";
  ASSERT_GE(*c.ReplaceFilter(ctx, project_, table_, Doc(R"({"filter":{"n":7}})"), again), 1);
  EXPECT_EQ(Ids(Doc(R"({"filter":{"name":"by-filter"}})")), R({7}));

  // Deletes.
  EXPECT_FALSE(c.DeleteByID(ctx, project_, table_, "nope"));
  // Together with the line above: deleting an id that matches no row is no error, just like
  // deleting one that exists.
  EXPECT_FALSE(c.DeleteByID(ctx, project_, table_, "r11"));
  auto del = c.DeleteFilter(ctx, project_, table_, Doc("{}"));
  ASSERT_FALSE(del.ok());
  EXPECT_EQ(errors::AsResponse(del.error())->Code, errors::kCodeDatabase);
  // Removes r09 and r10; with r11 already deleted, 11 - 1 - 2 leaves the eight rows r01 to r08.
  EXPECT_EQ(*c.DeleteFilter(ctx, project_, table_, Doc(R"({"filter":{"n":{"$in":[9,10]}}})")), 2);
  EXPECT_EQ(*c.FindCount(ctx, project_, table_, Doc("{}")), 8);

  // Program conditions with placeholders, and equality maps.
  std::vector<Dev> rows;
  ASSERT_FALSE(c.FindWhere(ctx, project_, table_, rows,
                           c.GetField("n") + " > ? AND " + c.GetField("on") + " = ?", {Value(3), Value(true)}));
  EXPECT_EQ(rows.size(), 3u);  // r03 (n 20), r05, r07
  // Of the eight rows left, r01, r03, r05 and r07 have on true.
  EXPECT_EQ(*c.CountWhereMap(ctx, project_, table_, {{"on", true}}), 4);
  // Two placeholders with one value must give an error.
  EXPECT_TRUE(c.CountWhere(ctx, project_, table_, "? = ?", {Value(1)}).error());
}

// The callback's return value decides: no error commits, an error rolls back. The first
// transaction leaves the five even rows, which the second deletes and must get back.
TEST_P(QueryTest, TransactionsCommitOrRollBack) {
  auto& c = Client();
  auto ctx = Context::Background();
  Error e = c.Transaction(ctx, [&](SimpleClient& s) -> Error {
    // Work goes through s, the client handed to the callback; returning the error early gives up
    // the delete along with everything after it.
    if (auto n = s.DeleteFilter(ctx, project_, table_, Doc(R"({"filter":{"on":true}})")); !n.ok()) return n.error();
    return s.Update(ctx, project_, table_, "r02", Dev{"", "in-tx"}).error();
  });
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(*c.FindCount(ctx, project_, table_, Doc("{}")), 5);
  EXPECT_EQ(Ids(Doc(R"({"filter":{"name":"in-tx"}})")), R({2}));
  Error stop = errors::New("stop");
  e = c.Transaction(ctx, [&](SimpleClient& s) -> Error {
    EXPECT_EQ(*s.DeleteFilter(ctx, project_, table_, Doc(R"({"filter":{"n":{"$gt":0}}})")), 5);
    std::vector<Dev> inside;
    // A read inside the transaction sees its own uncommitted delete.
    EXPECT_EQ(*s.FindMany(ctx, project_, table_, Doc("{\"withCount\":true}"), inside), 0);
    return stop;
  });
  // The callback's own error comes back to the caller, so a deliberate stop can be told from a
  // database failure.
  EXPECT_EQ(e, stop);
  // Still five rows, although the callback saw none: the delete was undone.
  EXPECT_EQ(*c.FindCount(ctx, project_, table_, Doc("{}")), 5);
}

// The rows are read as Dev, which lacks extra; the DevPlus argument supplies the declaration, so
// the filter on that column finds no row instead of failing.
TEST_P(QueryTest, FindManyWithTypeAddsTheTypesColumns) {
  std::vector<Dev> rows;
  auto n = Client().FindManyWithType(Context::Background(), project_, table_,
                                     Doc(R"({"filter":{"extra":"a"},"withCount":true})"), DevPlus{}, rows);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, 0);
  // The worksheet form reads time words by the columns' formats.
  ExcelColNameTypeExtMap cols;
  // The time word is interpreted through this column map, keyed by column name, so the filtered
  // column needs an entry with its format.
  cols["time"].Format = "date";
  n = Client().FindFilterTable(Context::Background(), project_, table_,
                               Doc(R"({"filter":{"time":"今天"},"withCount":true})"), rows, cols);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  // The same three rows of 2 March that the plain form finds for this word.
  EXPECT_EQ(*n, 3);
}

// Runs each test above once per dialect, with the dialect's name in the test name so that a
// failure shows which database it came from.
INSTANTIATE_TEST_SUITE_P(All, QueryTest, ::testing::ValuesIn(testing::AllDialects()),
                         testing::DialectName);

}  // namespace
}  // namespace velqor::service::reldb
