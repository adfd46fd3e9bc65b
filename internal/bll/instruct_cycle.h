// The plan scheduler: turns the stored clean and archive plans into jobs of its own job
// scheduler (local time, the scheduler's clock), runs each scheduled run, keeps the jobs in
// step with the store as plans are created, changed and deleted, and runs one-time cleans and
// archives on request.
//
// Jobs are filed under (project, task type, plan name): a clean plan and an archive plan of
// one name are two jobs. Deleting a plan removes its job and its entry; renaming moves both.
// A change merges every editable field into a copy of the kept plan, files the job from it,
// and only then writes that merged plan as the whole row (taking the job back when the write
// fails), so the store and the job never differ; it answers the change as validated. A plan's
// user is the one its change names, else its creator. Creating, changing or deleting a plan
// holds its name (a rename both names) from the first read to the write; another of these on
// a held name waits until it is let go, so each finds the store as the one before left it:
// two creates of one name cannot both pass, and of two renames of one plan the second finds
// no plan. A change whose write matches no row (the plan went meanwhile, from another
// instance of the service too) is answered as for an unknown plan and files no job.
//
// A scheduled run reads the plan's disabled flag from the store and does nothing (no entry in
// the operation log) while it is set or the plan is gone; otherwise it hands the records up to
// its cut-off (now, or now minus the duration for a clean plan) to the archive transfer and
// writes one entry. A year plan runs on its date in the filing year and every `cycle` years
// after; counting starts afresh at every filing, start-up included.
//
// Jobs is guarded by one lock, never held across a store call, a platform call or a call into
// the job scheduler's running jobs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "errors/error.h"
#include "internal/model/entity/cycle.h"
#include "internal/model/model/instruct_cycle.h"
#include "internal/model/model/platform_records.h"
#include "service/cron/cron.h"
#include "service/reldb/query.h"

namespace velqor::bll {

inline constexpr int64_t kCodeOnetime = 130060001;
inline constexpr int64_t kCodeNoPlan = 130060006;
inline constexpr int64_t kCodeInvalidPlan = 130060007;
inline constexpr int64_t kCodePlanMissing = 130060008;
inline constexpr int64_t kCodeNameTaken = 130060009;
inline constexpr int64_t kCodeCycleType = 130060011;
inline constexpr int64_t kCodeSchedule = 130060012;
inline constexpr int64_t kCodeArchiveTime = 130040017;

inline constexpr std::string_view kMsgNoPlan = "数据为空";
inline constexpr std::string_view kMsgInvalid = "定时任务配置不合规:";
inline constexpr std::string_view kMsgInvalidMerged = "更新后配置无效: %s";
inline constexpr std::string_view kMsgInvalidJob = "指令状态定时任务配置不合规:";
inline constexpr std::string_view kMsgPlanMissing = "项目 [%s] 没有指令状态定时任务 [%s]";
inline constexpr std::string_view kMsgNameTaken = "配置名称 [%s] 已经存在";
inline constexpr std::string_view kMsgCycleType = "不支持的周期类型: %s";
inline constexpr std::string_view kMsgSchedule = "设置定时任务失败: %s";
inline constexpr std::string_view kMsgUnknownAction = "未知的操作类型: %s";
inline constexpr std::string_view kMsgNoBounds = "起始时间和终止时间不能同时为空";
inline constexpr std::string_view kMsgProjects = "恢复所有任务: 查询项目列表错误";

// A filed job: its handle in the job scheduler (0 for a removal request) and the plan copy it
// was filed with.
struct CronJob {
  service::cron::EntryID Job = 0;
  entity::CycleConfig Config;
  std::string ProjectId;
};

class InstructCycle {
 public:
  // platform serves the users, tables and devices of the archived-record query.
  InstructCycle(std::shared_ptr<model::InstructCycle> model, std::shared_ptr<service::cron::Cron> scheduler,
                std::shared_ptr<model::PlatformRecords> platform);

  // Reschedules every stored plan of every project. A project list that cannot be read is
  // returned (start-up fails with it); any other failure costs one project or plan its job.
  // ctx bounds the read of the project list.
  Error Start(const Context& ctx = Context::Background());

