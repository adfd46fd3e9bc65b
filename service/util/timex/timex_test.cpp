/*
 * Checks calendar steps, the choice of layout, parsing, formatting and the JSON time value against
 * instants built by the C library. Apart from the JSON test, the tests run with Europe/Berlin as
 * the local zone, because its two yearly offset changes bring out mistakes that a constant offset
 * would hide. Expected instants are written in UTC, so they do not depend on the conversions being
 * tested. Most comparisons go through Iso, which makes a failure print readable local times.
 */
#include "service/util/timex/timex.h"

#include <time.h>

#include <gtest/gtest.h>

#include "service/util/timex/scoped_tz.h"

namespace velqor::service::util::timex {
namespace {

using std::chrono::seconds;

// The instant of a UTC wall time, from the C library (independent of the code under test).
TimePoint Utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  // The struct is zeroed so that the fields not set below have defined values. Years count from
  // 1900 and months from 0, and timegm ignores TZ, so the result is the same inside the Berlin
  // fixture.
  struct tm tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return TimePoint(seconds(timegm(&tm)));
}

// Writes in the local zone with its offset, so the two 02:30s of the autumn night give different
// texts, +02:00 and +01:00.
std::string Iso(TimePoint t) { return Format(t, "2006-01-02T15:04:05.999Z07:00"); }

// GoogleTest builds a new fixture object for each test, so the zone is set before the body runs
// and restored when the object is destroyed, also after a failed assertion.
class BerlinTest : public ::testing::Test {
 protected:
  ScopedTZ tz_{"Europe/Berlin"};
};

// Berlin: CET is UTC+1, CEST UTC+2; 2024-03-31 02:00 CET jumps to 03:00 CEST, 2024-10-27
// 03:00 CEST falls back to 02:00 CET.
TEST_F(BerlinTest, ReferenceFunctionsRollOverOnTheLocalCalendar) {
  struct Case {
    const char* name;
    TimePoint got;
    TimePoint want;
  };
  // The calls in the rows run while this table is built, so it must stay inside the test body,
  // where the Berlin zone is in force. Local midnight appears as 23:00 UTC of the day before in
  // winter and 22:00 in summer: 1 February 2024 00:00 is 31 January 23:00 UTC. In the row with -70
  // minutes, 10:59 local becomes minute -11 of hour 10, which is 09:49, or 07:49 UTC.
  const Case cases[] = {
      {"month after 31 January", GetFutureMonthTime(Utc(2024, 1, 31, 11), 1), Utc(2024, 1, 31, 23)},
      {"month 13", GetFutureMonthTime(Utc(2024, 12, 15, 11), 1), Utc(2024, 12, 31, 23)},
      {"month 0", GetFutureMonthTime(Utc(2024, 1, 15, 11), -1), Utc(2023, 11, 30, 23)},
      {"31 February 2023", GetFutureMonthTimeSpecific(Utc(2023, 1, 15, 11), 1, 31, 8, 0, 0),
       Utc(2023, 3, 3, 7)},
      {"31 February 2024", GetFutureMonthTimeSpecific(Utc(2024, 1, 15, 11), 1, 31, 8, 0, 0),
       Utc(2024, 3, 2, 7)},
      {"last day of February 2024", GetLastDayOfMonth(Utc(2024, 2, 10, 11)), Utc(2024, 2, 28, 23)},
      {"last day from its own last hour", GetLastDayOfMonth(Utc(2024, 2, 29, 22, 59)),
       Utc(2024, 2, 28, 23)},
      {"last day of December", GetLastDayOfMonth(Utc(2024, 12, 1)), Utc(2024, 12, 30, 23)},
      {"last day of April in summer time", GetLastDayOfMonth(Utc(2024, 4, 3)), Utc(2024, 4, 29, 22)},
      {"hour after 23:40", GetFutureHourTime(Utc(2024, 5, 15, 21, 40), 1), Utc(2024, 5, 15, 22)},
      {"hour -1 of 00:10", GetFutureHourTime(Utc(2024, 5, 14, 22, 10), -1), Utc(2024, 5, 14, 21)},
      {"minute 60", GetFutureMinuteTime(Utc(2024, 5, 15, 8, 59, 30), 1), Utc(2024, 5, 15, 9)},
      {"minute keeps given second", GetFutureMinuteTimeSpecific(Utc(2024, 5, 15, 8, 59, 30), -70, 5),
       Utc(2024, 5, 15, 7, 49, 5)},
      {"day 0 of March", GetFutureDayTime(Utc(2024, 3, 1, 11), -1), Utc(2024, 2, 28, 23)},
      {"midnight before the change", GetFutureDayTime(Utc(2024, 3, 30, 11), 1), Utc(2024, 3, 30, 23)},
      {"midnight after the change", GetFutureDayTime(Utc(2024, 3, 30, 11), 2), Utc(2024, 3, 31, 22)},
      {"hour into the gap", GetFutureHourTime(Utc(2024, 3, 31, 0, 30), 1), Utc(2024, 3, 31, 1)},
      {"02:30 in the gap reads as 03:30",
       GetFutureDayTimeSpecific(Utc(2024, 3, 30, 9), 1, 2, 30, 0), Utc(2024, 3, 31, 1, 30)},
      {"repeated 02:30 is the later one",
       GetFutureHourTimeSpecific(Utc(2024, 10, 26, 23, 30), 1, 30, 0), Utc(2024, 10, 27, 1, 30)},
      {"same wall time a day later across fall-back",
       GetFutureDayTimeSpecific(Utc(2024, 10, 26, 10), 1, 12, 0, 0), Utc(2024, 10, 27, 11)},
      {"year", GetFutureYearTime(Utc(2024, 6, 1), 1), Utc(2024, 12, 31, 23)},
      {"29 February a year on", GetFutureYearTimeSpecific(Utc(2024, 2, 29, 11), 1, 2, 29, 0, 0, 0),
       Utc(2025, 2, 28, 23)},
  };
  for (const auto& c : cases) {
    // Non-fatal, so one wrong row does not hide the others.
    EXPECT_EQ(Iso(c.got), Iso(c.want)) << c.name;
  }
}

TEST_F(BerlinTest, ClockFunctionsReadTheInjectedClock) {
  ManualClock clock(Utc(2024, 3, 31, 1, 30));  // 03:30 CEST, the first summer hour
  // Today's midnight is still at +1, while tomorrow's, in the next check, is at +2: this local day
  // lasts only 23 hours.
  EXPECT_EQ(Iso(GetUnixToNewTimeDay(clock, 0)), Iso(Utc(2024, 3, 30, 23)));
  EXPECT_EQ(Iso(GetUnixToNewTimeDay(clock, 1)), Iso(Utc(2024, 3, 31, 22)));
  EXPECT_EQ(Iso(GetLastServeralHoursFromZero(clock, 0)), Iso(Utc(2024, 3, 31, 1)));
  // 02:00 does not exist that night; it reads as 03:00, the start of the current hour.
  EXPECT_EQ(Iso(GetLastServeralHoursFromZero(clock, 1)), Iso(Utc(2024, 3, 31, 1)));
  // Two hours back on the wall clock is 01:00 CET, only one real hour before the start of the
  // current hour.
  EXPECT_EQ(Iso(GetLastServeralHoursFromZero(clock, 2)), Iso(Utc(2024, 3, 31, 0)));
  // Hour 3 - 4 = -1 rolls back to 23:00 on 30 March.
  EXPECT_EQ(Iso(GetLastServeralHoursFromZero(clock, 4)), Iso(Utc(2024, 3, 30, 22)));

  clock.Set(Utc(2024, 5, 15, 8, 20, 30));  // 10:20:30 CEST
  // Minute 20 - 30 = -10 borrows from the hour and gives 09:50 local.
  EXPECT_EQ(Iso(GetLastServeralMinuteFromZero(clock, 30)), Iso(Utc(2024, 5, 15, 7, 50)));
  // A negative count moves forward: minute 60 becomes 11:00 local.
  EXPECT_EQ(Iso(GetLastServeralMinuteFromZero(clock, -40)), Iso(Utc(2024, 5, 15, 9, 0)));
  EXPECT_EQ(Iso(GetUnixToOldYearTime(clock, 0, 0)), Iso(Utc(2024, 4, 30, 22)));
  // May less five months is month 0 of 2023, so the result is 1 December 2022, in winter time.
  EXPECT_EQ(Iso(GetUnixToOldYearTime(clock, 1, 5)), Iso(Utc(2022, 11, 30, 23)));
  // Month 13 of 2025 becomes 1 January 2026.
  EXPECT_EQ(Iso(GetUnixToOldYearTime(clock, -1, -8)), Iso(Utc(2025, 12, 31, 23)));
}

TEST_F(BerlinTest, LayoutForEachTextShapeAndWhatItReads) {
  struct Case {
    const char* text;
    const char* layout;
    TimePoint want;
    // Kept apart from want because Utc takes whole seconds only; added to it before the
    // comparison.
    int64_t nanos;
  };
  // Texts without a zone are read as Berlin time, so 10:20:30 in May is 08:20:30 UTC. A "Z" or an
  // offset in the text takes precedence over the zone passed in.
  const Case cases[] = {
      {"2024", "2006", Utc(2023, 12, 31, 23), 0},
      {"2024-06", "2006-01", Utc(2024, 5, 31, 22), 0},
      {"2024-05-15", "2006-01-02", Utc(2024, 5, 14, 22), 0},
      {"2024-05-15 10:20:30", "2006-01-02 15:04:05", Utc(2024, 5, 15, 8, 20, 30), 0},
      {"2024-05-15T10:20:30", "2006-01-02T15:04:05", Utc(2024, 5, 15, 8, 20, 30), 0},
      {"2024-05-15T10:20:30Z", "2006-01-02T15:04:05Z07:00", Utc(2024, 5, 15, 10, 20, 30), 0},
      {"2024-05-15 10:20:30Z", "2006-01-02 15:04:05Z07:00", Utc(2024, 5, 15, 10, 20, 30), 0},
      // 21 to 24 characters, a fraction and no zone: the base layout still takes the fraction.
      {"2024-05-15 10:20:30.123", "2006-01-02 15:04:05", Utc(2024, 5, 15, 8, 20, 30), 123000000},
      {"2024-05-15T10:20:30.1234", "2006-01-02T15:04:05", Utc(2024, 5, 15, 8, 20, 30), 123400000},
      {"2024-05-15T10:20:30.12Z", "2006-01-02T15:04:05.00Z07:00", Utc(2024, 5, 15, 10, 20, 30),
       120000000},
      {"2024-05-15T10:20:30.123Z", "2006-01-02T15:04:05.000Z07:00", Utc(2024, 5, 15, 10, 20, 30),
       123000000},
      {"2024-05-15 10:20:30.123Z", "2006-01-02 15:04:05.000Z07:00", Utc(2024, 5, 15, 10, 20, 30),
       123000000},
      // An explicit offset is read as that offset.
      {"2024-05-15T10:20:30+08:00", "2006-01-02T15:04:05-07:00", Utc(2024, 5, 15, 2, 20, 30), 0},
      {"2024-05-15 10:20:30-03:30", "2006-01-02 15:04:05-07:00", Utc(2024, 5, 15, 13, 50, 30), 0},
      // 25 characters that end in no offset: a fraction, taken by the base layout.
      {"2024-05-15 10:20:30.12345", "2006-01-02 15:04:05", Utc(2024, 5, 15, 8, 20, 30), 123450000},
      {"2024-05-15T10:20:30.123+09:00", "2006-01-02T15:04:05.000-07:00",
       Utc(2024, 5, 15, 1, 20, 30), 123000000},
      {"2024-05-15 10:20:30.123+01:00", "2006-01-02 15:04:05.000-07:00",
       Utc(2024, 5, 15, 9, 20, 30), 123000000},
      {"2024-05-15T10:20:30.12345678Z", "2006-01-02T15:04:05.00000000Z07:00",
       Utc(2024, 5, 15, 10, 20, 30), 123456780},
      // Winter time: the offset of the date, not of today.
      {"2024-01-15 10:20:30", "2006-01-02 15:04:05", Utc(2024, 1, 15, 9, 20, 30), 0},
  };
  for (const auto& c : cases) {
    std::string layout = FormatTimeFormat(c.text);
    // The layout is checked before it is used, so a failure shows whether the choice of layout or
    // the parsing went wrong.
    EXPECT_EQ(layout, c.layout) << c.text;
    auto got = ConvertStringToTime(layout, c.text, Zone::Local());
    // Must be fatal, since the next check reads the value.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(Iso(*got), Iso(c.want + std::chrono::nanoseconds(c.nanos))) << c.text;
  }
}

// Parsing is stricter than Date: 30 February is refused here, where Date would roll it over into
// March.
TEST_F(BerlinTest, TextsThatDoNotFitTheirLayoutFail) {
  struct Case {
    const char* layout;  // empty: the layout FormatTimeFormat gives
    const char* text;
  };
  // The rows with their own layout pin down the matching rules: ".000" takes exactly three digits,
  // text left over at the end is an error, and a numeric offset element does not accept "Z".
  const Case cases[] = {
      {"", "2024-13"},
      {"", "2024-02-30"},
      {"", "2023-02-29"},
      {"", "2024/05/15"},
      {"", "2024-05-15 24:00:00"},
      {"", "2024-05-15 10:60:00"},
      {"", "now()"},
      {"", "昨天"},
      {"", "2024-05-15T10:20:30+0800"},  // 24 characters: no zone in its layout
      {"", "2024-05-15T10:20:30.1+08:00x"},
      {"2006-01-02 15:04:05.000", "2024-05-15 10:20:30.12"},
      {"2006-01-02 15:04:05.000", "2024-05-15 10:20:30.1234"},
      {"2006-01-02 15:04:05", "2024-05-15 10:20:30 extra"},
      {"2006-01-02T15:04:05-07:00", "2024-05-15T10:20:30Z"},
  };
  for (const auto& c : cases) {
    std::string layout = *c.layout ? c.layout : FormatTimeFormat(c.text);
    auto got = ConvertStringToTime(layout, c.text, Zone::Local());
    if (got.ok()) {
      ADD_FAILURE() << c.text << " as " << layout << " gave " << Iso(*got);
    } else {
      // The message must also name the parsing step, so a failure of some other kind does not
      // pass.
      EXPECT_NE(got.error().Text().find("parsing time"), std::string::npos) << got.error().Text();
    }
  }
}

TEST_F(BerlinTest, ParseInAnotherZoneAndFormat) {
  // Reading in UTC while the process is in Berlin shows that the zone argument is used. Format
  // without a zone then writes the local time, two hours later.
  auto t = ConvertStringToTime("2006-01-02 15:04:05", "2024-05-15 10:20:30", Zone::UTC());
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, Utc(2024, 5, 15, 10, 20, 30));
  EXPECT_EQ(Format(*t, kDateTimeLayout), "2024-05-15 12:20:30");
  EXPECT_EQ(Format(*t, "2006-01-02T15:04:05Z07:00", Zone::UTC()), "2024-05-15T10:20:30Z");
  // The offset is -12600 seconds, three and a half hours west, so 10:20:30 UTC is written as
  // 06:50:30. The minus sign must cover the whole sum.
  EXPECT_EQ(Format(*t, "2006-01-02T15:04:05-0700", Zone::Fixed(-(3 * 3600 + 1800))),
            "2024-05-15T06:50:30-0330");
  EXPECT_EQ(Format(*t + std::chrono::milliseconds(5), "15:04:05.000"), "12:20:30.005");
  // The optional form drops trailing zeros, so 50 ms is written as .05, and the next check shows
  // that a zero fraction loses its point as well.
  EXPECT_EQ(Format(*t + std::chrono::milliseconds(50), "15:04:05.999"), "12:20:30.05");
  EXPECT_EQ(Format(*t, "15:04:05.999"), "12:20:30");
  // A blank matches a run of blanks; the hour takes one digit too.
  auto loose = ConvertStringToTime("2006-01-02 15:04", "2024-05-15   9:05", Zone::Local());
  ASSERT_TRUE(loose.ok()) << loose.error().Text();
  EXPECT_EQ(*loose, Utc(2024, 5, 15, 7, 5));
}

