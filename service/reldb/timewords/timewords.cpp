#include "service/reldb/timewords/timewords.h"

#include <string>
#include <vector>

#include "errors/format.h"
#include "logger/logger.h"
#include "service/util/numberx/numberx.h"
#include "service/util/timex/timex.h"

namespace velqor::service::reldb {

namespace timex = util::timex;
using TimePoint = Clock::TimePoint;
using nlohmann::json;

namespace {

enum class Unit { kSecond, kMinute, kHour, kDay, kWeek, kMonth, kQuarter, kYear };

// A word or letter form whose unit (or shape) is not one of the known ones. Such a text is
// kept and logged like any other that cannot be read.
constexpr std::string_view kUnknownForm = "动态时间格式错误:";

// Counts beyond this many units leave the range of representable times whatever the unit.
constexpr int64_t kMaxPeriod = 1000000000;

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

bool Contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

std::string RemoveAll(std::string_view s, std::string_view p) {
  std::string out;
  if (p.empty()) return std::string(s);
  size_t i = 0;
  while (i < s.size()) {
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
    out.push_back(s.substr(start, p == std::string_view::npos ? p : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

Error PeriodError(std::string_view reason) {
  return errors::Errorf("%s%s", kPeriodNumberError, reason);
}

// N of a form: the first decimal number in text, read as a whole number.
Error ReadPeriod(std::string_view text, std::string* digits, int64_t* n) {
  *digits = util::numberx::GetNumberExp(text);
  std::string_view d = *digits;
  bool neg = !d.empty() && d[0] == '-';
  std::string_view body = neg ? d.substr(1) : d;
  if (body.empty()) return PeriodError(Sprintf("parsing %q: invalid syntax", d));
  int64_t v = 0;
  for (char c : body) {
    if (c < '0' || c > '9') return PeriodError(Sprintf("parsing %q: invalid syntax", d));
    if (v > kMaxPeriod) return PeriodError(Sprintf("parsing %q: value out of range", d));
    v = v * 10 + (c - '0');
  }
  if (v > kMaxPeriod) return PeriodError(Sprintf("parsing %q: value out of range", d));
  *n = neg ? -v : v;
  return {};
}

int Weekday(TimePoint t) {
  int wd = timex::CivilOf(t).weekday;
  return wd == 0 ? 7 : wd;  // Monday 1 .. Sunday 7
}

int QuarterStart(TimePoint t) { return (timex::CivilOf(t).month - 1) / 3 * 3 + 1; }

TimePoint Seconds(TimePoint t, int64_t k) {
  return std::chrono::floor<std::chrono::seconds>(t) + std::chrono::seconds(k);
}

// B(k) read wholly from the reference instant.
TimePoint BoundaryAt(TimePoint now, Unit u, int64_t k) {
  switch (u) {
    case Unit::kSecond: return Seconds(now, k);
    case Unit::kMinute: return timex::GetFutureMinuteTime(now, k);
    case Unit::kHour: return timex::GetFutureHourTime(now, k);
    case Unit::kDay: return timex::GetFutureDayTime(now, k);
    case Unit::kWeek: return timex::GetFutureDayTime(now, -(Weekday(now) - 1) + 7 * k);
    case Unit::kMonth: return timex::GetFutureMonthTime(now, k);
    case Unit::kQuarter:
      return timex::GetFutureMonthTime(now, QuarterStart(now) - timex::CivilOf(now).month + 3 * k);
    case Unit::kYear: return timex::GetFutureYearTime(now, k);
  }
  return now;
}

// B(k) with the current day, hour, minute, month and year from the clock; the weekday, the
// month that selects a quarter or a year, and seconds from the reference instant.
TimePoint BoundaryClock(const Clock& clock, TimePoint now, Unit u, int64_t k) {
  switch (u) {
    case Unit::kSecond: return Seconds(now, k);
    case Unit::kMinute: return timex::GetLastServeralMinuteFromZero(clock, -k);
    case Unit::kHour: return timex::GetLastServeralHoursFromZero(clock, -k);
    case Unit::kDay: return timex::GetUnixToNewTimeDay(clock, k);
    case Unit::kWeek: return timex::GetUnixToNewTimeDay(clock, -(Weekday(now) - 1) + 7 * k);
    case Unit::kMonth: return timex::GetUnixToOldYearTime(clock, 0, -k);
    case Unit::kQuarter:
      return timex::GetUnixToOldYearTime(clock, 0,
                                         timex::CivilOf(now).month - QuarterStart(now) - 3 * k);
    case Unit::kYear: return timex::GetUnixToOldYearTime(clock, -k, timex::CivilOf(now).month - 1);
  }
  return now;
}

// S(k): the reference moved by k units, smaller fields kept, the fraction dropped.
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

json Text(TimePoint t) { return json(timex::Format(t, timex::kDateTimeLayout)); }

DynamicTime Failed(Error err) {
  DynamicTime r;
  r.err = std::move(err);
  return r;
}

// A count that takes a bound past the range of times is refused like a count too large for
// a number; a clamped bound would pass for a real one.
DynamicTime OutOfRange(std::string_view digits) {
  return Failed(PeriodError(Sprintf("parsing %q: value out of range", std::string(digits))));
}

// The results; digits is the count's text (the forms without a count move by one unit).
DynamicTime TextRange(TimePoint start, TimePoint end, std::string_view digits = "1") {
  if (timex::Clamped(start) || timex::Clamped(end)) return OutOfRange(digits);
  DynamicTime r;
  r.timeMap = json::object({{"$gte", Text(start)}, {"$lt", Text(end)}});
  return r;
}

DynamicTime Single(TimePoint t, std::string_view digits = "1") {
  if (timex::Clamped(t)) return OutOfRange(digits);
  DynamicTime r;
  r.queryTime = Text(t);
  return r;
}

DynamicTime UnknownForm(std::string_view text) {
  return Failed(errors::Errorf("%s%s", kUnknownForm, text));
}

bool FixedWord(const Clock& clock, std::string_view text, DynamicTime* out) {
  TimePoint start, end;
  if (text == "今天") {
    start = timex::GetUnixToNewTimeDay(clock, 0);
    end = timex::GetUnixToNewTimeDay(clock, 1);
  } else if (text == "昨天") {
    start = timex::GetUnixToNewTimeDay(clock, -1);
    end = timex::GetUnixToNewTimeDay(clock, 0);
  } else if (text == "明天") {
    start = timex::GetUnixToNewTimeDay(clock, 1);
    end = timex::GetUnixToNewTimeDay(clock, 2);
  } else if (text == "本周" || text == "上周") {
    int64_t monday = -(Weekday(clock.Now()) - 1) - (text == "上周" ? 7 : 0);
    start = timex::GetUnixToNewTimeDay(clock, monday);
    end = timex::GetUnixToNewTimeDay(clock, monday + 7);
  } else if (text == "今年") {
    start = timex::GetUnixToOldYearTime(clock, 0, 0);
    end = timex::GetUnixToOldYearTime(clock, -1, 0);
  } else if (text == "去年") {
    start = timex::GetUnixToOldYearTime(clock, 1, 0);
    end = timex::GetUnixToOldYearTime(clock, 0, 0);
  } else if (text == "明年") {
    start = timex::GetUnixToOldYearTime(clock, -1, 0);
    end = timex::GetUnixToOldYearTime(clock, -2, 0);
  } else {
    return false;
  }
  out->timeMap = json::object({{"$gte", timex::MakeTimeValue(start)},
                               {"$lt", timex::MakeTimeValue(end)}});
  return true;
}

// "nowinstant ..." and "now ..." / "nowzero ...": the parts after the keyword.
DynamicTime LetterForm(const Clock& clock, TimePoint now, std::string_view text,
                       const std::vector<std::string_view>& parts, bool instant) {
  Unit u = Unit::kSecond;
  if (parts.size() == 2) {
    if (!UnitLetter(parts[1], &u)) return UnknownForm(text);
    if (instant) return Single(BoundaryAt(now, u, 0));
    return TextRange(BoundaryAt(now, u, 0), BoundaryAt(now, u, 1));
  }
  if (parts.size() != 3 || (parts[1] != "-" && parts[1] != "+")) return UnknownForm(text);
  std::string digits;
  int64_t n = 0;
  if (Error e = ReadPeriod(parts[2], &digits, &n)) return Failed(e);
  if (!UnitLetter(RemoveAll(parts[2], digits), &u)) return UnknownForm(text);
  bool back = parts[1] == "-";
  if (instant) return Single(BoundaryClock(clock, now, u, back ? -n : n), digits);
  if (parts[0] == "now") {
    return back ? TextRange(Shift(now, u, -n), Seconds(now, 0), digits)
                : TextRange(Seconds(now, 0), Shift(now, u, n), digits);
  }
  return back ? TextRange(BoundaryClock(clock, now, u, -n), BoundaryClock(clock, now, u, 0), digits)
              : TextRange(BoundaryClock(clock, now, u, 0), BoundaryClock(clock, now, u, n), digits);
}

// 前N w, 后N w, each optionally ending in 当前.
DynamicTime WordForm(const Clock& clock, TimePoint now, std::string_view text,
                     std::string_view lead) {
  bool rolling = text.ends_with("当前");
  std::string body = rolling ? RemoveAll(text, "当前") : std::string(text);
  std::string digits;
  int64_t n = 0;
  if (Error e = ReadPeriod(body, &digits, &n)) return Failed(e);
  Unit u = Unit::kSecond;
  if (!UnitWord(RemoveAll(body, std::string(lead) + digits), &u)) return UnknownForm(text);
  bool back = lead == "前";
  if (rolling) {
    return back ? TextRange(Shift(now, u, -n), Seconds(now, 0), digits)
                : TextRange(Seconds(now, 0), Shift(now, u, n), digits);
  }
  return back ? TextRange(BoundaryClock(clock, now, u, -n), BoundaryClock(clock, now, u, 0), digits)
              : TextRange(BoundaryClock(clock, now, u, 0), BoundaryClock(clock, now, u, n), digits);
}

DynamicTime Literal(std::string_view text) {
  auto t = timex::ConvertStringToTime(timex::FormatTimeFormat(text), text, timex::Zone::Local());
  if (!t.ok()) return Failed(t.error());
  if (timex::Clamped(*t)) return Failed(errors::Errorf("parsing time %q: year out of range", std::string(text)));
  return Single(*t);
}

}  // namespace

DynamicTime GenerateDynamicFormatTime(const Clock& clock, TimePoint timeNow,
                                      std::string_view originTime) {
  DynamicTime r;
  if (FixedWord(clock, originTime, &r)) return r;
  if (originTime.empty()) return r;
  auto parts = SplitBlank(originTime);
  bool paren = Contains(originTime, "(");
  if (parts.size() > 1 && !paren && Contains(originTime, "nowinstant")) {
    return LetterForm(clock, timeNow, originTime, parts, true);
  }
  if (parts.size() > 1 && !paren && Contains(originTime, "now")) {
    return LetterForm(clock, timeNow, originTime, parts, false);
  }
  if (originTime.starts_with("前")) return WordForm(clock, timeNow, originTime, "前");
  if (originTime.starts_with("后")) return WordForm(clock, timeNow, originTime, "后");
  if (originTime.starts_with("当前")) {
    Unit u = Unit::kSecond;
    if (!UnitWord(RemoveAll(originTime, "当前"), &u)) return UnknownForm(originTime);
    return TextRange(BoundaryAt(timeNow, u, 0), BoundaryAt(timeNow, u, 1));
  }
  return Literal(originTime);
}

namespace {

void Replace(json& slot, DynamicTime&& r) {
  if (!r.timeMap.empty()) {
    slot = std::move(r.timeMap);
  } else if (r.queryTime) {
    slot = std::move(*r.queryTime);
  } else {
    slot = nullptr;
  }
}

enum class TimeField { kNone, kByFormat, kByName };

TimeField Classify(const std::string& key, const ExcelColNameTypeExtMap& cols) {
  auto it = cols.find(key);
  if (it != cols.end()) return it->second.Format.empty() ? TimeField::kNone : TimeField::kByFormat;
  for (std::string_view name : kTimeNames) {
    if (key == name) return TimeField::kByName;
  }
  return TimeField::kNone;
}

struct Walk {
  const Clock& clock;
  TimePoint now;
  const ExcelColNameTypeExtMap& cols;

  void Evaluate(json& slot) const {
    DynamicTime r = GenerateDynamicFormatTime(clock, now, slot.get_ref<const std::string&>());
    if (r.err) {
      logger::WithContext(logger::NewErrorContext(Context::Background(), r.err))
          .Errorf("%s", kFormatTimeErrorMessage);
      return;
    }
    Replace(slot, std::move(r));
  }

  void OwnLoop(json& op) const {
    for (auto& [k, v] : op.items()) {
      if (v.is_string()) Evaluate(v);
    }
  }

  // The step applied at every visited place. At the two places nested inside a combinator's
  // element the two ways of rewriting an operator object swap.
  void Rewrite(const std::string& key, json& v, bool nested) const {
    TimeField kind = Classify(key, cols);
    if (kind == TimeField::kNone) return;
    if (v.is_object()) {
      if ((kind == TimeField::kByName) != nested) {
        FormatDynamicTimeLoopMap(clock, v);
      } else {
        OwnLoop(v);
      }
    } else if (v.is_string()) {
      Evaluate(v);
    }
  }

  // Every key of each object element of list, nested.
  void RewriteElements(json& list) const {
    for (auto& el : list) {
      if (!el.is_object()) continue;
      for (auto it = el.begin(); it != el.end(); ++it) Rewrite(it.key(), it.value(), true);
    }
  }

  // The elements of a top-level combinator; `inner` is the other combinator.
  void Combinator(json& list, std::string_view inner) const {
    for (auto& el : list) {
      if (!el.is_object()) continue;
      for (auto it = el.begin(); it != el.end(); ++it) {
        if (it.key() == inner) {
          if (it.value().is_array()) RewriteElements(it.value());
        } else {
          Rewrite(it.key(), it.value(), false);
        }
      }
    }
  }
};

}  // namespace

void FormatDynamicTimeLoopMap(const Clock& clock, json& innerTimeMap) {
  TimePoint now = clock.Now();
  for (auto& [k, v] : innerTimeMap.items()) {
    if (!v.is_string()) continue;
    DynamicTime r = GenerateDynamicFormatTime(clock, now, v.get_ref<const std::string&>());
    if (r.err) {
      logger::Errorf("%s", r.err.Text());
      continue;
    }
    Replace(v, std::move(r));
  }
}

void FormatDynamicTimeRangeMap(const Clock& clock, json& filterMap,
                               const ExcelColNameTypeExtMap& excelColNameTypeExtMap) {
  if (!filterMap.is_object()) return;
  Walk w{clock, clock.Now(), excelColNameTypeExtMap};
  for (auto it = filterMap.begin(); it != filterMap.end(); ++it) {
    const std::string& key = it.key();
    json& v = it.value();
    w.Rewrite(key, v, false);
    if (key == "$or" && v.is_array()) w.Combinator(v, "$and");
    if (key == "$and" && v.is_array()) w.Combinator(v, "$or");
  }
}

void FormatDynamicTimeRangeMap(json& filterMap,
                               const ExcelColNameTypeExtMap& excelColNameTypeExtMap) {
  FormatDynamicTimeRangeMap(*Clock::Real(), filterMap, excelColNameTypeExtMap);
}

void FormatDynamicTimeLoopMap(json& innerTimeMap) {
  FormatDynamicTimeLoopMap(*Clock::Real(), innerTimeMap);
}

}  // namespace velqor::service::reldb
