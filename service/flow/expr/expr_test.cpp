/*
 * Checks how templates are split into expressions and what those expressions evaluate to. Parse
 * results are flattened into comparable shapes, visitors are driven with a hand-made node, and
 * Evaluate or Call runs in a context that With builds from the fixture. That context holds the
 * variables as JSON text, fake data, a manual clock and a script runner that records its input and
 * returns a preset answer, so no script is executed. Tests that read through the caches must set
 * redis_ before they call With, because With copies the pointer into the context.
 */
#include "service/flow/expr/expr.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/ids.h"
#include "service/interfaces/test_fake_data.h"
#include "service/redisdb/test_env.h"
#include "service/util/timex/scoped_tz.h"

namespace velqor::service::flow::expr {
namespace {

using Json = nlohmann::json;
using interfaces::testing::FakeData;

// An expression as the tests compare it: Start, End, Content, Variable.
struct Shape {
  // Offsets into the whole template with end exclusive, also for a script's children, so end -
  // start is the length of content: "{{x.y}}" at 2 to 9 has 7 characters.
  int start, end;
  // content keeps the markers and inner blanks as written, while variable has the markers taken
  // off: "{{ a }}" gives " a ".
  std::string content, variable;
  // Compares all four members, so EXPECT_EQ on two vectors also fails on a missing, extra or
  // misplaced expression.
  bool operator==(const Shape&) const = default;
};
// GoogleTest finds this operator by argument lookup and uses it in failure messages; the quotes
// make blanks at the ends visible.
std::ostream& operator<<(std::ostream& os, const Shape& s) {
  return os << "{" << s.start << " " << s.end << " '" << s.content << "' '" << s.variable << "'}";
}
// Flattens one level. Children are not followed, so a test of a script's inside calls this again
// on Children().
std::vector<Shape> Shapes(const std::vector<ExprPtr>& es) {
  std::vector<Shape> out;
  for (const auto& e : es) out.push_back({e->Start(), e->End(), e->Content(), e->Variable()});
  return out;
}

class ExprTest : public ::testing::Test {
 protected:
  // Runs before each test, so Init has to bear being called repeatedly in one process.
  void SetUp() override { Init(); }

