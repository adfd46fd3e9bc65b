// The business object of driver events: stores what drivers report and starts the flows bound
// to driver events, and serves the stored events to the HTTP API with their tables and
// devices looked up on the platform.
//
// Handler stores the event first and then hands the flows to a background task, so the
// driver's call never waits for a flow. Those tasks run on a pool of its own with a bounded
// number of threads and a bounded backlog: an event that finds the backlog full is stored all
// the same, and its flows are not started (counted, and logged at error level). Shutdown stops taking
// tasks and joins those running, within a bound, before the store and the platform client are
// released; the injector's clean-up does this.
//
// The flows are started through DriverEventTrigger. Without one installed nothing is started
// and a debug record says so.
//
// Every operation takes the caller's Context and the project id first. Failures carry HTTP
// status 400 with the codes of the header of entity/driver_event.h and: 130020009 (Handler:
// the table's schema cannot be read), 130020013 (a schema in Get or Query), 130020014 (a
// device in Get or Query).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/started.h"
#include "base/task_group.h"
#include "errors/error.h"
#include "internal/model/entity/driver_event.h"
#include "internal/model/model/driver_event.h"
#include "service/entitys/catalog/common.h"
#include "service/reldb/query.h"

namespace velqor::bll {

inline constexpr int64_t kCodeEventTable = 130020009;
inline constexpr int64_t kCodeEventSchema = 130020013;
inline constexpr int64_t kCodeEventDevices = 130020014;
inline constexpr std::string_view kEventTableLog = "查询表 %s 事件信息错误, %v";
inline constexpr std::string_view kEventSaveLog = "保存事件信息错误, %v";
inline constexpr std::string_view kEventTriggerLog = "执行驱动事件触发流程: 表=%s,设备=%s. 触发错误";
inline constexpr std::string_view kEventFlowModule = "执行流程";
inline constexpr std::string_view kEventDevicesLog = "数据数组: %+v";
// Our own records about the trigger pool.
inline constexpr std::string_view kEventNoTrigger = "驱动事件触发未安装, 不执行流程: 表=%s,设备=%s";
// Written for the first refused event and then for every thousandth, so that an overload does
// not also flood the log.
inline constexpr std::string_view kEventBacklogFull =
    "驱动事件触发任务已满(%d), 已有%d个事件未执行流程: 表=%s,设备=%s";

// Starts the project's published driver-event flows that match a report.
class DriverEventTrigger {
 public:
  virtual ~DriverEventTrigger() = default;
  virtual Error TriggerExecDriverEvent(const Context& ctx, const std::string& project_id,
                                       const service::entitys::DriverEvent& report) = 0;
};

struct DriverEventOptions {
  size_t trigger_threads = 4;   // flows started at once
  size_t trigger_backlog = 1024;  // triggers queued or running; beyond it flows are not started
  std::chrono::milliseconds drain = std::chrono::seconds(5);  // Shutdown's bound
  std::shared_ptr<Clock> clock = Clock::Real();  // the time of a report that gives none
};

using EventList = model::Listing<entity::DriverEventSchema>;

class DriverEvent {
 public:
  // trigger may be null: no flows are started.
  DriverEvent(std::shared_ptr<model::DriverEvent> events,
              std::shared_ptr<DriverEventTrigger> trigger, DriverEventOptions options = {});
  // Shuts down when Shutdown has not run.
  ~DriverEvent();
  DriverEvent(const DriverEvent&) = delete;
  DriverEvent& operator=(const DriverEvent&) = delete;

  // Stores the report as an event of the table's schema (as the platform answers it), at the
  // report's time (milliseconds since 1970, when above 0) or now, cut to the whole second; then
  // queues its flows and returns.
  Error Handler(const Context& ctx, const std::string& project_id,
                const service::entitys::DriverEvent& report);

  // Stores the form; the stored id is written back into it.
  Error Create(const Context& ctx, const std::string& project_id, entity::DriverEventSchema& form);
  Error Update(const Context& ctx, const std::string& project_id, const std::string& id,
               const entity::DriverEventSchema& form);
  Error Replace(const Context& ctx, const std::string& project_id, const std::string& id,
                const entity::DriverEventSchema& form);
  // The event with its table's schema and its device when it names both.
  Result<entity::DriverEventSchema> Get(const Context& ctx, const std::string& project_id,
                                        const std::string& id);
  // The events with their tables and devices; a schema or device query that fails fails the
  // listing. Devices not found keep {"id": ...}.
  Result<EventList> Query(const Context& ctx, const std::string& project_id,
                          const service::reldb::QueryOption& query);
  Error Delete(const Context& ctx, const std::string& project_id, const std::string& id);

  // Stops taking triggers and waits for those queued and running, up to the drain bound.
  // True when all finished in time.
  bool Shutdown();
  // Triggers queued or running.
  size_t PendingTriggers() const { return pending_.load(); }
  // Events whose flows were not started because the backlog was full.
  int64_t UnstartedTriggers() const { return refused_.load(); }

 private:
  void StartFlows(const std::string& project_id, const service::entitys::DriverEvent& report);

  std::shared_ptr<model::DriverEvent> events_;
  std::shared_ptr<DriverEventTrigger> trigger_;
  DriverEventOptions options_;
  std::atomic<size_t> pending_{0};
  std::atomic<int64_t> refused_{0};
  std::atomic<bool> shut_{false};
  TaskGroup tasks_;
};

// The business object with Shutdown as its clean-up.
Result<Started<std::shared_ptr<DriverEvent>>> NewDriverEvent(
    std::shared_ptr<model::DriverEvent> events, std::shared_ptr<DriverEventTrigger> trigger,
    DriverEventOptions options = {});

}  // namespace velqor::bll
