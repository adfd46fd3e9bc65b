// Cron expressions and the schedules they describe.
//
// An expression has six fields separated by blanks: second, minute, hour, day of month,
// month and day of week. A field is "*" or "?" (every value), a value, a range "a-b", a step
// "a-b/n", "*/n" or "a/n" (a to the field's maximum), or a list of these joined by ",". Months
// may be named jan..dec and weekdays sun..sat, in any letter case; weekdays count 0 (Sunday)
// to 6. When both the day of month and the day of week are restricted, a day matches when
// either matches; when one of them is "*" or "?" (without a step above 1), both must match.
//
// Descriptors stand for a whole expression: @yearly (@annually), @monthly, @weekly,
// @daily (@midnight), @hourly, and "@every <duration>" (a fixed interval such as 90m or
// 1h30m, rounded down to whole seconds, at least one second).
//
// Schedules are read in the process's local zone (see timex.h for gaps and repeated hours).
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "errors/error.h"

namespace velqor::service::cron {

using TimePoint = Clock::TimePoint;

// When a job runs.
class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first activation strictly after t; TimePoint{} (the zero time) when there is none.
  virtual TimePoint Next(TimePoint t) const = 0;
};

// Years a schedule is limited to: none (every year), an inclusive range, or a list.
struct YearFilter {
  enum class Kind { kNone, kRange, kList };
  Kind kind = Kind::kNone;
  int64_t from = 0, to = 0;     // kRange; from > to allows no year
  std::vector<int64_t> years;   // kList

  bool Allows(int64_t year) const;
  // The smallest allowed year after `year`, or false when there is none.
  bool NextAfter(int64_t year, int64_t* out) const;
};

// A schedule of the six cron fields, optionally limited to some years and to the last day of
// the month.
class FieldSchedule final : public Schedule {
 public:
  std::bitset<60> second, minute;
  std::bitset<24> hour;
  std::bitset<32> dom;   // 1..31
  std::bitset<13> month; // 1..12
  std::bitset<7> dow;    // 0..6, Sunday first
  bool dom_star = false, dow_star = false;
  YearFilter years;
  bool last_day = false;

  TimePoint Next(TimePoint t) const override;

 private:
  bool DayMatches(int64_t year, int month, int day, int weekday) const;
};

// Runs every `delay` (whole seconds), aligned to the second.
class ConstantDelaySchedule final : public Schedule {
 public:
  explicit ConstantDelaySchedule(std::chrono::seconds delay) : delay_(delay) {}
  TimePoint Next(TimePoint t) const override;
  std::chrono::seconds delay() const { return delay_; }

 private:
  std::chrono::seconds delay_;
};

// Reads an expression with a mandatory seconds field, or a descriptor.
Result<std::shared_ptr<Schedule>> Parse(std::string_view expr);

}  // namespace velqor::service::cron
