// Interval schedules: every n days, every n weeks on a weekday, every n months on a day of the
// month, each at a time of day in the local zone.
//
// The counting starts when the schedule is made: its first activation is the first instant
// after `filed` that has the time of day (and the weekday or day of month), and the later ones
// follow every n units of the calendar from that one, so n = 2 days skips every other day
// whatever the scheduler was doing in between. Wall times keep their time of day across
// daylight-saving changes (see timex.h for gaps and repeated hours). Immutable once made; any
// thread may ask it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "errors/error.h"
#include "service/cron/schedule.h"

namespace velqor::service::cron {

// "hh:mm:ss" or "hh:mm", 24-hour: seconds since midnight; the error names the text.
Result<int> ParseTimeOfDay(std::string_view hms);

class IntervalSchedule final : public Schedule {
 public:
  enum class Unit { kDay, kWeek, kMonth };

  // n >= 1; weekday 0 (Sunday)..6 for kWeek; day 1..28 for kMonth; hms as ParseTimeOfDay.
  static Result<std::shared_ptr<IntervalSchedule>> Days(int64_t n, std::string_view hms, TimePoint filed);
  static Result<std::shared_ptr<IntervalSchedule>> Weeks(int64_t n, int weekday, std::string_view hms,
                                                         TimePoint filed);
  static Result<std::shared_ptr<IntervalSchedule>> Months(int64_t n, int day, std::string_view hms,
                                                          TimePoint filed);

  TimePoint Next(TimePoint t) const override;
  // The k-th activation (0: the first).
  TimePoint At(int64_t k) const;

 private:
  IntervalSchedule(Unit unit, int64_t n, int64_t year, int month, int day, int secs)
      : unit_(unit), n_(n), year_(year), month_(month), day_(day), secs_(secs) {}

  Unit unit_;
  int64_t n_;
  // The first activation's local date and time of day.
  int64_t year_;
  int month_, day_, secs_;
};

}  // namespace velqor::service::cron
