// The SQL that query documents become on each dialect, checked as text and parameters.
#include <gmock/gmock.h>

#include "base/clock.h"
#include "json/json.h"
#include "service/reldb/query.h"
#include "service/util/timex/timex.h"

namespace velqor::service::reldb {
namespace {

using ::testing::ElementsAre;

// A rendered statement in comparable form: text with ? marks, and args as plain strings in the
// order of those marks. Rendering with question marks on PostgreSQL too lets one expected string
// serve several dialects.
struct Built {
  std::string text;
  std::vector<std::string> args;
};

// Flattens bound values to text so that they compare with string lists. A null turns into the word
// NULL, which a bound text "NULL" would also give, and the kind of a value is lost; a test that
// cares about the kind looks at args() directly.
std::vector<std::string> ArgTexts(const Sql& s) {
  std::vector<std::string> out;
  for (const auto& v : s.args()) out.push_back(v.is_null() ? "NULL" : v.ToText());
  return out;
}

// Holds the two routes the tests take from a document to SQL: Where runs just the filter
// translation, Select runs the whole chain up to a finished statement. Both go through Doc, so a
// document that doesn't parse fails the test that used it.
class Text : public ::testing::Test {
 protected:
  // The check on the error is non-fatal, because a function that returns a value can't use ASSERT.
  // After a failed parse the test goes on with whatever q holds by then, so read the first failure
  // reported and not the mismatches after it.
  QueryOption Doc(std::string_view text) {
    QueryOption q;
    Error e = json::Unmarshal(text, q);
    EXPECT_FALSE(e) << e.Text();
    return q;
  }
  // The WHERE conditions of a filter document on a dialect.
  Built Where(std::string_view dialect, std::string_view filter_doc) {
    auto d = DialectFor(dialect);
    // The filter is spliced in as raw JSON, so callers pass a complete JSON value, braces
    // included.
    QueryOption q = Doc(std::string("{\"filter\":") + std::string(filter_doc) + "}");
    QueryTranslator t(*d, clock_);
    std::vector<Sql> conds;
    Error e = t.QueryFilter(q.Filter, conds);
    EXPECT_FALSE(e) << filter_doc << ": " << e.Text();
    // With no conditions the join gives an empty text. That is how the tables below express a
    // filter that was dropped: they expect "" and no arguments.
    Sql w = Sql::Join(conds, " AND ");
    return {w.Render(PlaceholderStyle::kQuestion), ArgTexts(w)};
  }
  // Runs the translator in a fixed order: projection first, then the cuts the holder imposes on
  // projection and sort, then the filter, and last the statement built from what is left in w. The
  // steps share w, so a changed order would let Select see names the holder should have removed.
  // The default Model sets no limits on names.
  Built Select(std::string_view dialect, std::string_view doc, const Model& holder = Model()) {
    auto d = DialectFor(dialect);
    QueryTranslator t(*d, clock_);
    WorkingQuery w{Doc(doc), {}};
    t.InitProjection(w, false);
    t.FilterProject(holder, w);
    t.FilterSort(holder, w);
    FilterParts f;
    Error e = t.FilterScope(w, f);
    EXPECT_FALSE(e) << doc << ": " << e.Text();
    Sql s = t.Select(d->Table("p", "t"), w, f, !w.q.Distinct.empty());
    return {s.Render(PlaceholderStyle::kQuestion), ArgTexts(s)};
  }

