/*
 * Splits instants into wall-clock fields, joins such fields back into instants, and moves times by
 * calendar units on top of those two steps. A step function takes fields from CivilOf, changes one
 * or more of them, and passes them, possibly out of range, to Date. Date rolls them over and looks
 * up the zone offset again, so a step across a daylight-saving change counts wall-clock time, not
 * elapsed time. The closing pair of functions carries an instant through JSON as eight bytes.
 */
#include "service/util/timex/timex.h"

#include <time.h>

#include <chrono>

namespace velqor::service::util::timex {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1000000000;

// Built-in division rounds toward zero, which would put times just before 1970 in the wrong day:
// -1 / 86400 is 0, while this gives -1. With a positive divisor, FloorMod therefore stays in
// 0..b-1.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12, day 1..31).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March here, so the leap day comes last and does not shift the months
  // before it. January and February belong to the year before.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // The fraction yields the days before the month, counted from March: for April it is (153 + 2) /
  // 5 = 31.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 Gregorian years; 719468 is the number from 1 March of year
  // 0 to 1 January 1970.
  return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil, using the same March-based years.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters only on the final day of
  // the era: for 146096 it gives 145999 / 365 = 399, where 146000 would give year 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

int LocalOffset(int64_t unix_seconds) {
  time_t tt = static_cast<time_t>(unix_seconds);
  struct tm tm;
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

// Instants beyond what the clock's type holds (about 292 years either side of 1970) are
// clamped to its ends, so that large calendar steps never overflow.
constexpr int64_t kMaxUnixSeconds = 9000000000;

// A clamped result drops the nanoseconds, so it equals exactly one of the two values that Clamped
// compares with.
TimePoint FromUnix(int64_t secs, int64_t nanos) {
  using namespace std::chrono;
  if (secs > kMaxUnixSeconds) return TimePoint(seconds(kMaxUnixSeconds));
  if (secs < -kMaxUnixSeconds) return TimePoint(seconds(-kMaxUnixSeconds));
  return TimePoint(duration_cast<TimePoint::duration>(seconds(secs) + nanoseconds(nanos)));
}

}  // namespace

bool Clamped(TimePoint t) {
  using namespace std::chrono;
  return t == TimePoint(seconds(kMaxUnixSeconds)) || t == TimePoint(seconds(-kMaxUnixSeconds));
}

// The local offset depends on the instant, so callers must ask again after moving a time.
int Zone::OffsetAt(int64_t unix_seconds) const {
  return kind_ == Kind::kLocal ? LocalOffset(unix_seconds) : offset_;
}

int DaysIn(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[(month - 1) % 12];
}

Civil CivilOf(TimePoint t, const Zone& zone) {
  using namespace std::chrono;
  int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // Rounding down keeps nanos in 0..999999999 before 1970 too: -1 ns becomes second -1 with
  // 999999999 ns.
  int64_t secs = FloorDiv(ns, kNanosPerSecond);
  Civil c;
  c.nanos = ns - secs * kNanosPerSecond;
  c.offset = zone.OffsetAt(secs);
  // Shifted by the offset, the count can be split as if it were UTC.
  int64_t wall = secs + c.offset;
  int64_t days = FloorDiv(wall, kSecondsPerDay);
  int64_t rem = wall - days * kSecondsPerDay;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  // Day 0, 1 January 1970, was a Thursday, hence the 4.
  c.weekday = static_cast<int>(FloorMod(days + 4, 7));
  return c;
}

TimePoint Date(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
               int64_t second, int64_t nanos, const Zone& zone) {
  // Zero-based months make the carry plain: month 0 becomes -1, which is index 11 of the year
  // before, December.
  int64_t m0 = month - 1;
  year += FloorDiv(m0, 12);
  m0 = FloorMod(m0, 12);
  second += FloorDiv(nanos, kNanosPerSecond);
  nanos = FloorMod(nanos, kNanosPerSecond);
  // Only the month needs normalising first. Days and smaller units are added as amounts from the
  // 1st, so 31 February 2023 lands on 3 March.
  int64_t wall = (DaysFromCivil(year, static_cast<int>(m0) + 1, 1) + day - 1) * kSecondsPerDay +
                 hour * 3600 + minute * 60 + second;
  // First guess the offset at the wall time read as UTC; when the instant that gives lies in
  // another offset period (near a change), take that period's offset instead.
  int off = zone.OffsetAt(wall);
  int64_t unix = wall - off;
  int off2 = zone.OffsetAt(unix);
  // In Berlin, 02:30 on 2024-03-31 is first tried with +2, giving 00:30 UTC. There +1 is in force,
  // so the result is 01:30 UTC, shown as 03:30.
  if (off2 != off) unix = wall - off2;
  return FromUnix(unix, nanos);
}

TimePoint GetLastServeralHoursFromZero(const Clock& clock, int64_t i) {
  Civil c = CivilOf(clock.Now());
  return Date(c.year, c.month, c.day, c.hour - i, 0, 0);
}

TimePoint GetLastServeralMinuteFromZero(const Clock& clock, int64_t i) {
  Civil c = CivilOf(clock.Now());
  return Date(c.year, c.month, c.day, c.hour, c.minute - i, 0);
}

TimePoint GetUnixToNewTimeDay(const Clock& clock, int64_t i) {
  Civil c = CivilOf(clock.Now());
  return Date(c.year, c.month, c.day + i, 0, 0, 0);
}

TimePoint GetUnixToOldYearTime(const Clock& clock, int64_t y, int64_t m) {
  Civil c = CivilOf(clock.Now());
  return Date(c.year - y, c.month - m, 1, 0, 0, 0);
}

TimePoint GetFutureDayTime(TimePoint ref, int64_t i) {
  Civil c = CivilOf(ref);
  return Date(c.year, c.month, c.day + i, 0, 0, 0);
}

TimePoint GetFutureHourTime(TimePoint ref, int64_t i) {
  Civil c = CivilOf(ref);
  return Date(c.year, c.month, c.day, c.hour + i, 0, 0);
}

TimePoint GetFutureMinuteTime(TimePoint ref, int64_t i) {
  Civil c = CivilOf(ref);
  return Date(c.year, c.month, c.day, c.hour, c.minute + i, 0);
}

// Starting from the 1st keeps short months from spilling over: one month after 31 January is 1
// February.
TimePoint GetFutureMonthTime(TimePoint ref, int64_t i) {
  Civil c = CivilOf(ref);
  return Date(c.year, c.month + i, 1, 0, 0, 0);
}

TimePoint GetFutureYearTime(TimePoint ref, int64_t i) {
  Civil c = CivilOf(ref);
  return Date(c.year + i, 1, 1, 0, 0, 0);
}

TimePoint GetFutureDayTimeSpecific(TimePoint ref, int64_t i, int64_t hour, int64_t minute,
                                   int64_t second) {
  Civil c = CivilOf(ref);
  return Date(c.year, c.month, c.day + i, hour, minute, second);
}

TimePoint GetFutureHourTimeSpecific(TimePoint ref, int64_t i, int64_t minute, int64_t second) {
  Civil c = CivilOf(ref);
  return Date(c.year, c.month, c.day, c.hour + i, minute, second);
}

TimePoint GetFutureMinuteTimeSpecific(TimePoint ref, int64_t i, int64_t second) {
  Civil c = CivilOf(ref);
  return Date(c.year, c.month, c.day, c.hour, c.minute + i, second);
}

TimePoint GetFutureMonthTimeSpecific(TimePoint ref, int64_t i, int64_t day, int64_t hour,
                                     int64_t minute, int64_t second) {
  Civil c = CivilOf(ref);
  return Date(c.year, c.month + i, day, hour, minute, second);
}

TimePoint GetFutureYearTimeSpecific(TimePoint ref, int64_t i, int64_t month, int64_t day,
                                    int64_t hour, int64_t minute, int64_t second) {
  Civil c = CivilOf(ref);
  return Date(c.year + i, month, day, hour, minute, second);
}

TimePoint GetLastDayOfMonth(TimePoint ref) {
  Civil c = CivilOf(ref);
  // The 1st of the next month, moved back one calendar day: day 0 of that month.
  return Date(c.year, c.month + 1, 0, 0, 0, 0);
}

nlohmann::json MakeTimeValue(TimePoint t) {
  using namespace std::chrono;
  // The unsigned form keeps the bits of a negative count, so times before 1970 survive the shifts,
  // and GetTimeValue casts them back.
  auto ns = static_cast<uint64_t>(duration_cast<nanoseconds>(t.time_since_epoch()).count());
  std::vector<std::uint8_t> bytes(8);
  for (int i = 7; i >= 0; --i) {
    bytes[i] = static_cast<std::uint8_t>(ns & 0xff);
    ns >>= 8;
  }
  return nlohmann::json::binary(std::move(bytes), kTimeValueSubtype);
}

std::optional<TimePoint> GetTimeValue(const nlohmann::json& v) {
  if (!v.is_binary()) return std::nullopt;
  const auto& b = v.get_binary();
  // Subtype and length must both match, so other binary values are not taken for times.
  if (!b.has_subtype() || b.subtype() != kTimeValueSubtype || b.size() != 8) return std::nullopt;
  uint64_t ns = 0;
  for (auto byte : b) ns = (ns << 8) | byte;
  using namespace std::chrono;
  return TimePoint(duration_cast<TimePoint::duration>(nanoseconds(static_cast<int64_t>(ns))));
}

}  // namespace velqor::service::util::timex