// Needs no Berlin fixture, because a time value holds an instant and no zone.
TEST(TimeValueTest, RoundTripsAndStaysDistinctFromTexts) {
  // The odd 123 ns shows that no precision is lost on the way through JSON.
  TimePoint t = Utc(2024, 5, 15, 10, 20, 30) + std::chrono::nanoseconds(123);
  nlohmann::json v = MakeTimeValue(t);
  ASSERT_TRUE(IsTimeValue(v));
  EXPECT_EQ(*GetTimeValue(v), t);
  EXPECT_FALSE(v.is_string() || v.is_object() || v.is_number());
  // An instant before 1970 has a negative count, which tests the sign handling in both directions.
  EXPECT_EQ(GetTimeValue(MakeTimeValue(Utc(1960, 1, 1))), Utc(1960, 1, 1));
  EXPECT_FALSE(IsTimeValue(nlohmann::json("2024-05-15 10:20:30")));
  // Eight bytes without the subtype are ordinary binary data, not a time.
  EXPECT_FALSE(IsTimeValue(nlohmann::json::binary({1, 2, 3, 4, 5, 6, 7, 8})));
  EXPECT_EQ(MakeTimeValue(t), MakeTimeValue(t));
}

}  // namespace
}  // namespace velqor::service::util::timex
