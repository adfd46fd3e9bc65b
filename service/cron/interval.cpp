/*
 * Turns "every n days, weeks or months" into concrete instants. Each factory checks its arguments
 * and settles one anchor date, testing a candidate with At(0) against the filing time. At derives
 * every activation from that anchor, and Next searches through At for the first one after a given
 * time. Nothing changes after construction, so the same question gets the same answer however
 * often it is asked.
 */
#include "service/cron/interval.h"

#include <algorithm>
#include <chrono>

#include "errors/format.h"
#include "errors/text.h"
#include "service/util/timex/timex.h"

namespace velqor::service::cron {

namespace timex = util::timex;

namespace {

constexpr char kErrTime[] = "invalid time of day: %s";
constexpr char kErrInterval[] = "the interval must be at least 1: %d";

// The date `days` days after (y, m, d), as the local calendar rolls it.
timex::Civil DayAfter(int64_t y, int m, int d, int64_t days) {
  // Noon keeps a clock change around midnight from shifting the result to another date. Date
  // carries a day past the end of the month into the next one.
  return timex::CivilOf(timex::Date(y, m, d + days, 12, 0, 0));
}

}  // namespace

Result<int> ParseTimeOfDay(std::string_view hms) {
  int h = 0, m = 0, s = 0;
  // The length is tested first, so the indexing that follows stays inside the text. "10:30" leaves
  // s at 0 and gives 37800.
  bool ok = (hms.size() == 5 || hms.size() == 8) && hms[2] == ':' && text::FixedDigits(hms, 0, 2, h) &&
            text::FixedDigits(hms, 3, 2, m) &&
            (hms.size() == 5 || (hms[5] == ':' && text::FixedDigits(hms, 6, 2, s)));
  if (!ok || h > 23 || m > 59 || s > 59) return errors::Errorf(kErrTime, hms);
  return h * 3600 + m * 60 + s;
}

Result<std::shared_ptr<IntervalSchedule>> IntervalSchedule::Days(int64_t n, std::string_view hms,
                                                                 TimePoint filed) {
  if (n < 1) return errors::Errorf(kErrInterval, n);
  VELQOR_ASSIGN_OR_RETURN(int secs, ParseTimeOfDay(hms));
  timex::Civil c = timex::CivilOf(filed);
  std::shared_ptr<IntervalSchedule> s(new IntervalSchedule(Unit::kDay, n, c.year, c.month, c.day, secs));
  // An activation equal to filed counts as passed. The start then moves by one day, not by n:
  // filed at 11:00 with "10:30" and n = 2, it begins tomorrow and skips the day after.
  if (s->At(0) <= filed) {
    timex::Civil d = DayAfter(c.year, c.month, c.day, 1);
    s.reset(new IntervalSchedule(Unit::kDay, n, d.year, d.month, d.day, secs));
  }
  return s;
}

Result<std::shared_ptr<IntervalSchedule>> IntervalSchedule::Weeks(int64_t n, int weekday, std::string_view hms,
                                                                  TimePoint filed) {
  if (n < 1) return errors::Errorf(kErrInterval, n);
  if (weekday < 0 || weekday > 6) return errors::Errorf("invalid weekday: %d", weekday);
  VELQOR_ASSIGN_OR_RETURN(int secs, ParseTimeOfDay(hms));
  timex::Civil c = timex::CivilOf(filed);
  // Both 0 and 7 hit today's weekday: 0 serves a time still ahead today, 7 the same weekday next
  // week.
  for (int64_t ahead = 0; ahead <= 7; ++ahead) {
    timex::Civil d = DayAfter(c.year, c.month, c.day, ahead);
    if (d.weekday != weekday) continue;
    std::shared_ptr<IntervalSchedule> s(new IntervalSchedule(Unit::kWeek, n, d.year, d.month, d.day, secs));
    if (s->At(0) > filed) return s;
  }
  // Only reached when today is the weekday and its time has passed: a week on.
  timex::Civil d = DayAfter(c.year, c.month, c.day, 7);
  return std::shared_ptr<IntervalSchedule>(new IntervalSchedule(Unit::kWeek, n, d.year, d.month, d.day, secs));
}

Result<std::shared_ptr<IntervalSchedule>> IntervalSchedule::Months(int64_t n, int day, std::string_view hms,
                                                                   TimePoint filed) {
  if (n < 1) return errors::Errorf(kErrInterval, n);
  // Every month has a day 28, so stepping by months never spills into the following month.
  if (day < 1 || day > 28) return errors::Errorf("invalid day of the month: %d", day);
  VELQOR_ASSIGN_OR_RETURN(int secs, ParseTimeOfDay(hms));
  timex::Civil c = timex::CivilOf(filed);
  std::shared_ptr<IntervalSchedule> s(new IntervalSchedule(Unit::kMonth, n, c.year, c.month, day, secs));
  if (s->At(0) <= filed) {
    int64_t y = c.year + (c.month == 12 ? 1 : 0);
    int m = c.month == 12 ? 1 : c.month + 1;
    s.reset(new IntervalSchedule(Unit::kMonth, n, y, m, day, secs));
  }
  return s;
}

// Counts from the anchor, not from the previous activation, so no error builds up. Date carries
// the overflow: anchored in April 2026 with n = 5, k = 2 asks for month 14, which is February
// 2027.
TimePoint IntervalSchedule::At(int64_t k) const {
  int h = secs_ / 3600, m = secs_ / 60 % 60, s = secs_ % 60;
  switch (unit_) {
    case Unit::kDay: return timex::Date(year_, month_, day_ + k * n_, h, m, s);
    case Unit::kWeek: return timex::Date(year_, month_, day_ + 7 * k * n_, h, m, s);
    case Unit::kMonth: return timex::Date(year_, month_ + k * n_, day_, h, m, s);
  }
  return TimePoint{};
}

TimePoint IntervalSchedule::Next(TimePoint t) const {
  using namespace std::chrono;
  TimePoint first = At(0);
  if (t < first) return first;
  // A guess from the longest unit (so it never overshoots by more than a step), then forward.
  hours longest = unit_ == Unit::kMonth ? hours(24 * 31) : unit_ == Unit::kWeek ? hours(24 * 7 + 1) : hours(25);
  // The guess is low and the loop climbs the rest: for a daily schedule and t exactly 9600 hours
  // after first, it starts at 9600 / 25 - 1 = 383 and ends at 401 if no clock change intervenes.
  int64_t k = std::max<int64_t>(0, duration_cast<hours>(t - first) / (longest * n_) - 1);
  TimePoint next = At(k);
  while (next <= t) {
    // A clamped activation that is still not after t ends the search; the zero time means there is
    // no next one.
    if (timex::Clamped(next)) return TimePoint{};
    next = At(++k);
  }
  return next;
}

}  // namespace velqor::service::cron
