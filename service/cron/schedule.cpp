/*
 * Turns a cron expression into a Schedule and computes when it next fires. Parse sends text
 * starting with '@' to ParseDescriptor, which either hands an equivalent six-field text back to
 * Parse or builds a ConstantDelaySchedule. Other text is cut into fields and comma parts, and each
 * part sets bits in a 64-bit mask that ends up in the bitsets of a FieldSchedule.
 * FieldSchedule::Next walks forward from the given instant, testing the units from year down to
 * second and skipping ahead on the first mismatch.
 */
#include "service/cron/schedule.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "errors/format.h"
#include "errors/text.h"
#include "service/util/timex/duration.h"
#include "service/util/timex/timex.h"

namespace velqor::service::cron {

namespace timex = util::timex;
using namespace std::chrono_literals;

namespace {

// Schedules stop looking this far ahead: past it an instant no longer fits the clock's type.
constexpr int64_t kLastSearchYear = 2200;

// Keeps empty pieces and yields at least one element, so callers may read element 0 unchecked. In
// "1,,2" the empty middle piece later fails in ParseValue as not a number.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string_view::npos ? p : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

struct Bounds {
  int min, max;
  const char* const* names;  // names[i] stands for min + i; nullptr when the field has none
};

const char* const kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                   "jul", "aug", "sep", "oct", "nov", "dec", nullptr};
const char* const kDowNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", nullptr};

constexpr Bounds kSecond{0, 59, nullptr}, kMinute{0, 59, nullptr}, kHour{0, 23, nullptr},
    kDom{1, 31, nullptr}, kMonth{1, 12, kMonthNames}, kDow{0, 6, kDowNames};

// Takes digits only, so a sign fails. The cap of nine digits keeps v at 999999999 at most, far
// from overflow.
bool ParseUint(std::string_view s, int64_t* out) {
  if (s.empty() || s.size() > 9) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

Error FieldError(std::string_view expr, std::string reason) {
  return errors::Errorf("cron: %s: %q", reason, expr);
}

// Names are tried before digits: with kMonth "Mar" matches index 2 and gives 1 + 2 = 3. Limits
// aren't checked here; ParseRange does that once both ends are known.
Result<int64_t> ParseValue(std::string_view s, const Bounds& b, std::string_view expr) {
  if (b.names) {
    std::string l = text::AsciiLower(s);
    for (int i = 0; b.names[i]; ++i) {
      if (l == b.names[i]) return static_cast<int64_t>(b.min + i);
    }
  }
  int64_t v;
  if (!ParseUint(s, &v)) return FieldError(expr, Sprintf("%q is not a number", s));
  return v;
}

// Sets the bits of one range expression; *star when it is "*" or "?" without a step above 1.
Error ParseRange(std::string_view expr, const Bounds& b, uint64_t* bits, bool* star) {
  auto range_step = Split(expr, '/');
  if (range_step.size() > 2) return FieldError(expr, "too many slashes");
  auto low_high = Split(range_step[0], '-');
  if (low_high.size() > 2) return FieldError(expr, "too many hyphens");
  int64_t start, end, step = 1;
  bool is_star = false;
  if (low_high[0] == "*" || low_high[0] == "?") {
    if (low_high.size() != 1) return FieldError(expr, "\"*\" takes no range");
    start = b.min;
    end = b.max;
    is_star = true;
  } else {
    auto lo = ParseValue(low_high[0], b, expr);
    VELQOR_RETURN_IF_ERROR(lo);
    start = end = *lo;
    if (low_high.size() == 2) {
      auto hi = ParseValue(low_high[1], b, expr);
      VELQOR_RETURN_IF_ERROR(hi);
      end = *hi;
    }
  }
  if (range_step.size() == 2) {
    if (!ParseUint(range_step[1], &step) || step <= 0) {
      return FieldError(expr, "the step must be a positive number");
    }
    // "a/n" runs from a to the field's maximum.
    if (!is_star && low_high.size() == 1) end = b.max;
    if (step > 1) is_star = false;
  }
  // These checks must precede the loop: they keep each shift within 0 to 59 and reject a backward
  // range such as "5-2" instead of wrapping it around.
  if (start < b.min) return FieldError(expr, Sprintf("%d is below the minimum %d", start, b.min));
  if (end > b.max) return FieldError(expr, Sprintf("%d is above the maximum %d", end, b.max));
  if (start > end) return FieldError(expr, Sprintf("the range start %d is beyond its end %d", start, end));
  // For minutes "5/15" runs from 5 to 59 and sets bits 5, 20, 35 and 50. The OR merges overlapping
  // parts of a list.
  for (int64_t v = start; v <= end; v += step) *bits |= uint64_t{1} << v;
  if (is_star) *star = true;
  return {};
}

Error ParseField(std::string_view field, const Bounds& b, uint64_t* bits, bool* star) {
  *bits = 0;
  *star = false;
  for (std::string_view part : Split(field, ',')) {
    VELQOR_RETURN_IF_ERROR(ParseRange(part, b, bits, star));
  }
  return {};
}

template <size_t N>
std::bitset<N> Bits(uint64_t v) {
  return std::bitset<N>(v);
}

Result<std::shared_ptr<Schedule>> ParseDescriptor(std::string_view expr) {
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"@yearly", "0 0 0 1 1 *"},  {"@annually", "0 0 0 1 1 *"}, {"@monthly", "0 0 0 1 * *"},
      {"@weekly", "0 0 0 * * 0"},  {"@daily", "0 0 0 * * *"},    {"@midnight", "0 0 0 * * *"},
      {"@hourly", "0 0 * * * *"},
  };
  for (const auto& [name, six] : kNamed) {
    if (expr == name) return Parse(six);
  }
  constexpr std::string_view kEvery = "@every ";
  // The blank belongs to the prefix, and Parse has already trimmed the text, so a bare "@every"
  // ends up as an unknown descriptor.
  if (expr.substr(0, kEvery.size()) == kEvery) {
    auto d = timex::ParseDuration(Trim(expr.substr(kEvery.size())));
    if (!d.ok()) return errors::Errorf("cron: %q: %s", expr, d.error());
    // 1500ms becomes 1s, while 300ms becomes 0s and is raised to 1s. Without that minimum,
    // ConstantDelaySchedule::Next could return an instant that isn't after t.
    auto secs = std::chrono::floor<std::chrono::seconds>(*d);
    if (secs < 1s) secs = 1s;
    return std::shared_ptr<Schedule>(std::make_shared<ConstantDelaySchedule>(secs));
  }
  return errors::Errorf("cron: unknown descriptor %q", expr);
}

}  // namespace

