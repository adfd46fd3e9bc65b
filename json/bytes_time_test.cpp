/*
 * Checks two codec forms from the outside: byte strings as Base64 and times as RFC 3339 text.
 * Small records are run through Marshal and Unmarshal against tables of expected JSON, with
 * refused inputs beside accepted ones. The time tests also depend on the process's local zone, so
 * they set TZ for a scope and restore it afterwards.
 */
#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "json/json.h"
#include "json/time.h"

namespace velqor::json {
namespace {

struct Blob {
  int32_t code = 0;
  std::string data;
  // The Bytes flag sends this string through Base64; without it the raw bytes would be written as
  // escaped text.
  VELQOR_FIELDS(Blob, VELQOR_F(code, "code"), VELQOR_F(data, "data", Bytes))
};

TEST(BytesTest, Base64BothWays) {
  const struct {
    std::string bytes;
    const char* json;
  } cases[] = {
      {"", R"({"code":1,"data":null})"},
      {"f", R"({"code":1,"data":"Zg=="})"},
      {"fo", R"({"code":1,"data":"Zm8="})"},
      {"foo", R"({"code":1,"data":"Zm9v"})"},
      {std::string("\xff\x00\xfe", 3), R"({"code":1,"data":"/wD+"})"},
      {"<&>", R"({"code":1,"data":"PCY+"})"},
  };
  for (const auto& c : cases) {
    Blob b{1, c.bytes};
    auto text = Marshal(b);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.json);
    Blob back;
    // Error converts to true on a fault, so false means success. In the null row data stays as it
    // was, which is empty only because back is fresh.
    ASSERT_FALSE(Unmarshal(c.json, back)) << c.json;
    EXPECT_EQ(back.data, c.bytes) << c.json;
  }
}

TEST(BytesTest, TextThatIsNoBase64Fails) {
  // In order: length not a multiple of 4, padding in the second place, a character outside the
  // alphabet, padding before the last group, a character after padding, and a number instead of a
  // string.
  for (const char* doc : {R"({"data":"Zg="})", R"({"data":"Z==="})", R"({"data":"Zm9v!A=="})",
                          R"({"data":"Zg==Zg=="})", R"({"data":"Zm=v"})", R"({"data":5})"}) {
    Blob b;
    EXPECT_TRUE(Unmarshal(doc, b)) << doc;
  }
}

// Runs a scope under another local zone (the C library reads TZ at tzset).
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    // Copied at once, because setenv may invalidate the pointer getenv returned.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneScope() {
    // An unset TZ and an empty one are different states, so the optional tells them apart.
    if (old_) setenv("TZ", old_->c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

struct Stamp {
  Time at;
  std::optional<Time> maybe;
  VELQOR_FIELDS(Stamp, VELQOR_F(at, "at"), VELQOR_F(maybe, "maybe", OmitEmpty))
};

// 2024-05-15T10:20:30.5Z
const TimePoint kInstant{std::chrono::milliseconds(1715768430500)};

TEST(TimeTest, WrittenWithItsOwnOffset) {
  const struct {
    const char* zone;  // the process's local zone
    Time t;
    const char* want;
  } cases[] = {
      {"UTC0", Time(kInstant, 8 * 3600), "2024-05-15T18:20:30.5+08:00"},
      {"UTC0", Time(kInstant, -(5 * 3600 + 30 * 60)), "2024-05-15T04:50:30.5-05:30"},
      {"CST-8", Time(kInstant, 0), "2024-05-15T10:20:30.5Z"},
      {"CST-8", Time(kInstant), "2024-05-15T18:20:30.5+08:00"},
      {"UTC0", Time(kInstant), "2024-05-15T10:20:30.5Z"},
      {"CST-8", Time(), "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    // The table's times are built before this line, so a Time without an offset must take the zone
    // in force when it is formatted. POSIX signs are reversed: CST-8 is UTC+8, giving 18:20 for
    // 10:20Z.
    ZoneScope zone(c.zone);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.want) << c.zone;
    Stamp s{c.t, std::nullopt};
    auto text = Marshal(s);
    ASSERT_TRUE(text.ok());
    // An empty maybe is left out altogether by OmitEmpty, not written as null.
    EXPECT_EQ(*text, std::string(R"({"at":")") + c.want + R"("})");
  }
}

TEST(TimeTest, ReadTimesKeepTheirOffsetAndTheZeroTimeReadsBack) {
  // A local zone other than UTC exposes any reading that drops the text's own offset.
  ZoneScope zone("CST-8");
  const struct {
    const char* text;
    const char* written;  // empty: refused
  } cases[] = {
      {"2024-05-15T10:20:30.5Z", "2024-05-15T10:20:30.5Z"},
      {"2024-05-15T12:20:30+02:00", "2024-05-15T12:20:30+02:00"},
      {"2024-05-15T18:20:30+08:00", "2024-05-15T18:20:30+08:00"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      // Instants no TimePoint holds are refused, not wrapped.
      {"0001-01-02T00:00:00Z", ""},
      {"2300-01-01T00:00:00Z", ""},
      {"9999-12-31T23:59:59Z", ""},
  };
  for (const auto& c : cases) {
    Stamp s;
    Error err = Unmarshal(std::string(R"({"at":")") + c.text + R"(","maybe":")" + c.text + R"("})", s);
    if (!*c.written) {
      EXPECT_TRUE(err) << c.text;
      continue;
    }
    ASSERT_FALSE(err) << c.text << ": " << err.Text();
    EXPECT_EQ(FormatRFC3339Nano(s.at), c.written);
    ASSERT_TRUE(s.maybe.has_value());
    EXPECT_EQ(FormatRFC3339Nano(*s.maybe), c.written);
  }
  Stamp zero;
  ASSERT_FALSE(Unmarshal(R"({"at":"0001-01-01T00:00:00Z"})", zero));
  EXPECT_TRUE(zero.at.IsZero());
  // The same instant at two offsets is one time.
  Stamp a, b;
  ASSERT_FALSE(Unmarshal(R"({"at":"2024-05-15T10:20:30Z"})", a));
  ASSERT_FALSE(Unmarshal(R"({"at":"2024-05-15T18:20:30+08:00"})", b));
  // 18:20:30 less 8 hours is 10:20:30Z, so equality must ignore the offset.
  EXPECT_EQ(a.at, b.at);
  EXPECT_NE(a.at, Time());
}

}  // namespace
}  // namespace velqor::json