  // Stands at noon on 2 March 2024, so words such as "today" turn into the same dates on every
  // run.
  ManualClock clock_{LocalTime(2024, 3, 2, 12, 0, 0)};
};

// Conditions come out in sorted key order, not in document order: {"x":{"$ne":3,"$lte":4}} gives
// <= before !=, and "$or" comes before "a". The arguments follow the same order, so text and args
// of a row must be changed together.
TEST_F(Text, Operators) {
  struct Case {
    const char* filter;
    const char* sqlite;  // PostgreSQL quotes the same way; MySQL with back-quotes
    std::vector<std::string> args;
  };
  // A few rules these rows fix: $in and $nin drop repeated values while a list under $not keeps
  // them; $in with something other than a list adds no condition; an empty $in becomes in (NULL),
  // which matches no row. A range under $not is negated as a whole, so t >= 1 AND t < 5 turns into
  // t < 1 OR t >= 5.
  const std::vector<Case> cases = {
      {R"({"name":"a"})", R"("name" = ?)", {"a"}},
      {R"({"name":null})", R"("name" IS NULL)", {}},
      {R"({"age":{"$gte":18,"$lt":65}})", R"("age" >= ? AND "age" < ?)", {"18", "65"}},
      {R"({"x":{"$eq":null},"y":{"$ne":null}})", R"("x" IS NULL AND "y" is not NULL)", {}},
      {R"({"x":{"$ne":3,"$lte":4}})", R"("x" <= ? AND "x" != ?)", {"4", "3"}},
      {R"({"s":{"$in":["a","b","a"]}})", R"("s" in (?,?))", {"a", "b"}},
      {R"({"s":{"$in":[]}})", R"("s" in (NULL))", {}},
      {R"({"s":{"$nin":[]}})", R"("s" not in (NULL))", {}},
      {R"({"s":{"$nin":[1,1,2]}})", R"("s" not in (?,?))", {"1", "2"}},
      {R"({"s":{"$in":"a"}})", "", {}},
      {R"({"s":["a","b"]})", R"("s" in (?,?))", {"a", "b"}},
      {R"({"x":{"$exists":true},"y":{"$exists":false},"z":{"$exists":"yes"}})",
       R"("x" is not null AND "y" is null)", {}},
      {R"({"id":{"$not":"a"}})", R"("id" <> ?)", {"a"}},
      {R"({"id":{"$not":["a","b","a"]}})", R"("id" NOT IN (?,?,?))", {"a", "b", "a"}},
      {R"({"id":{"$not":null}})", R"("id" IS NOT NULL)", {}},
      {R"({"t":{"$not":{"$gte":1,"$lt":5}},"k":2})", R"("k" = ? AND ("t" < ? OR "t" >= ?))", {"2", "1", "5"}},
      {R"({"t":{"$not":{"$gt":5,"$in":["a"]}}})", R"("t" NOT IN (?) AND "t" <= ?)", {"a", "5"}},
      {R"({"t":{"$not":{"$in":[1],"$size":3}}})", R"("t" NOT IN (?))", {"1"}},
      {R"({"a":1,"$or":[{"b":2},{"c":3,"d":4}]})", R"(("b" = ? OR ("c" = ? AND "d" = ?)) AND "a" = ?)",
       {"2", "3", "4", "1"}},
      {R"({"$or":[]})", "", {}},
      {R"({"$or":[{}]})", "", {}},
      {R"({"$or":["x"]})", "", {}},
      {R"({"$or":5})", "", {}},
      {R"({"$or":{"b":2,"c":3}})", R"(("b" = ? AND "c" = ?))", {"2", "3"}},
      {R"({"$or":[{"b":[1,2]}]})", R"("b" in (?,?))", {"1", "2"}},
      {R"({"$and":[{"b":{"$gt":1}},{"b":{"$lt":5}}]})", R"(("b" > ? AND "b" < ?))", {"1", "5"}},
      {R"({"$gt":5})", R"("$gt" > ?)", {"5"}},
      {R"({"col":{"x":5}})", R"("col" = ?)", {"5"}},
      {R"({"col":{"$size":5}})", R"("col" = ?)", {"5"}},
      {R"({"col":{"x":{"$gt":1}}})", R"("col" > ?)", {"1"}},
      {R"({"col":{"$or":[{"other":1}]}})", R"("other" = ?)", {"1"}},
      {R"({"big":1000000,"small":0.000015})", R"("big" = ? AND "small" = ?)", {"1000000", "1.5e-05"}},
      // Names are identifiers, whatever they hold.
      {R"({"a\") FROM x --":1})", R"("a"") FROM x --" = ?)", {"1"}},
      {R"({"\"q\"":1})", R"("q" = ?)", {"1"}},
  };
  // PostgreSQL is compared by text alone; the arguments are checked on SQLite.
  for (const auto& c : cases) {
    Built b = Where("sqlite3", c.filter);
    EXPECT_EQ(b.text, c.sqlite) << c.filter;
    EXPECT_EQ(b.args, c.args) << c.filter;
    EXPECT_EQ(Where("postgres", c.filter).text, c.sqlite) << c.filter;
  }
  EXPECT_EQ(Where("mysql", R"({"name":"a","a b":{"$gt":1}})").text, "`a b` > ? AND `name` = ?");
  // A back-quote inside a MySQL name is doubled, so it can't end the quoted name early.
  EXPECT_EQ(Where("mysql", R"({"a`b":1})").text, "`a``b` = ?");
}

// An object as a value inside the object form of $or or $and is an error and not a silently
// dropped condition. The error names the innermost group: for $and inside a list member of $or it
// reports $and. The call goes to FilterScope directly, since Where expects success.
TEST_F(Text, AnObjectInsideTheObjectFormOfOrAndAndIsRefused) {
  struct Case {
    const char* filter;
    const char* op;
    const char* key;
  };
  const std::vector<Case> cases = {
      {R"({"$or":{"n":{"$gt":1}}})", "$or", "n"},
      {R"({"$and":{"a":1,"b":{"x":2}}})", "$and", "b"},
      {R"({"$or":[{"$and":{"n":{"$lt":3}}}]})", "$and", "n"},  // inside a list member
      {R"({"col":{"$or":{"x":{"$in":[1]}}}})", "$or", "x"},    // under a column's object
  };
  for (const auto& c : cases) {
    for (const char* dialect : {"sqlite3", "postgres", "mysql"}) {
      auto d = DialectFor(dialect);
      QueryTranslator t(*d, clock_);
      WorkingQuery w{Doc(std::string("{\"filter\":") + c.filter + "}"), {}};
      FilterParts f;
      Error err = t.FilterScope(w, f);
      // Fatal on purpose: without an error there is no message worth comparing on the next line.
      ASSERT_TRUE(err) << c.filter << " on " << dialect;
      EXPECT_EQ(err.Text(), ErrObjectInGroup(c.op, c.key).Text()) << c.filter;
    }
  }
  // The loop compares against the function that builds the message, so it would pass with any
  // wording. The literal here fixes the wording itself.
  EXPECT_EQ(ErrObjectInGroup("$or", "n").Text(),
            R"(reldb: $or as an object compares keys with plain values; "n" holds an object)");
  // Plain values, lists and nulls in the object form stay equalities.
  EXPECT_EQ(Where("sqlite3", R"({"$and":{"a":[1,2],"b":null}})").text, R"(("a" IN (?,?) AND "b" IS NULL))");
}

// The search text is turned into a LIKE or GLOB pattern. A leading ^ removes the wildcard in front
// and a trailing $ the one behind, so "ab" gives %ab%, "^ab" gives ab% and "^ab$" gives ab.
// Numbers and booleans are searched as their text, and an empty text adds no condition.
TEST_F(Text, RegexPatterns) {
  struct Case {
    const char* value;
    const char* pattern;  // null: no condition
  };
  for (const Case& c : std::vector<Case>{{R"("^ab")", "ab%"},
                                         {R"("ab$")", "%ab"},
                                         {R"("^ab$")", "ab"},
                                         {R"("ab")", "%ab%"},
                                         {R"("^")", "%"},
                                         {R"("$")", "%"},
                                         {"12", "%12%"},
                                         {"true", "%true%"},
                                         {R"("")", nullptr},
                                         {R"("a%_")", "%a!%!_%"}}) {
    // The value is raw JSON, which is why the strings in the table carry their own quotes and 12
    // and true do not. The wildcards % and _ are escaped with !, so "a%_" searches for those very
    // characters.
    Built b = Where("postgres", std::string(R"({"s":{"$regex":)") + c.value + "}}");
    if (!c.pattern) {
      EXPECT_EQ(b.text, "") << c.value;
      continue;
    }
    EXPECT_EQ(b.text, R"("s" like ? ESCAPE '!')") << c.value;
    EXPECT_THAT(b.args, ElementsAre(c.pattern)) << c.value;
  }
  // SQLite's LIKE folds letter case: there the search is a GLOB, its own characters bracketed.
  for (const Case& c : std::vector<Case>{{R"("^ab")", "ab*"},
                                         {R"("ab$")", "*ab"},
                                         {R"("a%_!")", "*a%_!*"},
                                         {R"("^a*?[b]$")", "a[*][?][[]b]"},
                                         {R"("")", nullptr}}) {
    // In GLOB the special characters are *, ? and [, and putting one in brackets makes it literal:
    // "^a*?[b]$" becomes a[*][?][[]b]. The characters %, _ and ! have no meaning there and stay as
    // they are.
    Built b = Where("sqlite3", std::string(R"({"s":{"$regex":)") + c.value + "}}");
    if (!c.pattern) {
      EXPECT_EQ(b.text, "") << c.value;
      continue;
    }
    EXPECT_EQ(b.text, R"("s" GLOB ?)") << c.value;
    EXPECT_THAT(b.args, ElementsAre(c.pattern)) << c.value;
  }
  // Under $not the pattern match is negated with NOT GLOB and the comparison is turned around, $gt
  // into <=.
  EXPECT_EQ(Where("sqlite3", R"({"t":{"$not":{"$gt":5,"$regex":"a"}}})").text, R"("t" NOT GLOB ? AND "t" <= ?)");
}

TEST_F(Text, JsonPaths) {
  // A dotted name reads into a JSON column: the first part is the column and the rest is the path.
  // The path is bound twice, once to check the type of the value and once to compare it. The CASE
  // has no ELSE, so a text that isn't valid JSON gives NULL and the row doesn't match. The binary
  // cast makes the comparison exact to the letter case.
  Built my = Where("mysql", R"({"command.name":"x"})");
  // Only a text that is a document is read into.
  EXPECT_EQ(my.text, "(CASE WHEN JSON_VALID(`command`) THEN (JSON_TYPE(JSON_EXTRACT(`command`,?)) IN ('STRING') AND "
                     "JSON_UNQUOTE(JSON_EXTRACT(`command`,?)) = CAST(? AS BINARY)) END)");
  EXPECT_THAT(my.args, ElementsAre("$.name", "$.name", "x"));
  // Here each step of the path is a separate argument, and the value is bound as JSON text, so the
  // string x travels with its quotes as "x".
  Built pg = Where("postgres", R"({"command.a.b":{"$eq":"x"}})");
  EXPECT_EQ(pg.text, R"((CASE WHEN ("command")::text ~ '^[[:space:]]*[[{].*[]}][[:space:]]*$' THEN )"
                     R"(jsonb_extract_path(pg_temp.velqor_document(("command")::text),?,?) = ?::jsonb END))");
  EXPECT_THAT(pg.args, ElementsAre("a", "b", "\"x\""));
  // SQLite reports true and false as JSON types of their own, so the type check alone decides and
  // no value is bound.
  EXPECT_EQ(Where("sqlite3", R"({"c.ok":true})").text,
            R"((CASE WHEN json_valid("c") THEN (json_type("c",?) IN ('true')) END))");
  EXPECT_THAT(Where("postgres", R"({"c.ok":false})").args, ElementsAre("ok", "false"));
  // A large whole number keeps its digits as an argument and doesn't turn into 1e+06.
  EXPECT_THAT(Where("postgres", R"({"c.n":1000000})").args, ElementsAre("n", "1000000"));
  // A list on a path becomes one full condition per value, joined with OR inside parentheses so
  // that the AND after it binds correctly. The time is given as plain text here, so its column
  // stays bare.
  Built alts = Where("sqlite3", R"({"command.name":["x","y"],"time":{"$gte":"2024-01-01 00:00:00"}})");
  EXPECT_EQ(alts.text,
            R"(((CASE WHEN json_valid("command") THEN (json_type("command",?) IN ('text') AND json_extract("command",?) = ?) END) OR )"
            R"((CASE WHEN json_valid("command") THEN (json_type("command",?) IN ('text') AND json_extract("command",?) = ?) END)))"
            R"( AND "time" >= ?)");
  // An empty list on a path leaves no alternatives and so no condition, unlike $in with an empty
  // list on a plain column.
  EXPECT_EQ(Where("sqlite3", R"({"command.name":[]})").text, "");
  // The column of a path is a quoted name too.
  EXPECT_EQ(Where("mysql", R"({"a`) x.k":1})").text,
            "(CASE WHEN JSON_VALID(`a``) x`) THEN (JSON_TYPE(JSON_EXTRACT(`a``) x`,?)) IN "
            "('INTEGER','UNSIGNED INTEGER','DOUBLE','DECIMAL') AND JSON_UNQUOTE(JSON_EXTRACT(`a``) x`,?)) = ?) END)");
  // JsonFilter returns an expression with the path written into it as literals, without arguments.
  // That is why quoting matters here: a single quote in a path step is doubled to stay inside the
  // SQL string.
  auto d = DialectFor("postgres");
  QueryTranslator t(*d, clock_);
  EXPECT_EQ(t.JsonFilter("a.b.c"), R"(json_extract_path_text("a"::json,'b','c'))");
  EXPECT_EQ(QueryTranslator(*DialectFor("mysql"), clock_).JsonFilter("a.b'c"),
            R"(JSON_EXTRACT(`a`,'$."b''c"'))");
  EXPECT_EQ(QueryTranslator(*DialectFor("mysql"), clock_).JsonFilter("a.b\\"),
            R"(JSON_EXTRACT(`a`,'$."b\\"'))");
}

