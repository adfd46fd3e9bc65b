// The time texts of a flow's record filter, made concrete right before the filter goes to the
// data service.
//
// A command flow may restrict itself to the records that a stored filter selects, and that
// filter may name times that only mean something when the flow fires: "今天", 前3天, 后1月当前,
// 当前季度, "now - 3d", "nowzero + 1M", "nowinstant - 1d". FormatTableDataFilterInMap replaces
// every such text at a time field by what it means at that moment, and every literal time
// (2024-05-15, 2024-05-15T10:20:30) by the same time in the layout "2006-01-02 15:04:05":
//   - a range {"$gte": start, "$lt": end} of two such texts for the fixed words, the now
//     expressions, the past and future offsets and the current-period words;
//   - one such text for an instant expression and a literal time.
// A word that is recognised but does not fit gives what the data service then matches with
// nothing: the empty text (an instant or now expression of the wrong shape) or the range with
// two empty bounds (an unknown unit). A count that is no whole number is logged once, with the
// flow id, and its text stays; a literal that does not read stays without a record.
//
// Every time is local wall time in the process's zone (util/timex). The reference time is read
// from the clock once per call; the fixed words, and the aligned bounds of counted forms, read
// the present date from the clock inside the calendar operations (util/timex, and the terms of
// reldb/timewords/units.h).
//
// Callers: the command-flow trigger, on a filter that belongs to that one trigger (the walk
// writes into it as it goes). Keeps no state; any thread may call it.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "service/entitys/worksheet/excel_col_name_type_ext.h"

namespace velqor::service::flow {

using ExcelColNameTypeExtMap = entitys::ExcelColNameTypeExtMap;

// Keys that are time fields when the column descriptions have no entry for them.
inline constexpr std::string_view kFilterTimeNames[] = {"time", "createTime", "modifyTime",
                                                        "createTime_default"};

// Logged, at error level and with the conversion error as "detail", for a count that is no
// whole number: the flow id and the text that held the count.
inline constexpr std::string_view kTimeNumberError =
    "FormatTableDataFilterInMap: 流程=%s,时间=%s. 时间转数字失败";

// The value that replaces one time text, read against the reference time timeNow; nothing when
// the text is to stay. ctx and flowID serve only the log record.
std::optional<nlohmann::json> EvaluateFilterTime(const Context& ctx, const Clock& clock,
                                                 Clock::TimePoint timeNow,
                                                 std::string_view originTime,
                                                 std::string_view flowID);

// Rewrites, in place, the text values and the text operands of operator objects at the time
// fields of filterM. A key is a time field when the column descriptions hold it with a
// non-empty Format, or do not hold it and it is one of kFilterTimeNames. The places visited
// are those of reldb::timewords::ForEachFilterPlace: the filter, the elements of a top-level
// "$or" or "$and", and the elements of the other combinator's list inside such an element;
// nothing deeper. Values of other kinds stay; no key is added or removed. Never fails.
void FormatTableDataFilterInMap(const Context& ctx, const Clock& clock, nlohmann::json& filterM,
                                const ExcelColNameTypeExtMap& excelColNameTypeExtMap,
                                std::string_view flowID);

}  // namespace velqor::service::flow
