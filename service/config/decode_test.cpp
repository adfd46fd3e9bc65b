/*
 * Checks how DecodeTree converts loosely typed values into a record, and how json::CopyByJson
 * moves data between types by way of JSON. The conversion table decodes each row into a fresh
 * record and compares either the whole record as JSON or the start of the error text. Further
 * tests cover replacing a list and the faults a copy can report.
 */
#include "service/config/decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/copy.h"

namespace velqor::service::config {
namespace {

struct Inner {
  // The member is N while its JSON key is "n". Decode errors use the member name, so the table
  // expects the path 'Inner.N', while the marshalled record shows "n".
  int64_t N = 0;
  VELQOR_FIELDS(Inner, VELQOR_F(N, "n"))
};

struct Weak {
  std::string S = "keep";
  int64_t I = -1;
  // Narrower than the 64-bit value the decoder parses into, so the range check for the member's
  // own type is exercised: "4294967296" is one above the largest uint32_t.
  uint32_t U = 0;
  double F = 0;
  bool B = false;
  Duration D{0};
  std::vector<std::string> L;
  // A list of numbers shows that each part goes through weak typing by itself: "1,0x10" becomes
  // [1,16], and a bad second part is reported as 'LI[1]'.
  std::vector<int64_t> LI;
  std::map<std::string, std::string> M;
  // The type is qualified because the member has the same name and would otherwise hide it inside
  // the record.
  config::Inner Inner;
  VELQOR_FIELDS(Weak, VELQOR_F(S, "S"), VELQOR_F(I, "I"), VELQOR_F(U, "U"), VELQOR_F(F, "F"),
                VELQOR_F(B, "B"), VELQOR_F(D, "D"), VELQOR_F(L, "L"), VELQOR_F(LI, "LI"),
                VELQOR_F(M, "M"), VELQOR_F(Inner, "Inner"))
};

TEST(WeakTyping, ValuesAreTurnedIntoTheMemberType) {
  struct Row {
    std::string in;    // the key tree
    std::string want;  // the record as JSON afterwards, or the start of the error
    bool ok = true;
  };
  // Defaults: S "keep", I -1, everything else zero.
  // The record as JSON with the head given and everything after I at its default.
  auto with = [](std::string_view head) {
    std::string s(head);
    s.append(R"("U":0,"F":0,"B":false,"D":0,"L":[],"LI":[],"M":{},"Inner":{"n":0}})");
    return s;
  };
  // Expected durations are nanoseconds: "2h45m1.5s20us" is 9900 s + 1.5 s + 20 us, or
  // 9901500020000. The two rows at the 64-bit limit differ by sign only: the negative value fits
  // and the positive one is one too large.
  const std::vector<Row> rows = {
      // integers
      {R"({"I":"42"})", with(R"({"S":"keep","I":42,)")},
      {R"({"i":"0x1F"})", with(R"({"S":"keep","I":31,)")},
      {R"({"I":""})", with(R"({"S":"keep","I":0,)")},
      {R"({"I":"-7"})", with(R"({"S":"keep","I":-7,)")},
      {R"({"I":1.9})", with(R"({"S":"keep","I":1,)")},
      {R"({"I":true})", with(R"({"S":"keep","I":1,)")},
      {R"({"I":"abc"})", "cannot decode 'I' as int from \"abc\": invalid syntax", false},
      {R"({"U":"-1"})", "cannot decode 'U' as uint from \"-1\": value out of range", false},
      {R"({"U":"4294967296"})", "cannot decode 'U' as uint from \"4294967296\": value out of range", false},
      // booleans
      {R"({"B":"true"})", R"({"S":"keep","I":-1,"U":0,"F":0,"B":true,"D":0,"L":[],"LI":[],"M":{},"Inner":{"n":0}})"},
      {R"({"B":"T"})", R"({"S":"keep","I":-1,"U":0,"F":0,"B":true,"D":0,"L":[],"LI":[],"M":{},"Inner":{"n":0}})"},
      {R"({"B":2})", R"({"S":"keep","I":-1,"U":0,"F":0,"B":true,"D":0,"L":[],"LI":[],"M":{},"Inner":{"n":0}})"},
      {R"({"B":"False"})", with(R"({"S":"keep","I":-1,)")},
      {R"({"B":"yes"})", "cannot decode 'B' as bool from \"yes\": invalid syntax", false},
      // texts
      {R"({"S":5})", with(R"({"S":"5","I":-1,)")},
      {R"({"S":1.5})", with(R"({"S":"1.5","I":-1,)")},
      {R"({"S":true})", with(R"({"S":"1","I":-1,)")},
      {R"({"S":["x"]})", "cannot decode 'S' as string from list", false},
      // floats
      {R"({"F":"2.5e3"})", R"({"S":"keep","I":-1,"U":0,"F":2500,"B":false,"D":0,"L":[],"LI":[],"M":{},"Inner":{"n":0}})"},
      // durations
      {R"({"D":"1m30s"})", R"({"S":"keep","I":-1,"U":0,"F":0,"B":false,"D":90000000000,"L":[],"LI":[],"M":{},"Inner":{"n":0}})"},
      {R"({"D":"1.5h"})", R"({"S":"keep","I":-1,"U":0,"F":0,"B":false,"D":5400000000000,"L":[],"LI":[],"M":{},"Inner":{"n":0}})"},
      {R"({"D":"-300ms"})", R"({"S":"keep","I":-1,"U":0,"F":0,"B":false,"D":-300000000,"L":[],"LI":[],"M":{},"Inner":{"n":0}})"},
      {R"({"D":"2h45m1.5s20us"})", R"({"S":"keep","I":-1,"U":0,"F":0,"B":false,"D":9901500020000,"L":[],"LI":[],"M":{},"Inner":{"n":0}})"},
      {R"({"D":1500})", R"({"S":"keep","I":-1,"U":0,"F":0,"B":false,"D":1500,"L":[],"LI":[],"M":{},"Inner":{"n":0}})"},
      {R"({"D":"5"})", "cannot decode 'D' as duration from \"5\": invalid duration", false},
      {R"({"D":"5d"})", "cannot decode 'D' as duration from \"5d\": invalid duration", false},
      {R"({"D":"9223372036854775808ns"})",
       "cannot decode 'D' as duration from \"9223372036854775808ns\": invalid duration", false},
      {R"({"D":"-9223372036854775808ns"})", R"({"S":"keep","I":-1,"U":0,"F":0,"B":false,"D":-9223372036854775808,"L":[],"LI":[],"M":{},"Inner":{"n":0}})"},
      // lists
      {R"({"L":"a,b,,c"})", R"({"S":"keep","I":-1,"U":0,"F":0,"B":false,"D":0,"L":["a","b","","c"],"LI":[],"M":{},"Inner":{"n":0}})"},
      {R"({"L":"solo"})", R"({"S":"keep","I":-1,"U":0,"F":0,"B":false,"D":0,"L":["solo"],"LI":[],"M":{},"Inner":{"n":0}})"},
      {R"({"L":7})", R"({"S":"keep","I":-1,"U":0,"F":0,"B":false,"D":0,"L":["7"],"LI":[],"M":{},"Inner":{"n":0}})"},
      {R"({"LI":"1,0x10"})", R"({"S":"keep","I":-1,"U":0,"F":0,"B":false,"D":0,"L":[],"LI":[1,16],"M":{},"Inner":{"n":0}})"},
      {R"({"LI":"1,x"})", "cannot decode 'LI[1]' as int from \"x\": invalid syntax", false},
      // a JSON list in a text (how an environment value gives a list); a text that only opens
      // with a bracket stays a comma list
      {R"({"L":"[\"http://a:5173\", \"b,c\"]"})", R"({"S":"keep","I":-1,"U":0,"F":0,"B":false,"D":0,"L":["http://a:5173","b,c"],"LI":[],"M":{},"Inner":{"n":0}})"},
      {R"({"L":" []"})", R"({"S":"keep","I":-1,"U":0,"F":0,"B":false,"D":0,"L":[],"LI":[],"M":{},"Inner":{"n":0}})"},
      {R"({"L":"[::1]:6379,[::2]:6379"})", R"({"S":"keep","I":-1,"U":0,"F":0,"B":false,"D":0,"L":["[::1]:6379","[::2]:6379"],"LI":[],"M":{},"Inner":{"n":0}})"},
      {R"({"LI":"[1, \"0x10\"]"})", R"({"S":"keep","I":-1,"U":0,"F":0,"B":false,"D":0,"L":[],"LI":[1,16],"M":{},"Inner":{"n":0}})"},
      {R"({"L":"[{\"a\":1}]"})", "cannot decode 'L[0]' as string from map", false},
      // maps and records, found without regard to case; null and absent keys keep the value
      {R"({"m":{"Zone":"a","n":3},"INNER":{"N":"3"},"s":null})",
       R"({"S":"keep","I":-1,"U":0,"F":0,"B":false,"D":0,"L":[],"LI":[],"M":{"Zone":"a","n":"3"},"Inner":{"n":3}})"},
      {R"({"Inner":"x"})", "cannot decode 'Inner' as map from \"x\": expected a map", false},
      {R"({"Inner":{"n":{}}})", "cannot decode 'Inner.N' as int from map", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    // A new record for each row keeps values set by one row out of the next.
    Weak w;
    Error e = DecodeTree(nlohmann::json::parse(r.in), w);
    if (!r.ok) {
      ASSERT_TRUE(e);
      // Only the start is compared, so a row may stop before the reason, as "cannot decode 'S' as
      // string from list" does.
      EXPECT_THAT(e.Text(), testing::StartsWith(r.want));
      continue;
    }
    ASSERT_FALSE(e) << e.Text();
    // Comparing the whole record also catches a key that changes a member it does not name.
    EXPECT_EQ(*json::Marshal(w), r.want);
  }
}

// The same record is decoded twice: three elements shrink to one, then empty text clears the list.
// Merging by index would leave "b" and "c" behind after the first decode.
TEST(WeakTyping, AListGivenReplacesTheMembersListWhole) {
  Weak w;
  w.L = {"a", "b", "c"};
  ASSERT_FALSE(DecodeTree(nlohmann::json::parse(R"({"L":["z"]})"), w));
  EXPECT_THAT(w.L, testing::ElementsAre("z"));
  ASSERT_FALSE(DecodeTree(nlohmann::json::parse(R"({"L":""})"), w));
  EXPECT_TRUE(w.L.empty());
}

// This type and CopySrc differ on purpose: the keys "name" and "NAME" differ only in case, and n
// is a number here but text there.
struct CopyDst {
  std::string Name;
  int64_t n = 0;
  VELQOR_FIELDS(CopyDst, VELQOR_F(Name, "name"), VELQOR_F(n, "n"))
};
struct CopySrc {
  std::string name;
  std::string n;
  VELQOR_FIELDS(CopySrc, VELQOR_F(name, "NAME"), VELQOR_F(n, "n"))
};

TEST(CopyByJson, CopiesThroughJSONAndReportsEachFault) {
  CopyDst dst{"before", 1};
  Inner src{5};
  CopyDst* no_dst = nullptr;
  const Inner* no_src = nullptr;
  // Both null pointers are tested with the other argument valid, so each message can only come
  // from its own check. Afterwards dst must still hold "before".
  EXPECT_EQ(json::CopyByJson(no_dst, &src).Text(), "dst cannot be nil");
  EXPECT_EQ(json::CopyByJson(&dst, no_src).Text(), "src cannot be nil");
  EXPECT_EQ(dst.Name, "before");

  // The text "7" is refused for an integer member here, although DecodeTree would accept it:
  // copying by JSON does no weak typing.
  CopySrc s{"x", "7"};
  Error e = json::CopyByJson(&dst, &s);
  EXPECT_THAT(e.Text(), testing::StartsWith("unable to unmarshal into dst: json: cannot unmarshal string"));

  CopySrc ok{"copied", ""};
  // The map takes any JSON value, so the copy that failed for CopyDst succeeds here and keeps the
  // source's key spelling.
  std::map<std::string, nlohmann::json> loose;
  ASSERT_FALSE(json::CopyByJson(&loose, &ok));
  EXPECT_EQ(loose["NAME"], "copied");
  // n holds empty text, which would not fit the integer member on the way back, so it is removed
  // before the second copy.
  loose.erase("n");
  CopyDst back;
  ASSERT_FALSE(json::CopyByJson(&back, &loose));
  EXPECT_EQ(back.Name, "copied");  // "NAME" matched to "name" without regard to case

  // NaN has no JSON form, so the copy must fail while writing src, before dst is involved.
  nlohmann::json bad = std::numeric_limits<double>::quiet_NaN();
  nlohmann::json out;
  EXPECT_THAT(json::CopyByJson(&out, &bad).Text(), testing::StartsWith("unable to marshal src: json: unsupported value"));
}

}  // namespace
}  // namespace velqor::service::config
