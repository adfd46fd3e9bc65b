// Calendar helpers: moving a time by whole calendar units, snapping it to the start of a unit,
// and reading and writing time texts in the platform's layout notation.
//
// Every function works in the process's local zone (the TZ environment variable as the C
// library reads it; call tzset() after changing it). Calendar fields that leave their range
// roll over into the next larger unit the way the local calendar does: day 0 is the last day
// of the month before, 31 February 2023 is 3 March 2023, hour -1 is 23:00 of the day before,
// month 13 is January of the next year. A wall time that falls into a daylight-saving gap, or
// occurs twice, is resolved as the platform resolves it: a gap time is taken with the offset
// in force before the gap (so 02:30 on a spring-forward night reads as 03:30), a repeated time
// as the later of the two.
//
// Functions that need "now" take a Clock, so tests fix it. None of them keeps state; any
// thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "errors/error.h"

namespace velqor::service::util::timex {

using TimePoint = Clock::TimePoint;

// A zone in which wall times are read and written: the process's local zone, UTC or a fixed
// offset east of UTC.
class Zone {
 public:
  static Zone Local() { return Zone(Kind::kLocal, 0); }
  static Zone UTC() { return Zone(Kind::kFixed, 0); }
  static Zone Fixed(int offset_seconds) { return Zone(Kind::kFixed, offset_seconds); }

  bool IsLocal() const { return kind_ == Kind::kLocal; }
  // Seconds east of UTC in force at the instant given as Unix seconds.
  int OffsetAt(int64_t unix_seconds) const;

 private:
  enum class Kind { kLocal, kFixed };
  Zone(Kind k, int off) : kind_(k), offset_(off) {}
  Kind kind_;
  int offset_;
};

// The wall-clock fields of an instant in a zone.
struct Civil {
  int64_t year = 1970;
  int month = 1;    // 1..12
  int day = 1;      // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int64_t nanos = 0;
  int weekday = 4;  // 0 = Sunday .. 6 = Saturday
  int offset = 0;   // seconds east of UTC
};

Civil CivilOf(TimePoint t, const Zone& zone = Zone::Local());

// The instant of the given wall fields in the zone. Out-of-range fields roll over (see the
// header comment); the fields are 64-bit so that large steps do not overflow, and a result
// beyond the range of TimePoint (years 1685 to 2255) is clamped to that range.
TimePoint Date(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
               int64_t second, int64_t nanos = 0, const Zone& zone = Zone::Local());

// Whether t is one of the two ends that Date clamps to: a result there stands for any time
// beyond, so a caller that must not move a time silently refuses it.
bool Clamped(TimePoint t);

// Days in a month of the proleptic Gregorian calendar.
int DaysIn(int64_t year, int month);

// Reads "now" from the clock.
TimePoint GetLastServeralHoursFromZero(const Clock& clock, int64_t i);
TimePoint GetLastServeralMinuteFromZero(const Clock& clock, int64_t i);
TimePoint GetUnixToNewTimeDay(const Clock& clock, int64_t i);
TimePoint GetUnixToOldYearTime(const Clock& clock, int64_t y, int64_t m);

// Read only the local fields of the reference.
TimePoint GetFutureDayTime(TimePoint ref, int64_t i);
TimePoint GetFutureHourTime(TimePoint ref, int64_t i);
TimePoint GetFutureMinuteTime(TimePoint ref, int64_t i);
TimePoint GetFutureMonthTime(TimePoint ref, int64_t i);
TimePoint GetFutureYearTime(TimePoint ref, int64_t i);
TimePoint GetFutureDayTimeSpecific(TimePoint ref, int64_t i, int64_t hour, int64_t minute,
                                   int64_t second);
TimePoint GetFutureHourTimeSpecific(TimePoint ref, int64_t i, int64_t minute, int64_t second);
TimePoint GetFutureMinuteTimeSpecific(TimePoint ref, int64_t i, int64_t second);
TimePoint GetFutureMonthTimeSpecific(TimePoint ref, int64_t i, int64_t day, int64_t hour,
                                     int64_t minute, int64_t second);
TimePoint GetFutureYearTimeSpecific(TimePoint ref, int64_t i, int64_t month, int64_t day,
                                    int64_t hour, int64_t minute, int64_t second);
// Midnight of the last day of the reference's month.
TimePoint GetLastDayOfMonth(TimePoint ref);

// Layouts use the platform's reference-time notation, of which these elements are known:
//   2006 year (4 digits)   01 month   02 day   15 hour (00-23)   04 minute   05 second
//   .000 / ,000  a fraction of exactly that many digits
//   .999 / ,999  an optional fraction of up to that many digits (trailing zeros dropped when
//                writing)
//   Z07:00 Z0700 Z07  a zone offset, or "Z" for UTC      -07:00 -0700 -07  a zone offset
// Anything else is literal text; a blank in the layout matches one or more blanks. When the
// layout has no fraction element right after the seconds, a fraction of any length (a "." or
// "," and digits) is still accepted there.

// Parses text with the layout. A text that carries a zone offset is read at that offset; one
// without is wall time in `zone`. text_offset, when given, receives the text's own offset (in
// seconds east of UTC; absent for a text without one).
Result<TimePoint> ConvertStringToTime(std::string_view layout, std::string_view text,
                                      const Zone& zone, std::optional<int>* text_offset = nullptr);

// The layout for a time text of that shape (a year, a year and month, a date, or a date and
// time with "T" or a blank between them, with an optional fraction and zone suffix). It never
// fails; a text that fits no shape gets a layout in which reading it fails.
std::string FormatTimeFormat(std::string_view text);

// Writes t with the layout in the zone.
std::string Format(TimePoint t, std::string_view layout, const Zone& zone = Zone::Local());

// The layout of the texts that query filters compare with: "2006-01-02 15:04:05".
inline constexpr std::string_view kDateTimeLayout = "2006-01-02 15:04:05";

// A time value inside a dynamic (JSON) value, distinct from any text, number or object: a
// binary value of subtype kTimeValueSubtype holding the nanoseconds since 1970 as 8 bytes,
// most significant first. Query filters carry instants this way.
inline constexpr std::uint64_t kTimeValueSubtype = 0x74;
nlohmann::json MakeTimeValue(TimePoint t);
std::optional<TimePoint> GetTimeValue(const nlohmann::json& v);
inline bool IsTimeValue(const nlohmann::json& v) { return GetTimeValue(v).has_value(); }

}  // namespace velqor::service::util::timex
