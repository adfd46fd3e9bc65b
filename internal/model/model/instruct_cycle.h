// The plan store and the archive of command records, one object per process shared by every
// task: plans in "driver_instruct_cron" (with an operation-log entry for every change), and
// the transfer of old command records (with their relations and status logs) into the three
// "..._archive" tables or out of the store, their restore and their deletion.
//
// Transfer (HandleLogs / TransferArcLogs): the caller's part selects and counts the live
// records of a time range and condition and returns the count at once; a background task on
// the shared TaskGroup (drained at shutdown, its context not bound to any request) then works
// in batches of 1000, oldest first. Each batch is moved or deleted in one transaction: a
// failure anywhere in a batch leaves that batch wholly in the live tables and nothing of it in
// the archive, so a later run of the same range is not blocked by half-archived rows. A moved
// batch deletes from the live tables exactly the rows it copied (by id): a status log or a
// relation written after the batch's read stays live instead of being lost, and the next
// archive transfer of the project, before its own batches, moves every such live row whose
// record or relation is archived to the archive beside it (MoveStragglers). The time
// bounds travel in the filter as time values, so that every backend compares its native form.
// A device condition matches the quoted id inside a record's device list, never a part of
// another id.
//
// Between calls only the projects whose transfer runs are kept (one transfer of a project at a
// time, with the store's lock beside it for the other services of the store); the database
// orders concurrent writes. A scheduled run is claimed in kRunClaimTable first, so that the
// services of one store run it once. The operation log is written through PlanPlatform; a
// failed entry is logged and never undoes the change.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/task_group.h"
#include "errors/error.h"
#include "internal/model/entity/cycle.h"
#include "internal/model/entity/driver_instruct.h"
#include "internal/model/model/driver_instruct.h"
#include "internal/model/model/record_query.h"
#include "service/reldb/client.h"
#include "service/reldb/query.h"

namespace velqor::apiclient {
class Client;
}

namespace velqor::model {

inline constexpr std::string_view kArchiveInstructTable = "driver_instruct_archive";
inline constexpr std::string_view kArchiveRelationTable = "driver_instruct_relations_archive";
inline constexpr std::string_view kArchiveLogTable = "driver_instruct_log_archive";
// The last scheduled run each plan's schedule started, by task type and name.
inline constexpr std::string_view kRunClaimTable = "driver_instruct_cron_run";
inline constexpr std::chrono::hours kRunClaimWindow{12};

inline constexpr int64_t kArchiveBatch = 1000;
// The longest wait for the platform to take one operation-log entry.
inline constexpr std::chrono::seconds kLogWriteBound{30};

inline constexpr int64_t kCodeLogWrite = 130060005;
inline constexpr int64_t kCodePlanEmpty = 130060006;
inline constexpr int64_t kCodeCreateTime = 120050006;
inline constexpr int64_t kCodeBoundsEmpty = 130050001;

inline constexpr std::string_view kMsgLogWrite = "创建操作日志失败";
inline constexpr std::string_view kMsgPlanEmpty = "数据为空";
inline constexpr std::string_view kMsgRowEmpty = "更新数据为空";
inline constexpr std::string_view kMsgBoundsEmpty = "起始时间与结束时间不能同时为空";
inline constexpr std::string_view kMsgTransferRunning = "该项目的指令记录正在归档或清除, 请稍后再试";

// What the plan store needs of the platform: the operation log and the project list.
class PlanPlatform {
 public:
  virtual ~PlanPlatform() = default;
  virtual Error CreateLog(const Context& ctx, const std::string& project_id,
                          const entity::OperationLog& entry) = 0;
  // The ids of the platform's projects.
  virtual Result<std::vector<std::string>> ListProjects(const Context& ctx) = 0;
};

// The operation log through the core service, the projects through the spm service.
std::shared_ptr<PlanPlatform> NewCorePlanPlatform(std::shared_ptr<apiclient::Client> api);

class InstructCycle {
 public:
  // tasks runs the transfers' batches; clock gives "now" to the plan times.
  InstructCycle(std::shared_ptr<service::reldb::Client> db, std::shared_ptr<PlanPlatform> platform,
                std::shared_ptr<DriverInstructLog> logs, std::shared_ptr<TaskGroup> tasks,
                std::shared_ptr<Clock> clock = Clock::Real());

  // ---- Plans.

  // Stamps the edit time, and with create also the creation time and disabled = false.
  entity::CycleConfig* NewWrap(entity::CycleConfig* plan, bool create) const;
  // Stamps user, id (when it has none), times and disabled into *plan, saves the row and
  // writes the entry "添加指令状态清除配置"/"添加指令状态归档配置". Returns the id.
  Result<std::string> InsertCycleConfig(const Context& ctx, const std::string& project_id,
                                        entity::CycleConfig* plan, std::string_view task_type,
                                        const entity::UserInfo& user);
  // The stored plans of a task type (both when empty) with the listing projection.
  // `projected`: the caller's document named a projection, an empty one included, which then
  // reads only the columns named and the keys every listing has, not the default set.
  Result<Listing<entity::CycleEntity>> QueryCycleConfig(const Context& ctx,
                                                        const std::string& project_id,
                                                        std::string_view task_type,
                                                        service::reldb::QueryOption query,
                                                        bool projected = false);
  // The row with the id; an empty row when none has it.
  Result<entity::CycleEntity> QueryCycleConfigById(const Context& ctx, const std::string& project_id,
                                                   const std::string& id);
  // The plan of that name and task type, or none.
  Result<std::optional<entity::CycleConfig>> QueryCycleConfigByName(const Context& ctx,
                                                                    const std::string& project_id,
                                                                    const std::string& name,
                                                                    std::string_view task_type);
  // Writes every column of the row but id and creation time into the plan of that name and
  // task type (so false, 0 and NULL are written too), then the entry "更新指令状态..配置".
  // False, and no entry, when no plan of that name and task type was there to change (deleted
  // or renamed meanwhile).
  Result<bool> UpdateCycleConfig(const Context& ctx, const std::string& project_id,
                          const std::string& name, const entity::CycleEntity* row,
                          std::string_view task_type, const entity::UserInfo& user);
  // Deletes the plans of those names and task type and writes the entry "删除指令状态..配置";
  // an empty list does nothing.
  Result<int64_t> DeleteCycleConfigByNames(const Context& ctx, const std::string& project_id,
                                           const std::vector<std::string>& names,
                                           std::string_view task_type,
                                           const entity::UserInfo& user);
  Result<std::vector<std::string>> ListProjects(const Context& ctx);
  // Sends the entry on a context of its own; failure: 130060005 (logged).
  Error InsertLog(const std::string& project_id, const entity::OperationLog& entry);