bool YearFilter::Allows(int64_t year) const {
  switch (kind) {
    case Kind::kNone:
      return true;
    case Kind::kRange:
      return year >= from && year <= to;
    case Kind::kList:
      return std::find(years.begin(), years.end(), year) != years.end();
  }
  return false;
}

// For a range of 2025 to 2027, year 2020 gives 2025, 2025 gives 2026 and 2027 gives false.
bool YearFilter::NextAfter(int64_t year, int64_t* out) const {
  switch (kind) {
    case Kind::kNone:
      *out = year + 1;
      return true;
    case Kind::kRange:
      if (from > to || year >= to) return false;
      *out = std::max(from, year + 1);
      return true;
    case Kind::kList: {
      bool found = false;
      for (int64_t y : years) {
        // The list needs no order, as all of it is scanned. found is tested before *out is read
        // because Next passes an uninitialized variable.
        if (y > year && (!found || y < *out)) {
          *out = y;
          found = true;
        }
      }
      return found;
    }
  }
  return false;
}

// last_day is an extra condition on top of the dom and dow test. A starred field from Parse has
// all its bits set, so the AND leaves the decision to the other one. In "0 0 0 13 * 5" neither is
// starred, so each 13th matches and so does each Friday.
bool FieldSchedule::DayMatches(int64_t year, int m, int day, int weekday) const {
  if (last_day && day != timex::DaysIn(year, m)) return false;
  bool d = dom[day], w = dow[weekday];
  if (dom_star || dow_star) return d && w;
  return d || w;
}