TEST_F(Text, TimeValuesFormatTheColumn) {
  // A time value made this way is recognised as a time and not as text, and that is what brings in
  // the formatting of the column.
  nlohmann::json t = util::timex::MakeTimeValue(LocalTime(2024, 1, 2, 3, 4, 5));
  // The column is cut to whole seconds on each dialect, so a stored time with fractions of a
  // second still equals a value without them.
  for (auto [dialect, cmp] : std::vector<std::pair<const char*, const char*>>{
           {"mysql", "DATE_FORMAT(`time`,'%Y-%m-%d %H:%i:%s') >= ?"},
           {"sqlite3", "strftime('%Y-%m-%d %H:%M:%S',\"time\") >= ?"},
           {"postgres", "date_trunc('second',\"time\") >= ?"}}) {
    auto d = DialectFor(dialect);
    QueryTranslator tr(*d, clock_);
    std::vector<Sql> conds;
    ASSERT_FALSE(tr.Operator(conds, "time", "time", nlohmann::json{{"$gte", t}}));
    ASSERT_EQ(conds.size(), 1u);
    EXPECT_EQ(conds[0].Render(PlaceholderStyle::kQuestion), cmp);
    ASSERT_EQ(conds[0].args().size(), 1u);
    // The argument stays a real time value; the formatting applies to the column side.
    EXPECT_EQ(conds[0].args()[0].kind(), Value::Kind::kTime);
    // Operator appends to the list, so it must be emptied before the next call or conds[0] would
    // still be the earlier condition.
    conds.clear();
    // A plain time and a list of times compare to the second too.
    ASSERT_FALSE(tr.Operator(conds, "time", "time", t));
    // The expected text is derived from the >= form by swapping the operator. The position found
    // in one copy of cmp is valid in the other because both hold the same text.
    EXPECT_EQ(conds[0].Render(PlaceholderStyle::kQuestion), std::string(cmp).replace(std::string(cmp).find(">="), 2, "="));
    conds.clear();
    ASSERT_FALSE(tr.Operator(conds, "time", "time", nlohmann::json{{"$in", {t, t}}}));
    // The same time given twice is bound once, hence a single mark in the list.
    EXPECT_EQ(conds[0].Render(PlaceholderStyle::kQuestion), std::string(cmp).replace(std::string(cmp).find(">= ?"), 4, "in (?)"));
  }
}

