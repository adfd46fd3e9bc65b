/*
 * Checks GenerateDynamicFormatTime with tables of texts and the results expected for them. Check
 * sets a ManualClock to a local time, evaluates each text with that clock's own reading as the
 * reference, and compares the single line that Show makes of the result. The time zone has to be
 * set before any of this, because both the inputs and the printed bounds are local times. One test
 * separates the reference from the clock to show which of the two a form reads, and the last one
 * runs in Berlin on a day of 23 hours.
 */
#include "service/reldb/timewords/timewords.h"

#include <gtest/gtest.h>

#include "service/util/timex/scoped_tz.h"
#include "service/util/timex/timex.h"

namespace velqor::service::reldb {
namespace {

namespace timex = util::timex;
using TimePoint = Clock::TimePoint;

// Parses in the zone in force at the call, so a ScopedTZ must already exist. A text that cannot be
// parsed records a failure and yields the zero time point, and the test runs on.
TimePoint Local(const char* text) {
  auto t = timex::ConvertStringToTime(timex::FormatTimeFormat(text), text, timex::Zone::Local());
  EXPECT_TRUE(t.ok()) << text;
  return t.ok() ? *t : TimePoint{};
}

// A bound as text: time values marked with "T".
std::string Bound(const nlohmann::json& v) {
  // The T keeps the two kinds of bound apart. Without it a fixed word that began to give texts
  // instead of time values would still print the same line.
  if (auto t = timex::GetTimeValue(v)) return "T" + timex::Format(*t, timex::kDateTimeLayout);
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// One result as a line: "[start, end)", "= value", "nothing" or "error: text".
std::string Show(const DynamicTime& r) {
  // Besides printing, this checks that error, range and single time exclude each other.
  if (r.err) {
    EXPECT_TRUE(r.timeMap.empty());
    EXPECT_FALSE(r.queryTime.has_value());
    return "error: " + r.err.Text();
  }
  if (!r.timeMap.empty()) {
    EXPECT_FALSE(r.queryTime.has_value());
    // An operator beyond the two printed ones would not appear in the line, so the size is checked
    // as well.
    EXPECT_EQ(r.timeMap.size(), 2u);
    return "[" + Bound(r.timeMap["$gte"]) + ", " + Bound(r.timeMap["$lt"]) + ")";
  }
  if (r.queryTime) return "= " + Bound(*r.queryTime);
  return "nothing";
}

struct Case {
  const char* text;
  const char* want;  // a want ending in "..." only has to start with the rest
};

void Check(const char* now_text, const std::vector<Case>& cases) {
  // Clock and reference are the same instant here, so these tables cannot tell which of them a
  // form used.
  ManualClock clock(Local(now_text));
  for (const auto& c : cases) {
    std::string got = Show(GenerateDynamicFormatTime(clock, clock.Now(), c.text));
    std::string want = c.want;
    // A prefix is enough where the rest of the message is detail from the parser. The length test
    // keeps a bare "..." from matching everything.
    if (want.size() > 3 && want.substr(want.size() - 3) == "...") {
      want.resize(want.size() - 3);
      // substr cuts at the end of a shorter result, so a result that is too short fails the
      // comparison instead of throwing.
      EXPECT_EQ(got.substr(0, want.size()), want) << c.text << " at " << now_text;
    } else {
      EXPECT_EQ(got, want) << c.text << " at " << now_text;
    }
  }
}

// gtest builds a new fixture for each test, so the zone is set before the body calls Local.
class ShanghaiTest : public ::testing::Test {
 protected:
  timex::ScopedTZ tz_{"Asia/Shanghai"};
};

TEST_F(ShanghaiTest, WednesdayTable) {
  // 15 May 2024 is a Wednesday in the week from Monday the 13th and in the quarter from 1 April,
  // so week, month and quarter starts all differ. 今年 runs twelve months from 1 May, whereas 当前年 is
  // the calendar year. The quarter second in the clock time must not show in any bound. Of the
  // literals, 08:00:00.5+09:00 is 23:00 UTC on the day before and so 07:00:00 in Shanghai.
  Check("2024-05-15 10:20:30.250", {
      {"今天", "[T2024-05-15 00:00:00, T2024-05-16 00:00:00)"},
      {"昨天", "[T2024-05-14 00:00:00, T2024-05-15 00:00:00)"},
      {"明天", "[T2024-05-16 00:00:00, T2024-05-17 00:00:00)"},
      {"本周", "[T2024-05-13 00:00:00, T2024-05-20 00:00:00)"},
      {"上周", "[T2024-05-06 00:00:00, T2024-05-13 00:00:00)"},
      {"今年", "[T2024-05-01 00:00:00, T2025-05-01 00:00:00)"},
      {"去年", "[T2023-05-01 00:00:00, T2024-05-01 00:00:00)"},
      {"明年", "[T2025-05-01 00:00:00, T2026-05-01 00:00:00)"},
      {"前3天", "[2024-05-12 00:00:00, 2024-05-15 00:00:00)"},
      {"前2周", "[2024-04-29 00:00:00, 2024-05-13 00:00:00)"},
      {"前2周当前", "[2024-05-01 10:20:30, 2024-05-15 10:20:30)"},
      {"后2天当前", "[2024-05-15 10:20:30, 2024-05-17 10:20:30)"},
      {"后3分", "[2024-05-15 10:20:00, 2024-05-15 10:23:00)"},
      {"后3时", "[2024-05-15 10:00:00, 2024-05-15 13:00:00)"},
      {"前1年", "[2023-01-01 00:00:00, 2024-01-01 00:00:00)"},
      {"后1年", "[2024-01-01 00:00:00, 2025-01-01 00:00:00)"},
      {"前1月", "[2024-04-01 00:00:00, 2024-05-01 00:00:00)"},
      {"前1季度", "[2024-01-01 00:00:00, 2024-04-01 00:00:00)"},
      {"后2季度", "[2024-04-01 00:00:00, 2024-10-01 00:00:00)"},
      {"前3秒", "[2024-05-15 10:20:27, 2024-05-15 10:20:30)"},
      {"前3秒当前", "[2024-05-15 10:20:27, 2024-05-15 10:20:30)"},
      {"前-1天", "[2024-05-16 00:00:00, 2024-05-15 00:00:00)"},
      {"当前秒", "[2024-05-15 10:20:30, 2024-05-15 10:20:31)"},
      {"当前分", "[2024-05-15 10:20:00, 2024-05-15 10:21:00)"},
      {"当前时", "[2024-05-15 10:00:00, 2024-05-15 11:00:00)"},
      {"当前天", "[2024-05-15 00:00:00, 2024-05-16 00:00:00)"},
      {"当前周", "[2024-05-13 00:00:00, 2024-05-20 00:00:00)"},
      {"当前月", "[2024-05-01 00:00:00, 2024-06-01 00:00:00)"},
      {"当前季度", "[2024-04-01 00:00:00, 2024-07-01 00:00:00)"},
      {"当前年", "[2024-01-01 00:00:00, 2025-01-01 00:00:00)"},
      {"now Q", "[2024-04-01 00:00:00, 2024-07-01 00:00:00)"},
      {"now d", "[2024-05-15 00:00:00, 2024-05-16 00:00:00)"},
      {"now - 90m", "[2024-05-15 08:50:30, 2024-05-15 10:20:30)"},
      {"now + 1h", "[2024-05-15 10:20:30, 2024-05-15 11:20:30)"},
      {"now - 1M", "[2024-04-15 10:20:30, 2024-05-15 10:20:30)"},
      {"now - 2w", "[2024-05-01 10:20:30, 2024-05-15 10:20:30)"},
      {"now - 1Y", "[2023-05-15 10:20:30, 2024-05-15 10:20:30)"},
      {"nowzero - 1d", "[2024-05-14 00:00:00, 2024-05-15 00:00:00)"},
      {"nowzero + 2M", "[2024-05-01 00:00:00, 2024-07-01 00:00:00)"},
      {"nowzero - 1Y", "[2023-01-01 00:00:00, 2024-01-01 00:00:00)"},
      {"nowzero + 1w", "[2024-05-13 00:00:00, 2024-05-20 00:00:00)"},
      {"nowzero - 2h", "[2024-05-15 08:00:00, 2024-05-15 10:00:00)"},
      {"nowinstant d", "= 2024-05-15 00:00:00"},
      {"nowinstant M", "= 2024-05-01 00:00:00"},
      {"nowinstant - 1d", "= 2024-05-14 00:00:00"},
      {"nowinstant - 1w", "= 2024-05-06 00:00:00"},
      {"nowinstant + 1Q", "= 2024-07-01 00:00:00"},
      {"nowinstant + 30m", "= 2024-05-15 10:50:00"},
      {"2024", "= 2024-01-01 00:00:00"},
      {"2024-06", "= 2024-06-01 00:00:00"},
      {"2024-06-12", "= 2024-06-12 00:00:00"},
      {"2024-06-12 08:00:00", "= 2024-06-12 08:00:00"},
      {"2024-06-12T08:00:00Z", "= 2024-06-12 16:00:00"},
      {"2024-06-12T08:00:00.5+09:00", "= 2024-06-12 07:00:00"},
      {"", "nothing"},
  });
}

TEST_F(ShanghaiTest, Errors) {
  // The prefix tells which step refused the text. The count is read before the unit, so 前天 fails
  // on an empty number, not on its unit. 昨日 has neither a keyword nor a lead and now() has no
  // blank, so both reach the literal parser. In "now  - 3d" the doubled blank spoils the
  // three-part shape.
  Check("2024-05-15 10:20:30", {
      {"前1.5天", "error: 时间周期转数字失败:parsing \"1.5\": invalid syntax"},
      {"前天", "error: 时间周期转数字失败:parsing \"\": invalid syntax"},
      {"后天当前", "error: 时间周期转数字失败:..."},
      {"nowinstant - 1.5d", "error: 时间周期转数字失败:..."},
      {"now - d", "error: 时间周期转数字失败:..."},
      {"前99999999999天", "error: 时间周期转数字失败:parsing \"99999999999\": value out of range"},
      {"now()", "error: parsing time \"now()\"..."},
      {"2024-13", "error: parsing time..."},
      {"昨日", "error: parsing time..."},
      // Forms without a known unit or shape.
      {"now - 3x", "error: 动态时间格式错误:now - 3x"},
      {"now - 3D", "error: 动态时间格式错误:..."},
      {"now - 3dd", "error: 动态时间格式错误:..."},
      {"nowinstant y", "error: 动态时间格式错误:..."},
      {"now * 3d", "error: 动态时间格式错误:..."},
      {"now  - 3d", "error: 动态时间格式错误:..."},
      {"snow storm", "error: 动态时间格式错误:..."},
      {"前3日", "error: 动态时间格式错误:..."},
      {"当前", "error: 动态时间格式错误:..."},
      {"当前日", "error: 动态时间格式错误:..."},
  });
}

TEST_F(ShanghaiTest, OtherDays) {
  Check("2024-05-19 12:00:00", {  // a Sunday: still the week from Monday the 13th
      {"本周", "[T2024-05-13 00:00:00, T2024-05-20 00:00:00)"},
      {"上周", "[T2024-05-06 00:00:00, T2024-05-13 00:00:00)"},
      {"前1周", "[2024-05-06 00:00:00, 2024-05-13 00:00:00)"},
      {"now w", "[2024-05-13 00:00:00, 2024-05-20 00:00:00)"},
  });
  // At midnight a rolling day and a calendar day coincide: 前1天当前 and 昨天 both cover the 12th, one
  // as texts and the other as time values.
  Check("2024-05-13 00:00:00", {  // a Monday at midnight
      {"本周", "[T2024-05-13 00:00:00, T2024-05-20 00:00:00)"},
      {"昨天", "[T2024-05-12 00:00:00, T2024-05-13 00:00:00)"},
      {"now - 1s", "[2024-05-12 23:59:59, 2024-05-13 00:00:00)"},
      {"前1天当前", "[2024-05-12 00:00:00, 2024-05-13 00:00:00)"},
      {"nowinstant w", "= 2024-05-13 00:00:00"},
  });
  // 2024 is a leap year, so the day after 28 February is the 29th.
  Check("2024-02-28 15:00:00", {
      {"明天", "[T2024-02-29 00:00:00, T2024-03-01 00:00:00)"},
      {"后1月当前", "[2024-02-28 15:00:00, 2024-03-28 15:00:00)"},
      {"nowinstant + 1d", "= 2024-02-29 00:00:00"},
      {"后1年当前", "[2024-02-28 15:00:00, 2025-02-28 15:00:00)"},
  });
  // The same date in a common year, where tomorrow is already 1 March.
  Check("2023-02-28 15:00:00", {
      {"明天", "[T2023-03-01 00:00:00, T2023-03-02 00:00:00)"},
  });
  // The last second of a year, where second, hour, day and quarter all end together. Two months on
  // from 31 December would be 31 February 2025; that month has 28 days, so the three extra days
  // carry to 3 March. One month on, 31 January exists and nothing carries.
  Check("2024-12-31 23:59:59", {
      {"明天", "[T2025-01-01 00:00:00, T2025-01-02 00:00:00)"},
      {"今年", "[T2024-12-01 00:00:00, T2025-12-01 00:00:00)"},
      {"明年", "[T2025-12-01 00:00:00, T2026-12-01 00:00:00)"},
      {"后1季度", "[2024-10-01 00:00:00, 2025-01-01 00:00:00)"},
      {"后1秒", "[2024-12-31 23:59:59, 2025-01-01 00:00:00)"},
      {"后1时", "[2024-12-31 23:00:00, 2025-01-01 00:00:00)"},
      {"now + 1M", "[2024-12-31 23:59:59, 2025-01-31 23:59:59)"},
      {"后2月当前", "[2024-12-31 23:59:59, 2025-03-03 23:59:59)"},
  });
  // One month back from 31 March would be 31 February, which carries to 3 March, and one month on
  // would be 31 April, which becomes 1 May. 前1月 is not affected, since it counts from the first of
  // the month. A quarter back lands on 31 December, a real date.
  Check("2023-03-31 10:20:30", {  // month carries
      {"前1月当前", "[2023-03-03 10:20:30, 2023-03-31 10:20:30)"},
      {"前1月", "[2023-02-01 00:00:00, 2023-03-01 00:00:00)"},
      {"后1月当前", "[2023-03-31 10:20:30, 2023-05-01 10:20:30)"},
      {"now - 1Q", "[2022-12-31 10:20:30, 2023-03-31 10:20:30)"},
      {"前1季度当前", "[2022-12-31 10:20:30, 2023-03-31 10:20:30)"},
  });
}

TEST_F(ShanghaiTest, CurrentFieldsComeFromTheClockWhereTheyShould) {
  // The reference instant lags the clock across midnight: the forms that read the clock's
  // current day and the ones that read the reference split.
  ManualClock clock(Local("2024-05-15 00:00:01"));
  // Two seconds behind the clock, yet on the day before, so the day printed shows which source was
  // read.
  TimePoint ref = Local("2024-05-14 23:59:59");
  auto show = [&](const char* text) { return Show(GenerateDynamicFormatTime(clock, ref, text)); };
  EXPECT_EQ(show("今天"), "[T2024-05-15 00:00:00, T2024-05-16 00:00:00)");
  EXPECT_EQ(show("前1天"), "[2024-05-14 00:00:00, 2024-05-15 00:00:00)");
  EXPECT_EQ(show("nowzero + 1d"), "[2024-05-15 00:00:00, 2024-05-16 00:00:00)");
  // Even a count of zero moves nowinstant to the clock's day: the 15th here, against the 14th for
  // "nowinstant d" below.
  EXPECT_EQ(show("nowinstant - 0d"), "= 2024-05-15 00:00:00");
  EXPECT_EQ(show("now d"), "[2024-05-14 00:00:00, 2024-05-15 00:00:00)");
  EXPECT_EQ(show("nowinstant d"), "= 2024-05-14 00:00:00");
  EXPECT_EQ(show("当前天"), "[2024-05-14 00:00:00, 2024-05-15 00:00:00)");
  // A rolling range takes both its bounds from the reference, time of day included.
  EXPECT_EQ(show("前1天当前"), "[2024-05-13 23:59:59, 2024-05-14 23:59:59)");
  // A 前 form without 当前, but its seconds come from the reference: only the date and the hour are
  // read from the clock. Seconds from the clock would give 00:00:00 to 00:00:01.
  EXPECT_EQ(show("前1秒"), "[2024-05-14 23:59:58, 2024-05-14 23:59:59)");
}

TEST_F(ShanghaiTest, BoundsPastTheTimeRangeAreRefusedNotClamped) {
  // Two different steps give the same message. 9223372036854775808 is one more than an int64 holds
  // and fails while the count is read; 240 is read without trouble, but 2024 plus 240 years lies
  // past the range of times. A literal such as 2300-01-01 has no count, so its error quotes the
  // date. Among the accepted rows, 1500000000 seconds are 17361 days, 2 hours and 40 minutes,
  // which takes 10:20:30 back to 07:40:30 in 1976.
  Check("2024-05-15 10:20:30", {
      {"后240年", "error: 时间周期转数字失败:parsing \"240\": value out of range"},
      {"后240年当前", "error: 时间周期转数字失败:parsing \"240\": value out of range"},
      {"前1000000000年", "error: 时间周期转数字失败:parsing \"1000000000\": value out of range"},
      {"nowinstant + 1000000000w", "error: 时间周期转数字失败:parsing \"1000000000\": value out of range"},
      {"now - 400Y", "error: 时间周期转数字失败:parsing \"400\": value out of range"},
      {"nowzero + 3000M", "error: 时间周期转数字失败:parsing \"3000\": value out of range"},
      {"2300-01-01", "error: parsing time \"2300-01-01\": year out of range"},
      {"前9223372036854775807秒", "error: 时间周期转数字失败:parsing \"9223372036854775807\": value out of range"},
      {"后9223372036854775807周当前", "error: 时间周期转数字失败:parsing \"9223372036854775807\": value out of range"},
      {"前-9223372036854775808季度", "error: 时间周期转数字失败:parsing \"-9223372036854775808\": value out of range"},
      {"nowinstant + 9223372036854775807Y", "error: 时间周期转数字失败:parsing \"9223372036854775807\": value out of range"},
      {"now - -9223372036854775808m", "error: 时间周期转数字失败:parsing \"-9223372036854775808\": value out of range"},
      {"nowzero + 9223372036854775807h", "error: 时间周期转数字失败:parsing \"9223372036854775807\": value out of range"},
      {"前9223372036854775808秒", "error: 时间周期转数字失败:parsing \"9223372036854775808\": value out of range"},
      // Just inside the range: still a time, however many units.
      {"前1500000000秒", "[1976-11-02 07:40:30, 2024-05-15 10:20:30)"},
      {"now - 1500000000s", "[1976-11-02 07:40:30, 2024-05-15 10:20:30)"},
      {"后230年", "[2024-01-01 00:00:00, 2254-01-01 00:00:00)"},
      {"前290年", "[1734-01-01 00:00:00, 2024-01-01 00:00:00)"},
  });
}

TEST(DaylightSavingTest, BerlinSpringForward) {
  // Declared first because Check and Local below read the zone. On this date Berlin's clocks go
  // from 02:00 straight to 03:00. 前1天当前 still keeps 12:00 on both sides, as it steps by calendar
  // day and not by 24 hours.
  timex::ScopedTZ tz("Europe/Berlin");
  Check("2024-03-31 12:00:00", {
      {"今天", "[T2024-03-31 00:00:00, T2024-04-01 00:00:00)"},
      {"前1天当前", "[2024-03-30 12:00:00, 2024-03-31 12:00:00)"},
      {"nowinstant - 10h", "= 2024-03-31 03:00:00"},  // 02:00 does not exist
  });
  // Evaluated again outside Check, since the printed local times cannot show how much time really
  // passes between the bounds.
  ManualClock clock(Local("2024-03-31 12:00:00"));
  auto r = GenerateDynamicFormatTime(clock, clock.Now(), "今天");
  ASSERT_FALSE(r.err);
  auto start = timex::GetTimeValue(r.timeMap["$gte"]);
  auto end = timex::GetTimeValue(r.timeMap["$lt"]);
  // Must stop the test on failure, because the next line dereferences both optionals.
  ASSERT_TRUE(start && end);
  // The end is the next local midnight. A bound made by adding 24 hours to the start would fall on
  // 01:00 of 1 April.
  EXPECT_EQ(*end - *start, std::chrono::hours(23));
}

}  // namespace
}  // namespace velqor::service::reldb