  // A call context with these variables and a script runner that records what it was given.
  ::velqor::Context With(const std::string& variables) {
    // Unqualified Context is this namespace's own struct of evaluation inputs; the general call
    // context is written ::velqor::Context, and WithContext attaches the one to the other.
    Context c;
    c.Variables = variables;
    c.DataClient = data_;
    // Null unless the test has already set redis_; a client made later does not reach this
    // context.
    c.RedisClient = redis_;
    // New caches for each context, so nothing held in memory for one With answers for another.
    c.Caches = std::make_shared<cache::Caches>(clock_);
    c.clock = clock_;
    // Captures the fixture by this, so a context must not be evaluated after its test has ended.
    c.Run = [this](const ::velqor::Context&, std::string_view, std::string_view script,
                   const std::vector<Json>& args) -> Result<Json> {
      // Stored as an owned string, because a view may not outlive the call.
      scripts_.emplace_back(script);
      args_.push_back(args);
      // Read when the script runs, so a test can change answer_ between two evaluations of the
      // same context.
      return answer_;
    };
    return WithContext(::velqor::Context::Background(), std::move(c));
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<FakeData> data_ = std::make_shared<FakeData>();
  std::shared_ptr<redisdb::Client> redis_;
  std::vector<std::string> scripts_;
  std::vector<std::vector<Json>> args_;
  Json answer_ = nullptr;
};

// Kinds are told apart by Variable: a system time has none, a previous-node variable its path
// untrimmed, a system variable its trimmed id behind "#$systemVariable.".
TEST_F(ExprTest, ParseSplitsATemplateIntoExpressionsInTextOrder) {
  struct Case {
    std::string tmpl;
    std::vector<Shape> want;
  };
  // The prefix "#$time" is enough for a system time, so "{{#$timer}}" is one too and has an empty
  // Variable. "#$table" is no such prefix and gives a previous-node variable. For the system
  // variable, 2 characters of text plus 25 of expression end at 27, blanks included, although
  // Variable is trimmed. A lone "}" stays text, and an empty template gives no expressions instead
  // of one empty text.
  const std::vector<Case> cases = {
      {"a {{x.y}} b", {{0, 2, "a ", ""}, {2, 9, "{{x.y}}", "x.y"}, {9, 11, " b", ""}}},
      {"{{ a }}{{b}}", {{0, 7, "{{ a }}", " a "}, {7, 12, "{{b}}", "b"}}},
      {"{{#$time.date}}", {{0, 15, "{{#$time.date}}", ""}}},
      {"{{#$timer}}", {{0, 11, "{{#$timer}}", ""}}},
      {"v={{#$systemVariable. v1 }}", {{0, 2, "v=", ""}, {2, 27, "{{#$systemVariable. v1 }}", "#$systemVariable.v1"}}},
      {"{{#$table.name}}", {{0, 16, "{{#$table.name}}", "#$table.name"}}},
      {"x{#1+2#}", {{0, 1, "x", ""}, {1, 8, "{#1+2#}", ""}}},
      {"no markers } here", {{0, 17, "no markers } here", ""}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.tmpl);
    ASSERT_TRUE(got.ok()) << c.tmpl << ": " << got.error().Text();
    EXPECT_EQ(Shapes(*got), c.want) << c.tmpl;
  }
}

TEST_F(ExprTest, AScriptsChildrenAlternateItsOwnTextAndItsExpressionsWithNoGap) {
  auto got = Parse("x{# {{a}}+{{#$time}}#}y");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->size(), 3u);
  // Index 1, because the texts "x" and "y" around the script are expressions of their own.
  const ExprPtr& script = (*got)[1];
  EXPECT_EQ(Shape({1, 22, "{# {{a}}+{{#$time}}#}", ""}),
            Shape({script->Start(), script->End(), script->Content(), script->Variable()}));
  // The children run from 3, just after "{#", to 20, just before "#}", and each starts where the
  // one before ended: 3-4, 4-9, 9-10, 10-20. The script's own markers belong to no child.
  EXPECT_EQ(Shapes(script->Children()),
            (std::vector<Shape>{{3, 4, " ", ""}, {4, 9, "{{a}}", "a"}, {9, 10, "+", ""},
                                {10, 20, "{{#$time}}", ""}}));

  // A script without expressions still has one child holding its whole text.
  auto alone = Parse("{#1+2#}");
  ASSERT_TRUE(alone.ok());
  EXPECT_EQ(Shapes((*alone)[0]->Children()), (std::vector<Shape>{{2, 5, "1+2", ""}}));
}

TEST_F(ExprTest, ParseNamesTheMissingEndMarkerAndTheTextSearched) {
  struct Case {
    std::string tmpl, want;
  };
  // The quoted text starts after everything that identified the kind, so "{{#$time" leaves '' and
  // "{{#$systemVariable.v" leaves 'v'. In the last case both ends are at stake: the inner "{{"
  // finds no "}}" in 'a #}', and its error is reported rather than one about the script.
  const std::vector<Case> cases = {
      {"x {{a", "syntax: not found the suffix '}}' of previous node variable expression in 'a'"},
      {"{{#$time", "syntax: not found the suffix '}}' of system time expression in ''"},
      {"{{#$systemVariable.v", "syntax: not found the suffix '}}' of system variable expression in 'v'"},
      {"{# 1 + 1", "syntax: not found the suffix '#}' of script expression in ' 1 + 1'"},
      {"{# {{a}} + 1", "syntax: not found the suffix '#}' of script expression in ' {{a}} + 1'"},
      {"{# {{a #}", "syntax: not found the suffix '}}' of previous node variable expression in 'a #}'"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.tmpl);
    ASSERT_FALSE(got.ok()) << c.tmpl;
    EXPECT_EQ(got.error().Text(), c.want) << c.tmpl;
  }
}

TEST_F(ExprTest, OnlyAScriptTakesChildren) {
  // Built by hand to reach the visitors' own check without going through Parse. "{{a}}" stands at
  // 3 to 8 of "abc{{a}}", and its child "a" at 5.
  node n{3, 8, "{{a}}", "abc{{a}}", {NewConst(5, "a")}};
  struct Case {
    std::shared_ptr<const Visitor> v;
    std::string want;
  };
  const std::vector<Case> cases = {
      {NewPrevNodeVariableVisitor(),
       "syntax: previous node variable expression at position 3 '{{a}}' cannot contains sub-expressions"},
      {NewSystemVariableVisitor(),
       "syntax: system variable expression at position 3 '{{a}}' cannot contains sub-expressions"},
  };
  for (const auto& c : cases) {
    auto got = c.v->Visit(n);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // The same node with its child is accepted once its content is a script and the script visitor
  // gets it; String then lists start, end, content and children.
  n.content = "{#a#}";
  EXPECT_TRUE(NewScriptVisitor()->Visit(n).ok());
  EXPECT_EQ(n.String(), "{3 8 {#a#} [a]}");
}

// Where the expression stands decides the form of an object or list value.
TEST_F(ExprTest, APreviousNodeValueTakesItsFormFromItsPlaceInTheTemplate) {
  // The blank in [1, 2] matters: the text results below keep it, so they show the stored JSON text
  // passed on as it is, not a value written out anew.
  auto ctx = With(R"({"#project":"p1","a": [1, 2],"o":{"t":"x"},"s":"txt","n":5})");
  struct Case {
    std::string tmpl;
    // A leading blank or quote is an expression of its own and moves the variable to index 1.
    size_t part;  // which expression of the template is called
    Json want;
  };
  // A list keeps its JSON form when it is the whole template or has a blank on both sides; with a
  // blank on one side, or between quotes, it becomes text. Inside a JSON string the object's
  // quotes also get a backslash. Scalars keep their type, so n stays the number 5, and a path that
  // is not found gives null without an error.
  const std::vector<Case> cases = {
      {"{{a}}", 0, Json::array({1, 2})},
      {" {{a}} ", 1, Json::array({1, 2})},
      {"{{a}} ", 0, "[1, 2]"},
      {" {{a}}", 1, "[1, 2]"},
      {"\"{{a}}\"", 1, "[1, 2]"},
      {"{\"k\":\"{{o}}\"}", 1, R"({\"t\":\"x\"})"},
      {" {{s}} ", 1, "txt"},
      {"{{n}}", 0, 5},
      {"{{missing.path}}", 0, nullptr},
  };
  for (const auto& c : cases) {
    auto parts = Parse(c.tmpl);
    ASSERT_TRUE(parts.ok()) << c.tmpl;
    // Calls the one part directly, since Evaluate joins a template of several parts into a single
    // text and would hide the part's own type.
    auto got = (*parts)[c.part]->Call(ctx);
    ASSERT_TRUE(got.ok()) << c.tmpl << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.tmpl;
  }
}

TEST_F(ExprTest, AReferenceReadsTheRecordsFieldThroughTheCaches) {
  VELQOR_REQUIRE_ENV(addr, "VELQOR_TEST_REDIS");
  auto made = redisdb::NewClient(redisdb::Redis{"", {addr}, "", 0}, redisdb::Options{});
  ASSERT_TRUE(made.ok()) << made.error().Text();
  redis_ = *made;
  // A new project id for each run keeps records cached in Redis by an earlier run from answering
  // instead of the fake data.
  const std::string project = "p" + ids::NewObjectID();
  data_->gets["user:u1"] = R"({"id":"u1","name":"Li"})";
  data_->records["tbl:r1"] = R"({"id":"r1","level":3})";
  data_->gets["table:t1"] = R"({"id":"t1","name":"Pumps"})";
  // Stored under "dept" although the reference below names the table "department", so reading
  // "Ops" needs the one name turned into the other.
  data_->gets["dept:d1"] = R"({"id":"d1","name":"Ops"})";
  // Three entries are broken on purpose: "gone" points to a user without a record, "noid" lacks
  // the id and "notable" lacks the table name. "x", used below, is absent altogether.
  Json vars = {{"#project", project},
               {"a", {{"#$user", {{"id", "u1"}, {"_tableName", "user"}}}}},
               {"#$tableData", {{"id", "r1"}, {"_tableName", "tbl"}}},
               {"#$table", {{"id", "t1"}, {"_tableName", "table"}}},
               {"#$dept", {{"id", "d1"}, {"_tableName", "department"}}},
               {"gone", {{"#$user", {{"id", "u9"}, {"_tableName", "user"}}}}},
               {"noid", {{"#$user", {{"_tableName", "user"}}}}},
               {"notable", {{"#$user", {{"id", "u1"}}}}}};
  auto ctx = With(vars.dump());
  struct Case {
    std::string tmpl;
    Json want;         // when ok
    std::string fail;  // the error, else ""
  };
  // For "{{a.#$user.name}}" the path up to "#$user" gives the reference (id u1, table user), and
  // "name" is then read from that record: "Li". A field the record lacks is null, but a record
  // that cannot be found is an error.
  const std::vector<Case> cases = {
      {"{{a.#$user.name}}", "Li", ""},
      {"{{#$tableData.level}}", 3, ""},
      {"{{#$table.name}}", "Pumps", ""},
      {"{{#$dept.name}}", "Ops", ""},
      {"{{a.#$user.nope}}", nullptr, ""},
      // Held by the variables themselves: no reference is followed.
      {"{{a.#$user}}", {{"id", "u1"}, {"_tableName", "user"}}, ""},
      {"{{x.#$user}}", nullptr, "模版 x.#$user 配置格式不正确"},
      {"{{noid.#$user.name}}", nullptr, "模版 noid.#$user.name ID变量为空"},
      {"{{notable.#$user.name}}", nullptr, "模版 notable.#$user.name 表名变量为空"},
      {"{{gone.#$user.name}}", nullptr, "查询用户错误:查询接口错误,not found"},
  };
  for (const auto& c : cases) {
    auto got = Evaluate(ctx, c.tmpl);
    if (c.fail.empty()) {
      ASSERT_TRUE(got.ok()) << c.tmpl << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.tmpl;
    } else {
      ASSERT_FALSE(got.ok()) << c.tmpl;
      EXPECT_EQ(got.error().Text(), c.fail) << c.tmpl;
    }
  }
  // The first reference again, now without "#project": following a reference needs the project id,
  // so it fails.
  auto orphan = Evaluate(With(R"({"a":{"#$user":{"id":"u1","_tableName":"user"}}})"),
                         "{{a.#$user.name}}");
  ASSERT_FALSE(orphan.ok());
  EXPECT_EQ(orphan.error().Text(), "项目id变量为空");
  IgnoreError(redis_->Close());
}

TEST_F(ExprTest, AScriptGetsItsExpressionsAsParametersNamedByTheirPlace) {
  // The value holds what would end the script's text if it were pasted into it.
  const std::string hostile = "\"); throw 1; (\"\\";
  // The second script uses the current date, which depends on the local zone: a zone two hours
  // ahead of UTC would already give the 15th.
  util::timex::ScopedTZ tz("UTC");
  auto ctx = With(Json({{"a", 2}, {"h", hostile}}).dump());
  answer_ = 3;
  auto got = Evaluate(ctx, "{# {{a}} + 1#}");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, 3);
  ASSERT_EQ(scripts_.size(), 1u);
  // The number in a parameter's name is the child's index in the script: " " is 0, "{{a}}" is 1.
  // In the next script "{{h}}" comes first and the date third, which gives 0 and 2.
  EXPECT_EQ(scripts_[0], "function handler(param){with(param) {return  v__variable$1 + 1 }}");
  EXPECT_EQ(args_[0], std::vector<Json>{Json({{"v__variable$1", 2}})});

  answer_ = "ok";
  ASSERT_TRUE(Evaluate(ctx, "{#{{h}}.length + {{#$time.date}}#}").ok());
  EXPECT_EQ(scripts_[1],
            "function handler(param){with(param) {return v__variable$0.length + v__variable$2 }}");
  // The value travels unchanged as an argument; the script text holds just its name.
  EXPECT_EQ(args_[1][0]["v__variable$0"], hostile);
  EXPECT_EQ(args_[1][0]["v__variable$2"], "2023-11-14");

  // A parameter name that comes back means the script did not use the value.
  answer_ = "v__variable$1";
  auto leaked = Evaluate(ctx, "{# {{a}} + 1#}");
  ASSERT_FALSE(leaked.ok());
  EXPECT_EQ(leaked.error().Text(), "脚本 {# {{a}} + 1#} 模版表达式错误");

  // A failing child fails the script before anything runs.
  scripts_.clear();
  auto failed = Evaluate(ctx, "{# {{x.#$user}} #}");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "模版 x.#$user 配置格式不正确");
  EXPECT_TRUE(scripts_.empty());
}

// A value inside a JSON string of the template stays inside it, whatever it holds.
TEST_F(ExprTest, AValueInsideAJsonStringIsEscapedAsJson) {
  const std::string tmpl = R"({"k":"{{v}}"})";
  struct Case {
    const char* name;
    Json value;
    std::string want;  // what "k" decodes to
  };
  // Pasted in raw, the first value would close "k" and add members "admin" and "y"; the size check
  // below catches that. "k" decodes to text for each kind of value, so 1.5 becomes "1.5" and an
  // object becomes its JSON text.
  const std::vector<Case> cases = {
      {"quote", "x\",\"admin\":true,\"y\":\"", "x\",\"admin\":true,\"y\":\""},
      {"trailing backslash", "back\\", "back\\"},
      {"escaped quote", "a\\\"b", "a\\\"b"},
      {"control", "l1\nl2\t", "l1\nl2\t"},
      {"number", 1.5, "1.5"},
      {"object with quote and backslash", {{"t", "a\"b\\"}}, R"({"t":"a\"b\\"})"},
  };
  for (const auto& c : cases) {
    auto got = Evaluate(With(Json({{"v", c.value}}).dump()), tmpl);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    // The false turns exceptions off: broken JSON gives a discarded value, which fails the next
    // check with the case's name instead of throwing.
    Json doc = Json::parse(got->get<std::string>(), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << c.name << ": " << *got;
    EXPECT_EQ(doc.size(), 1u) << c.name;
    EXPECT_EQ(doc.value("k", Json()), c.want) << c.name;
  }
  // A text without backslashes keeps the plain form: quotes preceded by a backslash.
  auto plain = Evaluate(With(R"({"v":{"t":"x"}})"), tmpl);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, R"({"k":"{\"t\":\"x\"}"})");
  // The same holds for the other kinds of value.
  auto sys = Evaluate(With(R"({"#$systemVariable":{"s":"q\"z\\"}})"), R"({"k":"{{#$systemVariable.s}}"})");
  ASSERT_TRUE(sys.ok()) << sys.error().Text();
  EXPECT_EQ(Json::parse(sys->get<std::string>()).value("k", ""), "q\"z\\");
  // Outside a JSON string nothing is escaped.
  auto bare = Evaluate(With(R"({"v":"a\"b"})"), "say {{v}}!");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(*bare, "say a\"b!");
}

TEST_F(ExprTest, SystemTimeIsTheClocksLocalDateAndTime) {
  // Eight hours ahead of UTC: 22:13:20 on the 14th becomes 06:13:20 on the 15th, so a result left
  // in UTC would differ in date and in time.
  util::timex::ScopedTZ tz("Asia/Shanghai");
  auto ctx = With("{}");  // the manual clock stands at 2023-11-14 22:13:20 UTC
  struct Case {
    std::string tmpl;
    std::string want, fail;
  };
  // Words after "#$time" without a dot, like " now ", leave the result as it is, while ".a.b" is
  // refused and quoted with its leading dot.
  const std::vector<Case> cases = {
      {"{{#$time.date}}", "2023-11-15", ""},
      {"{{#$time}}", "2023-11-15 06:13:20", ""},
      {"{{#$time now }}", "2023-11-15 06:13:20", ""},
      {"{{#$time.a.b}}", "", "模版 .a.b 变量不存在"},
      {"at {{#$time.date}}.", "at 2023-11-15.", ""},
  };
  for (const auto& c : cases) {
    auto got = Evaluate(ctx, c.tmpl);
    if (c.fail.empty()) {
      ASSERT_TRUE(got.ok()) << c.tmpl << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.tmpl;
    } else {
      ASSERT_FALSE(got.ok()) << c.tmpl;
      EXPECT_EQ(got.error().Text(), c.fail);
    }
  }
}

TEST_F(ExprTest, ASystemVariableComesFromTheVariablesElseFromItsCache) {
  VELQOR_REQUIRE_ENV(addr, "VELQOR_TEST_REDIS");
  auto made = redisdb::NewClient(redisdb::Redis{"", {addr}, "", 0}, redisdb::Options{});
  ASSERT_TRUE(made.ok()) << made.error().Text();
  redis_ = *made;
  const std::string project = "p" + ids::NewObjectID();
  data_->gets["systemVariable:v1"] = R"({"id":"v1","name":"rate","value":7})";
  // "given" is held by the variables and "v1" is not, so the first is answered directly and the
  // second has to come from the cache.
  auto ctx = With(Json({{"#project", project}, {"#$systemVariable", {{"given", "g"}}}}).dump());
  auto given = Evaluate(ctx, "{{#$systemVariable.given}}");
  ASSERT_TRUE(given.ok()) << given.error().Text();
  EXPECT_EQ(*given, "g");
  auto cached = Evaluate(ctx, "{{#$systemVariable.v1}}");
  ASSERT_TRUE(cached.ok()) << cached.error().Text();
  // The result is the record's "value" with its number type kept, not the record.
  EXPECT_EQ(*cached, 7);
  auto missing = Evaluate(ctx, "{{#$systemVariable.v2}}");
  ASSERT_FALSE(missing.ok());
  // Compared by its start, since the rest is the text of the failed lookup.
  EXPECT_THAT(missing.error().Text(), ::testing::StartsWith("查询系统变量失败,变量:v2,错误:"));
  // The fake data still holds v1, but without "#project" it cannot be looked up.
  auto noProject = Evaluate(With("{}"), "{{#$systemVariable.v1}}");
  ASSERT_FALSE(noProject.ok());
  EXPECT_EQ(noProject.error().Text(), "项目id变量为空");
  IgnoreError(redis_->Close());
}

TEST_F(ExprTest, WithoutAContextTheVariableKindsFail) {
  // "{#1#}" uses no variable, yet it fails as well: the script runner is part of the context that
  // is absent here.
  for (const char* tmpl : {"{{a}}", "{{#$systemVariable.v}}", "{#1#}"}) {
    auto got = Evaluate(::velqor::Context::Background(), tmpl);
    EXPECT_FALSE(got.ok()) << tmpl;
  }
}

}  // namespace
}  // namespace velqor::service::flow::expr
