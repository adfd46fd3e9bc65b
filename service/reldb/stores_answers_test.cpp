// One answer on every store: a number compared with a text column, a search's letter case, a
// grouping's names and rows, dotted names outside a filter's equality, NUL bytes in a query, a
// dotted name on a column that holds no document, texts longer than MySQL's
// TEXT (also in a table made with TEXT), texts past their column's width or holding a NUL byte,
// and records past the server's packet limit.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <gmock/gmock.h>

#include "errors/format.h"
#include "service/reldb/test_env.h"

namespace velqor::service::reldb {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::DialectTest;

struct Row {
  std::string id;
  std::string name;
  int64_t n = 0;
  std::string doc;     // a free text that holds a document
  std::string note;    // a free text that holds other texts
  std::string serial;  // an indexed text of no width
  Time createTime{};
  VELQOR_FIELDS(Row, VELQOR_F(id, "id", json::Column{"id"}, json::PrimaryKey, json::Size{24}),
                VELQOR_F(name, "name", json::Column{"name"}, json::Size{50}),
                VELQOR_F(n, "n", json::Column{"n"}),
                VELQOR_F(doc, "doc", json::Column{"doc"}, json::Type{"text"}, json::Document),
                VELQOR_F(note, "note", json::Column{"note"}, json::Type{"text"}),
                VELQOR_F(serial, "serial", json::Column{"serial"}, json::Index{"idx_serial"}),
                VELQOR_F(createTime, "createTime", json::Column{"createTime"}))
};

Row R(std::string id, std::string name = "", std::string doc = "{}") {
  Row r;
  r.id = std::move(id);
  r.name = name.empty() ? r.id : std::move(name);
  r.doc = std::move(doc);
  r.note = "plain";
  r.serial = "s-" + r.id;
  r.createTime = LocalTime(2024, 3, 1, 12, 0, 0);
  return r;
}

QueryOption Doc(std::string_view text) {
  QueryOption q;
  Error e = json::Unmarshal(text, q);
  EXPECT_FALSE(e) << e.Text() << " in " << text;
  return q;
}

void ExpectRefused(const Error& e, std::string_view what) {
  ASSERT_TRUE(e) << what << ": accepted";
  const auto* r = errors::AsResponse(e);
  ASSERT_NE(r, nullptr) << what << ": " << e.Text();
  EXPECT_EQ(r->StatusCode, 400) << what;
}

class StoreAnswers : public DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    project_ = NewProject();
    table_ = "sa_" + ids::RandomHex(3);  // SQLite projects share tables
  }
  void Store(std::vector<Row> rows) {
    auto n = Client().Save(ctx_, project_, table_, rows);
    ASSERT_TRUE(n.ok()) << n.error().Text();
  }
  Result<std::vector<Row>> Rows(std::string_view doc) {
    std::vector<Row> rows;
    auto n = Client().FindFilter(ctx_, project_, table_, Doc(doc), rows);
    if (!n.ok()) return n.error();
    return rows;
  }
  // The ids the query reads, sorted.
  std::vector<std::string> Ids(std::string_view doc) {
    auto rows = Rows(doc);
    EXPECT_TRUE(rows.ok()) << doc << ": " << rows.error().Text();
    if (!rows.ok()) return {"<failed>"};
    std::vector<std::string> ids;
    for (const auto& r : *rows) ids.push_back(r.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  std::vector<Row> ById(const std::string& id) {
    std::vector<Row> rows;
    Error e = Client().FindByID(ctx_, project_, table_, Value(id), rows);
    EXPECT_FALSE(e) << e.Text();
    return rows;
  }

  Context ctx_ = Context::Background();
  std::string project_, table_;
};

TEST_P(StoreAnswers, ANumberComparedWithATextColumnComparesAsItsText) {
  Store({R("0"), R("00"), R("10"), R("abc"), R("r1"), R("r2"), R("r3"), R("r4")});
  using V = std::vector<std::string>;
  struct Case {
    const char* filter;
    V ids;
  };
  const Case cases[] = {
      {R"({"id":0})", {"0"}},
      {R"({"id":10.0})", {"10"}},
      {R"({"id":{"$eq":0}})", {"0"}},
      {R"({"id":{"$gt":2}})", {"abc", "r1", "r2", "r3", "r4"}},
      {R"({"id":{"$lte":0}})", {"0"}},
      {R"({"id":{"$in":[0,10]}})", {"0", "10"}},
      {R"({"id":[0,"r1"]})", {"0", "r1"}},
      {R"({"id":{"$nin":[0,10,"abc"]}})", {"00", "r1", "r2", "r3", "r4"}},
      {R"({"id":{"$ne":0},"n":0})", {"00", "10", "abc", "r1", "r2", "r3", "r4"}},
      {R"({"id":{"$not":{"$gt":0}}})", {"0"}},
      {R"({"id":{"$not":0}})", {"00", "10", "abc", "r1", "r2", "r3", "r4"}},
      {R"({"$or":{"id":0}})", {"0"}},
      {R"({"$or":[{"id":10},{"id":0}]})", {"0", "10"}},
      // A number column still compares as a number.
      {R"({"n":0,"id":{"$in":["0","00"]}})", {"0", "00"}},
      {R"({"n":{"$gt":-1},"id":"abc"})", {"abc"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ids(std::string(R"({"filter":)") + c.filter + "}"), c.ids) << c.filter;
  }
}

TEST_P(StoreAnswers, RegexCountsLetterCaseAndReadsGlobCharactersAsWritten) {
  Store({R("a", "Rx1"), R("b", "rx2"), R("c", "RX3"), R("d", "q?x"), R("e", "[br]"), R("f", "a*c"),
         R("g", "abc")});
  struct Case {
    const char* filter;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {R"({"name":{"$regex":"^Rx"}})", {"a"}},
      {R"({"name":{"$regex":"rx"}})", {"b"}},
      {R"({"name":{"$regex":"X3$"}})", {"c"}},
      {R"({"name":{"$not":{"$regex":"x"}}})", {"c", "e", "f", "g"}},
      {R"({"name":{"$regex":"?"}})", {"d"}},
      {R"({"name":{"$regex":"[br]"}})", {"e"}},
      {R"({"name":{"$regex":"^a*c$"}})", {"f"}},
      {R"({"name":{"$regex":"^a.c$"}})", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ids(std::string(R"({"filter":)") + c.filter + "}"), c.ids) << c.filter;
  }
}

TEST_P(StoreAnswers, AGroupingKeepsProjectionAndSortToKnownNames) {
  Row a = R("a", "x"), b = R("b", "y"), c = R("c", "y");
  Store({a, b, c});
  for (const char* doc : {R"({"groupBy":{"name":""},"project":{"user\"; --":1},"sort":{"name":-1}})",
                          R"({"groupBy":{"name":""},"sort":{"user`; --":1,"name":-1}})",
                          R"({"groupBy":{"name":""},"sorts":[{"nope":1},{"name":-1}]})"}) {
    auto rows = Rows(doc);
    ASSERT_TRUE(rows.ok()) << doc << ": " << rows.error().Text();
    std::vector<std::string> names;
    for (const auto& r : *rows) names.push_back(r.name);
    EXPECT_THAT(names, ElementsAre("y", "x")) << doc << ": sorted by the group";
  }
}

// A grouped row holds its groups and aggregates alone, on every store: a column of the
// projection that is neither is left out (PostgreSQL refuses it, the others fill it from any
// member), and a sort by it is refused.
TEST_P(StoreAnswers, AGroupedRowHoldsItsGroupsAlone) {
  Store({R("a", "x"), R("b", "y"), R("c", "y")});
  for (const char* doc : {R"({"groupBy":{"name":""},"project":{"id":1,"name":1,"n":1}})",
                          R"({"groupBy":{"name":""},"project":{"id":1},"sort":{"name":1}})",
                          R"({"groupBy":{"g":"$name"},"project":{"name":1},"sort":{"name":1}})"}) {
    std::vector<Row> rows;
    auto n = Client().FindFilter(ctx_, project_, table_, Doc(std::string(doc).insert(1, R"("withCount":true,)")), rows);
    ASSERT_TRUE(n.ok()) << doc << ": " << n.error().Text();
    EXPECT_EQ(*n, 2) << doc << ": the count is of groups";
    std::vector<std::string> names;
    for (const auto& r : rows) {
      names.push_back(r.name);
      EXPECT_EQ(r.id, "") << doc << ": a member's id beside its group";
    }
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre("x", "y")) << doc;
  }
  for (const char* doc : {R"({"groupBy":{"name":""},"sort":{"id":1}})",
                          R"({"groupBy":{"name":""},"sorts":[{"name":1},{"n":-1}]})",
                          R"({"groupBy":{"g":"$name"},"groupFields":{"t":{"$sum":"n"}},"sort":{"createTime":1}})"}) {
    auto r = Rows(doc);
    ExpectRefused(r.ok() ? Error() : r.error(), doc);
    if (!r.ok()) {
      EXPECT_THAT(r.error().Text(), HasSubstr("neither a group nor an aggregate")) << doc;
    }
  }
  // Its aggregates are what it sorts by too.
  auto sorted = Rows(R"({"groupBy":{"name":""},"groupFields":{"t":{"$count":"id"}},"sort":{"t":-1}})");
  ASSERT_TRUE(sorted.ok()) << sorted.error().Text();
  ASSERT_EQ(sorted->size(), 2u);
  EXPECT_EQ((*sorted)[0].name, "y");
}

// A dotted name reads into a document by equality in a filter; anywhere else, or with another
// operator, it would be sent as one column's name and answered as a missing column: refused
// on every store.
TEST_P(StoreAnswers, ADottedNameOutsideAFiltersEqualityIsRefused) {
  Store({R("a", "a", R"({"k":"v"})"), R("b", "b", R"({"k":"w"})")});
  for (const char* doc : {R"({"sort":{"doc.k":1}})", R"({"sorts":[{"id":1},{"doc.k":-1}]})",
                          R"({"groupBy":{"doc.k":""}})", R"({"groupBy":{"g":"$doc.k"}})",
                          R"({"groupBy":{"d":{"$dateToString":{"format":"%Y","date":"$doc.t"}}}})",
                          R"({"groupFields":{"t":{"$sum":"$doc.k"}}})", R"({"distinct":{"doc.k":1}})",
                          R"({"filter":{"doc.k":{"$regex":"v"}}})", R"({"filter":{"doc.k":{"$gt":"a"}}})",
                          R"({"filter":{"doc.k":{"$in":["v"]}}})", R"({"filter":{"doc.k":{"$nin":["v"]}}})",
                          R"({"filter":{"doc.k":{"$exists":true}}})", R"({"filter":{"doc.k":{"$ne":"v"}}})",
                          R"({"filter":{"doc.k":{"$not":"v"}}})", R"({"filter":{"$or":[{"doc.k":{"$lt":"z"}}]}})"}) {
    auto r = Rows(doc);
    ExpectRefused(r.ok() ? Error() : r.error(), doc);
    if (!r.ok()) {
      EXPECT_THAT(r.error().Text(), HasSubstr("dotted name")) << doc;
    }
  }
  EXPECT_EQ(Ids(R"({"filter":{"doc.k":{"$eq":"v"}}})"), std::vector<std::string>{"a"});
  EXPECT_EQ(Ids(R"({"filter":{"$or":{"doc.k":"w"}}})"), std::vector<std::string>{"b"});
  EXPECT_EQ(Ids(R"({"filter":{"$and":{"doc.k":["v","w"],"id":"b"}}})"), std::vector<std::string>{"b"});
}

// A NUL byte anywhere in a query document is refused before anything is sent: each store
// would cut the SQL text at it, refuse the value or compare it its own way.
TEST_P(StoreAnswers, ANulByteInAQueryIsRefused) {
  Store({R("a", "a"), R("b", "b")});
  for (const char* doc : {R"({"filter":{"name":"a\u0000b"}})", R"({"filter":{"name\u0000":"a"}})",
                          R"({"filter":{"name":{"$regex":"\u0000"}}})", R"({"filter":{"name":["a","\u0000"]}})",
                          R"({"filter":{"$or":[{"na\u0000me":"a"}]}})", R"({"filter":{"doc.k\u0000":"a"}})",
                          R"({"filter":{"name":{"$not":{"$in":["\u0000"]}}}})", R"({"groupBy":{"name\u0000":""}})",
                          R"({"groupBy":{"g":"$name\u0000"}})", R"({"groupFields":{"t\u0000":{"$sum":1}}})",
                          R"({"distinct":{"name\u0000":1}})", R"({"sort":{"name\u0000":1}})",
                          R"({"sorts":[{"name\u0000":1}]})", R"({"project":{"name\u0000":1}})"}) {
    auto r = Rows(doc);
    ExpectRefused(r.ok() ? Error() : r.error(), doc);
    if (!r.ok()) {
      EXPECT_THAT(r.error().Text(), HasSubstr("NUL byte")) << doc;
    }
  }
  // A count reads the same filter.
  QueryOption q = Doc(R"({"filter":{"name":"a\u0000"}})");
  Row type;
  auto n = Client().Count(ctx_, project_, table_, q, type);
  ExpectRefused(n.ok() ? Error() : n.error(), "count");
  EXPECT_EQ(Ids("{}"), (std::vector<std::string>{"a", "b"}));
}

TEST_P(StoreAnswers, ADottedNameIntoAColumnThatHoldsNoDocumentIsRefused) {
  Store({R("a", "a", R"({"k":1,"s":"v"})"), R("b", "b", R"({"k":2})")});
  for (const char* filter : {R"({"id.x":"a"})", R"({"name.k":1})", R"({"n.k":{"$gt":0}})",
                             R"({"createTime.k":["a"]})", R"({"serial.k":1})", R"({"$or":[{"n.k":1}]})",
                             R"({"note.id":"abc"})", R"({"note.id":{"$regex":"a"}})"}) {
    std::string doc = std::string(R"({"filter":)") + filter + "}";
    auto r = Rows(doc);
    ExpectRefused(r.ok() ? Error() : r.error(), doc);
    if (!r.ok()) {
      EXPECT_THAT(r.error().Text(), HasSubstr("holds no JSON document")) << doc;
    }
  }
  EXPECT_EQ(Ids(R"({"filter":{"doc.k":1}})"), std::vector<std::string>{"a"});
  EXPECT_EQ(Ids(R"({"filter":{"doc.k":[2,3]}})"), std::vector<std::string>{"b"});
}

TEST_P(StoreAnswers, LongTextsAreKeptAndTextsPastTheirWidthRefusedAlike) {
  const std::string big = R"({"k":")" + std::string(70 * 1024, 'p') + R"("})";
  Store({R("small")});
  if (Dialect() == "mysql") {
    // A table made when the column was TEXT: the write widens it.
    auto narrowed = Raw(Sql("ALTER TABLE " + Handle().dialect().Table(project_, table_) +
                            " MODIFY COLUMN `doc` text"));
    ASSERT_TRUE(narrowed.ok()) << narrowed.error().Text();
  }
  Row row = R("big", "big", big);
  Store({row});
  auto back = ById("big");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].doc.size(), big.size());
  EXPECT_EQ(back[0].doc, big);
  // An update by id with a long text too.
  Row patch;
  patch.doc = big + " ";
  auto u = Client().UpdateByID(ctx_, project_, table_, Value("small"), patch);
  ASSERT_TRUE(u.ok()) << u.error().Text();
  EXPECT_EQ(ById("small").at(0).doc, big + " ");
  auto types = Client().GetColumnTypes(ctx_, project_, table_);
  ASSERT_TRUE(types.ok()) << types.error().Text();
  for (const auto& t : *types) {
    if (t.Name == "doc" && Dialect() == "mysql") {
      EXPECT_EQ(t.DatabaseTypeName, "longtext");
    }
  }

  // Widths count characters, on every store: 191 two-byte characters fit the serial.
  std::string wide;
  for (int i = 0; i < 191; ++i) wide += "\xc3\xa9";
  Row fits = R("fits");
  fits.serial = wide;
  Store({fits});
  EXPECT_EQ(ById("fits").at(0).serial, wide);

  struct Case {
    const char* what;
    Row row;
    const char* column;
  };
  Row long_id = R(std::string(25, 'i'));
  Row long_name = R("ln", std::string(51, 'n'));
  Row long_serial = R("ls");
  long_serial.serial = std::string(192, 's');
  Row huge_serial = R("hs");
  huge_serial.serial = std::string(3000, 's');
  const Case cases[] = {{"an id past its width", long_id, "id"},
                        {"a name past its width", long_name, "name"},
                        {"a serial past 191", long_serial, "serial"},
                        {"a serial of 3000", huge_serial, "serial"}};
  for (const auto& c : cases) {
    auto saved = Client().Save(ctx_, project_, table_, c.row);
    ExpectRefused(saved.ok() ? Error() : saved.error(), c.what);
    if (!saved.ok()) {
      EXPECT_THAT(saved.error().Text(), HasSubstr(std::string("\"") + c.column + "\" keeps at most"));
    }
    auto created = Client().Create(ctx_, project_, table_, c.row);
    ExpectRefused(created.ok() ? Error() : created.error(), c.what);
    if (std::string(c.column) == "id") continue;
    Row patch2;
    if (std::string(c.column) == "name") patch2.name = c.row.name;
    else patch2.serial = c.row.serial;
    auto updated = Client().UpdateByID(ctx_, project_, table_, Value("small"), patch2);
    ExpectRefused(updated.ok() ? Error() : updated.error(), c.what);
  }
  EXPECT_EQ(Ids("{}"), (std::vector<std::string>{"big", "fits", "small"})) << "nothing refused was stored";
  EXPECT_EQ(ById("small").at(0).serial, "s-small");
}

// PostgreSQL keeps no NUL byte in a text: every store refuses one, before the statement, in a
// create, a replace and an update alike.
TEST_P(StoreAnswers, ATextHoldingANulByteIsRefusedBeforeItIsSent) {
  Store({R("small")});
  const std::string nul("a\0b", 3);
  Row named = R("named", nul), noted = R("noted");
  noted.note = nul;
  for (const Row& row : {named, noted}) {
    auto saved = Client().Save(ctx_, project_, table_, row);
    ExpectRefused(saved.ok() ? Error() : saved.error(), row.id);
    if (!saved.ok()) {
      EXPECT_THAT(saved.error().Text(), HasSubstr("holds a NUL byte")) << row.id;
    }
    auto created = Client().Create(ctx_, project_, table_, row);
    ExpectRefused(created.ok() ? Error() : created.error(), row.id);
  }
  Row patch;
  patch.note = nul;
  auto updated = Client().UpdateByID(ctx_, project_, table_, Value("small"), patch);
  ExpectRefused(updated.ok() ? Error() : updated.error(), "update");
  EXPECT_EQ(Ids("{}"), std::vector<std::string>{"small"}) << "nothing refused was stored";
  EXPECT_EQ(ById("small").at(0).note, "plain");
}

TEST_P(StoreAnswers, ARecordPastThePacketLimitIsRefusedBeforeItIsSent) {
  if (Dialect() != "mysql") GTEST_SKIP() << "only MySQL bounds a statement";
  auto packet = Raw(Sql("SELECT @@max_allowed_packet"));
  ASSERT_TRUE(packet.ok()) << packet.error().Text();
  const size_t limit = static_cast<size_t>(packet->rows.at(0).at(0).kind() == Value::Kind::kInt
                                               ? packet->rows[0][0].AsInt()
                                               : std::stoll(packet->rows[0][0].ToText()));
  ASSERT_LE(limit, size_t{256} << 20) << "the test server's limit is too large to try";
  Store({R("small")});
  Row big = R("big", "big", std::string(limit + 1, 'p'));
  auto saved = Client().Save(ctx_, project_, table_, big);
  ExpectRefused(saved.ok() ? Error() : saved.error(), "create");
  if (!saved.ok()) {
    EXPECT_THAT(saved.error().Text(), HasSubstr("the store takes statements of at most"));
  }
  Row patch;
  patch.doc = big.doc;
  auto u = Client().UpdateByID(ctx_, project_, table_, Value("small"), patch);
  ExpectRefused(u.ok() ? Error() : u.error(), "update");
  // The connections still answer.
  EXPECT_EQ(Ids("{}"), std::vector<std::string>{"small"});
}

struct Kinds {
  std::string id;
  int64_t n = 0;
  double f = 0;
  bool b = false;
  std::string t;
  std::string doc;
  Time at{};
  VELQOR_FIELDS(Kinds, VELQOR_F(id, "id", json::Column{"id"}, json::PrimaryKey, json::Size{24}),
                VELQOR_F(n, "n", json::Column{"n"}), VELQOR_F(f, "f", json::Column{"f"}),
                VELQOR_F(b, "b", json::Column{"b"}), VELQOR_F(t, "t", json::Column{"t"}, json::Size{24}),
                VELQOR_F(doc, "doc", json::Column{"doc"}, json::Type{"text"}, json::Document),
                VELQOR_F(at, "at", json::Column{"at"}))
};

class StoreKinds : public StoreAnswers {
 protected:
  std::vector<std::string> KindIds(const std::string& filter) {
    std::vector<Kinds> rows;
    auto n = Client().FindFilter(ctx_, project_, table_, Doc(R"({"filter":)" + filter + "}"), rows);
    EXPECT_TRUE(n.ok()) << filter << ": " << n.error().Text();
    if (!n.ok()) return {"<failed>"};
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

// Operands of another kind than their column compare the same way on every store: numbers as
// numbers on number columns (fractions and numbers past 32 bits too), booleans as their text
// on text columns, texts naming a boolean on boolean columns; paths into a document with
// JSON's own types.
TEST_P(StoreKinds, OperandsCompareAsTheirColumnsKind) {
  std::vector<Kinds> rows = {
      {"r1", 10, 0.5, true, "true", R"({"x":5,"s":"5","b":true})", {}},
      {"r2", 3000000000, 9.75, false, "false", R"({"x":"5","b":1,"s":false})", {}},
      {"r3", 1, 0, false, "0", R"({"x":5.0,"b":false})", {}},
  };
  for (auto& r : rows) r.at = LocalTime(2024, 3, 1, 12, 0, 0);
  auto saved = Client().Save(ctx_, project_, table_, rows);
  ASSERT_TRUE(saved.ok()) << saved.error().Text();
  using V = std::vector<std::string>;
  struct Case {
    const char* filter;
    V ids;
  };
  const Case cases[] = {
      {R"({"n":{"$gt":9.5}})", {"r1", "r2"}},
      {R"({"n":10.5})", {}},
      {R"({"n":3000000000})", {"r2"}},
      {R"({"n":{"$lt":2147483648}})", {"r1", "r3"}},
      {R"({"n":{"$in":[10.0,1]}})", {"r1", "r3"}},
      {R"({"n":true})", {"r3"}},
      {R"({"n":false})", {}},
      {R"({"n":"10"})", {"r1"}},
      {R"({"f":{"$gt":0.5}})", {"r2"}},
      {R"({"f":{"$lte":1}})", {"r1", "r3"}},
      {R"({"b":true})", {"r1"}},
      {R"({"b":"true"})", {"r1"}},
      {R"({"b":1})", {"r1"}},
      {R"({"b":{"$ne":false}})", {"r1"}},
      {R"({"b":["false"]})", {"r2", "r3"}},
      {R"({"t":false})", {"r2"}},
      {R"({"t":{"$ne":false}})", {"r1", "r3"}},
      {R"({"t":{"$in":[true,0]}})", {"r1", "r3"}},
      {R"({"doc.x":5})", {"r1", "r3"}},
      {R"({"doc.x":"5"})", {"r2"}},
      {R"({"doc.b":1})", {"r2"}},
      {R"({"doc.b":true})", {"r1"}},
      {R"({"doc.b":false})", {"r3"}},
      {R"({"doc.s":false})", {"r2"}},
      {R"({"doc.s":"5"})", {"r1"}},
      {R"({"doc.x":[5,"y"]})", {"r1", "r3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(KindIds(c.filter), c.ids) << c.filter;
  for (const char* filter : {R"({"n":{"$lt":"abc"}})", R"({"f":"x"})", R"({"b":2})", R"({"b":"yes"})",
                             R"({"b":{"$in":[true,"no"]}})"}) {
    std::vector<Kinds> got;
    auto r = Client().FindFilter(ctx_, project_, table_, Doc(std::string(R"({"filter":)") + filter + "}"), got);
    ExpectRefused(r.ok() ? Error() : r.error(), filter);
  }
}

// A text column declared to hold documents may hold other texts beside them (an event's text
// data): a path reads only the rows whose text is a document holding that member, on every
// store, and the others match no path.
TEST_P(StoreKinds, APathSkipsTextsThatAreNoDocument) {
  std::vector<Kinds> rows = {{"text", 0, 0, false, "", "hello", {}},   {"brace", 0, 0, false, "", "{k", {}},
                             {"bracket", 0, 0, false, "", "[1", {}},   {"empty", 0, 0, false, "", "", {}},
                             {"scalar", 0, 0, false, "", "true", {}},  {"list", 0, 0, false, "", "[1,2]", {}},
                             {"hit", 0, 0, false, "", R"({"k":"v","n":{"m":1}})", {}},
                             {"miss", 0, 0, false, "", R"({"k":"w"})", {}},
                             // Shaped like documents and none.
                             {"shaped", 0, 0, false, "", "{x}", {}},
                             {"comma", 0, 0, false, "", R"({"k":"v",})", {}}};
  for (auto& r : rows) r.at = LocalTime(2024, 3, 1, 12, 0, 0);
  auto saved = Client().Save(ctx_, project_, table_, rows);
  ASSERT_TRUE(saved.ok()) << saved.error().Text();
  using V = std::vector<std::string>;
  struct Case {
    const char* filter;
    V ids;
  };
  const Case cases[] = {
      {R"({"doc.k":"v"})", {"hit"}},
      {R"({"doc.k":{"$eq":"w"}})", {"miss"}},
      {R"({"doc.k":["v","w"]})", {"hit", "miss"}},
      {R"({"doc.n.m":1})", {"hit"}},
      {R"({"doc.k":true})", {}},
      {R"({"$or":[{"doc.k":"v"},{"id":"text"}]})", {"hit", "text"}},
  };
  for (const auto& c : cases) EXPECT_EQ(KindIds(c.filter), c.ids) << c.filter;
}

// A device filter selects the records whose stored device list holds exactly that id, however
// the list's other ids end.
TEST_P(StoreKinds, ADeviceFilterMatchesWholeElementsOfTheList) {
  std::vector<Kinds> rows = {{"plain", 0, 0, false, "", R"(["x"])", {}},
                             {"quoted", 0, 0, false, "", R"(["\"x"])", {}},
                             {"joined", 0, 0, false, "", R"(["a\",\"x"])", {}},
                             {"upper", 0, 0, false, "", R"(["X"])", {}},
                             {"pattern", 0, 0, false, "", R"(["x%_","b"])", {}},
                             {"none", 0, 0, false, "", "[]", {}}};
  for (auto& r : rows) r.at = LocalTime(2024, 3, 1, 12, 0, 0);
  auto saved = Client().Save(ctx_, project_, table_, rows);
  ASSERT_TRUE(saved.ok()) << saved.error().Text();
  struct Case {
    std::string device;
    std::vector<std::string> ids;
  };
  const Case cases[] = {{"x", {"plain"}},   {"\"x", {"quoted"}},  {"a\",\"x", {"joined"}},
                        {"X", {"upper"}},   {"x%_", {"pattern"}}, {"b", {"pattern"}},
                        {"x%", {}},         {"a", {}}};
  for (const auto& c : cases) {
    QueryOption q;
    q.Filter["doc"] = MakeListElement(c.device);
    std::vector<Kinds> got;
    auto n = Client().FindFilter(ctx_, project_, table_, q, got);
    ASSERT_TRUE(n.ok()) << c.device << ": " << n.error().Text();
    std::vector<std::string> ids;
    for (const auto& r : got) ids.push_back(r.id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids) << c.device;
  }
}

// A time stored with a fraction of a second is at the second it is listed as, on every store.
TEST_P(StoreKinds, TimesWithAFractionCompareAtTheirSecond) {
  std::vector<Kinds> rows(3);
  const Time base = LocalTime(2024, 5, 1, 8, 0, 0);
  rows[0] = {"whole", 0, 0, false, "", "{}", base};
  rows[1] = {"half", 0, 0, false, "", "{}", base + std::chrono::milliseconds(500)};
  rows[2] = {"next", 0, 0, false, "", "{}", base + std::chrono::seconds(1)};
  auto saved = Client().Save(ctx_, project_, table_, rows);
  ASSERT_TRUE(saved.ok()) << saved.error().Text();
  using V = std::vector<std::string>;
  struct Case {
    const char* filter;
    V ids;
  };
  const Case cases[] = {
      {R"({"at":{"$gte":"2024-05-01 08:00:00","$lte":"2024-05-01 08:00:00"}})", {"half", "whole"}},
      {R"({"at":{"$gt":"2024-05-01 08:00:00"}})", {"next"}},
      {R"({"at":{"$lt":"2024-05-01 08:00:01"}})", {"half", "whole"}},
      {R"({"at":{"$gte":"2024-05-01 08:00:01"}})", {"next"}},
      // A time to the second names that second in every form.
      {R"({"at":"2024-05-01 08:00:00"})", {"half", "whole"}},
      {R"({"at":{"$eq":"2024-05-01 08:00:00"}})", {"half", "whole"}},
      {R"({"at":["2024-05-01 08:00:00"]})", {"half", "whole"}},
      {R"({"at":{"$in":["2024-05-01 08:00:00","2024-05-01 09:00:00"]}})", {"half", "whole"}},
      {R"({"at":{"$nin":["2024-05-01 08:00:00"]}})", {"next"}},
      {R"({"at":{"$ne":"2024-05-01 08:00:00"}})", {"next"}},
      {R"({"at":{"$not":"2024-05-01 08:00:00"}})", {"next"}},
      {R"({"at":{"$not":{"$in":["2024-05-01 08:00:00"]}}})", {"next"}},
      {R"({"$or":{"at":"2024-05-01 08:00:00"}})", {"half", "whole"}},
      {R"({"$or":[{"at":"2024-05-01 08:00:01"},{"id":"half"}]})", {"half", "next"}},
  };
  for (const auto& c : cases) EXPECT_EQ(KindIds(c.filter), c.ids) << c.filter;
}

INSTANTIATE_TEST_SUITE_P(All, StoreKinds, ::testing::ValuesIn(testing::AllDialects()), testing::DialectName);

struct Named {
  std::string id;
  std::string name;
  std::string group;
  VELQOR_FIELDS(Named, VELQOR_F(id, "id", json::Column{"id"}, json::PrimaryKey, json::Size{24}),
                VELQOR_F(name, "name", json::Column{"name"}, json::Size{24}, json::Unique),
                VELQOR_F(group, "group", json::Column{"group"}, json::Size{24}))
};

// A replace by id writes the row of that id only: a name that another row holds is refused,
// and that row keeps its fields, on every store. A list is replaced whole or not at all.
TEST_P(StoreAnswers, AReplaceByIdNeverRewritesTheRowOfAnotherKey) {
  auto saved = Client().Save(ctx_, project_, table_, std::vector<Named>{{"a", "na", "ga"}, {"b", "nb", "gb"}});
  ASSERT_TRUE(saved.ok()) << saved.error().Text();
  auto all = [&] {
    std::vector<Named> rows;
    auto n = Client().FindFilter(ctx_, project_, table_, Doc(R"({"sort":{"id":1}})"), rows);
    EXPECT_TRUE(n.ok()) << n.error().Text();
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id + "/" + r.name + "/" + r.group);
    return out;
  };
  struct Case {
    const char* what;
    std::function<Result<int64_t>()> write;
    bool refused;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"a new id with a held name",
       [&] { return Client().ReplaceByID(ctx_, project_, table_, Value("c"), Named{"c", "na", "gc"}); },
       true, {"a/na/ga", "b/nb/gb"}},
      {"an id renamed to a held name",
       [&] { return Client().ReplaceByID(ctx_, project_, table_, Value("b"), Named{"b", "na", "gx"}); },
       true, {"a/na/ga", "b/nb/gb"}},
      {"a list with a held name",
       [&] {
         return Client().ReplaceModel(ctx_, project_, table_, std::vector<Named>{{"d", "nb", "gd"}});
       },
       true, {"a/na/ga", "b/nb/gb"}},
      {"a list whose second record holds a held name",
       [&] {
         return Client().ReplaceModel(ctx_, project_, table_,
                                      std::vector<Named>{{"f", "nf", "gf"}, {"g", "nb", "gg"}});
       },
       true, {"a/na/ga", "b/nb/gb"}},
      {"an id with its own values", [&] {
         return Client().ReplaceByID(ctx_, project_, table_, Value("a"), Named{"a", "na", "ga"});
       }, false, {"a/na/ga", "b/nb/gb"}},
      {"a new id with a free name",
       [&] { return Client().ReplaceByID(ctx_, project_, table_, Value("c"), Named{"c", "nc", "gc"}); },
       false, {"a/na/ga", "b/nb/gb", "c/nc/gc"}},
      {"a list of a known and a new id",
       [&] {
         return Client().ReplaceModel(ctx_, project_, table_,
                                      std::vector<Named>{{"a", "na2", "ga2"}, {"e", "ne", "ge"}});
       },
       false, {"a/na2/ga2", "b/nb/gb", "c/nc/gc", "e/ne/ge"}},
  };
  for (const auto& c : cases) {
    auto r = c.write();
    if (c.refused) {
      ExpectRefused(r.ok() ? Error() : r.error(), c.what);
    } else {
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.error().Text();
    }
    EXPECT_EQ(all(), c.rows) << c.what;
  }
}

// A counted listing's count and its rows come from one snapshot while rows are written: before,
// the count ran as a statement of its own, and a row written between the two was listed but
// not counted.
TEST_P(StoreAnswers, ACountedListingCountsTheRowsItReturns) {
  Store({R("w0")});
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 1; !stop; ++i) {
      auto n = Client().Save(ctx_, project_, table_, R("w" + std::to_string(i)));
      if (!n.ok()) {
        ADD_FAILURE() << n.error().Text();
        return;
      }
      ++written;
    }
  });
  int differ = 0, reads = 0;
  // Bounded by time, not by reads: on a busy machine the writer may get few turns at first.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (; reads < 100 || written.load() < 50; ++reads) {
    std::vector<Row> rows;
    auto n = Client().FindFilter(ctx_, project_, table_, Doc(R"({"withCount":true,"project":{"id":1}})"), rows);
    if (!n.ok()) {
      ADD_FAILURE() << n.error().Text();
      break;
    }
    if (*n != static_cast<int64_t>(rows.size())) ++differ;
    if (std::chrono::steady_clock::now() > until) break;
  }
  stop = true;
  writer.join();
  EXPECT_GE(written.load(), 50) << "too few rows were written beside the reads to show anything";
  EXPECT_EQ(differ, 0) << "of " << reads << " reads";
}

struct Tagged {
  std::string id;
  std::string user;
  std::optional<std::string> tag;
  VELQOR_FIELDS(Tagged, VELQOR_F(id, "id", json::Column{"id"}, json::PrimaryKey, json::Size{24}),
                VELQOR_F(user, "user", json::Column{"user"}, json::Size{24}),
                VELQOR_F(tag, "tag", json::OmitEmpty, json::Column{"tag"}, json::Size{24}))
};

// Pages of a sort over equal values partition the sorted rows, and NULL sorts below every
// value, on every store.
TEST_P(StoreAnswers, PagesOfASortOverEqualValuesPartitionItsRows) {
  std::vector<Tagged> rows;
  for (int i = 0; i < 300; ++i) {
    Tagged t;
    // Ids out of the insert order, so that a store's own order of equal rows is not the ids'.
    t.id = ids::RandomHex(8);
    t.user = std::string(1, static_cast<char>('a' + i % 3));
    if (i % 10 != 0) t.tag = "t" + std::to_string(i % 7);
    rows.push_back(std::move(t));
  }
  auto n = Client().Save(ctx_, project_, table_, rows);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  for (const char* sort : {R"({"user":1})", R"({"user":-1})", R"({"tag":1,"user":-1})"}) {
    for (int limit : {7, 50, 199}) {
      std::vector<std::string> seen;
      for (int skip = 0; skip < 300; skip += limit) {
        std::vector<Tagged> page;
        std::string doc = std::string(R"({"sort":)") + sort + R"(,"limit":)" + std::to_string(limit) +
                          R"(,"skip":)" + std::to_string(skip) + "}";
        auto got = Client().FindFilter(ctx_, project_, table_, Doc(doc), page);
        ASSERT_TRUE(got.ok()) << doc << ": " << got.error().Text();
        for (const auto& r : page) seen.push_back(r.id);
      }
      std::sort(seen.begin(), seen.end());
      std::vector<std::string> all;
      for (const auto& r : rows) all.push_back(r.id);
      std::sort(all.begin(), all.end());
      EXPECT_EQ(seen, all) << sort << " by pages of " << limit;
    }
  }
  struct Case {
    const char* doc;
    bool first_null;  // the first row has no tag
    bool last_null;
  };
  const Case cases[] = {{R"({"sort":{"tag":1}})", true, false}, {R"({"sort":{"tag":-1}})", false, true}};
  for (const auto& c : cases) {
    std::vector<Tagged> got;
    auto r = Client().FindFilter(ctx_, project_, table_, Doc(c.doc), got);
    ASSERT_TRUE(r.ok()) << c.doc << ": " << r.error().Text();
    ASSERT_EQ(got.size(), rows.size());
    EXPECT_EQ(!got.front().tag.has_value(), c.first_null) << c.doc;
    EXPECT_EQ(!got.back().tag.has_value(), c.last_null) << c.doc;
    // Equal values in the ids' order.
    for (size_t i = 1; i < got.size(); ++i) {
      if (got[i].tag == got[i - 1].tag) {
        EXPECT_LT(got[i - 1].id, got[i].id) << c.doc << " at " << i;
      }
    }
  }
}

// Texts order and compare by their bytes on every store, also in a PostgreSQL database made
// with a language's collation (which puts "a" before "B").
TEST_P(StoreAnswers, TextsOrderByTheirBytes) {
  DBConfig cfg = Config();
  std::string language_db;
  if (Dialect() == "postgres") {
    language_db = "velqor_en_" + ids::RandomHex(4);
    auto made = Raw(Sql("CREATE DATABASE " + language_db +
                        " TEMPLATE template0 LOCALE_PROVIDER icu ICU_LOCALE 'en-US'"));
    ASSERT_TRUE(made.ok()) << made.error().Text();
    cfg.Postgres.DBName = language_db;
  }
  {
    auto opened = NewDB(cfg);
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    DBClient& db = *opened->value;
    std::vector<Row> rows;
    for (const char* id : {"a", "B", "z", "Z", "0", "\xc3\xa9"}) rows.push_back(R(id));
    auto n = db.Save(ctx_, project_, table_, rows);
    ASSERT_TRUE(n.ok()) << n.error().Text();
    auto ids = [&](std::string_view doc, bool sorted) {
      std::vector<Row> got;
      auto r = db.FindFilter(ctx_, project_, table_, Doc(doc), got);
      EXPECT_TRUE(r.ok()) << doc << ": " << r.error().Text();
      std::vector<std::string> out;
      for (const auto& g : got) out.push_back(g.id);
      if (sorted) std::sort(out.begin(), out.end());
      return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(ids(R"({"filter":{"id":{"$gt":"z"}}})", true), V{"\xc3\xa9"});
    EXPECT_EQ(ids(R"({"filter":{"id":{"$lt":"B"}}})", true), V{"0"});
    EXPECT_EQ(ids(R"({"sort":{"id":1}})", false), (V{"0", "B", "Z", "a", "z", "\xc3\xa9"}));
    EXPECT_EQ(ids(R"({"sort":{"name":-1}})", false), (V{"\xc3\xa9", "z", "a", "Z", "B", "0"}));
    if (!language_db.empty()) {
      EXPECT_FALSE(db.DropDB(ctx_, project_));
    }
    opened->clean();
  }
  if (!language_db.empty()) {
    auto dropped = Raw(Sql("DROP DATABASE " + language_db));
    EXPECT_TRUE(dropped.ok()) << dropped.error().Text();
  }
}

// A store lock let go is free at once: a run that starts right after the last one ended is
// not told that one is still running.
TEST_P(StoreAnswers, AStoreLockLetGoIsFreeAtOnce) {
  if (Dialect() == "sqlite") GTEST_SKIP() << "a SQLite store's lock holds nothing";
  const std::string name = "lock-" + ids::RandomHex(4);
  int refused = 0;
  for (int i = 0; i < 20; ++i) {
    auto first = Client().TryLock(ctx_, name);
    ASSERT_TRUE(first.ok()) << first.error().Text();
    ASSERT_TRUE(*first);
    auto second = Client().TryLock(ctx_, name);
    ASSERT_TRUE(second.ok()) << second.error().Text();
    EXPECT_FALSE(*second) << "taken twice";
    second->reset();
    // A session left idle, so that the next try takes it at once rather than after a connect.
    ASSERT_TRUE(Handle().pool().Acquire(ctx_).ok());
    first->reset();
    auto again = Client().TryLock(ctx_, name);
    ASSERT_TRUE(again.ok()) << again.error().Text();
    refused += !*again;
  }
  EXPECT_EQ(refused, 0) << "of 20 tries right after the lock was let go";
}

INSTANTIATE_TEST_SUITE_P(All, StoreAnswers, ::testing::ValuesIn(testing::AllDialects()), testing::DialectName);

}  // namespace
}  // namespace velqor::service::reldb
