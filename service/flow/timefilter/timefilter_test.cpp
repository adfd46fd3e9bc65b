#include "service/flow/timefilter/timefilter.h"

#include <gtest/gtest.h>

#include "logger/logger.h"
#include "service/util/timex/scoped_tz.h"
#include "service/util/timex/timex.h"
#include "testsupport/log_capture.h"

namespace velqor::service::flow {
namespace {

namespace timex = util::timex;
using TimePoint = Clock::TimePoint;
using nlohmann::json;

TimePoint Local(const char* text) {
  auto t = timex::ConvertStringToTime(timex::FormatTimeFormat(text), text, timex::Zone::Local());
  EXPECT_TRUE(t.ok()) << text;
  return t.ok() ? *t : TimePoint{};
}

// One outcome as a line: "[start, end)" for a range, "= text" for a single text, "stays" when
// the text is left in the filter.
std::string Show(const std::optional<json>& v) {
  if (!v) return "stays";
  if (v->is_string()) return "= " + v->get<std::string>();
  EXPECT_TRUE(v->is_object() && v->size() == 2) << v->dump();
  return "[" + v->value("$gte", "?") + ", " + v->value("$lt", "?") + ")";
}

struct Case {
  const char* text;
  const char* want;
};

// Evaluates every case with the clock and the reference time both at `now`.
void Check(const char* now, const std::vector<Case>& cases) {
  ManualClock clock(Local(now));
  for (const auto& c : cases) {
    auto got = EvaluateFilterTime(Context::Background(), clock, clock.Now(), c.text, "f1");
    EXPECT_EQ(Show(got), c.want) << "'" << c.text << "' at " << now << " in " << getenv("TZ");
  }
}

// The wall-clock results must not depend on the zone: a zone with daylight saving runs the
// same tables (none of their days holds a change of offset there).
class WordsTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { logger::SetSink(sink_, logger::DebugLevel); }
  timex::ScopedTZ tz_{GetParam()};
  std::shared_ptr<testsupport::LogCapture> sink_ = std::make_shared<testsupport::LogCapture>();
};

INSTANTIATE_TEST_SUITE_P(Zones, WordsTest, ::testing::Values("Asia/Shanghai", "Europe/Berlin"),
                         [](const auto& info) {
                           return std::string(info.param).substr(0, std::string(info.param).find('/'));
                         });

TEST_P(WordsTest, FixedWordsAndCurrentPeriodsOnAWednesday) {
  Check("2024-05-15 10:20:30.750", {
      {"今天", "[2024-05-15 00:00:00, 2024-05-16 00:00:00)"},
      {"昨天", "[2024-05-14 00:00:00, 2024-05-15 00:00:00)"},
      {"明天", "[2024-05-16 00:00:00, 2024-05-17 00:00:00)"},
      {"本周", "[2024-05-13 00:00:00, 2024-05-20 00:00:00)"},
      {"上周", "[2024-05-06 00:00:00, 2024-05-13 00:00:00)"},
      // Twelve months from the 1st of the present month, unlike 当前年 and 前1年.
      {"今年", "[2024-05-01 00:00:00, 2025-05-01 00:00:00)"},
      {"去年", "[2023-05-01 00:00:00, 2024-05-01 00:00:00)"},
      {"明年", "[2025-05-01 00:00:00, 2026-05-01 00:00:00)"},
      // Not fixed words, and no other kind takes them: read as literals, which fail.
      {"今天 ", "stays"},
      {"今日", "stays"},
      {"当前天", "[2024-05-15 00:00:00, 2024-05-16 00:00:00)"},
      {"当前周", "[2024-05-13 00:00:00, 2024-05-20 00:00:00)"},
      {"当前月", "[2024-05-01 00:00:00, 2024-06-01 00:00:00)"},
      {"当前季度", "[2024-04-01 00:00:00, 2024-07-01 00:00:00)"},
      {"当前年", "[2024-01-01 00:00:00, 2025-01-01 00:00:00)"},
      {"当前时", "[2024-05-15 10:00:00, 2024-05-15 11:00:00)"},
      {"当前分", "[2024-05-15 10:20:00, 2024-05-15 10:21:00)"},
      {"当前秒", "[2024-05-15 10:20:30, 2024-05-15 10:20:31)"},
      {"当前当前天", "[2024-05-15 00:00:00, 2024-05-16 00:00:00)"},
      {"当前天当前", "[2024-05-15 00:00:00, 2024-05-16 00:00:00)"},
      // An unknown unit gives the range that holds nothing, never a literal read.
      {"当前", "[, )"},
      {"当前日", "[, )"},
      {"当前季", "[, )"},
      {"当前 天", "[, )"},
      {"当前天天", "[, )"},
      {"当前前3天", "[, )"},
  });
}

TEST_P(WordsTest, InstantExpressionsOnAWednesday) {
  Check("2024-05-15 10:20:30.750", {
      {"nowinstant s", "= 2024-05-15 10:20:30"},
      {"nowinstant - 30s", "= 2024-05-15 10:20:00"},
      {"nowinstant m", "= 2024-05-15 10:20:00"},
      {"nowinstant h", "= 2024-05-15 10:00:00"},
      {"nowinstant d", "= 2024-05-15 00:00:00"},
      {"nowinstant w", "= 2024-05-13 00:00:00"},
      {"nowinstant M", "= 2024-05-01 00:00:00"},
      {"nowinstant Q", "= 2024-04-01 00:00:00"},
      {"nowinstant Y", "= 2024-01-01 00:00:00"},
      {"nowinstant - 1Q", "= 2024-01-01 00:00:00"},
      {"nowinstant + 1Q", "= 2024-07-01 00:00:00"},
      {"nowinstant - 2Q", "= 2023-10-01 00:00:00"},
      {"nowinstant - 5M", "= 2023-12-01 00:00:00"},
      {"nowinstant + 8M", "= 2025-01-01 00:00:00"},
      {"nowinstant - 11h", "= 2024-05-14 23:00:00"},
      {"nowinstant - 1w", "= 2024-05-06 00:00:00"},
      {"nowinstant + 1Y", "= 2025-01-01 00:00:00"},
      {"nowinstant - 0d", "= 2024-05-15 00:00:00"},
      {"nowinstant - -2d", "= 2024-05-17 00:00:00"},
      {"nowinstant - 5d5", "= 2024-05-10 00:00:00"},
      {"xnowinstantx d", "= 2024-05-15 00:00:00"},
      // Recognised but of no form: the empty text, never a range.
      {"nowinstant + +5d", "= "},
      {"nowinstant - 1 d", "= "},
      {"nowinstant  d", "= "},
      {"nowinstant d ", "= "},
      {"nowinstant D", "= "},
      {"nowinstant - 3x", "= "},
      // Not instant expressions, nor anything later: literals that do not read.
      {"nowinstant", "stays"},
      {"nowinstant (d)", "stays"},
  });
}

TEST_P(WordsTest, NowExpressionsOnAWednesday) {
  Check("2024-05-15 10:20:30.750", {
      {"now s", "[2024-05-15 10:20:30, 2024-05-15 10:20:31)"},
      {"now m", "[2024-05-15 10:20:00, 2024-05-15 10:21:00)"},
      {"now h", "[2024-05-15 10:00:00, 2024-05-15 11:00:00)"},
      {"now d", "[2024-05-15 00:00:00, 2024-05-16 00:00:00)"},
      {"nowzero d", "[2024-05-15 00:00:00, 2024-05-16 00:00:00)"},
      {"snow d", "[2024-05-15 00:00:00, 2024-05-16 00:00:00)"},
      {"now w", "[2024-05-13 00:00:00, 2024-05-20 00:00:00)"},
      {"now M", "[2024-05-01 00:00:00, 2024-06-01 00:00:00)"},
      {"now Q", "[2024-04-01 00:00:00, 2024-07-01 00:00:00)"},
      {"now Y", "[2024-01-01 00:00:00, 2025-01-01 00:00:00)"},
      {"now + 30s", "[2024-05-15 10:20:30, 2024-05-15 10:21:00)"},
      {"nowzero + 30s", "[2024-05-15 10:20:30, 2024-05-15 10:21:00)"},
      {"now - 3d", "[2024-05-12 10:20:30, 2024-05-15 10:20:30)"},
      {"now + 1M", "[2024-05-15 10:20:30, 2024-06-15 10:20:30)"},
      {"now - 1m", "[2024-05-15 10:19:30, 2024-05-15 10:20:30)"},
      {"nowzero - 1m", "[2024-05-15 10:19:00, 2024-05-15 10:20:00)"},
      {"nowzero - 2d", "[2024-05-13 00:00:00, 2024-05-15 00:00:00)"},
      {"nowzero + 2d", "[2024-05-15 00:00:00, 2024-05-17 00:00:00)"},
      {"nowzero - 1w", "[2024-05-06 00:00:00, 2024-05-13 00:00:00)"},
      {"nowzero + 1w", "[2024-05-13 00:00:00, 2024-05-20 00:00:00)"},
      {"nowzero - 1Q", "[2024-01-01 00:00:00, 2024-04-01 00:00:00)"},
      {"nowzero + 2Q", "[2024-04-01 00:00:00, 2024-10-01 00:00:00)"},
      {"nowzero - 5M", "[2023-12-01 00:00:00, 2024-05-01 00:00:00)"},
      {"nowzero + 1Y", "[2024-01-01 00:00:00, 2025-01-01 00:00:00)"},
      {"nowzero - 1Y", "[2023-01-01 00:00:00, 2024-01-01 00:00:00)"},
      {"nowzero - 11h", "[2024-05-14 23:00:00, 2024-05-15 10:00:00)"},
      {"now + 2d2", "[2024-05-15 10:20:30, 2024-05-17 10:20:30)"},
      {"now + d2", "[2024-05-15 10:20:30, 2024-05-17 10:20:30)"},
      {"now + -2d", "[2024-05-15 10:20:30, 2024-05-13 10:20:30)"},
      {"now - -2d", "[2024-05-17 10:20:30, 2024-05-15 10:20:30)"},
      {"now + 0d", "[2024-05-15 10:20:30, 2024-05-15 10:20:30)"},
      // An unknown unit: the empty range; a wrong shape: the empty text.
      {"now x", "[, )"},
      {"now + 3x", "[, )"},
      {"now + 3", "[, )"},
      {"now + 3days", "[, )"},
      {"now +3d", "[, )"},
      {"now x 3d", "= "},
      {"now d ", "= "},
      {"now  + 3d", "= "},
      {"now", "stays"},
      {"NOW d", "stays"},
      {"now(1) d", "stays"},
  });
}

TEST_P(WordsTest, PastAndFutureOffsetsOnAWednesday) {
  Check("2024-05-15 10:20:30.750", {
      {"前3天", "[2024-05-12 00:00:00, 2024-05-15 00:00:00)"},
      {"前3天当前", "[2024-05-12 10:20:30, 2024-05-15 10:20:30)"},
      {"后1天", "[2024-05-15 00:00:00, 2024-05-16 00:00:00)"},
      {"后3天", "[2024-05-15 00:00:00, 2024-05-18 00:00:00)"},
      {"后1天当前", "[2024-05-15 10:20:30, 2024-05-16 10:20:30)"},
      {"前1周", "[2024-05-06 00:00:00, 2024-05-13 00:00:00)"},
      {"后1周", "[2024-05-13 00:00:00, 2024-05-20 00:00:00)"},
      {"前2时", "[2024-05-15 08:00:00, 2024-05-15 10:00:00)"},
      {"后2时", "[2024-05-15 10:00:00, 2024-05-15 12:00:00)"},
      {"前11时", "[2024-05-14 23:00:00, 2024-05-15 10:00:00)"},
      {"前10分", "[2024-05-15 10:10:00, 2024-05-15 10:20:00)"},
      {"后10分", "[2024-05-15 10:20:00, 2024-05-15 10:30:00)"},
      {"后10分当前", "[2024-05-15 10:20:30, 2024-05-15 10:30:30)"},
      {"前30秒", "[2024-05-15 10:20:00, 2024-05-15 10:20:30)"},
      {"前30秒当前", "[2024-05-15 10:20:00, 2024-05-15 10:20:30)"},
      {"后30秒", "[2024-05-15 10:20:30, 2024-05-15 10:21:00)"},
      {"前1月", "[2024-04-01 00:00:00, 2024-05-01 00:00:00)"},
      {"前5月", "[2023-12-01 00:00:00, 2024-05-01 00:00:00)"},
      {"后8月", "[2024-05-01 00:00:00, 2025-01-01 00:00:00)"},
      {"前1季度", "[2024-01-01 00:00:00, 2024-04-01 00:00:00)"},
      {"后1季度", "[2024-04-01 00:00:00, 2024-07-01 00:00:00)"},
      {"前1年", "[2023-01-01 00:00:00, 2024-01-01 00:00:00)"},
      {"后2年", "[2024-01-01 00:00:00, 2026-01-01 00:00:00)"},
      {"前0天", "[2024-05-15 00:00:00, 2024-05-15 00:00:00)"},
      {"前-2天", "[2024-05-17 00:00:00, 2024-05-15 00:00:00)"},
      {"前3日", "[, )"},
      {"前3d", "[, )"},
      {"前3天 当前", "[, )"},
      {"前 3天", "[, )"},
      {"前3天5", "[, )"},
      {" 前3天", "stays"},
  });
}

// Counts are whole numbers of 64 bits: any that reads is evaluated, and only a bound past the
// range of times is refused (as a count that does not convert), never computed with overflow.
TEST(LargeCountTest, CountsReadAsSixtyFourBitsAndBoundsPastTheRangeStay) {
  timex::ScopedTZ tz("Asia/Shanghai");
  Check("2024-05-15 10:20:30.750", {
      {"前1500000000秒", "[1976-11-02 07:40:30, 2024-05-15 10:20:30)"},
      {"后1500000000秒当前", "[2024-05-15 10:20:30, 2071-11-26 13:00:30)"},
      {"now - 1500000000s", "[1976-11-02 07:40:30, 2024-05-15 10:20:30)"},
      {"nowinstant - 1500000000s", "= 1976-11-02 07:40:30"},
      {"前9223372036854775807秒", "stays"},
      {"后9223372036854775807周", "stays"},
      {"前-9223372036854775808季度当前", "stays"},
      {"后9223372036854775807年", "stays"},
      {"now + 9223372036854775807Q", "stays"},
      {"nowinstant - -9223372036854775808w", "stays"},
      {"nowzero - 9223372036854775807m", "stays"},
      {"前9223372036854775808秒", "stays"},
  });
}

TEST_P(WordsTest, LiteralTimesKeepTheirClockReading) {
  Check("2024-05-15 10:20:30", {
      {"2024", "= 2024-01-01 00:00:00"},
      {"2024-05", "= 2024-05-01 00:00:00"},
      {"2024-05-15", "= 2024-05-15 00:00:00"},
      {"2024-05-15T10:20:30", "= 2024-05-15 10:20:30"},
      {"2024-05-15 10:20:30.5", "= 2024-05-15 10:20:30"},
      {"", "= "},
      {"abc", "stays"},
      {"2024-13-01", "stays"},
      {"2024-04-31", "stays"},
  });
}

// A literal with a zone names that instant (util/timex reads the suffix as a zone); the
// filter then holds its local wall-clock reading, which is what the data service compares.
TEST(ZonedLiteralTest, ATimeWithAZoneIsWrittenInLocalTime) {
  timex::ScopedTZ tz("Asia/Shanghai");
  Check("2024-05-15 10:20:30", {
      {"2024-05-15T02:20:30Z", "= 2024-05-15 10:20:30"},
      {"2024-05-15T10:20:30+09:00", "= 2024-05-15 09:20:30"},
  });
}

// The week words on the last and the first day of a week, and the carries of year ends,
// month ends and a leap day.
TEST_P(WordsTest, WeekEdgesAndCalendarCarries) {
  Check("2024-05-19 23:59:59", {  // a Sunday
      {"本周", "[2024-05-13 00:00:00, 2024-05-20 00:00:00)"},
      {"上周", "[2024-05-06 00:00:00, 2024-05-13 00:00:00)"},
      {"当前周", "[2024-05-13 00:00:00, 2024-05-20 00:00:00)"},
      {"now w", "[2024-05-13 00:00:00, 2024-05-20 00:00:00)"},
      {"nowinstant w", "= 2024-05-13 00:00:00"},
      {"前1周", "[2024-05-06 00:00:00, 2024-05-13 00:00:00)"},
      {"后1周", "[2024-05-13 00:00:00, 2024-05-20 00:00:00)"},
      {"当前秒", "[2024-05-19 23:59:59, 2024-05-20 00:00:00)"},
  });
  Check("2024-05-20 00:00:00", {  // a Monday
      {"本周", "[2024-05-20 00:00:00, 2024-05-27 00:00:00)"},
      {"上周", "[2024-05-13 00:00:00, 2024-05-20 00:00:00)"},
      {"前1周", "[2024-05-13 00:00:00, 2024-05-20 00:00:00)"},
      {"后1周", "[2024-05-20 00:00:00, 2024-05-27 00:00:00)"},
      {"nowinstant w", "= 2024-05-20 00:00:00"},
      {"nowzero - 1w", "[2024-05-13 00:00:00, 2024-05-20 00:00:00)"},
      {"前1秒", "[2024-05-19 23:59:59, 2024-05-20 00:00:00)"},
      {"now - 1m", "[2024-05-19 23:59:00, 2024-05-20 00:00:00)"},
  });
  Check("2024-02-28 12:00:00", {
      {"明天", "[2024-02-29 00:00:00, 2024-03-01 00:00:00)"},
      {"后2天", "[2024-02-28 00:00:00, 2024-03-01 00:00:00)"},
      {"nowinstant + 2d", "= 2024-03-01 00:00:00"},
      {"当前月", "[2024-02-01 00:00:00, 2024-03-01 00:00:00)"},
      {"今年", "[2024-02-01 00:00:00, 2025-02-01 00:00:00)"},
      {"前2季度", "[2023-07-01 00:00:00, 2024-01-01 00:00:00)"},
      {"当前季度", "[2024-01-01 00:00:00, 2024-04-01 00:00:00)"},
      {"now + 1Y", "[2024-02-28 12:00:00, 2025-02-28 12:00:00)"},
  });
  Check("2024-03-01 08:00:00", {
      {"昨天", "[2024-02-29 00:00:00, 2024-03-01 00:00:00)"},
  });
  Check("2024-12-31 23:40:00", {  // a Tuesday
      {"明天", "[2025-01-01 00:00:00, 2025-01-02 00:00:00)"},
      {"本周", "[2024-12-30 00:00:00, 2025-01-06 00:00:00)"},
      {"今年", "[2024-12-01 00:00:00, 2025-12-01 00:00:00)"},
      {"当前时", "[2024-12-31 23:00:00, 2025-01-01 00:00:00)"},
      {"当前月", "[2024-12-01 00:00:00, 2025-01-01 00:00:00)"},
      {"当前季度", "[2024-10-01 00:00:00, 2025-01-01 00:00:00)"},
      {"now Q", "[2024-10-01 00:00:00, 2025-01-01 00:00:00)"},
      {"nowinstant Q", "= 2024-10-01 00:00:00"},
      {"nowinstant + 1M", "= 2025-01-01 00:00:00"},
      {"后1季度", "[2024-10-01 00:00:00, 2025-01-01 00:00:00)"},
      {"后1天当前", "[2024-12-31 23:40:00, 2025-01-01 23:40:00)"},
      {"now + 1M", "[2024-12-31 23:40:00, 2025-01-31 23:40:00)"},
  });
  // A day that the target month lacks runs on into the month after.
  Check("2024-03-31 08:00:00", {
      {"now - 1M", "[2024-03-02 08:00:00, 2024-03-31 08:00:00)"},
      {"前1月当前", "[2024-03-02 08:00:00, 2024-03-31 08:00:00)"},
  });
  Check("2023-03-31 08:00:00", {
      {"now - 1M", "[2023-03-03 08:00:00, 2023-03-31 08:00:00)"},
  });
  Check("2024-05-31 09:00:00", {
      {"now - 1Q", "[2024-03-02 09:00:00, 2024-05-31 09:00:00)"},
  });
  Check("2024-02-29 12:00:00", {
      {"now + 1Y", "[2024-02-29 12:00:00, 2025-03-01 12:00:00)"},
      {"前1年当前", "[2023-03-01 12:00:00, 2024-02-29 12:00:00)"},
  });
  EXPECT_TRUE(sink_->Records().empty()) << sink_->Lines().front();
}

// Counts that are no whole number: the text stays and one error record names the flow, the
// text that held the count (the third piece of a letter form; an offset without its 当前) and
// the conversion error as the detail.
TEST_P(WordsTest, CountsThatDoNotConvertAreLoggedAndStay) {
  struct Bad {
    const char* text;
    const char* logged;
  };
  const Bad kBad[] = {
      {"前天", "前天"},
      {"前1.5天", "前1.5天"},
      {"前1.5天当前", "前1.5天"},
      {"后99999999999999999999天", "后99999999999999999999天"},
      {"nowinstant - 1.5h", "1.5h"},
      {"nowinstant - h", "h"},
      {"now + 1.5h", "1.5h"},
      {"now + h", "h"},
      {"nowzero - 99999999999999999999d", "99999999999999999999d"},
      // Convertible, but past the range of times: refused the same way, never clamped.
      {"前1000000000年", "前1000000000年"},
  };
  ManualClock clock(Local("2024-05-15 10:20:30"));
  Context ctx = logger::NewFlowContext(Context::Background(), "flow-7");
  for (const auto& b : kBad) {
    sink_->Take();
    EXPECT_EQ(Show(EvaluateFilterTime(ctx, clock, clock.Now(), b.text, "flow-7")), "stays")
        << b.text;
    auto records = sink_->Take();
    ASSERT_EQ(records.size(), 1u) << b.text;
    EXPECT_EQ(records[0].level, logger::Level::kError);
    EXPECT_EQ(records[0].msg, std::string("FormatTableDataFilterInMap: 流程=flow-7,时间=") +
                                  b.logged + ". 时间转数字失败");
    EXPECT_NE(records[0].Field("detail"), "") << b.text;
    EXPECT_EQ(records[0].Field("flow"), "flow-7");
  }
}

// The fixed words and the aligned bounds of counted forms read the present date from the
// clock; the current-period words, the unit forms and the rolling forms read the reference
// time. They differ when midnight passes between the two readings.
TEST_P(WordsTest, WhichReadingEachKindTakes) {
  ManualClock clock(Local("2024-05-16 00:00:01"));
  TimePoint ref = Local("2024-05-15 23:59:59");
  const Case kCases[] = {
      {"今天", "[2024-05-16 00:00:00, 2024-05-17 00:00:00)"},
      {"当前天", "[2024-05-15 00:00:00, 2024-05-16 00:00:00)"},
      {"now d", "[2024-05-15 00:00:00, 2024-05-16 00:00:00)"},
      {"nowinstant d", "= 2024-05-15 00:00:00"},
      {"nowinstant - 0d", "= 2024-05-16 00:00:00"},
      {"nowzero + 1d", "[2024-05-16 00:00:00, 2024-05-17 00:00:00)"},
      {"后1天", "[2024-05-16 00:00:00, 2024-05-17 00:00:00)"},
      {"后1天当前", "[2024-05-15 23:59:59, 2024-05-16 23:59:59)"},
      {"now + 2s", "[2024-05-15 23:59:59, 2024-05-16 00:00:01)"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Show(EvaluateFilterTime(Context::Background(), clock, ref, c.text, "f")), c.want)
        << c.text;
  }
}

// Calendar units move wall-clock fields; only seconds count elapsed time. Across a change of
// offset the two differ by the hour that was skipped or repeated.
TEST(DaylightSavingTest, CalendarUnitsMoveWallClockFields) {
  timex::ScopedTZ tz("Europe/Berlin");
  Check("2024-03-31 12:00:00", {  // clocks went from 02:00 to 03:00 this night
      {"今天", "[2024-03-31 00:00:00, 2024-04-01 00:00:00)"},
      {"now - 1d", "[2024-03-30 12:00:00, 2024-03-31 12:00:00)"},
      {"now - 86400s", "[2024-03-30 11:00:00, 2024-03-31 12:00:00)"},
      {"前1天当前", "[2024-03-30 12:00:00, 2024-03-31 12:00:00)"},
      {"前12时", "[2024-03-31 00:00:00, 2024-03-31 12:00:00)"},
  });
  Check("2024-10-27 12:00:00", {  // clocks went from 03:00 back to 02:00 this night
      {"当前天", "[2024-10-27 00:00:00, 2024-10-28 00:00:00)"},
      {"now - 1d", "[2024-10-26 12:00:00, 2024-10-27 12:00:00)"},
      {"now - 86400s", "[2024-10-26 13:00:00, 2024-10-27 12:00:00)"},
  });
}

}  // namespace
}  // namespace velqor::service::flow
