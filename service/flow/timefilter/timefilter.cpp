#include "service/flow/timefilter/timefilter.h"

#include <string>
#include <vector>

#include "errors/format.h"
#include "logger/logger.h"
#include "service/reldb/timewords/units.h"
#include "service/util/timex/timex.h"

namespace velqor::service::flow {

namespace timex = util::timex;
namespace tw = reldb::timewords;
using TimePoint = Clock::TimePoint;
using nlohmann::json;
using tw::Unit;

namespace {

bool Contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

std::string Text(TimePoint t) { return timex::Format(t, timex::kDateTimeLayout); }

json Range(std::string start, std::string end) {
  return json::object({{"$gte", std::move(start)}, {"$lt", std::move(end)}});
}

// What an unknown unit gives: a range that no time falls into.
json EmptyRange() { return Range("", ""); }

// One evaluation: where its log record goes and which text it names.
struct Eval {
  const Context& ctx;
  const Clock& clock;
  TimePoint now;
  std::string_view flowID;

  std::optional<json> Skip(const Error& err, std::string_view logged) const {
    logger::WithContext(logger::NewErrorContext(ctx, err))
        .Errorf(kTimeNumberError, flowID, logged);
    return std::nullopt;
  }

  // A count so large that a bound left the range of times is refused like a count that is no
  // number: the clamped bound would pass for a real time.
  std::optional<json> OutOfRange(std::string_view digits, std::string_view logged) const {
    return Skip(errors::Errorf("parsing %q: value out of range", digits), logged);
  }

  std::optional<json> RangeOf(TimePoint start, TimePoint end, std::string_view digits,
                              std::string_view logged) const {
    if (timex::Clamped(start) || timex::Clamped(end)) return OutOfRange(digits, logged);
    return Range(Text(start), Text(end));
  }

  std::optional<json> Single(TimePoint t, std::string_view digits, std::string_view logged) const {
    if (timex::Clamped(t)) return OutOfRange(digits, logged);
    return json(Text(t));
  }

  // "nowinstant u", "nowinstant ± Nu", "now u", "now ± Nu", "nowzero ± Nu": the pieces after
  // the keyword, which is not looked at beyond "now" for the rolling forms.
  std::optional<json> LetterForm(const std::vector<std::string_view>& parts, bool instant) const {
    Unit u = Unit::kSecond;
    if (parts.size() == 2) {
      if (!tw::UnitLetter(parts[1], &u)) return instant ? json("") : EmptyRange();
      if (instant) return Single(tw::BoundaryAt(now, u, 0), "1", parts[1]);
      return RangeOf(tw::BoundaryAt(now, u, 0), tw::BoundaryAt(now, u, 1), "1", parts[1]);
    }
    if (parts.size() != 3 || (parts[1] != "-" && parts[1] != "+")) return json("");
    std::string_view third = parts[2];
    std::string digits;
    int64_t n = 0;
    if (Error e = tw::ReadCount(third, &digits, &n)) return Skip(e, third);
    if (!tw::UnitLetter(tw::RemoveAll(third, digits), &u)) {
      return instant ? json("") : EmptyRange();
    }
    bool back = parts[1] == "-";
    if (instant) return Single(tw::BoundaryClock(clock, now, u, back ? -n : n), digits, third);
    if (parts[0] == "now") {
      return back ? RangeOf(tw::Shift(now, u, -n), tw::Seconds(now, 0), digits, third)
                  : RangeOf(tw::Seconds(now, 0), tw::Shift(now, u, n), digits, third);
    }
    return back ? RangeOf(tw::BoundaryClock(clock, now, u, -n),
                          tw::BoundaryClock(clock, now, u, 0), digits, third)
                : RangeOf(tw::BoundaryClock(clock, now, u, 0),
                          tw::BoundaryClock(clock, now, u, n), digits, third);
  }