TimePoint FieldSchedule::Next(TimePoint t) const {
  // Makes the result strictly later than t: both 10:00:00 and 10:00:00.7 start the search at
  // 10:00:01.
  TimePoint cur = std::chrono::floor<std::chrono::seconds>(t) + 1s;
  timex::Civil c = timex::CivilOf(cur);
  // Ends the search for dates that never come, such as 30 February: started in 2024, it gives up
  // once the year passes 2029. A year range or a non-empty list sets its own last year instead.
  int64_t limit = c.year + 5;
  if (years.kind == YearFilter::Kind::kRange) limit = years.to;
  if (years.kind == YearFilter::Kind::kList) {
    limit = years.years.empty() ? c.year + 5 : *std::max_element(years.years.begin(), years.years.end());
  }
  limit = std::min(limit, kLastSearchYear);
  // Calendar jumps land on a later instant in every zone; the guard keeps the search moving
  // should a zone's rules ever say otherwise.
  auto jump = [&cur](TimePoint next) { cur = next > cur ? next : cur + 1h; };
  // Larger units are tested first, and each skip restarts the loop because it may have crossed
  // into another day, month or year.
  for (;;) {
    c = timex::CivilOf(cur);
    if (c.year > limit) return {};
    if (!years.Allows(c.year)) {
      int64_t y;
      if (!years.NextAfter(c.year, &y) || y > limit) return {};
      jump(timex::Date(y, 1, 1, 0, 0, 0));
      continue;
    }
    if (!month[c.month]) {
      // In December this passes month 13, and the day step below can pass day 32, so both rely on
      // Date carrying the excess over.
      jump(timex::Date(c.year, c.month + 1, 1, 0, 0, 0));
      continue;
    }
    if (!DayMatches(c.year, c.month, c.day, c.weekday)) {
      jump(timex::Date(c.year, c.month, c.day + 1, 0, 0, 0));
      continue;
    }
    // Within a day, step by instants so that every hour that exists is looked at once.
    if (!hour[c.hour]) {
      // Moves to the next full hour: at 10:20:30 this adds 3600 - 1200 - 30 = 2370 seconds and
      // reaches 11:00:00.
      cur += std::chrono::seconds(3600 - c.minute * 60 - c.second);
      continue;
    }
    if (!minute[c.minute]) {
      cur += std::chrono::seconds(60 - c.second);
      continue;
    }
    if (!second[c.second]) {
      cur += 1s;
      continue;
    }
    return cur;
  }
}

TimePoint ConstantDelaySchedule::Next(TimePoint t) const {
  return std::chrono::floor<std::chrono::seconds>(t) + delay_;
}

Result<std::shared_ptr<Schedule>> Parse(std::string_view expr) {
  expr = Trim(expr);
  if (expr.empty()) return errors::New("cron: empty expression");
  if (expr.front() == '@') return ParseDescriptor(expr);
  auto fields = Fields(expr);
  if (fields.size() != 6) {
    return errors::Errorf("cron: expected exactly 6 fields, found %d: %q", fields.size(), expr);
  }
  auto s = std::make_shared<FieldSchedule>();
  // Overwritten by each ParseField call, so the bits must be copied out before the next one. star
  // is kept only for the two day fields, which DayMatches combines.
  uint64_t bits;
  bool star;
  VELQOR_RETURN_IF_ERROR(ParseField(fields[0], kSecond, &bits, &star));
  s->second = Bits<60>(bits);
  VELQOR_RETURN_IF_ERROR(ParseField(fields[1], kMinute, &bits, &star));
  s->minute = Bits<60>(bits);
  VELQOR_RETURN_IF_ERROR(ParseField(fields[2], kHour, &bits, &star));
  s->hour = Bits<24>(bits);
  VELQOR_RETURN_IF_ERROR(ParseField(fields[3], kDom, &bits, &star));
  s->dom = Bits<32>(bits);
  s->dom_star = star;
  VELQOR_RETURN_IF_ERROR(ParseField(fields[4], kMonth, &bits, &star));
  s->month = Bits<13>(bits);
  VELQOR_RETURN_IF_ERROR(ParseField(fields[5], kDow, &bits, &star));
  s->dow = Bits<7>(bits);
  s->dow_star = star;
  return std::shared_ptr<Schedule>(std::move(s));
}

}  // namespace velqor::service::cron
