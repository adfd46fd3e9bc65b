/*
 * Pins the exact JSON text, decoded values and error messages of the velqor::json API. Small
 * records declared with VELQOR_FIELDS go through Marshal, mostly by way of the helper M, and
 * through Unmarshal, often into an object that already holds values, to show what decoding keeps
 * and what it replaces. Other tests cover malformed input, repair of bad UTF-8, RFC 3339 times and
 * indentation. Expected strings are compared byte for byte, so a change in member order, escaping
 * or number format shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/json.h"

namespace velqor::json {
namespace {

struct Tag {
  std::string id;
  double value = 0;
  VELQOR_FIELDS(Tag, VELQOR_F(id, "id"), VELQOR_F(value, "value"))
};

struct Base {
  std::string id;
  int64_t created = 0;
  VELQOR_FIELDS(Base, VELQOR_F(id, "id"), VELQOR_F(created, "created"))
};

// Gathers the field options in one record: an inlined base, OmitEmpty on several types, AsString
// for an integer and the key "-", which keeps secret out of the output. The order in VELQOR_FIELDS
// is the order of the keys in the text that the tests expect.
struct Device {
  Base base;
  std::string name;
  int count = 0;
  bool enabled = false;
  std::vector<Tag> tags;
  std::optional<std::vector<int>> maybe;
  std::map<std::string, int> attrs;
  nlohmann::json extra;
  std::optional<std::string> note;
  int64_t big = 0;
  std::string secret;
  VELQOR_FIELDS(Device, VELQOR_F(base, "base", Inline), VELQOR_F(name, "name"),
                VELQOR_F(count, "count", OmitEmpty), VELQOR_F(enabled, "enabled"),
                VELQOR_F(tags, "tags"), VELQOR_F(maybe, "maybe"),
                VELQOR_F(attrs, "attrs", OmitEmpty), VELQOR_F(extra, "extra", OmitEmpty),
                VELQOR_F(note, "note", OmitEmpty), VELQOR_F(big, "big", AsString),
                VELQOR_F(secret, "-"))
};

// Records a test failure with the error text and returns an empty string when Marshal fails, so
// callers can compare the result directly without dereferencing a failed one.
template <class T>
std::string M(const T& v) {
  auto r = Marshal(v);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : "";
}

// Covers the points where the format switches: 1e20 is written out in full but 1e21 gets an
// exponent, and 0.000001 stays decimal while 1e-7 does not. The float 0.1f must print as 0.1, not
// as the longer digits of its double value. HTML characters and U+2028/U+2029 are escaped, other
// valid non-ASCII text is not, map keys come out in byte order, and Raw keeps its own spacing.
TEST(MarshalTest, ScalarTable) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {M(1.0), "1"},
      {M(-0.0), "-0"},
      {M(1e21), "1e+21"},
      {M(1e20), "100000000000000000000"},
      {M(1e-7), "1e-7"},
      {M(0.000001), "0.000001"},
      {M(123.456), "123.456"},
      {M(0.1f), "0.1"},
      {M(int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {M(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {M(std::string("<a href=\"x\">&</a>")), "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\""},
      {M(std::string("line\u2028sep\u2029")), "\"line\\u2028sep\\u2029\""},
      {M(std::string("\x01\t\n\\")), "\"\\u0001\\t\\n\\\\\""},
      {M(std::string("bad\xff utf8")), "\"bad\\ufffd utf8\""},
      {M(std::string("中文")), "\"中文\""},
      {M(std::vector<int>{}), "[]"},
      {M(std::optional<std::vector<int>>{}), "null"},
      {M(std::map<std::string, int>{{"b", 2}, {"a", 1}, {"B", 3}}), "{\"B\":3,\"a\":1,\"b\":2}"},
      {M(nlohmann::json::parse(R"({"z":1,"a":[true,null,2.5]})")), "{\"a\":[true,null,2.5],\"z\":1}"},
      {M(Raw{"{\"keep\" : 1}"}), "{\"keep\" : 1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(MarshalTest, NonFiniteNumbersFail) {
  EXPECT_FALSE(Marshal(std::nan("")).ok());
  EXPECT_FALSE(Marshal(std::numeric_limits<double>::infinity()).ok());
  EXPECT_FALSE(MarshalDynamic(nlohmann::json{{"x", std::nan("")}}).ok());
  // One infinite member must fail the whole record, not just drop that member.
  Tag t{"a", -std::numeric_limits<double>::infinity()};
  auto r = Marshal(t);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("unsupported value"), std::string::npos);
}

TEST(MarshalTest, RecordOrderOmitEmptyInlineAndSkip) {
  Device d;
  d.base.id = "d1";
  d.name = "pump";
  d.secret = "never";
  d.big = 12;
  // count is 0 and has OmitEmpty, so it disappears, while enabled is false without that option and
  // stays. The empty vector gives [] but the empty optional gives null. big is quoted because of
  // AsString.
  EXPECT_EQ(M(d),
            "{\"id\":\"d1\",\"created\":0,\"name\":\"pump\",\"enabled\":false,\"tags\":[],"
            "\"maybe\":null,\"big\":\"12\"}");
  d.count = 3;
  d.tags = {{"t1", 1.5}};
  d.maybe = std::vector<int>{};
  d.attrs = {{"k", 1}};
  d.extra = nlohmann::json::object();  // an empty object is not null: kept
  d.note = "";                         // a present optional is not empty
  EXPECT_EQ(M(d),
            "{\"id\":\"d1\",\"created\":0,\"name\":\"pump\",\"count\":3,\"enabled\":false,"
            "\"tags\":[{\"id\":\"t1\",\"value\":1.5}],\"maybe\":[],\"attrs\":{\"k\":1},"
            "\"extra\":{},\"note\":\"\",\"big\":\"12\"}");
}

// Decodes into a filled Device, so the checks separate members that the text replaces from those
// it leaves alone or merges.
TEST(UnmarshalTest, KeysCaseDuplicatesNullAndUnknown) {
  Device d;
  d.name = "keep";
  d.count = 9;
  d.attrs = {{"old", 1}};
  Error e = Unmarshal(R"({"NAME":"first","name":"exact","COUNT":null,"unknown":{"deep":[1,2]},
      "Id":"x","tags":[{"ID":"t","Value":2}],"attrs":{"new":2},"extra":{"n":5,"l":[1]},"big":"77"})",
                      d);
  ASSERT_TRUE(e.ok()) << e.Text();
  EXPECT_EQ(d.name, "exact") << "a later duplicate wins";
  EXPECT_EQ(d.count, 9) << "null leaves a plain member unchanged";
  EXPECT_EQ(d.base.id, "x") << "inline member found case-insensitively";
  ASSERT_EQ(d.tags.size(), 1u);
  EXPECT_EQ(d.tags[0].id, "t");
  EXPECT_EQ(d.tags[0].value, 2);
  EXPECT_EQ(d.attrs.size(), 2u) << "maps merge";
  EXPECT_TRUE(d.extra["n"].is_number_float()) << "numbers in dynamic values are doubles";
  EXPECT_TRUE(d.extra["l"][0].is_number_float());
  EXPECT_EQ(d.big, 77);

  // Here the exact key comes first and the other spelling second, the reverse of the case above.
  // An exact match therefore gets no priority over a later one.
  Device order;
  ASSERT_TRUE(Unmarshal(R"({"name":"exact","NAME":"later"})", order).ok());
  EXPECT_EQ(order.name, "later") << "document order decides, whatever the case";

  // Unlike the plain count above, optionals and vectors are cleared by null.
  d.maybe = std::vector<int>{1};
  d.note = "n";
  ASSERT_TRUE(Unmarshal(R"({"maybe":null,"note":null,"tags":null})", d).ok());
  EXPECT_FALSE(d.maybe.has_value());
  EXPECT_FALSE(d.note.has_value());
  EXPECT_TRUE(d.tags.empty());
}

TEST(UnmarshalTest, WrongTypeKeepsTheOtherMembers) {
  Device d;
  Error e = Unmarshal(R"({"name":5,"count":"x","enabled":true,"tags":[{"id":"a","value":"v"}],"big":"1"})", d);
  ASSERT_FALSE(e.ok());
  // name, count and the tag's value all have the wrong type, yet the error describes name, the
  // first of them. Decoding goes on past it, which is why the members checked below are still
  // filled.
  EXPECT_EQ(e.Text(), "json: cannot unmarshal number into Go struct field Device.name of type string");
  EXPECT_TRUE(d.enabled);
  ASSERT_EQ(d.tags.size(), 1u);
  EXPECT_EQ(d.tags[0].id, "a");
  EXPECT_EQ(d.big, 1);

  // An integer member accepts only integer literals: 200.0 and 2e2 fail although both equal 200.
  // 99999999999 fails because it exceeds the int32 maximum of 2147483647. A missing key or a
  // top-level null succeeds and leaves the member as it was.
  struct Answer {
    int code = 0;
    VELQOR_FIELDS(Answer, VELQOR_F(code, "code"))
  };
  Answer a;
  struct Case {
    const char* text;
    bool ok;
    int code;
  } cases[] = {
      {R"({"code":200})", true, 200},
      {R"({"code":200.0})", false, 0},
      {R"({"code":2e2})", false, 0},
      {R"({"code":"200"})", false, 0},
      {R"({"code":99999999999})", false, 0},
      {R"({})", true, 0},
      {"null", true, 0},
  };
  for (const auto& c : cases) {
    // The same object serves all cases, so it is reset to keep one case's 200 from showing up in
    // the next.
    a.code = 0;
    Error err = Unmarshal(c.text, a);
    EXPECT_EQ(err.ok(), c.ok) << c.text << " " << err.Text();
    EXPECT_EQ(a.code, c.code) << c.text;
  }
  // An Error used as a condition is true when it holds a fault, the opposite of ok().
  EXPECT_TRUE(Unmarshal(R"({"code":200.0})", a));
  EXPECT_EQ(Unmarshal(R"({"code":200.0})", a).Text(),
            "json: cannot unmarshal number 200.0 into Go struct field Answer.code of type int32");
}

// In the "01" case the number ends after the leading 0, so the fault is the leftover 1 after a
// complete value.
TEST(UnmarshalTest, SyntaxFaults) {
  nlohmann::json j;
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"01", "invalid character '1' after top-level value"},
  };
  for (const auto& c : cases) EXPECT_EQ(Unmarshal(c.text, j).Text(), c.want) << c.text;
  // 5000 unclosed arrays must come back as an error, whether the depth limit or the end of the
  // text stops them.
  std::string deep(5000, '[');
  EXPECT_FALSE(Unmarshal(deep, j).ok());
}

TEST(UnmarshalTest, StringsBecomeValidUTF8) {
  std::string s;
  // The pair d83d/de00 joins into U+1F600, bytes F0 9F 98 80. The lone d800 and the raw byte FF
  // each become U+FFFD, bytes EF BF BD.
  ASSERT_TRUE(Unmarshal("\"a\\u00e9\\ud83d\\ude00\\ud800x\xff\"", s).ok());
  EXPECT_EQ(s, "a\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbdx\xef\xbf\xbd");

  // Raw text too, in strings and keys, and each bad byte on its own; escapes and valid
  // sequences stay as written.
  struct Case {
    std::string text, want;
  };
  const std::string bad = "\xef\xbf\xbd";
  // The count of replacements matters: the three bytes ED A0 80 give three marks, not one for the
  // sequence. In the last case the escaped lone surrogate stays, since Raw text keeps its escapes
  // undecoded.
  const std::vector<Case> raws = {
      {"{\"a\":\"x\xffy\"}", "{\"a\":\"x" + bad + "y\"}"},
      {"\"\xed\xa0\x80\"", "\"" + bad + bad + bad + "\""},      // an encoded surrogate
      {"{\"k\xc3\":1}", "{\"k" + bad + "\":1}"},                  // cut short, in a key
      {"[\"\xc0\xaf\"]", "[\"" + bad + bad + "\"]"},              // overlong
      {"\"\\ud800 \xc3\xa9 \xf0\x9f\x98\x80\"", "\"\\ud800 \xc3\xa9 \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : raws) {
    Raw r;
    ASSERT_TRUE(Unmarshal(c.text, r).ok()) << c.text;
    EXPECT_EQ(r.text, c.want) << c.text;
  }
}

// The strings need escaping and 0.1 and 1e-9 need exact digits to survive. Encoding the result
// again compares the remaining members in one step.
TEST(UnmarshalTest, RoundTripOfRecords) {
  Device d;
  d.base.id = "id<1>";
  d.name = "名字 & \"quote\"";
  d.tags = {{"a", 0.1}, {"b", 1e-9}};
  d.extra = {{"x", 1.5}};
  Device back;
  ASSERT_TRUE(Unmarshal(M(d), back).ok());
  EXPECT_EQ(back.base.id, d.base.id);
  EXPECT_EQ(back.name, d.name);
  EXPECT_EQ(back.tags[1].value, 1e-9);
  EXPECT_EQ(M(back), M(d));
}

// 18:20:30.5 at +08:00 is the same instant as 10:20:30.5Z, so both must give equal time points.
// The rejected form has a space in place of T and no zone.
TEST(TimeTest, RFC3339) {
  TimePoint t;
  ASSERT_TRUE(ParseRFC3339("2024-05-15T10:20:30.5Z", t));
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(),
            1715768430500);
  TimePoint t2;
  ASSERT_TRUE(ParseRFC3339("2024-05-15T18:20:30.5+08:00", t2));
  EXPECT_EQ(t, t2);
  EXPECT_FALSE(ParseRFC3339("2024-05-15 10:20:30", t));
  TimePoint back;
  ASSERT_TRUE(ParseRFC3339(FormatRFC3339Nano(t), back));
  EXPECT_EQ(back, t);
}

// Empty containers stay on one line as {} and [], and the comma inside "x,y" must not start a new
// line.
TEST(IndentTest, MatchesThePlatformIndenter) {
  EXPECT_EQ(Indent(R"({"a":[1,{"b":"x,y"}],"c":{},"d":[]})", "", "  "),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": \"x,y\"\n    }\n  ],\n  \"c\": {},\n  \"d\": []\n}");
}

}  // namespace
}  // namespace velqor::json