// The word means "today". Under time it becomes a half-open range taken from the fixed clock, from
// 2024-03-02 00:00:00 up to but not including 2024-03-03 00:00:00. Under name the same word stays
// an ordinary text to compare with.
TEST_F(Text, TimeWordsAreRewrittenFirst) {
  Built b = Where("postgres", R"({"time":"今天","name":"今天"})");
  EXPECT_EQ(b.text, R"("name" = ? AND date_trunc('second',"time") >= ? AND date_trunc('second',"time") < ?)");
  EXPECT_THAT(b.args, ElementsAre("今天", "2024-03-02 00:00:00", "2024-03-03 00:00:00"));
}

TEST_F(Text, GroupingAndProjection) {
  // Once there are aggregates, a projected column that isn't grouped is left out: name doesn't
  // reach the SELECT.
  EXPECT_EQ(Select("postgres", R"({"groupFields":{"total":{"$sum":"$value"}},"project":{"name":1}})").text,
            R"(SELECT sum("value") AS "total" FROM "p"."t")");
  // A number under $sum is written into the SQL and not bound, which is where 1e+06 comes from.
  EXPECT_EQ(Select("mysql", R"({"groupFields":{"n":{"$sum":1},"m":{"$sum":1000000}}})").text,
            "SELECT sum(1e+06) AS `m`,sum(1) AS `n` FROM `p`.`t`");
  // $first and $last are rendered as min and max, and a column may be named with or without the
  // leading $.
  EXPECT_EQ(Select("sqlite3", R"({"groupFields":{"t0":{"$first":"$time"},"t1":{"$last":"time"}}})").text,
            R"(SELECT min("time") AS "t0",max("time") AS "t1" FROM "t")");
  // An unsupported aggregate is skipped, and with nothing else to select the statement falls back
  // to *.
  EXPECT_EQ(Select("sqlite3", R"({"groupFields":{"m":{"$median":"$v"}}})").text, R"(SELECT * FROM "t")");
  EXPECT_EQ(Select("sqlite3", R"({"groupFields":{"n":{"$avg":{"$sum":2}}}})").text, R"(SELECT sum(2) AS "n" FROM "t")");
  // A group by formatted date is grouped by its alias and sorted by it even without a sort in the
  // document. PostgreSQL puts nulls last in ascending order by default, so NULLS FIRST brings it
  // in line with MySQL and SQLite.
  EXPECT_EQ(Select("postgres",
                   R"({"groupBy":{"day":{"$dateToString":{"format":"%Y-%m-%d","date":"$time"}}}})").text,
            R"(SELECT to_char("time",'YYYY-MM-DD') AS "day" FROM "p"."t" GROUP BY "day" ORDER BY "day" asc NULLS FIRST)");
  EXPECT_EQ(Select("mysql", R"({"groupBy":{"day":{"$dateToString":{"format":"%Y-%m-%d","date":"$time"}}}})").text,
            "SELECT DATE_FORMAT(`time`,'%Y-%m-%d') AS `day` FROM `p`.`t` GROUP BY `day` ORDER BY `day` asc");
  // A sort given in the document takes the place of the ascending order a time group gets by
  // itself.
  EXPECT_EQ(Select("sqlite3", R"({"groupBy":{"h":{"$hour":"$time"}},"sort":{"h":-1}})").text,
            R"(SELECT strftime('%H',"time") AS "h" FROM "t" GROUP BY "h" ORDER BY "h" desc)");
  EXPECT_EQ(Select("sqlite3", R"({"groupBy":{"d":{"$dateToString":{"format":"%d","date":"$time"}}}})").text,
            R"(SELECT * FROM "t")");
  // An empty value groups by the key's own column, a "$" text gives the column with the key as
  // alias, and a number is ignored. Plain columns are grouped by column name, not by alias.
  EXPECT_EQ(Select("sqlite3", R"({"groupBy":{"dev":"$table","k":"","x":5}})").text,
            R"(SELECT "table" AS "dev","k" FROM "t" GROUP BY "table","k")");
  // An alias that looks like SQL is still one quoted name, and a key holding " AS " is no
  // expression: a column of the projection that is not grouped is left out.
  EXPECT_EQ(Select("sqlite3", R"({"groupBy":{"a) FROM x --":"$b"},"project":{"c AS d":1,"b":1}})").text,
            R"(SELECT "b","b" AS "a) FROM x --" FROM "t" GROUP BY "b")");
  EXPECT_EQ(Select("sqlite3", R"({"groupFields":{"n":{"$sum":"x) FROM y --"}}})").text,
            R"(SELECT sum("x) FROM y --") AS "n" FROM "t")");
  // Distinct columns replace the projection.
  EXPECT_EQ(Select("sqlite3", R"({"project":{"a":0,"":1},"distinct":{"b":1}})").text,
            R"(SELECT DISTINCT "b" FROM "t")");
  // The value in a projection isn't looked at here: a is selected although it holds 0. The empty
  // name is skipped.
  EXPECT_EQ(Select("sqlite3", R"({"project":{"a":0,"":1}})").text, R"(SELECT "a" FROM "t")");
}

