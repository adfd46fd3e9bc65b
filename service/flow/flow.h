// Flow triggers: a command's outcome or a driver's event starts the project's flows that react
// to it, through the flow engine.
//
// Both triggers read the project's flows of their kind, the addressed record (and, for
// commands, the table's column descriptions) once per call through the caches, then for each
// flow in the cache's order: CheckFlow (published, valid, enabled, not recycled, inside its
// time window), the matching, and StartFlow. A problem with one flow is logged (debug for a
// flow that does not apply, error for a fault) and the next flow is tried; the caller gets an
// error only for a malformed message or when the flows, the record or the columns cannot be
// read.
//
// The flows, records and schemas come shared from the caches and are never written: the
// matching works on the call's own copy of a flow's settings. Any number of calls may run at
// once; nothing here keeps state between calls.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "errors/error.h"
#include "service/cache/cache.h"
#include "service/entitys/catalog/common.h"
#include "service/entitys/catalog/events.h"
#include "service/entitys/worksheet/excel_col_name_type_ext.h"
#include "service/interfaces/data_aquisition.h"
#include "service/interfaces/flow_engine.h"
#include "service/redisdb/redisdb.h"

namespace velqor::service::flow {

using TriggerType = std::string;
using entitys::ExcelColNameTypeExtMap;

inline constexpr std::string_view kModule = "执行流程";
inline constexpr std::string_view kCommandFlowType = "指令事件";
inline constexpr std::string_view kDriverEventFlowType = "驱动事件";

// The flow does not react to the command / event: recognised by identity.
const Error& ErrDriverCommandNotFlow();
const Error& ErrDriverEventNotFlow();

// Rewrites the dynamic time words of a record filter in place, for the columns described.
using FilterRewriter = std::function<void(const Context& ctx, nlohmann::json& filter,
                                          const ExcelColNameTypeExtMap& columns,
                                          const std::string& flowId)>;

// What the triggers reach: the Redis client and the memory caches (for the caches), the data
// access (caches, CheckFlow, record filters), the flow engine (StartFlow), the clock ("now"
// for start data and time windows) and the rewriting of record filters (none: a filter is
// evaluated as stored, after its "@#$" are turned into "$").
struct Deps {
  std::shared_ptr<redisdb::Client> redis;
  std::shared_ptr<interfaces::DataAquisitionClient> data;
  std::shared_ptr<interfaces::FlowEngineClient> engine;
  std::shared_ptr<cache::Caches> caches;
  std::shared_ptr<Clock> clock = Clock::Real();
  FilterRewriter rewrite;
};

// --- Flow start ---------------------------------------------------------------------------

// No error: the flow may run now. A flow past its end time is marked {"invalid": true} in
// the flow store first.
Error CheckFlow(const Context& ctx, interfaces::DataAquisitionClient& data, const Clock& clock,
                const std::string& projectID, const entitys::FlowSchema& flowInfo);

struct Params {
  std::string config;   // JSON of the published definition
  std::string element;  // {"id","type","_config"}
  std::map<std::string, nlohmann::json> variables;
};

// Reads ID, NotSaveLog and PublishFlow of flowInfo; `settings` is the element's "_config".
// Adds "__triggerType__" and "__user__" to data.
Result<Params> GetParams(const std::string& projectID, const std::string& userId,
                         const entitys::FlowSchema& flowInfo, const nlohmann::json& settings,
                         const TriggerType& triggerType, const std::string& flowType,
                         nlohmann::json data, const Clock& clock);

Error StartFlow(const Context& ctx, interfaces::FlowEngineClient& client,
                const std::string& projectID, const std::string& userId,
                const entitys::FlowSchema& flowInfo, const nlohmann::json& settings,
                const TriggerType& triggerType, const std::string& flowType,
                nlohmann::json data, const Clock& clock);

// --- Column descriptions --------------------------------------------------------------------

// The columns of the table's schema (read through the table cache), by column key. A new map
// for each call.
Result<ExcelColNameTypeExtMap> GetTableSchemaColsNameMap(const Context& ctx, const Deps& deps,
                                                         const std::string& projectId,
                                                         const std::string& id);

// --- Command flows --------------------------------------------------------------------------

// data: {"tableDataId", "tableId", "command": {"name", ...}, "cmdStatus"}.
Error TriggerExecCmdFlow(const Context& ctx, const Deps& deps, const std::string& projectId,
                         const TriggerType& triggerType, const std::string& userId,
                         const nlohmann::json& data);

struct CommandData {
  nlohmann::json settings;  // the call's own copy, as sent with the flow
  nlohmann::json sendMap;   // the start data
};

// ErrDriverCommandNotFlow when the flow does not react; any other error is a fault of the
// flow's settings or of its record query.
Result<CommandData> GetCommandData(const Context& ctx, const Deps& deps,
                                   const std::string& projectId, const std::string& tableID,
                                   const std::string& dataID, const std::string& commandName,
                                   const std::string& cmdStatus,
                                   const entitys::FlowSchema& flowInfo,
                                   const ExcelColNameTypeExtMap& excelColNameTypeExtMap,
                                   const std::vector<std::string>& departmentStringIDList);

// The key of the record's field that refers to the related table of the kind ("department",
// "user", ...), or "".
std::string GetRelateTableName(std::string_view field, const nlohmann::json& data,
                               const ExcelColNameTypeExtMap& excelColNameTypeExtMap);

// --- Driver-event flows -----------------------------------------------------------------------

Error TriggerExecDriverEvent(const Context& ctx, const Deps& deps, const std::string& projectId,
                             const entitys::DriverEvent& data);

// ErrDriverEventNotFlow when the flow does not react.
Result<nlohmann::json> GetDriverEventData(const entitys::FlowSchema& flowInfo,
                                          const entitys::DriverEvent& data, const Clock& clock);

}  // namespace velqor::service::flow
