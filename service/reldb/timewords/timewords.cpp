/*
 * Evaluates one time text in GenerateDynamicFormatTime and applies that to the places of a filter
 * through Walk. The evaluator tries the fixed words first, then the now forms, the 前/后 forms, 当前
 * with a unit and last a literal date; the first form that matches decides, even when it then ends
 * in an error. Counted and literal results pass through TextRange or Single, which refuse clamped
 * bounds, while fixed words are stored directly as time values. Slots are rewritten in place, and
 * a text that fails is logged and keeps its old value.
 */
#include "service/reldb/timewords/timewords.h"

#include <string>
#include <vector>

#include "errors/format.h"
#include "logger/logger.h"
#include "service/reldb/timewords/units.h"
#include "service/util/timex/timex.h"

namespace velqor::service::reldb {

namespace timex = util::timex;
using TimePoint = Clock::TimePoint;
using nlohmann::json;

namespace {

using timewords::Unit;
using timewords::UnitWord;
using timewords::UnitLetter;
using timewords::RemoveAll;
using timewords::SplitBlank;
using timewords::Seconds;
using timewords::BoundaryAt;
using timewords::BoundaryClock;
using timewords::Shift;

// A word or letter form whose unit (or shape) is not one of the known ones. Such a text is
// kept and logged like any other that cannot be read.
constexpr std::string_view kUnknownForm = "动态时间格式错误:";

bool Contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

Error PeriodError(std::string_view reason) {
  return errors::Errorf("%s%s", kPeriodNumberError, reason);
}

// N of a form: the first decimal number in text, read as a whole number.
Error ReadPeriod(std::string_view text, std::string* digits, int64_t* n) {
  // digits receives the count as written, sign included, because callers cut exactly that text out
  // to find the unit: 90m gives 90 and leaves m.
  if (Error e = timewords::ReadCount(text, digits, n)) return PeriodError(e.Text());
  return {};
}

// The layout ends at whole seconds, so 10:20:30.250 is written as 10:20:30.
json Text(TimePoint t) { return json(timex::Format(t, timex::kDateTimeLayout)); }

DynamicTime Failed(Error err) {
  DynamicTime r;
  r.err = std::move(err);
  return r;
}

// A count that takes a bound past the range of times is refused like a count too large for
// a number; a clamped bound would pass for a real one.
DynamicTime OutOfRange(std::string_view digits) {
  // Has the shape of the error for an unreadable count. 后240年 asked in 2024 would end in 2264 and
  // is refused with the digits 240.
  return Failed(PeriodError(Sprintf("parsing %q: value out of range", std::string(digits))));
}

// The results; digits is the count's text (the forms without a count move by one unit).
DynamicTime TextRange(TimePoint start, TimePoint end, std::string_view digits = "1") {
  // Both bounds need the check, since 前 moves the start and 后 the end. Their order is left alone:
  // 前-1天 on the 15th runs from the 16th to the 15th.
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

// Returns false with out untouched when the text is no fixed word, so the caller can go on with
// the same empty result. The range comes from the clock alone, not from the reference instant.
bool FixedWord(const Clock& clock, std::string_view text, DynamicTime* out) {
  auto range = timewords::FixedWordRange(clock, text);
  if (!range) return false;
  out->timeMap = json::object({{"$gte", timex::MakeTimeValue(range->first)},
                               {"$lt", timex::MakeTimeValue(range->second)}});
  return true;
}

// "nowinstant ..." and "now ..." / "nowzero ...": the parts after the keyword.
DynamicTime LetterForm(const Clock& clock, TimePoint now, std::string_view text,
                       const std::vector<std::string_view>& parts, bool instant) {
  // A placeholder only: each path that reads u has first seen UnitLetter succeed.
  Unit u = Unit::kSecond;
  if (parts.size() == 2) {
    if (!UnitLetter(parts[1], &u)) return UnknownForm(text);
    if (instant) return Single(BoundaryAt(now, u, 0));
    // The whole unit around now: "now Q" on 15 May 2024 gives 1 April to 1 July.
    return TextRange(BoundaryAt(now, u, 0), BoundaryAt(now, u, 1));
  }
  if (parts.size() != 3 || (parts[1] != "-" && parts[1] != "+")) return UnknownForm(text);
  std::string digits;
  int64_t n = 0;
  if (Error e = ReadPeriod(parts[2], &digits, &n)) return Failed(e);
  // What is left after the count must be exactly one unit letter, so 3dd is refused. Case matters:
  // m is a minute, M a month.
  if (!UnitLetter(RemoveAll(parts[2], digits), &u)) return UnknownForm(text);
  bool back = parts[1] == "-";
  if (instant) return Single(BoundaryClock(clock, now, u, back ? -n : n), digits);
  // Plain now rolls from the instant itself, while nowzero falls on unit starts. At 10:20:30, "now
  // - 2h" starts at 08:20:30 and "nowzero - 2h" covers 08:00:00 to 10:00:00.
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
  // The ending is stripped before the count is read, so 前2周当前 is parsed as 前2周 and differs only in
  // how its bounds are made.
  bool rolling = text.ends_with("当前");
  std::string body = rolling ? RemoveAll(text, "当前") : std::string(text);
  std::string digits;
  int64_t n = 0;
  if (Error e = ReadPeriod(body, &digits, &n)) return Failed(e);
  Unit u = Unit::kSecond;
  // Lead and digits are removed as one piece, so the count has to follow the lead directly for a
  // bare unit word to remain.
  if (!UnitWord(RemoveAll(body, std::string(lead) + digits), &u)) return UnknownForm(text);
  bool back = lead == "前";
  if (rolling) {
    return back ? TextRange(Shift(now, u, -n), Seconds(now, 0), digits)
                : TextRange(Seconds(now, 0), Shift(now, u, n), digits);
  }
  // 前N stops where the current unit starts, 后N begins there: on 15 May, 前3天 covers the 12th to the
  // 14th, while 后1月 covers all of May.
  return back ? TextRange(BoundaryClock(clock, now, u, -n), BoundaryClock(clock, now, u, 0), digits)
              : TextRange(BoundaryClock(clock, now, u, 0), BoundaryClock(clock, now, u, n), digits);
}

DynamicTime Literal(std::string_view text) {
  // The layout is picked from the text's own shape. The local zone applies where the text names
  // none; 08:00:00Z becomes 16:00:00 in Shanghai.
  auto t = timex::ConvertStringToTime(timex::FormatTimeFormat(text), text, timex::Zone::Local());
  if (!t.ok()) return Failed(t.error());
  // Checked ahead of Single so that the error quotes the whole text instead of blaming a count.
  if (timex::Clamped(*t)) return Failed(errors::Errorf("parsing time %q: year out of range", std::string(text)));
  return Single(*t);
}

}  // namespace

DynamicTime GenerateDynamicFormatTime(const Clock& clock, TimePoint timeNow,
                                      std::string_view originTime) {
  DynamicTime r;
  if (FixedWord(clock, originTime, &r)) return r;
  // Empty text leaves with neither result nor error, which Replace then writes as null.
  if (originTime.empty()) return r;
  auto parts = SplitBlank(originTime);
  bool paren = Contains(originTime, "(");
  // Has to come before the test for now, which nowinstant also contains. The keyword may stand
  // anywhere, so "snow storm" enters a now form too and fails there as an unknown form.
  if (parts.size() > 1 && !paren && Contains(originTime, "nowinstant")) {
    return LetterForm(clock, timeNow, originTime, parts, true);
  }
  if (parts.size() > 1 && !paren && Contains(originTime, "now")) {
    return LetterForm(clock, timeNow, originTime, parts, false);
  }
  if (originTime.starts_with("前")) return WordForm(clock, timeNow, originTime, "前");
  if (originTime.starts_with("后")) return WordForm(clock, timeNow, originTime, "后");
  // 当前 begins with 当, so the 前 test above does not catch it. With no count, the range is the unit
  // around timeNow.
  if (originTime.starts_with("当前")) {
    Unit u = Unit::kSecond;
    if (!UnitWord(RemoveAll(originTime, "当前"), &u)) return UnknownForm(originTime);
    return TextRange(BoundaryAt(timeNow, u, 0), BoundaryAt(timeNow, u, 1));
  }
  return Literal(originTime);
}

namespace {

// Call only with a result that has no error; a failed one has both fields empty and would turn the
// slot into null.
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
  // An entry in the column map overrules the name list: createTime with an empty Format is no time
  // field.
  if (it != cols.end()) return it->second.Format.empty() ? TimeField::kNone : TimeField::kByFormat;
  for (std::string_view name : kTimeNames) {
    if (key == name) return TimeField::kByName;
  }
  return TimeField::kNone;
}

// Lives for one call and borrows the clock and the column map. now is read once, so the texts it
// evaluates itself share one instant.
struct Walk {
  const Clock& clock;
  TimePoint now;
  const ExcelColNameTypeExtMap& cols;