struct Named {
  std::string id;
  std::string name;
  std::string loose;  // stored under its member name: not a declared column
  VELQOR_FIELDS(Named, VELQOR_F(id, "id", json::Column{"id"}), VELQOR_F(name, "name", json::Column{"name"}),
                VELQOR_F(loose, "loose"))
};

// A holder with declared columns limits both lists to them: x and loose vanish from the
// projection, and the sort by x goes too. A MapRow declares no columns, so its names pass through.
TEST_F(Text, RecordHoldersRestrictProjectionAndSort) {
  std::vector<Named> rows;
  EXPECT_EQ(Select("sqlite3", R"({"project":{"id":1,"x":1,"loose":1},"sort":{"x":1}})", rows).text,
            R"(SELECT "id" FROM "t")");
  MapRow map;
  EXPECT_EQ(Select("sqlite3", R"({"project":{"a":1},"sort":{"x":1}})", map).text,
            R"(SELECT "a" FROM "t" ORDER BY "x" asc)");
  // With grouping its groups and aggregates are names too, and no other.
  EXPECT_EQ(Select("sqlite3", R"({"groupBy":{"x":""},"sort":{"x":1}})", rows).text,
            R"(SELECT "x" FROM "t" GROUP BY "x" ORDER BY "x" asc)");
  // The alias g and the aggregate n may be sorted by although Named has neither, while "u;" is
  // dropped from both lists.
  EXPECT_EQ(Select("sqlite3", R"({"groupBy":{"g":"$name"},"groupFields":{"n":{"$sum":1}},"project":{"u;":1},"sort":{"n":-1,"u;":1},"sorts":[{"g":1}]})", rows).text,
            R"(SELECT sum(1) AS "n","name" AS "g" FROM "t" GROUP BY "name" ORDER BY "n" desc,"g" asc)");
}

