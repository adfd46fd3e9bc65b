/*
 * Checks the formatter by comparing what Sprintf returns with exact expected texts, mostly in one
 * table that covers verbs, flags, widths and argument mistakes. A second test feeds text holding a
 * percent sign through an argument, and prints an error with its stack.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "errors/format.h"

namespace velqor {
namespace {

TEST(SprintfTest, Verbs) {
  Error e = errors::New("boom");
  nlohmann::json j = {{"a", 1}};
  // Three rows are easy to misread. The sign counts towards the width and zeros follow it, so -42
  // under %05d is "-0042". Width counts code points, so the three bytes of "中" get two spaces
  // under %3s. A plus flag adds a sign under %+d but not under %+v.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s-%d", "a", 42), "a-42"},
      {Sprintf("%v %v %v", 1.0, 1000000.0, 1234567.0), "1 1e+06 1.234567e+06"},
      {Sprintf("%v %v %v", 0.1, 0.0001, 0.00001), "0.1 0.0001 1e-05"},
      {Sprintf("%v", 123456.0), "123456"},
      {Sprintf("%v", -2.5), "-2.5"},
      {Sprintf("%v", std::numeric_limits<double>::infinity()), "+Inf"},
      {Sprintf("%v", std::nan("")), "NaN"},
      {Sprintf("%.2f|%f", 3.14159, 1.5), "3.14|1.500000"},
      {Sprintf("%e", 1234.5), "1.234500e+03"},
      {Sprintf("%v|%w|%s", e, e, e), "boom|boom|boom"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%x %X", 255, 255), "ff FF"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d %s"), "%!d(MISSING) %!s(MISSING)"},
      {Sprintf("%d", 1, 2), "1%!(EXTRA 2)"},
      {Sprintf("%v", j), "{\"a\":1}"},
      {Sprintf("%+v|%+v|%+v|%+d|%+.1f", 2, size_t{3}, 2.5, 2, 2.5), "2|3|2.5|+2|+2.5"},
      {Sprintf("%c", 0x4e2d), "中"},
      {Sprintf("%3s|", "中"), "  中|"},
      {Sprintf("%v", uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Sprintf("%d", int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {Sprintf("offset %d 或 length %d 超出 buffer 大小", 3, 9), "offset 3 或 length 9 超出 buffer 大小"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SprintfTest, RemoteTextAsArgumentIsNotInterpreted) {
  // Used as the format, this text would print "50%!d(MISSING)"; as an argument it must come out
  // unchanged.
  EXPECT_EQ(Sprintf("%s", "50%d"), "50%d");
  Error e = errors::New("x");
  EXPECT_NE(Sprintf("%+v", errors::WithStack(e)).find('\n'), std::string::npos);
}

}  // namespace
}  // namespace velqor