  void Evaluate(json& slot) const {
    // get_ref throws on anything but a string, so callers test is_string first. The reference
    // points into slot, which is overwritten only after the evaluation has returned.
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
      // By name at an outer place, or by format at a nested one, the object goes to
      // FormatDynamicTimeLoopMap, which reads the clock again and logs the bare error. The other
      // two cases use OwnLoop with this walk's now.
      if ((kind == TimeField::kByName) != nested) {
        FormatDynamicTimeLoopMap(clock, v);
      } else {
        OwnLoop(v);
      }
    } else if (v.is_string()) {
      Evaluate(v);
    }
  }
};

}  // namespace

void FormatDynamicTimeLoopMap(const Clock& clock, json& innerTimeMap) {
  TimePoint now = clock.Now();
  // Only values are assigned and no key is added or removed, so the iteration stays valid.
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
  timewords::ForEachFilterPlace(filterMap, [&](const std::string& key, json& v, bool nested) {
    w.Rewrite(key, v, nested);
  });
}

void FormatDynamicTimeRangeMap(json& filterMap,
                               const ExcelColNameTypeExtMap& excelColNameTypeExtMap) {
  FormatDynamicTimeRangeMap(*Clock::Real(), filterMap, excelColNameTypeExtMap);
}

void FormatDynamicTimeLoopMap(json& innerTimeMap) {
  FormatDynamicTimeLoopMap(*Clock::Real(), innerTimeMap);
}

}  // namespace velqor::service::reldb
