/*
 * Turns the units and counts of time words into points in time. UnitWord and UnitLetter map text
 * to a Unit, and ReadCount reads the count and cuts it to a range in which the later
 * multiplications cannot overflow. A unit and a count then go to BoundaryAt, BoundaryClock or
 * Shift, which express weeks as days and quarters as months and leave the rest to the timex
 * calendar. These three do not check the count again, so it has to be cut before it reaches them.
 * FixedWordRange needs no count and goes from the word straight to two bounds.
 */
#include "service/reldb/timewords/units.h"

#include <algorithm>
#include <climits>

#include "errors/format.h"
#include "service/util/numberx/numberx.h"
#include "service/util/timex/timex.h"

namespace velqor::service::reldb::timewords {

namespace timex = util::timex;

namespace {

// Any count of any unit beyond this many takes a bound past the range of times (about 570
// years wide), where the calendar clamps it and the readers refuse the result. Counts are cut
// to it before any arithmetic, so that 7N, 3N and every calendar field stay far from the 64-bit
// limits.
constexpr int64_t kMaxSteps = 100000000000;

// Integer division drops the months past the start of the quarter: May gives (5 - 1) / 3 * 3 + 1 =
// 4, December gives 10.
int QuarterStart(TimePoint t) { return (timex::CivilOf(t).month - 1) / 3 * 3 + 1; }

}  // namespace

bool UnitWord(std::string_view w, Unit* u) {
  static constexpr std::pair<std::string_view, Unit> kWords[] = {
      {"秒", Unit::kSecond}, {"分", Unit::kMinute}, {"时", Unit::kHour},    {"天", Unit::kDay},
      {"周", Unit::kWeek},   {"月", Unit::kMonth},  {"季度", Unit::kQuarter}, {"年", Unit::kYear},
  };
  for (const auto& [word, unit] : kWords) {
    if (w == word) {
      *u = unit;
      return true;
    }
  }
  return false;
}

bool UnitLetter(std::string_view l, Unit* u) {
  // Keeps l[0] from being read on empty text, and refuses longer text such as "ms", which would
  // otherwise pass by its first byte.
  if (l.size() != 1) return false;
  switch (l[0]) {
    case 's': *u = Unit::kSecond; return true;
    case 'm': *u = Unit::kMinute; return true;
    case 'h': *u = Unit::kHour; return true;
    case 'd': *u = Unit::kDay; return true;
    case 'w': *u = Unit::kWeek; return true;
    case 'M': *u = Unit::kMonth; return true;
    case 'Q': *u = Unit::kQuarter; return true;
    case 'Y': *u = Unit::kYear; return true;
    default: return false;
  }
}

std::string RemoveAll(std::string_view s, std::string_view p) {
  std::string out;
  // An empty part would match everywhere and move i by nothing, so the loop below would not end.
  if (p.empty()) return std::string(s);
  size_t i = 0;
  while (i < s.size()) {
    // The scan goes on behind the removed part, so a match that only forms through the removal
    // stays: taking "ab" out of "aabb" leaves "ab".
    if (s.substr(i, p.size()) == p) {
      i += p.size();
    } else {
      out += s[i++];
    }
  }
  return out;
}

std::vector<std::string_view> SplitBlank(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(' ', start);
    // The pieces are views into s and must not outlive its buffer. With no blank left the piece is
    // the rest of the text, so empty input gives one empty piece and a trailing blank adds one.
    out.push_back(s.substr(start, p == std::string_view::npos ? p : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

Error ReadCount(std::string_view text, std::string* digits, int64_t* n) {
  *digits = util::numberx::GetNumberExp(text);
  std::string_view d = *digits;
  bool neg = !d.empty() && d[0] == '-';
  std::string_view body = neg ? d.substr(1) : d;
  if (body.empty()) return errors::Errorf("parsing %q: invalid syntax", d);
  // Accumulated as a negative number, so that the 64-bit minimum reads too.
  int64_t v = 0;
  bool overflow = false;
  for (char c : body) {
    // Refuses the point of a fraction too, so "1.5" fails and is not read as 1.
    if (c < '0' || c > '9') return errors::Errorf("parsing %q: invalid syntax", d);
    int digit = c - '0';
    // Tests before multiplying whether v * 10 - digit would fall below the minimum. With v at
    // -922337203685477580 a digit 8 still fits and a 9 does not. The loop runs on after an
    // overflow, so that a later character that is no digit is still reported as invalid syntax.
    if (v < (INT64_MIN + digit) / 10) overflow = true;
    if (!overflow) v = v * 10 - digit;
  }
  // 9223372036854775808 without a minus sign gets here with no overflow noted, but has no positive
  // 64-bit form, so the negation below would be undefined.
  if (overflow || (!neg && v == INT64_MIN)) {
    return errors::Errorf("parsing %q: value out of range", d);
  }
  if (!neg) v = -v;
  *n = std::clamp(v, -kMaxSteps, kMaxSteps);
  return {};
}

int Weekday(TimePoint t) {
  int wd = timex::CivilOf(t).weekday;
  // Sunday has to close its week: as 7 it leads back six days to Monday, while as 0 it would lead
  // on to the next one.
  return wd == 0 ? 7 : wd;  // Monday 1 .. Sunday 7
}

TimePoint Seconds(TimePoint t, int64_t k) {
  // Through the calendar, which clamps what lies past the range of times.
  int64_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  return timex::Date(1970, 1, 1, 0, 0, secs + k, 0, timex::Zone::UTC());
}

TimePoint BoundaryAt(TimePoint now, Unit u, int64_t k) {
  switch (u) {
    case Unit::kSecond: return Seconds(now, k);
    case Unit::kMinute: return timex::GetFutureMinuteTime(now, k);
    case Unit::kHour: return timex::GetFutureHourTime(now, k);
    case Unit::kDay: return timex::GetFutureDayTime(now, k);
    // Back to this week's Monday, then whole weeks. From Wednesday 15 May 2024 with k = 1 the
    // offset is -2 + 7 = 5 days, Monday 20 May.
    case Unit::kWeek: return timex::GetFutureDayTime(now, -(Weekday(now) - 1) + 7 * k);
    case Unit::kMonth: return timex::GetFutureMonthTime(now, k);
    case Unit::kQuarter:
      // Back to the first month of the quarter, then three months for each quarter. In May with k
      // = 1 this is -1 + 3 = 2, July.
      return timex::GetFutureMonthTime(now, QuarterStart(now) - timex::CivilOf(now).month + 3 * k);
    case Unit::kYear: return timex::GetFutureYearTime(now, k);
  }
  return now;
}

// The minute, hour, month and year calls count backwards, so k changes its sign for them; the day
// call counts forwards. The offsets taken from now are applied to the clock's date, so both must
// stand for the same day.
TimePoint BoundaryClock(const Clock& clock, TimePoint now, Unit u, int64_t k) {
  switch (u) {
    case Unit::kSecond: return Seconds(now, k);
    case Unit::kMinute: return timex::GetLastServeralMinuteFromZero(clock, -k);
    case Unit::kHour: return timex::GetLastServeralHoursFromZero(clock, -k);
    case Unit::kDay: return timex::GetUnixToNewTimeDay(clock, k);
    case Unit::kWeek: return timex::GetUnixToNewTimeDay(clock, -(Weekday(now) - 1) + 7 * k);
    case Unit::kMonth: return timex::GetUnixToOldYearTime(clock, 0, -k);
    case Unit::kQuarter:
      // Months to go back: in May with k = 1 this is 5 - 4 - 3 = -2, two months ahead, July.
      return timex::GetUnixToOldYearTime(clock, 0,
                                         timex::CivilOf(now).month - QuarterStart(now) - 3 * k);
    // Going back whole years alone would stay in the present month, so the months since January
    // are taken off too, four in May.
    case Unit::kYear: return timex::GetUnixToOldYearTime(clock, -k, timex::CivilOf(now).month - 1);
  }
  return now;
}

TimePoint Shift(TimePoint now, Unit u, int64_t k) {
  timex::Civil c = timex::CivilOf(now);
  switch (u) {
    case Unit::kSecond: return Seconds(now, k);
    case Unit::kMinute: return timex::GetFutureMinuteTimeSpecific(now, k, c.second);
    case Unit::kHour: return timex::GetFutureHourTimeSpecific(now, k, c.minute, c.second);
    case Unit::kDay:
      return timex::GetFutureDayTimeSpecific(now, k, c.hour, c.minute, c.second);
    case Unit::kWeek:
      return timex::GetFutureDayTimeSpecific(now, 7 * k, c.hour, c.minute, c.second);
    case Unit::kMonth:
      return timex::GetFutureMonthTimeSpecific(now, k, c.day, c.hour, c.minute, c.second);
    case Unit::kQuarter:
      return timex::GetFutureMonthTimeSpecific(now, 3 * k, c.day, c.hour, c.minute, c.second);
    case Unit::kYear:
      return timex::GetFutureYearTimeSpecific(now, k, c.month, c.day, c.hour, c.minute,
                                              c.second);
  }
  return now;
}

std::optional<std::pair<TimePoint, TimePoint>> FixedWordRange(const Clock& clock,
                                                              std::string_view text) {
  if (text == "今天") {
    return std::pair{timex::GetUnixToNewTimeDay(clock, 0), timex::GetUnixToNewTimeDay(clock, 1)};
  }
  if (text == "昨天") {
    return std::pair{timex::GetUnixToNewTimeDay(clock, -1), timex::GetUnixToNewTimeDay(clock, 0)};
  }
  if (text == "明天") {
    return std::pair{timex::GetUnixToNewTimeDay(clock, 1), timex::GetUnixToNewTimeDay(clock, 2)};
  }
  if (text == "本周" || text == "上周") {
    // On Wednesday 15 May 2024 the offset is -2 for 本周, Monday 13 May, and -9 for 上周, Monday 6
    // May.
    int64_t monday = -(Weekday(clock.Now()) - 1) - (text == "上周" ? 7 : 0);
    return std::pair{timex::GetUnixToNewTimeDay(clock, monday),
                     timex::GetUnixToNewTimeDay(clock, monday + 7)};
  }
  if (text == "今年") {
    // The first number counts years back, so -1 is the same month one year ahead.
    return std::pair{timex::GetUnixToOldYearTime(clock, 0, 0),
                     timex::GetUnixToOldYearTime(clock, -1, 0)};
  }
  if (text == "去年") {
    return std::pair{timex::GetUnixToOldYearTime(clock, 1, 0),
                     timex::GetUnixToOldYearTime(clock, 0, 0)};
  }
  if (text == "明年") {
    return std::pair{timex::GetUnixToOldYearTime(clock, -1, 0),
                     timex::GetUnixToOldYearTime(clock, -2, 0)};
  }
  return std::nullopt;
}

}  // namespace velqor::service::reldb::timewords
