// The calendar pieces of the dynamic time words, shared by every reader of them: the query
// filters of the store (timewords.h) and the record filters of flows. The readers differ in
// what a word that does not fit becomes and in what they log; the units, the counts, the
// bounds and the places of a filter that are visited are the same for all and live here.
//
// Terms, all in local time, for a unit u and a whole number k (negative before, 0 the present
// unit, positive after):
//   B(k)  the start of the unit k units after the present one (for the second: now plus k
//         seconds, the fraction dropped);
//   S(k)  the reference moved by k units, its smaller fields kept and its fraction dropped;
//         every unit but the second moves calendar fields, not elapsed time.
// BoundaryAt takes every field from the reference; BoundaryClock reads the present date and
// hour from the clock inside the calendar operations, and only the weekday, the month that
// picks a quarter or a year, and seconds from the reference.
//
// Plain functions of their arguments; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "errors/error.h"

namespace velqor::service::reldb::timewords {

using TimePoint = Clock::TimePoint;

enum class Unit { kSecond, kMinute, kHour, kDay, kWeek, kMonth, kQuarter, kYear };

// 秒 分 时 天 周 月 季度 年, byte for byte.
bool UnitWord(std::string_view w, Unit* u);
// s m h d w M Q Y: exactly one byte, case matters.
bool UnitLetter(std::string_view l, Unit* u);

std::string RemoveAll(std::string_view s, std::string_view part);
// Cut at every single blank, nothing trimmed: "a  b" gives "a", "", "b".
std::vector<std::string_view> SplitBlank(std::string_view s);

// The count of a form: digits = the first decimal number in text (numberx::GetNumberExp),
// read as a signed 64-bit whole number into n. Fails, with the reason as text (parsing "1.5":
// invalid syntax), on no digits, a fraction, or a value outside the 64-bit range. A count so
// large that every unit's bound lies past the range of times is cut to a smaller one that does
// the same, so that the calendar arithmetic on it cannot overflow; the bounds it gives are
// clamped (timex::Clamped), and the readers refuse them.
Error ReadCount(std::string_view text, std::string* digits, int64_t* n);

// Monday 1 .. Sunday 7, in local time.
int Weekday(TimePoint t);

TimePoint Seconds(TimePoint t, int64_t k);
TimePoint BoundaryAt(TimePoint now, Unit u, int64_t k);
TimePoint BoundaryClock(const Clock& clock, TimePoint now, Unit u, int64_t k);
TimePoint Shift(TimePoint now, Unit u, int64_t k);

// The range of one of the eight fixed words 今天 昨天 明天 本周 上周 今年 去年 明年, every bound
// from the clock (the three year words count twelve months from the 1st of the present month);
// nothing for any other text.
std::optional<std::pair<TimePoint, TimePoint>> FixedWordRange(const Clock& clock,
                                                              std::string_view text);

// Calls step(key, value, nested) for every key of the five places of a filter: the filter
// itself; the elements of a top-level "$or"; the elements of a "$and" list inside such an
// element; the elements of a top-level "$and"; the elements of a "$or" list inside such an
// element. `nested` is true at the two inner places. Elements that are no objects, and an
// "$or"/"$and" whose value is no list, are passed over; nothing deeper is visited. The step
// may replace the value it is given but must not add or remove keys.
template <class Step>
void ForEachFilterPlace(nlohmann::json& filter, Step&& step) {
  if (!filter.is_object()) return;
  auto elements = [&](nlohmann::json& list, bool nested, std::string_view inner) {
    for (auto& el : list) {
      if (!el.is_object()) continue;
      for (auto it = el.begin(); it != el.end(); ++it) {
        if (!nested && it.key() == inner) {
          if (!it.value().is_array()) continue;
          for (auto& deep : it.value()) {
            if (!deep.is_object()) continue;
            for (auto d = deep.begin(); d != deep.end(); ++d) step(d.key(), d.value(), true);
          }
        } else {
          step(it.key(), it.value(), nested);
        }
      }
    }
  };
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    const std::string& key = it.key();
    nlohmann::json& v = it.value();
    step(key, v, false);
    if (key == "$or" && v.is_array()) elements(v, false, "$and");
    if (key == "$and" && v.is_array()) elements(v, false, "$or");
  }
}

}  // namespace velqor::service::reldb::timewords