  // Claims the run of a plan's schedule that falls at `now` for this process: false when a
  // process on the store (this one or another service of it) claimed a run of that plan within
  // kRunClaimWindow, the same scheduled run started there. A plan runs at most once a day.
  Result<bool> ClaimScheduledRun(const Context& ctx, const std::string& project_id,
                                 std::string_view task_type, const std::string& plan_name,
                                 entity::TimePoint now);

  // ---- Archive.

  // TransferArcLogs, logged; 0 with an error.
  Result<int64_t> HandleLogs(const Context& ctx, const std::string& project_id,
                             std::string_view task_type, entity::TimePoint a, entity::TimePoint b,
                             const entity::Condition& cond);
  // Counts the selected live records and starts their transfer ("archive": moved into the
  // archive tables; otherwise deleted). The zero time leaves a side open; both zero: 130050001.
  // One transfer of a project runs at a time, among this process's and those of every process
  // on a PostgreSQL or MySQL store (the store's lock): another one meanwhile fails with
  // kMsgTransferRunning and moves nothing.
  Result<int64_t> TransferArcLogs(const Context& ctx, const std::string& project_id,
                                  std::string_view task_type, entity::TimePoint a,
                                  entity::TimePoint b, const entity::Condition& cond);
  // Moves archived records (with their relations and logs) back; unknown ids are passed over.
  Error RestoreLogByIDs(const Context& ctx, const std::string& project_id,
                        const std::vector<std::string>& ids);
  Result<Listing<entity::DriverInstruct>> QueryArcInstruct(const Context& ctx,
                                                           const std::string& project_id,
                                                           const service::reldb::QueryOption& q);
  Result<Listing<entity::DriverInstructRelation>> QueryArcInstructRelation(
      const Context& ctx, const std::string& project_id, const service::reldb::QueryOption& q);
  Result<Listing<entity::DriverInstructLog>> QueryArcInstructLog(
      const Context& ctx, const std::string& project_id, const service::reldb::QueryOption& q);
  Result<entity::DriverInstruct> QueryArcLogById(const Context& ctx, const std::string& project_id,
                                                 const std::string& id);
  // Deletes archived records by id with their relations and logs; the records deleted.
  Result<int64_t> DeleteArcLogs(const Context& ctx, const std::string& project_id,
                                const std::vector<std::string>& ids);
  // Deletes the archived records of a range and condition (tables and device only) in batches
  // of 1000 in the caller's task; the records deleted.
  Result<int64_t> DeleteArcLogByConfigs(const Context& ctx, const std::string& project_id,
                                        entity::TimePoint a, entity::TimePoint b,
                                        const entity::Condition& cond);

  const std::shared_ptr<Clock>& clock() const { return clock_; }

  // Called by every transfer batch between its reads and its transaction, so that a test can
  // write there as a driver or the relay would. Set before the first transfer starts.
  void SetBatchReadHook(std::function<void(const std::string& project_id)> hook) {
    batch_read_hook_ = std::move(hook);
  }

 private:
  struct Batch;
  void RunTransfer(const Context& log_ctx, const Context& task_ctx, std::string project_id,
                   std::string task_type, service::reldb::QueryOption doc, int64_t count,
                   int64_t batches);
  // One batch; false when the task must end.
  bool TransferBatch(const Context& log_ctx, const Context& ctx, const std::string& project_id,
                     bool archive, const service::reldb::QueryOption& doc);
  Error EnsureTables(const Context& ctx, const std::string& project_id, bool archive);
  // Moves the live relations of archived records, then the live status logs of archived
  // relations, to the archive.
  Error MoveStragglers(const Context& log_ctx, const Context& ctx, const std::string& project_id);

  std::shared_ptr<service::reldb::Client> db_;
  std::shared_ptr<PlanPlatform> platform_;
  std::shared_ptr<DriverInstructLog> logs_;
  std::shared_ptr<TaskGroup> tasks_;
  std::shared_ptr<Clock> clock_;
  std::function<void(const std::string&)> batch_read_hook_;
  // Projects whose transfer runs in this process.
  std::mutex running_mu_;
  std::set<std::string> running_;
};

// The selection filter of a range and condition: "time" between the bounds (both included; a
// zero lower bound leaves that side open), tables, the device; with users_and_commands also
// the users and command names. Both bounds zero: 130050001.
Result<service::reldb::JsonMap> SelectionFilter(entity::TimePoint a, entity::TimePoint b,
                                                const entity::Condition& cond,
                                                bool users_and_commands);

}  // namespace velqor::model