// Sort directions are 1 and -1; any other integer, such as the 2 for c, drops that column. The
// entries of sorts follow those of sort, and being a list they keep the order they were written
// in.
TEST_F(Text, SortAndPaging) {
  EXPECT_EQ(Select("sqlite3", R"({"sort":{"a":1,"b":-1,"c":2}})").text,
            R"(SELECT * FROM "t" ORDER BY "a" asc,"b" desc)");
  EXPECT_EQ(Select("sqlite3", R"({"sort":{"a":1},"sorts":[{"b":-1},{"c":1}]})").text,
            R"(SELECT * FROM "t" ORDER BY "a" asc,"b" desc,"c" asc)");
  struct Case {
    const char* doc;
    const char* tail;
  };
  // OFFSET appears only with a limit and a skip above zero. A negative limit means no limit, while
  // a limit of 0 is kept and returns no rows.
  for (const Case& c : std::vector<Case>{{R"({"limit":10})", " LIMIT 10"},
                                         {R"({"skip":20,"limit":10})", " LIMIT 10 OFFSET 20"},
                                         {R"({"skip":0,"limit":10})", " LIMIT 10"},
                                         {R"({"skip":20})", ""},
                                         {R"({"skip":-1,"limit":10})", " LIMIT 10"},
                                         {R"({"limit":-1})", ""},
                                         {R"({"limit":0})", " LIMIT 0"}}) {
    EXPECT_EQ(Select("postgres", c.doc).text, std::string(R"(SELECT * FROM "p"."t")") + c.tail) << c.doc;
  }
  // Parsed without Doc, which would report the expected error as a failure.
  QueryOption bad;
  EXPECT_TRUE(json::Unmarshal(R"({"sort":{"a":1.5}})", bad)) << "a sort value must be an integer";
}

TEST(RemoveDuplicatesTest, KeepsFirstOccurrences) {
  using J = nlohmann::json;
  EXPECT_EQ(RemoveDuplicates(J::parse("[1,2,1,3]")), J::parse("[1,2,3]"));
  EXPECT_EQ(RemoveDuplicates(J::parse(R"(["b","a","b"])")), J::parse(R"(["b","a"])"));
  // A list that holds another list comes back unchanged, its second 1 included.
  EXPECT_EQ(RemoveDuplicates(J::parse("[1,[2],1]")), J::parse("[1,[2],1]"));
  EXPECT_EQ(RemoveDuplicates(J::parse("[]")), J::parse("[]"));
  // Values of different types stay apart: the text "1" and the number 1 both remain, and the
  // repeated null goes.
  EXPECT_EQ(RemoveDuplicates(J::parse(R"([null,"1",1,null,true])")), J::parse(R"([null,"1",1,true])"));
  EXPECT_EQ(RemoveDuplicates(std::vector<int>{3, 1, 3, 2, 1}), (std::vector<int>{3, 1, 2}));
}

}  // namespace
}  // namespace velqor::service::reldb
