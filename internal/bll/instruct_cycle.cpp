/*
 * Archives or cleans a project's instruct records, by scheduled plans or once on request. A plan
 * is a stored row plus a scheduler job, which jobs_ finds by project, task type and plan name;
 * Start files the jobs again from the rows. Creates, updates and deletes first claim the names
 * they touch, so that two changes of one name do not interleave in this process. A fired job reads
 * its row again and claims the run in the store before it works. mu_ guards jobs_, claimed_ and
 * waiting_ and is not held across model or scheduler calls.
 */
#include "internal/bll/instruct_cycle.h"

#include <chrono>
#include <utility>

#include "errors/format.h"
#include "logger/logger.h"
#include "service/cron/interval.h"
#include "service/util/timex/timex.h"

namespace velqor::bll {

namespace {

namespace cron = service::cron;
namespace timex = service::util::timex;
using entity::CycleConfig;

constexpr char kModRestart[] = "指令状态清除";
constexpr char kModRunArchive[] = "定时归档指令状态";
constexpr char kModRunClean[] = "定时清除指令状态";
constexpr char kLogResumeRead[] = "启动时获取项目指令状态定时任务配置失败";
constexpr char kLogResumePlan[] = "启动时恢复项目定时清除任务失败";
constexpr char kLogRemoved[] = "替换掉原项目的定时配置,删除项目原始定时任务:plan=%s";
constexpr char kLogFiled[] = "替换掉原项目的定时配置,已更新项目定时任务: 配置=%v";
constexpr char kLogCheck[] = "执行归档: name=%s. 检查配置出错";
constexpr char kLogClaim[] = "定时任务%s: 未能确认本次执行, 跳过";
constexpr char kLogClaimedElsewhere[] = "定时任务%s: 本次执行已由其他服务开始, 跳过";
constexpr char kLogRunFailed[] = "定时执行指令状态任务失败";
constexpr char kLogYearRunFailed[] = "执行定时执行指令状态任务失败";
constexpr char kLogArchiveDelete[] = "定时清除归档指令状态任务失败";
constexpr char kLogEntry[] = "写入操作日志失败";

constexpr auto kDay = std::chrono::hours(24);

using TimePoint = Clock::TimePoint;

bool IsArchive(std::string_view task_type) { return task_type == entity::kTaskArchive; }

// The prefix goes in as an argument rather than as the format, so a percent sign in it is printed
// and not interpreted.
Error Invalid(std::string_view prefix, const Error& reason) {
  return errors::New400Response(kCodeInvalidPlan, "%s%s", prefix, reason.Text());
}

// The cut-off of a clean that keeps the last `days` days; none when it would lie at or before
// the zero time (the earliest bound a selection takes), since no record is that old. Compared
// before multiplying: days * 24 h in nanoseconds overflows above 106,751 days, and a cut-off
// that wrapped into the future would select every record.
std::optional<TimePoint> KeepCutoff(TimePoint now, int64_t days) {
  // Expects days above zero, which both callers check; a negative count would put the cut-off
  // after now.
  const TimePoint zero{};
  // The division gives whole days since the zero time. With now 10 days after zero, 11 days are
  // refused here, while 9 give a cut-off one day after zero.
  if (now <= zero || days > (now - zero) / kDay) return std::nullopt;
  TimePoint cutoff = now - days * kDay;
  // Catches the exact hit the division lets through: with now exactly 10 days after zero, keeping
  // 10 days lands on zero itself.
  if (cutoff <= zero) return std::nullopt;
  return cutoff;
}

}  // namespace

InstructCycle::InstructCycle(std::shared_ptr<model::InstructCycle> model, std::shared_ptr<cron::Cron> scheduler,
                             std::shared_ptr<model::PlatformRecords> platform)
    : model_(std::move(model)), scheduler_(std::move(scheduler)), platform_(std::move(platform)) {}

// ---- Start-up.

Error InstructCycle::Start(const Context& caller) {
  Context ctx = logger::NewModuleContext(caller, kModRestart);
  auto projects = model_->ListProjects(ctx);
  if (!projects.ok()) {
    logger::WithContext(logger::NewErrorContext(ctx, projects.error())).Errorf(kMsgProjects);
    return projects.error();
  }
  // Only a failure to list the projects fails the start; what goes wrong inside one project is
  // logged by resumeTask and the others still get their jobs.
  for (const auto& p : *projects) resumeTask(p);
  return {};
}

void InstructCycle::resumeTask(const std::string& project_id) {
  Context ctx = logger::NewPMContext(Context::Background(), project_id, kModRestart);
  service::reldb::QueryOption q;
  for (const auto& c : entity::CycleColumns()) q.Project[c] = 1;
  auto rows = model_->QueryCycleConfig(ctx, project_id, "", q);
  if (!rows.ok()) {
    logger::WithContext(logger::NewErrorContext(ctx, rows.error())).Errorf(kLogResumeRead);
    return;
  }
  for (const auto& row : rows->items) {
    CycleConfig plan;
    if (entity::FromEntity(plan, &row)) continue;
    plan.Valid = false;
    // The plan's own name is passed as the previous one, so a job already filed for it is replaced
    // and a repeated start does not leave two jobs for one plan.
    if (Error e = updateCronJob(project_id, plan.Input.PlanName, plan)) {
      logger::WithContext(logger::NewErrorContext(ctx, e)).Errorf(kLogResumePlan);
    }
  }
}

// ---- Filing.

Result<CronJob> InstructCycle::scheduleCronJob(const std::string& project_id, CycleConfig plan) {
  // The job made here is live in the scheduler but not yet in jobs_. The caller must file it with
  // replaceJob or take it back with Remove; otherwise it keeps firing and nothing here can find it
  // again.
  if (Error e = entity::Validate(plan)) return Invalid(kMsgInvalidJob, e);
  const entity::CycleInput& in = plan.Input;
  const entity::ExecTimeConfig& t = in.TimeConfig;
  TimePoint now = scheduler_->clock()->Now();
  auto fail = [](const Error& e) { return errors::New400Response(kCodeSchedule, kMsgSchedule, e.Text()); };

  // Only a starting value: the day, week and month branches overwrite it, and the other two return
  // before it is looked at.
  Result<std::shared_ptr<cron::IntervalSchedule>> every = errors::New("no schedule");
  if (in.CycleType == entity::kCycleDay) {
    every = cron::IntervalSchedule::Days(in.Cycle, t.HMS, now);
  } else if (in.CycleType == entity::kCycleWeek) {
    every = cron::IntervalSchedule::Weeks(in.Cycle, t.TimeWeek, t.HMS, now);
  } else if (in.CycleType == entity::kCycleMonth) {
    every = cron::IntervalSchedule::Months(in.Cycle, static_cast<int>(t.Day), t.HMS, now);
  } else if (in.CycleType == entity::kCycleYear) {
    // The expression is built without the cycle, so the number of years between runs is left to
    // the handler, which gets the cycle and the year of filing.
    auto expr = entity::toCronExp(t, in.CycleType);
    if (!expr.ok()) return fail(expr.error());
    int64_t year = timex::CivilOf(now).year;
    // The plan is captured by copy, so a job keeps running the settings it was filed with and a
    // changed plan needs a new job. The captured this is a bare pointer: the object must outlive
    // the jobs it leaves in the scheduler.
    auto id = scheduler_->AddFunc(*expr, [this, project_id, year, cycle = in.Cycle, plan] {
      handleDriverInstructByYear(project_id, year, cycle, plan);
    });
    if (!id.ok()) return fail(id.error());
    return CronJob{*id, plan, project_id};
  } else {
    return errors::New400Response(kCodeCycleType, kMsgCycleType, in.CycleType);
  }
  if (!every.ok()) return fail(every.error());
  cron::EntryID id = scheduler_->Schedule(*every, [this, project_id, plan] {
    handleDriverInstruct(project_id, plan);
  });
  return CronJob{id, plan, project_id};
}

Error InstructCycle::updateCronJob(const std::string& project_id, const std::string& previous_name,
                                   const CycleConfig& plan) {
  // The new job is made before the old one is touched, so a plan that is refused leaves the
  // earlier job filed and running.
  VELQOR_ASSIGN_OR_RETURN(CronJob job, scheduleCronJob(project_id, plan));
  replaceJob(job, plan.TaskType, previous_name);
  return {};
}

// Swaps the job filed under the previous name for the given one. A job whose id is 0 files
// nothing, which makes the call a plain removal; DeleteConfigs and updateClaimed use it that way.
// A name with no filed job is no error.
void InstructCycle::replaceJob(const CronJob& job, const std::string& task_type,
                               const std::string& previous_name) {
  cron::EntryID removed = 0;
  {
    // Both map changes happen under one lock, so a reader sees either the old job or the new one.
    // For a rename from a to b, the entry under a goes and the one under b appears in the same
    // step.
    std::lock_guard lk(mu_);
    auto it = jobs_.find(Key{job.ProjectId, task_type, previous_name});
    if (it != jobs_.end()) {
      removed = it->second.Job;
      jobs_.erase(it);
    }
    // Filed under the name in the job's own config, which differs from previous_name on a rename.
    // The new key should have no job of its own by then, since the assignment would drop that
    // job's id without removing it from the scheduler.
    if (job.Job != 0) jobs_[Key{job.ProjectId, task_type, job.Config.Input.PlanName}] = job;
  }
  // The job scheduler has its own lock; ours is not held across it.
  if (removed != 0) {
    logger::Infof(kLogRemoved, previous_name);
    scheduler_->Remove(removed);
  }
  if (job.Job != 0) logger::Infof(kLogFiled, entity::JSONString(job.Config));
}

// Returns a copy made under the lock, so the caller can change it freely without touching the
// filed job. It knows only plans with a job in this process; updateClaimed falls back to the store
// for the rest.
Result<CycleConfig> InstructCycle::configFromCache(const std::string& project_id, std::string_view task_type,
                                                   const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(Key{project_id, std::string(task_type), name});
  if (it == jobs_.end()) return errors::New400Response(kCodePlanMissing, kMsgPlanMissing, project_id, name);
  return it->second.Config;
}

std::optional<CronJob> InstructCycle::FiledJob(const std::string& project_id, std::string_view task_type,
                                               const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(Key{project_id, std::string(task_type), name});
  if (it == jobs_.end()) return std::nullopt;
  return it->second;
}

size_t InstructCycle::JobCount() const {
  std::lock_guard lk(mu_);
  return jobs_.size();
}

// ---- Runs.

bool InstructCycle::shouldExecute(const Context& ctx, const std::string& project_id, const CycleConfig& plan) {
  // The plan captured by the job may be older than its row, so the row is looked up again by name
  // each time. If it cannot be read the run is skipped, since nothing shows that the plan is still
  // wanted.
  auto stored = model_->QueryCycleConfigByName(ctx, project_id, plan.Input.PlanName, plan.TaskType);
  if (!stored.ok()) {
    logger::WithContext(logger::NewErrorContext(ctx, stored.error())).Warnf(kLogCheck, plan.Input.PlanName);
    return false;
  }
  // A plan whose row is gone does not run either, which covers a job that fires between the
  // deletion of the row and the removal of the job.
  return stored->has_value() && !(*stored)->Input.IsDisabled();
}

// Asks the store for the right to this run, so that of several service instances holding the same
// plan one does the work. A failed claim counts as not granted: a missed run is preferred to a
// repeated one.
bool InstructCycle::claimRun(const Context& ctx, const std::string& project_id, const CycleConfig& plan) {
  auto claimed = model_->ClaimScheduledRun(ctx, project_id, plan.TaskType, plan.Input.PlanName,
                                           model_->clock()->Now());
  if (!claimed.ok()) {
    logger::WithContext(logger::NewErrorContext(ctx, claimed.error())).Errorf(kLogClaim, plan.Input.PlanName);
    return false;
  }
  // Losing the claim is an ordinary outcome with several instances, hence information and not an
  // error.
  if (!*claimed) logger::WithContext(ctx).Infof(kLogClaimedElsewhere, plan.Input.PlanName);
  return *claimed;
}

// Does the work of a run already checked and claimed. The two contexts have separate uses: ctx
// carries the logging fields, store_ctx goes to the selecting and deleting calls. A failure in
// either of those ends the run before its operation-log entry is written.
void InstructCycle::runPlan(const Context& ctx, const Context& store_ctx, const std::string& project_id,
                            const CycleConfig& plan, const char* handle_failure) {
  bool clean = plan.TaskType == entity::kTaskClean;
  // An archive run, or a clean that keeps no days, takes everything up to now. A clean with 30
  // days kept takes what lies before now minus 30 days, or has no cut-off at all when KeepCutoff
  // returns none.
  std::optional<TimePoint> cutoff = model_->clock()->Now();
  if (clean && plan.Input.DurationDays() > 0) cutoff = KeepCutoff(*cutoff, plan.Input.DurationDays());
  const entity::TimePoint zero{};
  int64_t found = 0, deleted = 0;
  // Without a cut-off the plan keeps everything: the run finds nothing and says so.
  if (cutoff) {
    auto n = model_->HandleLogs(store_ctx, project_id, plan.TaskType, *cutoff, zero, plan.Input.Cond);
    if (!n.ok()) {
      logger::WithContext(logger::NewErrorContext(ctx, n.error())).Errorf(handle_failure);
      return;
    }
    found = *n;
  }
  // The archive is cleaned only after the main records were handled, and with the same cut-off and
  // condition, so one run covers one period in both.
  if (cutoff && clean && plan.Input.CleansArchive()) {
    auto n = model_->DeleteArcLogByConfigs(store_ctx, project_id, *cutoff, zero, plan.Input.Cond);
    if (!n.ok()) {
      logger::WithContext(logger::NewErrorContext(ctx, n.error())).Errorf(kLogArchiveDelete);
      return;
    }
    deleted = *n;
  }
  if (Error e = model_->InsertLog(project_id, entity::GenerateLog(plan, found, deleted))) {
    logger::WithContext(logger::NewErrorContext(ctx, e)).Errorf(kLogEntry);
  }
}

// Entry point of the day, week and month jobs. It starts from a background context because the
// scheduler calls it long after the request that filed the plan has ended.
void InstructCycle::handleDriverInstruct(const std::string& project_id, CycleConfig plan) {
  Context ctx = logger::NewPMContext(Context::Background(), project_id,
                                     IsArchive(plan.TaskType) ? kModRunArchive : kModRunClean);
  // The check comes before the claim, so a disabled or deleted plan does not use up a claim.
  if (!shouldExecute(ctx, project_id, plan) || !claimRun(ctx, project_id, plan)) return;
  runPlan(ctx, ctx, project_id, plan, kLogRunFailed);
}

void InstructCycle::handleDriverInstructByYear(const std::string& project_id, int64_t start_year, int64_t cycle,
                                               CycleConfig plan) {
  // Read from the scheduler's clock, the same one that gave the year of filing, so the two years
  // can be compared.
  int64_t year = timex::CivilOf(scheduler_->clock()->Now()).year;
  // With a cycle of 3 filed in 2024, 2025 and 2026 leave remainders 1 and 2 and are skipped, and
  // 2027 runs. The test for a cycle of 0 must come first, as the remainder would divide by it.
  if (cycle <= 0 || (year - start_year) % cycle != 0) return;
  Context ctx = logger::NewPMContext(Context::Background(), project_id, kModRestart);
  if (!shouldExecute(ctx, project_id, plan) || !claimRun(ctx, project_id, plan)) return;
  runPlan(ctx, Context::Background(), project_id, plan, kLogYearRunFailed);
}

// ---- Plan operations.

Result<model::Listing<CycleConfig>> InstructCycle::QueryConfigs(const Context& ctx, const std::string& project_id,
                                                                std::string_view task_type,
                                                                const service::reldb::QueryOption& q,
                                                                bool projected) {
  VELQOR_ASSIGN_OR_RETURN(auto rows, model_->QueryCycleConfig(ctx, project_id, task_type, q, projected));
  model::Listing<CycleConfig> out;
  // The count is the one the store reports, not the number of items converted below.
  out.count = rows.count;
  for (const auto& row : rows.items) {
    CycleConfig plan;
    // One row that cannot be converted fails the whole listing, whereas resumeTask skips such a
    // row and goes on.
    VELQOR_RETURN_IF_ERROR(entity::FromEntity(plan, &row));
    out.items.push_back(std::move(plan));
  }
  return out;
}

// Takes all the names or none, waiting until every one is free at the same moment. Holding some
// while waiting for others could deadlock: a rename from a to b and one from b to a would each
// hold what the other needs. On success the caller must call releaseNames with the same names; on
// an error it must not.
Error InstructCycle::claimNames(const Context& ctx, const std::string& project_id, std::string_view task_type,
                                const std::vector<std::string>& names) {
  std::vector<Key> keys;
  for (const auto& n : names) keys.push_back(Key{project_id, std::string(task_type), n});
  // Reads claimed_, so it may be called only with mu_ held; the wait below calls its predicate
  // that way.
  auto free = [&] {
    for (const auto& k : keys) {
      if (claimed_.count(k)) return false;
    }
    return true;
  };
  // Declared before the lock: releasing the callback waits for a running one, which locks.
  DoneCallback on_end = ctx.OnDone([this] {
    // The lock is needed although nothing is written: without it the context could end between the
    // waiter's test and its sleep, and the wake-up would be lost.
    std::lock_guard lk(mu_);
    released_.notify_all();
  });
  std::unique_lock lk(mu_);
  if (!free()) {
    ++waiting_;
    released_.wait(lk, [&] { return free() || ctx.Done(); });
    --waiting_;
    // Names that have become free are taken even if the context has ended meanwhile; its error is
    // returned only while one is still held.
    if (!free()) return ctx.Err();
  }
  // A name listed twice does not block itself, because all the tests come before the first insert.
  for (const auto& k : keys) claimed_.insert(k);
  return {};
}

// Call only after a successful claimNames; after a failed one it would free names another change
// holds.
void InstructCycle::releaseNames(const std::string& project_id, std::string_view task_type,
                                 const std::vector<std::string>& names) {
  {
    std::lock_guard lk(mu_);
    for (const auto& n : names) claimed_.erase(Key{project_id, std::string(task_type), n});
  }
  // Wakes every waiter, since each waits for its own set of names and one woken alone might not be
  // the one that can go on.
  released_.notify_all();
}

size_t InstructCycle::WaitingChanges() const {
  std::lock_guard lk(mu_);
  return waiting_;
}

Result<std::string> InstructCycle::CreateConfig(const Context& caller, const std::string& project_id,
                                                std::string_view task_type, CycleConfig* plan,
                                                const entity::UserInfo& user) {
  Context ctx = logger::NewPMContext(caller, project_id,
                                     IsArchive(task_type) ? "添加指令状态归档配置" : "添加指令状态清除配置");
  if (!plan) return errors::New400Response(kCodeNoPlan, kMsgNoPlan);
  // Written into the caller's plan: the task type of the call overrides whatever the plan carried.
  plan->TaskType = std::string(task_type);
  if (Error e = entity::Validate(*plan)) return Invalid(kMsgInvalid, e);
  // The name is held from the check to the insert: a create or rename of the same name that
  // meets it in flight waits, and then finds it taken.
  const std::vector<std::string> held = {plan->Input.PlanName};
  VELQOR_RETURN_IF_ERROR(claimNames(ctx, project_id, task_type, held));
  // The work sits in a separate method so that each of its early returns comes back here and the
  // name is released.
  Result<std::string> out = createClaimed(ctx, project_id, task_type, plan, user);
  releaseNames(project_id, task_type, held);
  return out;
}

// Expects the plan's name to be claimed by the caller. The row goes in before the job, the reverse
// of updateClaimed, so a plan the scheduler refuses has to be undone by deleting the row again.
Result<std::string> InstructCycle::createClaimed(const Context& ctx, const std::string& project_id,
                                                 std::string_view task_type, CycleConfig* plan,
                                                 const entity::UserInfo& user) {
  auto taken = model_->QueryCycleConfigByName(ctx, project_id, plan->Input.PlanName, task_type);
  if (taken.ok() && taken->has_value()) {
    return errors::New400Response(kCodeNameTaken, kMsgNameTaken, plan->Input.PlanName);
  }
  VELQOR_ASSIGN_OR_RETURN(std::string id, model_->InsertCycleConfig(ctx, project_id, plan, task_type, user));
  if (Error e = updateCronJob(project_id, plan->Input.PlanName, *plan)) {
    // No row may stay behind without its job; the deletion writes its own log entry.
    errors::IgnoreError(model_->DeleteCycleConfigByNames(ctx, project_id, {plan->Input.PlanName}, task_type, user));
    return e;
  }
  return id;
}

Result<CycleConfig> InstructCycle::UpdateConfig(const Context& ctx, const std::string& project_id,
                                                const std::string& name, std::string_view task_type,
                                                const CycleConfig* change_in, const entity::UserInfo& user) {
  if (!change_in) return errors::New400Response(kCodeNoPlan, kMsgNoPlan);
  // Worked on as a copy, so the caller's change keeps its own task type.
  CycleConfig change = *change_in;
  change.TaskType = std::string(task_type);
  if (Error e = entity::Validate(change)) return Invalid(kMsgInvalid, e);
  // The plan's name from the read of the kept plan to the write, and a new name as a create
  // holds it.
  std::vector<std::string> held = {name};
  // A rename from a to b claims both names, which also keeps a create of b waiting until the
  // rename is done.
  if (change.Input.PlanName != name) held.push_back(change.Input.PlanName);
  VELQOR_RETURN_IF_ERROR(claimNames(ctx, project_id, task_type, held));
  Result<CycleConfig> out = updateClaimed(ctx, project_id, name, task_type, change, user);
  releaseNames(project_id, task_type, held);
  return out;
}

// Expects the old and the new name to be claimed. The order is: merge and validate, make the job,
// write the row, then swap the jobs. Until the row is written the old job stays filed, so a
// failure before that point leaves the plan as it was.
Result<CycleConfig> InstructCycle::updateClaimed(const Context& ctx, const std::string& project_id,
                                                 const std::string& name, std::string_view task_type,
                                                 const CycleConfig& change, const entity::UserInfo& user) {
  // The filed copy saves a read of the store; a plan without a job in this process is read from
  // its row.
  auto kept = configFromCache(project_id, task_type, name);
  CycleConfig merged;
  if (kept.ok()) {
    merged = *kept;
  } else {
    VELQOR_ASSIGN_OR_RETURN(auto stored, model_->QueryCycleConfigByName(ctx, project_id, name, task_type));
    if (!stored) return errors::New400Response(kCodePlanMissing, kMsgPlanMissing, project_id, name);
    merged = std::move(*stored);
  }
  // Two plans of one name and task type would be read, changed and deleted together.
  const std::string& to = change.Input.PlanName;
  if (to != name) {
    auto taken = model_->QueryCycleConfigByName(ctx, project_id, to, task_type);
    VELQOR_RETURN_IF_ERROR(taken);
    if (taken->has_value()) return errors::New400Response(kCodeNameTaken, kMsgNameTaken, to);
  }
  // The plan's user is the change's when it names one; the editor is named in the change's
  // operation-log entry.
  entity::UpdateNonNil(merged, change);
  // Validated again because the change and the kept plan can each be valid while their mixture is
  // not.
  if (Error e = entity::Validate(merged)) {
    return errors::New400Response(kCodeInvalidPlan, kMsgInvalidMerged, e.Text());
  }
  model_->NewWrap(&merged, false);
  VELQOR_ASSIGN_OR_RETURN(entity::CycleEntity row, entity::ToEntity(merged));
  // The job is made before the row is written, so that a change the job scheduler refuses
  // is stored nowhere; a row that cannot be written takes its new job back.
  VELQOR_ASSIGN_OR_RETURN(CronJob job, scheduleCronJob(project_id, merged));
  Result<bool> matched = model_->UpdateCycleConfig(ctx, project_id, name, &row, task_type, user);
  // Removed directly in the scheduler, as the new job is not in jobs_ yet. This has to precede the
  // error return below, or the job would stay live without a row.
  if (!matched.ok() || !*matched) scheduler_->Remove(job.Job);
  VELQOR_RETURN_IF_ERROR(matched);
  if (!*matched) {
    // Deleted or renamed since it was read (by another instance of the service): the plan
    // is unknown, and a job kept under its name has no row behind it any more.
    CronJob removal;
    // The id stays 0, so the replaceJob call below only removes.
    removal.ProjectId = project_id;
    removal.Config.Input.PlanName = name;
    replaceJob(removal, merged.TaskType, name);
    return errors::New400Response(kCodePlanMissing, kMsgPlanMissing, project_id, name);
  }
  replaceJob(job, merged.TaskType, name);
  // Hands back the change as given, not the merged plan that was stored.
  return change;
}

Result<int64_t> InstructCycle::DeleteConfigs(const Context& caller, const std::string& project_id,
                                             std::string_view task_type, const std::vector<std::string>& names,
                                             const entity::UserInfo& user) {
  Context ctx = logger::NewPMContext(caller, project_id,
                                     IsArchive(task_type) ? "删除指令状态归档配置" : "删除指令状态清除配置");
  // Held as a change holds them, so that a change in flight is not left filing a job for a
  // row deleted under it.
  VELQOR_RETURN_IF_ERROR(claimNames(ctx, project_id, task_type, names));
  Result<int64_t> n = model_->DeleteCycleConfigByNames(ctx, project_id, names, task_type, user);
  // If the deletion fails the jobs stay filed, and only the claim is given back.
  if (!n.ok()) {
    releaseNames(project_id, task_type, names);
    return n.error();
  }
  // Runs over the names asked for, not the rows deleted, so a job whose row was already gone is
  // removed as well.
  for (const auto& name : names) {
    CronJob removal;
    removal.ProjectId = project_id;
    removal.Config.Input.PlanName = name;
    removal.Config.TaskType = std::string(task_type);
    replaceJob(removal, std::string(task_type), name);
  }
  // Released only once the jobs are gone, so that a waiting create of the same name does not have
  // its new job removed by the loop above.
  releaseNames(project_id, task_type, names);
  return *n;
}

Result<InstructCycle::OnetimeResult> InstructCycle::ExecOnetime(const Context& caller, const std::string& project_id,
                                                                std::string_view task_type,
                                                                entity::OnetimeConfig req) {
  const char* module = "一次性清除指令状态";
  // An archive run always works between two times, whatever action the request names.
  if (IsArchive(task_type)) {
    module = "一次性归档指令状态";
    req.ActionType = std::string(entity::kActionBetween);
  }
  Context ctx = logger::NewPMContext(caller, project_id, module);
  const entity::TimePoint zero{};
  entity::TimePoint first = zero, second = zero;
  bool keeps_all = false;
  if (req.ActionType == entity::kActionBetween) {
    first = entity::GetStartTime(req.Time);
    second = entity::GetEndTime(req.Time);
    if (first == zero && second == zero) return errors::New400Response(kCodeOnetime, kMsgNoBounds);
  } else if (req.ActionType == entity::kActionRetained) {
    if (req.Duration > 0) {
      auto cutoff = KeepCutoff(model_->clock()->Now(), req.Duration);
      // Marks a cut-off that does not exist. The value zero alone could not show this, because a
      // request with no days to keep leaves second at zero too.
      keeps_all = !cutoff;
      second = cutoff.value_or(zero);
    }
  } else {
    return errors::New400Response(kCodeOnetime, kMsgUnknownAction, req.ActionType);
  }
  // Puts bounds given in reverse in order; the calls below take the later one first.
  if (first > second) std::swap(first, second);
  OnetimeResult out;
  if (keeps_all) {
    // Nothing is older than the days kept: nothing to hand on, and the run is logged as such.
    errors::IgnoreError(model_->InsertLog(project_id, entity::GenerateLog(req, task_type, 0, 0)));
    return out;
  }
  VELQOR_ASSIGN_OR_RETURN(out.found, model_->HandleLogs(ctx, project_id, task_type, second, first, req.Cond));
  // Runs after the main records were handled, with the same bounds and condition, and only for a
  // clean that asks for it.
  if (task_type == entity::kTaskClean && req.CleanArchive) {
    VELQOR_ASSIGN_OR_RETURN(out.deletedArchive,
                            model_->DeleteArcLogByConfigs(ctx, project_id, second, first, req.Cond));
  }
  // The run has started; a lost log entry is logged by InsertLog and not reported.
  errors::IgnoreError(model_->InsertLog(project_id, entity::GenerateLog(req, task_type, out.found, out.deletedArchive)));
  return out;
}

// Reads the store and not jobs_, so it also finds plans that have no job in this process.
Result<std::optional<CycleConfig>> InstructCycle::GetByName(const Context& ctx, const std::string& project_id,
                                                            const std::string& name, std::string_view task_type) {
  return model_->QueryCycleConfigByName(ctx, project_id, name, task_type);
}

Result<entity::CycleEntity> InstructCycle::GetById(const Context& ctx, const std::string& project_id,
                                                   const std::string& id) {
  return model_->QueryCycleConfigById(ctx, project_id, id);
}

Result<entity::DriverInstruct> InstructCycle::Get(const Context& ctx, const std::string& project_id,
                                                  const std::string& id) {
  return model_->QueryArcLogById(ctx, project_id, id);
}

Error InstructCycle::RestoreById(const Context& ctx, const std::string& project_id,
                                 const std::vector<std::string>& ids) {
  return model_->RestoreLogByIDs(ctx, project_id, ids);
}

// Takes ids and not plan names, so unlike DeleteConfigs it claims nothing and leaves the filed
// jobs alone.
Result<int64_t> InstructCycle::Delete(const Context& ctx, const std::string& project_id,
                                      const std::vector<std::string>& ids) {
  return model_->DeleteArcLogs(ctx, project_id, ids);
}

}  // namespace velqor::bll