  // 前N天, 后N周, each aligned to unit starts or, ending in 当前, rolling from the reference.
  std::optional<json> Offset(std::string_view text, std::string_view lead) const {
    bool rolling = text.ends_with("当前");
    std::string body = rolling ? tw::RemoveAll(text, "当前") : std::string(text);
    std::string digits;
    int64_t n = 0;
    if (Error e = tw::ReadCount(body, &digits, &n)) return Skip(e, body);
    Unit u = Unit::kSecond;
    if (!tw::UnitWord(tw::RemoveAll(body, std::string(lead) + digits), &u)) return EmptyRange();
    bool back = lead == "前";
    if (rolling) {
      return back ? RangeOf(tw::Shift(now, u, -n), tw::Seconds(now, 0), digits, body)
                  : RangeOf(tw::Seconds(now, 0), tw::Shift(now, u, n), digits, body);
    }
    return back ? RangeOf(tw::BoundaryClock(clock, now, u, -n),
                          tw::BoundaryClock(clock, now, u, 0), digits, body)
                : RangeOf(tw::BoundaryClock(clock, now, u, 0),
                          tw::BoundaryClock(clock, now, u, n), digits, body);
  }

  std::optional<json> CurrentPeriod(std::string_view text) const {
    Unit u = Unit::kSecond;
    if (!tw::UnitWord(tw::RemoveAll(text, "当前"), &u)) return EmptyRange();
    return RangeOf(tw::BoundaryAt(now, u, 0), tw::BoundaryAt(now, u, 1), "1", text);
  }
};

// A literal time keeps its clock reading; one that does not read (or lies outside the range
// of times) stays as it is, without a record.
std::optional<json> Literal(std::string_view text) {
  auto t = timex::ConvertStringToTime(timex::FormatTimeFormat(text), text, timex::Zone::Local());
  if (!t.ok() || timex::Clamped(*t)) return std::nullopt;
  return json(Text(*t));
}

bool IsTimeField(const std::string& key, const ExcelColNameTypeExtMap& cols) {
  auto it = cols.find(key);
  if (it != cols.end()) return !it->second.Format.empty();
  for (std::string_view name : kFilterTimeNames) {
    if (key == name) return true;
  }
  return false;
}

}  // namespace

std::optional<json> EvaluateFilterTime(const Context& ctx, const Clock& clock, TimePoint timeNow,
                                       std::string_view originTime, std::string_view flowID) {
  // The kinds are tried in this order; the first whose test holds decides.
  if (originTime.size() == 6) {
    if (auto range = tw::FixedWordRange(clock, originTime)) {
      return Range(Text(range->first), Text(range->second));
    }
  }
  if (originTime.empty()) return json("");
  Eval ev{ctx, clock, timeNow, flowID};
  auto parts = tw::SplitBlank(originTime);
  bool letters = parts.size() > 1 && !Contains(originTime, "(");
  if (letters && Contains(originTime, "nowinstant")) return ev.LetterForm(parts, true);
  if (letters && Contains(originTime, "now")) return ev.LetterForm(parts, false);
  if (originTime.starts_with("前")) return ev.Offset(originTime, "前");
  if (originTime.starts_with("后")) return ev.Offset(originTime, "后");
  if (originTime.starts_with("当前")) return ev.CurrentPeriod(originTime);
  return Literal(originTime);
}

void FormatTableDataFilterInMap(const Context& ctx, const Clock& clock, json& filterM,
                                const ExcelColNameTypeExtMap& excelColNameTypeExtMap,
                                std::string_view flowID) {
  const TimePoint timeNow = clock.Now();
  auto rewrite = [&](json& slot) {
    if (auto v = EvaluateFilterTime(ctx, clock, timeNow, slot.get_ref<const std::string&>(),
                                    flowID)) {
      slot = std::move(*v);
    }
  };
  tw::ForEachFilterPlace(filterM, [&](const std::string& key, json& v, bool /*nested*/) {
    if (!IsTimeField(key, excelColNameTypeExtMap)) return;
    if (v.is_string()) {
      rewrite(v);
    } else if (v.is_object()) {
      for (auto& [op, operand] : v.items()) {
        if (operand.is_string()) rewrite(operand);
      }
    }
  });
}

}  // namespace velqor::service::flow
