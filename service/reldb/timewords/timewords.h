// Dynamic time words in query filters.
//
// A filter may give the condition of a time field as a word instead of a time: "今天", 前3天,
// 后2周当前, 当前季度, "now - 2h", "nowzero + 1M", "nowinstant - 1d", or a literal such as
// 2024-05-01. Before a filter is translated, FormatDynamicTimeRangeMap replaces every such
// text at a time field by what it means: a half-open range {"$gte": start, "$lt": end} or a
// single time. The eight fixed words give time values (timex::MakeTimeValue); every other form
// gives texts "2006-01-02 15:04:05" in local time.
//
// Units: 秒/s second, 分/m minute, 时/h hour, 天/d day, 周/w week (Monday to Sunday), 月/M
// month, 季度/Q quarter, 年/Y year. The three year words count twelve months from the 1st of
// the current month, not from 1 January.
//
// Every clock reading goes through the Clock given; the functions keep no state.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "errors/error.h"
#include "service/entitys/worksheet/excel_col_name_type_ext.h"

namespace velqor::service::reldb {

using ExcelColNameTypeExtMap = entitys::ExcelColNameTypeExtMap;

// Column names that are time fields when the column map has no entry for them.
inline constexpr std::string_view kTimeNames[] = {
    "time",       "endTime",    "printTime",   "startTime",   "handleTime",
    "modifyTime", "updateTime", "createTime",  "exportTime",  "processTime",
    "timeoutTime", "confirmTime", "connectTime", "createTime_default",
};

// The text logged (with the error as its detail) when the walk cannot read a text.
inline constexpr std::string_view kFormatTimeErrorMessage =
    "FormatDynamicTimeRangeMap: 格式化时间错误";
// Starts the error of a number that is not a whole number.
inline constexpr std::string_view kPeriodNumberError = "时间周期转数字失败:";

// The meaning of one text. A range comes in timeMap (and no queryTime); a single time as text
// in queryTime (and an empty timeMap); on an error both are empty. The empty text gives
// neither and no error.
struct DynamicTime {
  nlohmann::json timeMap = nlohmann::json::object();
  std::optional<nlohmann::json> queryTime;
  Error err;
};

// Evaluates originTime against the reference instant timeNow. The boundaries of the fixed
// words, of 前/后 without 当前, of "nowzero" and of "nowinstant" with a number take the current
// date and hour from `clock`; everything else comes from timeNow. Callers pass clock.Now().
DynamicTime GenerateDynamicFormatTime(const Clock& clock, Clock::TimePoint timeNow,
                                      std::string_view originTime);

// Evaluates every text operand of one operator object in place (reading the clock once, at
// the start); an operand that cannot be read stays and its error is logged.
void FormatDynamicTimeLoopMap(const Clock& clock, nlohmann::json& innerTimeMap);

// Rewrites, in place, the texts at time fields of a filter: a key is a time field when the
// column map has an entry for it with a non-empty Format, or, without an entry, when it is one
// of kTimeNames. Visited: the top level, the elements of a top-level "$or" and of a top-level
// "$and", the elements of a "$and" inside an element of a top-level "$or", and the elements of
// a "$or" inside an element of a top-level "$and"; nothing deeper. A text that cannot be read
// stays unchanged and is logged once; no error reaches the caller.
void FormatDynamicTimeRangeMap(const Clock& clock, nlohmann::json& filterMap,
                               const ExcelColNameTypeExtMap& excelColNameTypeExtMap);

// The same on the process's real clock.
void FormatDynamicTimeRangeMap(nlohmann::json& filterMap,
                               const ExcelColNameTypeExtMap& excelColNameTypeExtMap);
void FormatDynamicTimeLoopMap(nlohmann::json& innerTimeMap);

}  // namespace velqor::service::reldb
