// TriggerExecDriverEvent and GetDriverEventData.
#include <time.h>

#include <cstdio>
#include <optional>

#include "errors/format.h"
#include "logger/logger.h"
#include "service/cache/flow/flow.h"
#include "service/cache/table_data/table_data.h"
#include "service/flow/each_flow.h"
#include "service/flow/flow.h"
#include "service/util/timex/timex.h"

namespace velqor::service::flow {

namespace {

constexpr std::string_view kErrNoTable = "表id为空";
constexpr std::string_view kErrNoDevice = "设备id为空";
constexpr std::string_view kErrNoEvent = "事件id为空";
constexpr std::string_view kErrFlows = "获取驱动事件流程失败: %w";
constexpr std::string_view kErrRecord = "获取当前表[%s]设备[%+v]失败: %w";
constexpr std::string_view kErrEventId = "节点配置中事件id格式错误";
// The lines of the flow loop (each_flow.h).
constexpr FlowLines kLines{
    .checked = "执行驱动事件触发流程: 流程=%s. 检查流程",
    .not_flow = "执行驱动事件触发流程: 流程=%s. 获取流程执行数据",
    .data_failed = "执行驱动事件触发流程: 流程=%s. 获取流程执行数据错误",
    .start_failed = "执行驱动事件触发流程: 流程=%s. 推进到下一阶段失败",
    .started = "执行驱动事件触发流程: 流程=%s. 推进到下一阶段成功",
};

// Times above this count milliseconds, others seconds.
constexpr int64_t kMillisFrom = 1000000000000;

// The local date and time of a count of seconds since 1970. Counted in seconds rather than as
// a clock instant: a time in seconds up to 1e12 lies far past what nanoseconds can hold.
std::optional<std::string> LocalDateTime(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  // localtime_r returns null when the year does not fit an int. The caller treats the empty result
  // as a missing time.
  if (!localtime_r(&t, &tm)) return std::nullopt;
  char buf[64];
  // tm_year counts from 1900 and is widened before the addition, so a year close to the int limit
  // cannot overflow.
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d",
                static_cast<long long>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return std::string(buf);
}

// Returns a pointer into f's own settings, valid only while f is alive and unchanged, or null when
// the flow has no settings or lacks the key.
const nlohmann::json* Setting(const entitys::FlowSchema& f, const char* key) {
  if (!f.Settings) return nullptr;
  auto it = f.Settings->find(key);
  return it != f.Settings->end() ? &it->second : nullptr;
}

}  // namespace

// Decides whether the event belongs to this flow and, if so, builds the run's start variables. A
// different table or event id gives the ErrDriverEventNotFlow error, which means "skip this flow"
// rather than a failure. An event setting whose id is absent or not a string is reported as a
// configuration error instead.
Result<nlohmann::json> GetDriverEventData(const entitys::FlowSchema& flowInfo,
                                          const entitys::DriverEvent& data, const Clock& clock) {
  const Error& no = ErrDriverEventNotFlow();
  const nlohmann::json* table = Setting(flowInfo, "table");
  if (!table || !table->is_object()) return no;
  auto tid = table->find("id");
  if (tid == table->end() || !tid->is_string() || *tid != data.Table) return no;

  std::optional<std::string> time;
  if (data.UnixTime) {
    int64_t v = *data.UnixTime;
    // For example 1700000000000 is above the limit and becomes 1700000000, which is 2023-11-14
    // 22:13:20 in UTC; 1700000000 is kept as it is. The limit itself still counts as seconds.
    int64_t seconds = v > kMillisFrom ? v / 1000 : v;
    time = LocalDateTime(seconds);
  }
  // No time, or one no calendar holds: now.
  if (!time) time = util::timex::Format(clock.Now(), util::timex::kDateTimeLayout);

  const nlohmann::json* event = Setting(flowInfo, "event");
  if (!event || !event->is_object()) return no;
  auto eid = event->find("id");
  if (eid == event->end() || !eid->is_string()) return errors::New(std::string(kErrEventId));
  if (*eid != data.EventId) return no;

  // The id and _tableName pairs have the shape that Reference in expr.cpp reads: under
  // "#$tableData" they lead to record data.Id of table data.Table, under "#$table" to the table
  // cache with data.Table as the id.
  nlohmann::json out = {
      {"time", *time},
      {"#$table", {{"id", data.Table}, {"_tableName", "table"}}},
      {"#$tableData", {{"id", data.Id}, {"_tableName", data.Table}}}};
  // The payload is stored under the event's own id, so a path into it begins with that id.
  out[data.EventId] = data.Data;
  return out;
}

// Checks the ids, loads the project's driver event flows, makes sure the device record can be
// read, then offers the event to each flow through StartEachFlow. An error returned here means
// that the loop was not reached.
Error TriggerExecDriverEvent(const Context& parent, const Deps& deps, const std::string& projectId,
                             const entitys::DriverEvent& data) {
  Context ctx = logger::NewModuleContext(parent, std::string(kModule));
  if (data.Table.empty()) return errors::New(std::string(kErrNoTable));
  if (data.Id.empty()) return errors::New(std::string(kErrNoDevice));
  ctx = logger::NewTDContext(ctx, data.Table, data.Id);
  if (data.EventId.empty()) return errors::New(std::string(kErrNoEvent));

  auto flows = cache::flow::GetByType(ctx, *deps.caches, *deps.data, projectId,
                                      std::string(kDriverEventFlowType));
  if (!flows.ok()) return errors::Wrapf(kErrFlows, flows.error());
  // Only whether the record can be read matters.
  auto record = cache::table_data::Get<nlohmann::json>(ctx, *deps.caches, *deps.redis,
                                                       *deps.data, projectId, data.Table, data.Id);
  if (!record.ok()) return errors::Wrapf(kErrRecord, data.Table, data.Id, record.error());

  static const nlohmann::json kNoSettings = nlohmann::json::object();
  // Carries the same error that GetDriverEventData returns for a flow that does not match, so the
  // loop can tell it from a real failure.
  const FlowTrigger trigger{ErrDriverEventNotFlow(), kLines, "", "", "driverEvent"};
  StartEachFlow(ctx, deps, projectId, **flows, trigger,
                [&](const Context&, const entitys::FlowSchema& f) -> Result<FlowStart> {
                  VELQOR_ASSIGN_OR_RETURN(nlohmann::json start, GetDriverEventData(f, data, *deps.clock));
                  // A flow without settings starts with an empty object, not with null.
                  return FlowStart{f.Settings ? nlohmann::json(*f.Settings) : kNoSettings, std::move(start)};
                });
  // The outcome of single flows is not part of the result.
  return {};
}

}  // namespace velqor::service::flow