  // projected: the document named a projection, an empty one included.
  Result<model::Listing<entity::CycleConfig>> QueryConfigs(const Context& ctx,
                                                           const std::string& project_id,
                                                           std::string_view task_type,
                                                           const service::reldb::QueryOption& q,
                                                           bool projected = false);
  Result<std::string> CreateConfig(const Context& ctx, const std::string& project_id,
                                   std::string_view task_type, entity::CycleConfig* plan,
                                   const entity::UserInfo& user);
  Result<entity::CycleConfig> UpdateConfig(const Context& ctx, const std::string& project_id,
                                           const std::string& name, std::string_view task_type,
                                           const entity::CycleConfig* change,
                                           const entity::UserInfo& user);
  Result<int64_t> DeleteConfigs(const Context& ctx, const std::string& project_id,
                                std::string_view task_type, const std::vector<std::string>& names,
                                const entity::UserInfo& user);
  struct OnetimeResult {
    int64_t found = 0;
    int64_t deletedArchive = 0;
  };
  Result<OnetimeResult> ExecOnetime(const Context& ctx, const std::string& project_id,
                                    std::string_view task_type, entity::OnetimeConfig req);

  // Archived command records with their users (130040016 when they cannot be read), tables,
  // devices and status logs. A "time" operand that does not read: 130040017; a stored device
  // list that does not: 130040018.
  Result<model::Listing<entity::DriverInstructSchema>> Query(const Context& ctx, const std::string& project_id,
                                                            service::reldb::QueryOption q);

  Result<std::optional<entity::CycleConfig>> GetByName(const Context& ctx, const std::string& project_id,
                                                       const std::string& name, std::string_view task_type);
  Result<entity::CycleEntity> GetById(const Context& ctx, const std::string& project_id,
                                      const std::string& id);
  Result<entity::DriverInstruct> Get(const Context& ctx, const std::string& project_id,
                                     const std::string& id);
  Error RestoreById(const Context& ctx, const std::string& project_id, const std::vector<std::string>& ids);
  Result<int64_t> Delete(const Context& ctx, const std::string& project_id, const std::vector<std::string>& ids);

  // The filed jobs (tests, diagnostics).
  std::optional<CronJob> FiledJob(const std::string& project_id, std::string_view task_type,
                                  const std::string& name) const;
  size_t JobCount() const;
  // Creates, changes and deletes waiting for a name another of them holds (tests).
  size_t WaitingChanges() const;

  // The job functions, as the job scheduler calls them.
  void handleDriverInstruct(const std::string& project_id, entity::CycleConfig plan);
  void handleDriverInstructByYear(const std::string& project_id, int64_t start_year, int64_t cycle,
                                  entity::CycleConfig plan);

 private:
  using Key = std::tuple<std::string, std::string, std::string>;  // project, task type, name

  // Holds the names of a create, change or delete, once no other holds any of them (all at
  // once, so that two holders never wait on each other). The end of ctx ends the wait with
  // its error.
  Error claimNames(const Context& ctx, const std::string& project_id, std::string_view task_type,
                   const std::vector<std::string>& names);
  void releaseNames(const std::string& project_id, std::string_view task_type,
                    const std::vector<std::string>& names);
  Result<std::string> createClaimed(const Context& ctx, const std::string& project_id, std::string_view task_type,
                                    entity::CycleConfig* plan, const entity::UserInfo& user);
  Result<entity::CycleConfig> updateClaimed(const Context& ctx, const std::string& project_id,
                                            const std::string& name, std::string_view task_type,
                                            const entity::CycleConfig& change, const entity::UserInfo& user);
  void resumeTask(const std::string& project_id);
  Result<CronJob> scheduleCronJob(const std::string& project_id, entity::CycleConfig plan);
  Error updateCronJob(const std::string& project_id, const std::string& previous_name,
                      const entity::CycleConfig& plan);
  void replaceJob(const CronJob& job, const std::string& task_type, const std::string& previous_name);
  Result<entity::CycleConfig> configFromCache(const std::string& project_id, std::string_view task_type,
                                              const std::string& name) const;
  bool shouldExecute(const Context& ctx, const std::string& project_id, const entity::CycleConfig& plan);
  // Claims this scheduled run of the plan on the store: false (logged) when another service
  // of the store started it, or when the claim cannot be made.
  bool claimRun(const Context& ctx, const std::string& project_id, const entity::CycleConfig& plan);
  void runPlan(const Context& ctx, const Context& store_ctx, const std::string& project_id,
               const entity::CycleConfig& plan, const char* handle_failure);

  std::shared_ptr<model::InstructCycle> model_;
  std::shared_ptr<service::cron::Cron> scheduler_;
  std::shared_ptr<model::PlatformRecords> platform_;
  mutable std::mutex mu_;
  std::map<Key, CronJob> jobs_;
  std::set<Key> claimed_;  // names being created, changed or deleted
  std::condition_variable released_;  // under mu_: a name was let go, or a waiter's context ended
  size_t waiting_ = 0;
};

}  // namespace velqor::bll
