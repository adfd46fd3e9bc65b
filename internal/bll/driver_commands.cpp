/*
 * Sends commands and data point writes to the driver instance serving a device, and keeps the
 * records, status logs, operation logs and flow triggers that go with them. Both kinds of request
 * store an instruct record, find the definition, trigger the "send" flows, ask the driver and hand
 * the outcome to Settle. Settle gives the follow-up steps to a limited number of pool workers,
 * then to a bounded overflow queue, and runs them itself when neither takes them. Status logs that
 * could not be stored are held in memory and tried again by one background task. The overflow
 * queue and the held statuses have a mutex each, and Stop first ends the waits on drivers, then
 * drains the pool.
 */
#include "internal/bll/driver_commands.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/ids.h"
#include "errors/format.h"
#include "internal/bll/convert_value.h"
#include "internal/bll/pipeline_internal.h"
#include "json/json.h"
#include "jsrun/jsrun.h"
#include "logger/logger.h"
#include "service/reldb/unsent.h"
#include "service/util/timex/timex.h"

namespace velqor::bll {

using detail::Encoded;
using detail::FieldsOnly;
using detail::LogFailed;
using detail::RunParamsScript;

namespace {

// A layout in the reference-time style of Go, where the sample values mark the fields: 2006 is the
// year, 01 the month, 15 the hour. It is not a fixed time.
constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
constexpr char kFlowModule[] = "执行流程";

// Arguments are matched to these lines by position: table, device, user, then the extra value.
// kLogInstances has no user, so its third argument is the list of instances.
constexpr std::string_view kLogDefinition = "执行指令: 表=%s,设备=%s,用户=%s,处理后查询到的指令信息为=%+v";
constexpr std::string_view kLogScript = "执行指令: 表=%s,设备=%s,用户=%s,执行的脚本信息为=%s";
constexpr std::string_view kLogScriptParams = "执行指令: 表=%s,设备=%s,用户=%s,执行脚本后参数信息为=%+v";
constexpr std::string_view kLogScriptDefinition = "执行指令: 表=%s,设备=%s,用户=%s,执行脚本后指令信息为=%+v";
constexpr std::string_view kLogScriptNotMap =
    "执行指令: 表=%s,设备=%s,用户=%s,执行脚本的params参数=%+v. 信息类型不对,非map";
constexpr std::string_view kLogNoScript = "执行指令: 表=%s,设备=%s,用户=%s. 脚本不存在或者类型不是字符串";
// RunParamsScript hands one of these lines to the callback in run, which puts table, device and
// user before the extra arguments; a new line must start with the same three placeholders.
constexpr detail::ScriptLines kScriptLines{kLogScript, kLogScriptParams, kLogScriptDefinition,
                                           kLogScriptNotMap, kLogNoScript};
constexpr std::string_view kLogInstances = "执行指令: 表=%s,设备=%s,查询到的服务=%+v";
constexpr std::string_view kLogStatusFailed = "执行指令: 表=%s,设备=%s,用户=%s. 保存指令执行状态日志错误";
constexpr std::string_view kLogOpFailed = "执行指令: 表=%s,设备=%s,用户=%s. 保存指令执行操作日志错误";
constexpr std::string_view kLogTagStatusFailed = "写数据点: 表=%s,设备=%s,用户=%s. 保存写数据点执行状态日志错误";
constexpr std::string_view kLogTagOpFailed = "写数据点: 表=%s,设备=%s,用户=%s. 保存写数据点操作日志错误";
constexpr std::string_view kLogTrigger = "执行指令触发流程: 表=%s,设备=%s,用户=%s,指令=%+v";
constexpr std::string_view kLogTriggerFormat = "执行指令触发流程: 表=%s,设备=%s,用户=%s,指令=%+v. 转指令数据格式错误";
constexpr std::string_view kLogTriggerFailed = "执行指令触发流程: 表=%s,设备=%s,用户=%s,指令=%+v. 触发失败";
constexpr std::string_view kLogOutcomeThrew = "执行指令结果处理: 表=%s,设备=%s,用户=%s. 异常终止: %s";
constexpr std::string_view kLogOverflowFull = "执行指令结果处理: 等待队列已满(%d), 在请求上写入";
constexpr std::string_view kLogOverflowDropped = "执行指令结果处理: 服务停止时仍有%d个未写入";
constexpr std::string_view kLogStatusGivenUp = "指令执行状态日志: 序列号=%s,项目=%s. 未能保存,不再重试";
constexpr std::string_view kLogStatusNotKept = "指令执行状态日志: 序列号=%s,项目=%s. 未能保存,待重试的日志已满(%d)";
constexpr std::string_view kLogServiceSkipped = "关闭服务调用的日志,不保存指令日志";
constexpr std::string_view kNoFlowTrigger = "flow trigger not configured";

// A definition that is no object, lacks the key or holds something other than a string there
// counts as no match, so odd entries are passed over instead of throwing.
bool TextEquals(const nlohmann::json& def, const char* key, const std::string& want) {
  if (!def.is_object()) return false;
  auto it = def.find(key);
  return it != def.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

// Throws if the key is missing or its value is not a string, so call it only after TextEquals has
// matched the same key. The reference lives as long as def is unchanged.
const std::string& Text(const nlohmann::json& def, const char* key) {
  return def.at(key).get_ref<const std::string&>();
}


// The message given here does not last: StoreOperationLog replaces it once the outcome is known.
nlohmann::json OperationLog(std::string_view message, const std::string& table,
                            const std::string& device, const std::string& user,
                            const std::string& remote_addr, nlohmann::json data) {
  nlohmann::json entry = {{"type", kLogType},
                          {"message", message},
                          {"table", {{"id", table}}},
                          {"tableData", {{"id", device}}},
                          {"user", {{"id", user}}},
                          {"data", std::move(data)}};
  // Without an address the key is left out altogether, not stored as an empty string.
  if (!remote_addr.empty()) entry["remoteAddr"] = remote_addr;
  return entry;
}

// Now and the status retries use deps_.clock with no null check, so a missing clock has to be
// filled in before the object is used.
DriverDeps WithDefaults(DriverDeps deps) {
  if (!deps.cache) deps.cache = std::make_shared<model::DriverCache>();
  if (!deps.clock) deps.clock = Clock::Real();
  return deps;
}

}  // namespace

// stop_ pairs a context with the function that cancels it. The batch queue, the waits on drivers
// and the status retries hang on that one context, so a single cancel reaches them all.
DriverCommands::DriverCommands(DriverDeps deps)
    : deps_(WithDefaults(std::move(deps))),
      stop_(WithCancel(Context())),
      batch_queue_({deps_.settings.BatchThreads, deps_.settings.BatchPendingPerProject,
                    deps_.settings.BatchPendingTotal},
                   deps_.clock, stop_.first) {}

DriverCommands::~DriverCommands() {
  // Batch tries still waiting on a driver end now; queued ones see the end and make no try.
  StopWaiting();
}

// The two waits share one bound: with 5000 ms given and 3000 ms spent on the batches, the outcomes
// get about 2000 ms, and never less than zero. The result is true only if both the batch queue and
// the outcome pool report success.
bool DriverCommands::Stop(std::chrono::milliseconds bound) {
  StopWaiting();
  const auto until = std::chrono::steady_clock::now() + bound;
  const bool batches = batch_queue_.Stop(bound);
  // The outcomes of answered commands (status logs, flows, operation logs) still being written
  // reach the store and the platform before those are released.
  const auto left = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                               until - std::chrono::steady_clock::now()));
  const bool outcomes = outcome_pool_.Drain(left);
  // Past the bound: the workers still running take no more jobs, and those still queued go
  // unwritten (their callers were answered long ago).
  size_t dropped = 0;
  {
    std::lock_guard<std::mutex> l(overflow_mu_);
    // From here on Queue answers kRefused, so a late Settle runs its steps on its caller's thread
    // instead of leaving them in a queue that is no longer emptied.
    overflow_closed_ = true;
    dropped = overflow_.size();
    overflow_.clear();
    overflow_bytes_ = 0;
  }
  if (dropped > 0) logger::Errorf(kLogOverflowDropped, static_cast<int64_t>(dropped));
  return batches && outcomes;
}

// The default exchange is made only here; WithDefaults fills in just the cache and the clock, so
// code that builds DriverCommands directly gets no exchange from it.
std::shared_ptr<DriverCommands> NewDriver(DriverDeps deps) {
  if (!deps.exchange) {
    deps.exchange = std::make_shared<Driver>(std::make_shared<model::ProjectService>(),
                                             std::make_shared<model::ProjectDriverError>());
  }
  return std::make_shared<DriverCommands>(std::move(deps));
}

std::vector<entity::Driver> DriverCommands::FindDrivers(const std::string& project_id) const {
  return Exchange().Registry().Get(project_id)->Drivers(project_id);
}

std::vector<model::ServiceInfo> DriverCommands::FindDriverService(
    const std::string& project_id) const {
  return Exchange().Registry().Get(project_id)->DriverServices(project_id);
}

model::TableDevices DriverCommands::FindDriverMapping(const std::string& project_id) const {
  return Cache().Mapping(project_id);
}

std::string DriverCommands::Now() const { return service::util::timex::Format(deps_.clock->Now(), kRFC3339); }

// Both Stop and the destructor call this, so the steps in it must bear being run twice.
void DriverCommands::StopWaiting() {
  // Before the waits end: those it ends say that the service is stopping.
  Exchange().Registry().BeginStop();
  stop_.second();
}

// Gives a context that ends with the caller's or with the service's stop, whichever comes first.
// stop_hook is what ties the stop to the cancel, so the caller has to hold it for the whole wait.
Context DriverCommands::ForDriverWait(const Context& ctx, CancelFunc& cancel,
                                      DoneCallback& stop_hook) const {
  auto [wait, c] = WithCancel(ctx);
  cancel = c;
  stop_hook = stop_.first.OnDone(c);
  return wait;
}

// Retry counts the tries after the first: 0 makes one try, 2 makes up to three, and the first
// success ends the loop. Every try is a whole run with its own serial, record, logs and flows. If
// all fail, the caller sees only the last error.
Result<nlohmann::json> DriverCommands::Run(const Context& ctx, const std::string& request_type,
                                           const std::string& remote_addr,
                                           const std::string& project_id,
                                           const std::string& user_id,
                                           const entity::Command& cmd) {
  // A negative count makes no try at all: nothing is stored or sent, and the caller gets a null
  // value as a success.
  if (cmd.Retry < 0) return nlohmann::json();
  if (cmd.Retry > deps_.settings.MaxRetry) {
    return errors::New400Response(kCodeRetryTooLarge, kRetryTooLarge, deps_.settings.MaxRetry);
  }
  Context c = logger::NewTDContext(ctx, cmd.Table, cmd.TableData);
  Error last;
  for (int64_t i = 0; i <= cmd.Retry; ++i) {
    // run takes user_id before project_id, the other way round from Run. Both are strings, so a
    // swap would compile without a word.
    Result<nlohmann::json> r = run(c, request_type, remote_addr, user_id, project_id, cmd);
    if (r.ok()) return r;
    last = r.error();
  }
  return last;
}

// Makes one try. The steps sit in the attempt lambda so that an early return from any of them
// still comes to the Settle call below, with the error to report. Only the two checks for empty
// ids return before that, and they leave no log.
Result<nlohmann::json> DriverCommands::run(const Context& ctx, const std::string& request_type,
                                           const std::string& remote_addr,
                                           const std::string& user_id,
                                           const std::string& project_id,
                                           const entity::Command& cmd) {
  if (cmd.Table.empty()) return errors::New400Response(kCodeTableEmpty, "%s", kTableEmpty);
  if (cmd.TableData.empty()) return errors::New400Response(kCodeDeviceEmpty, "%s", kDeviceEmpty);

  // The parameters join the entry when it is written (objects keep their keys sorted, so the
  // entry is the same): a large command does not hold a copy of them while it waits.
  nlohmann::json oplog = OperationLog(kLogCommand, cmd.Table, cmd.TableData, user_id, remote_addr,
                                      {{"name", cmd.Name}});
  nlohmann::json signatures;  // as the codec writes them; encoding plain records cannot fail
  errors::IgnoreError(json::Unmarshal(Encoded(cmd.Signatures), signatures));
  oplog["signatures"] = std::move(signatures);
  if (!cmd.Authorizers.empty()) oplog["authorizers"] = cmd.Authorizers;

  // The same serial goes to the stored relation, the driver call and the status log, which is what
  // lets the three be matched afterwards.
  const std::string serial = ids::NewUUID();
  const std::string started = Now();
  // Starts as failed, so the early returns in attempt need not touch it; only an answer from the
  // driver turns it to OK. StoreStatus adds the error text and the time.
  InstructStatus status{std::string(kStatusType), serial, std::string(kStatusFailed), "", ""};
  // The command's text for the flows: made once the record is stored, so that a large command
  // does not hold it beside the record's own forms.
  std::string record_text;
  bool recorded = false;
  auto log = logger::WithContext(ctx);

  auto attempt = [&]() -> Result<nlohmann::json> {
    // With CloseDriverInstruct set no record is stored, recorded stays false, and finish therefore
    // writes no status log either.
    if (!deps_.settings.CloseDriverInstruct) {
      InstructRecord rec{ids::NewObjectID(), user_id, cmd.Table, cmd.TableData, cmd, std::nullopt,
                         started};
      // Set by the store call to tell which of its two writes failed; it decides the error code
      // returned.
      bool relation_failed = false;
      if (Error err = deps_.records->CreateInstructWithRelation(ctx, project_id, rec, serial,
                                                                relation_failed)) {
        // A commit left unanswered at the caller's deadline may have stored the record: it
        // gets its status log as a stored one does.
        recorded = service::reldb::IsOutcomeUnknown(err);
        return errors::Wrap400Response(err,
                                       relation_failed ? kCodeRelationStore : kCodeRecordStore);
      }
      recorded = true;
    }
    record_text = Encoded(cmd);

    VELQOR_ASSIGN_OR_RETURN(Selected sel, command(ctx, project_id, cmd));
    nlohmann::json& def = sel.definition;
    log.Debugf(kLogDefinition, cmd.Table, cmd.TableData, user_id, def);

    VELQOR_RETURN_IF_ERROR(RunParamsScript(
        ctx, deps_.scripts, project_id, def, kScriptLines,
        kCodeScriptFailed, [&](std::string_view line, const auto&... extra) {
          log.Debugf(line, cmd.Table, cmd.TableData, user_id, extra...);
        }));

    // This text is what the driver gets, so anything that changes def has to come before this
    // line.
    Result<std::string> body = json::Marshal(def);
    if (!body.ok()) return errors::Wrap400Response(body.error(), kCodeDefinitionEncode);
    def = nlohmann::json();  // only its text goes on

    // On the request's own time: the flows of "send" may not hold a command past its deadline.
    trigger(ctx, request_type, project_id, user_id, cmd.Table, cmd.TableData, kFlowSend,
            record_text);

    // The driver is picked by the target in sel, which may be another device than the one in cmd.
    // The logs and flows go on naming cmd.Table and cmd.TableData.
    Result<nlohmann::json> answer =
        AskDriver(ctx, project_id, sel.table_id, sel.device_id, kLogInstances,
                  [&](const Context& wait, const std::string& instance) {
                    // The body is moved out here, so this lambda is good for one call only.
                    return Exchange().GrpcRun(wait, project_id, instance, sel.table_id,
                                              sel.device_id, serial, std::move(*body));
                  });
    VELQOR_RETURN_IF_ERROR(answer);
    status.Status = kStatusOK;
    status.Desc = kCommandDone;
    return answer;
  };

  Result<nlohmann::json> result = attempt();
  // Still empty if attempt ended at the record store. The failure flows need the text: trigger
  // would fail to parse an empty one and start nothing.
  if (record_text.empty()) record_text = Encoded(cmd);

  oplog["data"]["params"] = cmd.Params ? nlohmann::json(*cmd.Params) : nlohmann::json();
  // The record slot of the Outcome is left empty because the text is passed on its own, to be
  // moved and not copied; the job later builds an Outcome that includes it.
  Settle(ctx, {request_type, project_id, user_id, cmd.Table, cmd.TableData, {},
               kLogStatusFailed, kLogOpFailed},
         std::move(record_text), recorded, std::move(status), std::move(oplog),
         result.ok() ? Error() : result.error());
  return result;
}

// Has the status log, the flows and the operation log done for an answered request. The caller
// waits for a worker until the steps are done or ctx ends, does not wait for queued steps, and
// runs them itself if they were not taken.
void DriverCommands::Settle(const Context& ctx, const Outcome& o, std::string&& record,
                            bool recorded, InstructStatus&& status, nlohmann::json&& oplog,
                            const Error& failed) {
  struct Job {
    std::string request_type, project_id, user_id, table, device, record;
    std::string_view status_failed, op_failed;
    InstructStatus status;
    nlohmann::json oplog;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // The steps may outlive the call, so the job owns copies of the caller's strings. It is shared
  // by the steps, the waiting caller and the ctx callback, and goes with the last of them. The two
  // log lines stay views, since the callers here pass constants.
  auto job = std::make_shared<Job>();
  job->request_type = o.request_type;
  job->project_id = o.project_id;
  job->user_id = o.user_id;
  job->table = o.table;
  job->device = o.device;
  job->record = std::move(record);
  job->status_failed = o.status_failed;
  job->op_failed = o.op_failed;
  job->status = std::move(status);
  job->oplog = std::move(oplog);
  // Whatever way the steps end, the job is done: the caller's wait ends with them.
  auto run = [this, job, recorded, failed](const Context& steps) {
    struct MarkDone {
      Job& job;
      ~MarkDone() {
        std::lock_guard<std::mutex> l(job.mu);
        job.done = true;
        job.cv.notify_all();
      }
    } mark{*job};
    const Outcome o{job->request_type, job->project_id, job->user_id, job->table, job->device,
                    job->record, job->status_failed, job->op_failed};
    // An exception that got past this would make the worker skip DrainOverflow, so
    // outcome_workers_ would stay one too high and queued jobs could be left lying.
    try {
      finish(steps, o, recorded, job->status, job->oplog, failed);
    } catch (const std::exception& e) {
      logger::WithContext(steps).Errorf(kLogOutcomeThrew, o.table, o.device, o.user_id, e.what());
    } catch (...) {
      logger::WithContext(steps).Errorf(kLogOutcomeThrew, o.table, o.device, o.user_id,
                                        "unknown exception");
    }
  };
  // The steps run on this context and not on ctx, so the end of the request does not cut them off
  // halfway.
  const Context fields = FieldsOnly(ctx);
  // About what the job holds: the record's text and the operation log's copy of the params.
  const size_t bytes = 2 * job->record.size() + kOutcomeOverhead;
  // Queue gets a copy of run, so the steps are still at hand below when the answer is kFull or
  // kRefused.
  switch (Queue([run, fields] { run(fields); }, bytes)) {
    case Queued::kQueued:
      // Behind busy workers: the caller is not held for it (the steps are written anyway).
      return;
    case Queued::kWorker: {
      // Declared before the lock: releasing the callback waits for a running one, which locks.
      DoneCallback on_end = ctx.OnDone([job] {
        // Taking the lock before notifying keeps the signal from falling between the waiter's
        // check of ctx.Done() and its going to sleep.
        std::lock_guard<std::mutex> l(job->mu);
        job->cv.notify_all();
      });
      std::unique_lock<std::mutex> l(job->mu);
      // If the caller's context ends first, only this wait stops; the worker carries on with the
      // job.
      job->cv.wait(l, [&] { return job->done || ctx.Done(); });
      return;
    }
    case Queued::kFull:
      logger::WithContext(fields).Warnf(kLogOverflowFull, static_cast<int64_t>(kMaxOverflowOutcomes));
      break;
    case Queued::kRefused:
      break;
  }
  // Stopping, or beyond every bound: the steps run here on a context of their own with a short
  // bound, never on the caller's (which may be done already): they are written, and the caller
  // waits at most kOutcomeOwnBound for them.
  auto [own, cancel] = WithTimeout(fields, kOutcomeOwnBound);
  run(own);
  cancel();
}

// Starts a new worker while fewer than kMaxPendingOutcomes are running, and otherwise queues the
// steps for those workers. bytes is the caller's estimate, charged to the budget only while the
// steps sit in the queue.
DriverCommands::Queued DriverCommands::Queue(std::function<void()> steps, size_t bytes) {
  std::lock_guard<std::mutex> l(overflow_mu_);
  if (overflow_closed_) return Queued::kRefused;
  if (outcome_workers_ < kMaxPendingOutcomes) {
    // Go under the lock, so that no job is left in the queue with no worker to take it: a
    // worker leaves only once it has found the queue empty under this lock. The task holds
    // `this`: Stop drains the pool before anything the steps use goes.
    if (!outcome_pool_.Go([this, steps = std::move(steps)](const Context&) mutable {
          steps();
          steps = nullptr;  // what it holds goes before the next job runs
          DrainOverflow();
        })) {
      return Queued::kRefused;
    }
    // Counted after Go has accepted the task. The worker cannot count itself down before this, as
    // DrainOverflow needs the lock held here.
    ++outcome_workers_;
    return Queued::kWorker;
  }
  // Both the number of jobs and their estimated size are limited. With a budget of 1000 and 900 in
  // use, a job of 100 still fits, as it reaches the budget exactly, while one of 200 does not.
  if (overflow_.size() >= kMaxOverflowOutcomes || overflow_bytes_ + bytes > kOverflowBudget) {
    return Queued::kFull;
  }
  overflow_.push_back({std::move(steps), bytes});
  overflow_bytes_ += bytes;
  return Queued::kQueued;
}

// Each worker comes here after its first job and takes queued ones, oldest first, until the queue
// is empty or closed. A job already taken is finished even if Stop closes the queue meanwhile.
void DriverCommands::DrainOverflow() {
  for (;;) {
    // Made anew in each round, so what one job held is freed before the next is taken.
    QueuedOutcome next;
    {
      std::lock_guard<std::mutex> l(overflow_mu_);
      if (overflow_.empty() || overflow_closed_) {
        --outcome_workers_;
        return;
      }
      next = std::move(overflow_.front());
      overflow_.pop_front();
      overflow_bytes_ -= next.bytes;
    }
    // Runs without the lock, so that requests can go on queueing during slow writes.
    next.steps();
  }
}

// The order is fixed: status log, flows, operation log. An error in one step is only logged and
// does not keep the next from running. Without a record there is no status log, but the flows and
// the operation log still go.
void DriverCommands::finish(const Context& ctx, const Outcome& o, bool recorded,
                            InstructStatus& status, nlohmann::json& oplog, const Error& failed) {
  // B: the status log.
  if (recorded) {
    LogFailed(ctx, KeepStatus(ctx, o.project_id, status, failed), o.status_failed, o.table,
              o.device, o.user_id);
  }
  // A: flows, then the operation log.
  trigger(ctx, o.request_type, o.project_id, o.user_id, o.table, o.device,
          failed ? kFlowFail : kFlowSuccess, o.record);
  LogFailed(ctx, StoreOperationLog(ctx, o.request_type, o.project_id, oplog, failed), o.op_failed,
            o.table, o.device, o.user_id);
}

// On failure the error text becomes the description; on success the one set by the caller stays.
Error DriverCommands::StoreStatus(const Context& ctx, const std::string& project_id,
                                  InstructStatus& status, const Error& failed) {
  if (failed) status.Desc = failed.Text();
  status.Time = Now();
  // The id is made before the first write and kept in the caller's status, so the copy held for
  // retries carries the same one. StatusRetries looks that id up to learn whether an unanswered
  // write got through after all.
  if (status.Id.empty()) status.Id = ids::NewObjectID();
  return deps_.records->CreateStatus(ctx, project_id, status);
}

// Returns the error of the first write even when the status is kept for later, so the caller logs
// the failure at once.
Error DriverCommands::KeepStatus(const Context& ctx, const std::string& project_id,
                                 InstructStatus& status, const Error& failed) {
  Error err = StoreStatus(ctx, project_id, status, failed);
  if (!err) return err;
  bool start = false;
  {
    std::lock_guard<std::mutex> l(unstored_mu_);
    // At the limit it is the new status that is dropped; the older ones keep their place.
    if (unstored_.size() >= kMaxUnstoredStatuses) {
      logger::WithContext(ctx).Errorf(kLogStatusNotKept, status.SerialNo, project_id,
                                      static_cast<int64_t>(kMaxUnstoredStatuses));
      return err;
    }
    unstored_.push_back({project_id, status, deps_.clock->Now() + kStatusRetryFor});
    // Read and set under one lock, so among callers failing at the same time only one starts the
    // task.
    start = !status_retries_;
    status_retries_ = true;
  }
  if (start && !outcome_pool_.Go([this](const Context&) { StatusRetries(); })) {
    // Stopping: the pool takes no more tasks, so nothing writes them again.
    std::deque<UnstoredStatus> left;
    {
      std::lock_guard<std::mutex> l(unstored_mu_);
      // Takes the whole list, not just this call's entry: others may have added theirs meanwhile
      // and left the start to this call, as status_retries_ was already true.
      left.swap(unstored_);
      status_retries_ = false;
    }
    for (const auto& u : left) logger::Errorf(kLogStatusGivenUp, u.status.SerialNo, u.project_id);
  }
  return err;
}

// The one background task for held statuses. Each round waits, takes the whole list, tries every
// entry and puts back those that failed. It ends when nothing is left or after the last round on
// stop, and the next failed write starts it again.
void DriverCommands::StatusRetries() {
  std::chrono::milliseconds wait = kStatusRetryFirst;
  for (;;) {
    // The stop ends the wait: one last round, bounded as an outcome on its caller's task is.
    const bool stopping = !deps_.clock->SleepFor(stop_.first, wait) || stop_.first.Done();
    std::deque<UnstoredStatus> round;
    {
      std::lock_guard<std::mutex> l(unstored_mu_);
      // Swapped out so that the store calls run without the lock and KeepStatus can add to the
      // list during the round.
      round.swap(unstored_);
    }
    // Used only by the round after a stop, where this one bound covers all the tries together. It
    // hangs on a fresh context because stop_ has already ended by then.
    auto [last, cancel_last] = WithTimeout(Context(), kOutcomeOwnBound, deps_.clock);
    std::deque<UnstoredStatus> kept;
    bool stored_any = false;
    for (auto& u : round) {
      Error err;
      {
        // Each try on a bound of its own (a store that does not answer holds it no longer),
        // ended by a stop too, whose last round then follows at once.
        auto [own, cancel] = WithTimeout(stopping ? last : stop_.first, kOutcomeOwnBound, deps_.clock);
        // A write whose outcome was unknown may have stored it: never twice.
        Result<bool> stored = deps_.records->StatusStored(own, u.project_id, u.status.Id);
        // If the lookup itself fails, nothing is written, since a blind write could store the
        // status twice. It counts as a failed try. An entry found in the store needs no write and
        // counts as stored.
        if (!stored.ok()) {
          err = stored.error();
        } else if (!*stored) {
          err = deps_.records->CreateStatus(own, u.project_id, u.status);
        }
        cancel();
      }
      if (!err) {
        stored_any = true;
      } else if (stopping || deps_.clock->Now() >= u.until) {
        logger::WithContext(logger::NewErrorContext(Context(), err))
            .Errorf(kLogStatusGivenUp, u.status.SerialNo, u.project_id);
      } else {
        kept.push_back(std::move(u));
      }
    }
    cancel_last();
    {
      // Pushing to the front in reverse keeps the order: with a and b kept and c added meanwhile,
      // b goes in first, then a, which gives a, b, c.
      std::lock_guard<std::mutex> l(unstored_mu_);
      // Those failed again go before the ones kept meanwhile: the oldest are written first.
      for (auto it = kept.rbegin(); it != kept.rend(); ++it) unstored_.push_front(std::move(*it));
      if (unstored_.empty()) {
        // Cleared under the same lock that found the list empty. Done after unlocking, a status
        // added in between would find the flag still set and have no task to write it.
        status_retries_ = false;
        return;
      }
      if (stopping) {
        // Kept while the last round ran: nothing writes them any more.
        for (const auto& u : unstored_) logger::Errorf(kLogStatusGivenUp, u.status.SerialNo, u.project_id);
        unstored_.clear();
        status_retries_ = false;
        return;
      }
    }
    // Doubles the wait up to the longest after a round that stored nothing: with 1 s first and 10
    // s longest, that is 1, 2, 4, 8, 10, 10. One stored status shows that the store answers again,
    // so the wait goes back to the first.
    wait = stored_any ? kStatusRetryFirst : std::min(2 * wait, kStatusRetryLongest);
  }
}

Error DriverCommands::StoreOperationLog(const Context& ctx, const std::string& request_type,
                                        const std::string& project_id, nlohmann::json& oplog,
                                        const Error& failed) {
  oplog["message"] = failed ? Sprintf(kFailSpan, failed.Text()) : Sprintf(kOkSpan, nullptr);
  return writeLog(ctx, request_type, project_id, oplog);
}

// Looks only in the cache and takes the first instance listed; with none there the request ends in
// an error. An empty line leaves out the debug output.
Result<std::string> DriverCommands::FirstInstance(const Context& ctx, const std::string& project_id,
                                                  const std::string& table,
                                                  const std::string& device,
                                                  std::string_view line) const {
  std::vector<std::string> instances = Cache().Instances(project_id, table, device);
  if (!line.empty()) logger::WithContext(ctx).Debugf(line, table, device, nlohmann::json(instances));
  if (instances.empty()) {
    return errors::New400Response(kCodeNoDriverService, "%s", kNoDriverService);
  }
  return instances.front();
}

// Finds the definition that cmd names and the device it is to be sent to, then puts the parameters
// into it. The first match wins, and how strictly entries are matched depends on which target ids
// cmd carries.
Result<Selected> DriverCommands::command(const Context& ctx, const std::string& project_id,
                                         const entity::Command& cmd) {
  Result<std::vector<nlohmann::json>> defs =
      deps_.platform->FindTableDataCommandById(ctx, project_id, cmd.Table, cmd.TableData);
  if (!defs.ok()) return errors::Wrap400Response(defs.error(), kCodeDefinitions);

  std::optional<Selected> sel;
  for (nlohmann::json& def : *defs) {
    // With both ids given, the target is the one in the definition: a command for device d1 in
    // table t1 with TableId t2 and TableDataId d2 goes to d2 in t2.
    if (!cmd.TableId.empty() && !cmd.TableDataId.empty()) {
      if (TextEquals(def, "tableId", cmd.TableId) && TextEquals(def, "tableDataId", cmd.TableDataId) &&
          TextEquals(def, "name", cmd.Name)) {
        // Values in braces are evaluated from left to right, so both ids are read before def is
        // moved from. The move has to stay last.
        sel = Selected{Text(def, "tableId"), Text(def, "tableDataId"), std::move(def)};
      }
    } else if (deps_.settings.ShowAllCommand && !cmd.TableDataId.empty()) {
      // Only the device id is matched here, so the table stays the one of the request.
      if (TextEquals(def, "tableDataId", cmd.TableDataId) && TextEquals(def, "name", cmd.Name)) {
        sel = Selected{cmd.Table, Text(def, "tableDataId"), std::move(def)};
      }
    } else if (TextEquals(def, "name", cmd.Name)) {
      // With the name alone to go by, the command goes to the very device it was requested for.
      sel = Selected{cmd.Table, cmd.TableData, std::move(def)};
    }
    if (sel) break;
  }
  if (!sel) return errors::New400Response(kCodeNoCommand, "%s", kNoCommand);

  nlohmann::json& def = sel->definition;
  auto form = def.find("form");
  // Only the first form entry is looked at. If it is a number, its conversion is applied to all
  // parameters, whatever their names.
  bool numeric = form != def.end() && form->is_array() && !form->empty() &&
                 (*form)[0].is_object() && TextEquals((*form)[0], "type", "number");
  if (numeric) {
    const nlohmann::json& entry = (*form)[0];
    nlohmann::json params = nlohmann::json::object();
    if (cmd.Params) {
      for (const auto& [name, value] : *cmd.Params) {
        // A nil value ends the command with an error. Any other value that cannot be converted
        // goes on to the driver as it was given.
        Result<double> v = ConvertValue(entry, value);
        if (!v.ok() && v.error().Is(ErrValNil())) return v.error();
        params[name] = v.ok() ? nlohmann::json(*v) : value;
      }
    }
    // A numeric form without parameters ends up with an empty object here, while in the other case
    // below the definition keeps whatever params it already had.
    def["params"] = std::move(params);
  } else if (cmd.Params) {
    def["params"] = nlohmann::json(*cmd.Params);
  }
  return std::move(*sel);
}

// Starts the flows for one stage of a command: sent, succeeded or failed. It returns nothing, and
// its errors are only logged, so a flow that cannot start does not change the answer to the
// request.
void DriverCommands::trigger(const Context& parent, const std::string& request_type,
                             const std::string& project_id, const std::string& user_id,
                             const std::string& table_id, const std::string& device_id,
                             std::string_view status, std::string_view record) {
  Context ctx = logger::NewTDContext(logger::NewPMContext(parent, project_id, kFlowModule),
                                     table_id, device_id);
  logger::Logger log = logger::WithContext(ctx);
  // The record can be large, so the line is put together only when debug output is on.
  if (log.Enabled(logger::Level::kDebug)) {
    log.Debugf(kLogTrigger, table_id, device_id, user_id, record);
  }
  nlohmann::json object;
  Error err = json::Unmarshal(record, object);
  // Valid JSON is not enough: a text such as [] or 3 parses but is turned down, because the flows
  // get the command as an object.
  if (!err && !object.is_object()) err = errors::New("json: cannot unmarshal into map");
  if (err) {
    logger::WithContext(logger::NewErrorContext(ctx, err))
        .Errorf(kLogTriggerFormat, table_id, device_id, user_id, record);
    return;
  }
  nlohmann::json data = {{"tableDataId", device_id},
                         {"tableId", table_id},
                         {"command", std::move(object)},
                         {"cmdStatus", status}};
  // Having no flow trigger set counts as a failure and is logged like one, not passed over in
  // silence.
  Error failed = deps_.flows ? deps_.flows->TriggerExecCmdFlow(ctx, project_id, request_type,
                                                               user_id, data)
                             : errors::New(std::string(kNoFlowTrigger));
  if (failed) {
    logger::WithContext(logger::NewErrorContext(ctx, failed))
        .Errorf(kLogTriggerFailed, table_id, device_id, user_id, record);
  }
}

Error DriverCommands::writeLog(const Context& ctx, const std::string& request_type,
                               const std::string& project_id, const nlohmann::json& entry) {
  // The skipped log counts as written, so finish reports no failure for it.
  if (deps_.settings.CloseLogWithService && request_type == kRequestService) {
    logger::WithContext(ctx).Debugf(kLogServiceSkipped);
    return Error();
  }
  if (Error err = deps_.platform->CreateLog(ctx, project_id, entry))
    return errors::Wrap400Response(err, kCodeWriteLog);
  return Error();
}

// Unlike Run this makes a single try, as the request's retries play no part here.
Result<nlohmann::json> DriverCommands::WriteTag(const Context& ctx,
                                                const std::string& request_type,
                                                const std::string& remote_addr,
                                                const std::string& project_id,
                                                const std::string& user_id,
                                                const entity::WriteTag& req) {
  return writeTag(logger::NewTDContext(ctx, req.Table, req.TableData), request_type, remote_addr,
                  project_id, user_id, req);
}

// The table's own tags are searched before the device's, so when an id occurs in both, the table's
// definition is used. The parameters go into a copy, and the schema stays as it was.
Result<nlohmann::json> DriverCommands::tag(const entity::TableStruct& table,
                                           const entity::TableDataSchema& device,
                                           const entity::WriteTag& req) {
  for (const auto* tags : {&table.Device.Tags, &device.Settings.Device.Tags}) {
    for (const nlohmann::json& t : *tags) {
      if (TextEquals(t, "id", req.ID)) {
        nlohmann::json def = t;
        def["params"] = req.Params;
        return def;
      }
    }
  }
  return errors::New400Response(kCodeNoTag, "%s", kNoTag);
}

// Follows the same path as run, but reads the table schema first because the record needs the id
// from it. If that fails there is no record and so no status log, while the failure flows and the
// operation log still go out.
Result<nlohmann::json> DriverCommands::writeTag(const Context& ctx,
                                                const std::string& request_type,
                                                const std::string& remote_addr,
                                                const std::string& project_id,
                                                const std::string& user_id,
                                                const entity::WriteTag& req) {
  nlohmann::json oplog = OperationLog(kLogTag, req.Table, req.TableData, user_id, remote_addr,
                                      {{"id", req.ID}, {"params", req.Params}});
  const std::string serial = ids::NewUUID();
  const std::string started = Now();
  std::string record_text = Encoded(req);
  InstructStatus status{std::string(kStatusType), serial, std::string(kStatusFailed), "", ""};
  bool recorded = false;

  auto attempt = [&]() -> Result<nlohmann::json> {
    Result<entity::TableStruct> table =
        deps_.platform->GetTableSchema(ctx, project_id, req.Table);
    if (!table.ok()) return errors::Wrap400Response(table.error(), kCodeTableSchema);

    if (!deps_.settings.CloseDriverInstruct) {
      // A record has one slot for a command and one for a data point write; the command slot stays
      // empty here, and run does the reverse.
      InstructRecord rec{ids::NewObjectID(), user_id, table->ID, req.TableData, std::nullopt, req,
                         started};
      bool relation_failed = false;
      if (Error err = deps_.records->CreateInstructWithRelation(ctx, project_id, rec, serial,
                                                                relation_failed)) {
        // A commit left unanswered at the caller's deadline may have stored the record: it
        // gets its status log as a stored one does.
        recorded = service::reldb::IsOutcomeUnknown(err);
        return errors::Wrap400Response(err,
                                       relation_failed ? kCodeRelationStore : kCodeRecordStore);
      }
      recorded = true;
    }
    // Up to here the log names the table as the request did; from now on it carries the id from
    // the schema, as the record does.
    oplog["table"]["id"] = table->ID;

    nlohmann::json query = {{"filter", {{"id", req.TableData}}},
                            {"project", {{"id", 1}, {"name", 1}, {"device", 1}}}};
    Result<std::vector<entity::TableDataSchema>> devices =
        deps_.platform->QueryTableDataByTableId(ctx, project_id, req.Table, query);
    if (!devices.ok()) {
      return errors::Errorf(kDeviceQuery, req.Table, req.TableData, devices.error().Text());
    }
    // The query filters by the device id, so an empty list means there is no such device, and
    // front() below depends on this check.
    if (devices->empty()) {
      return errors::New400Response(kCodeNoDevice, kNoDevice, req.Table, req.TableData);
    }

    VELQOR_ASSIGN_OR_RETURN(nlohmann::json def, tag(*table, devices->front(), req));

    // Comes only after the tag was found: a request that ends earlier starts the failure flows but
    // never the "send" ones.
    trigger(ctx, request_type, project_id, user_id, req.Table, req.TableData, kFlowSend,
            record_text);

    Result<std::string> body = json::Marshal(def);
    if (!body.ok()) return errors::Wrap400Response(body.error(), kCodeTagEncode);

    Result<nlohmann::json> answer =
        AskDriver(ctx, project_id, req.Table, req.TableData, kLogInstances,
                  [&](const Context& wait, const std::string& instance) {
                    return Exchange().GrpcWriteTag(wait, project_id, instance, req.Table,
                                                   req.TableData, serial, std::move(*body));
                  });
    VELQOR_RETURN_IF_ERROR(answer);
    status.Status = kStatusOK;
    status.Desc = kTagDone;
    return answer;
  };

  Result<nlohmann::json> result = attempt();

  // The text was made before attempt ran, so it needs no filling in after an early return as it
  // does in run.
  Settle(ctx, {request_type, project_id, user_id, req.Table, req.TableData, {},
               kLogTagStatusFailed, kLogTagOpFailed},
         std::move(record_text), recorded, std::move(status), std::move(oplog),
         result.ok() ? Error() : result.error());
  return result;
}

}  // namespace velqor::bll
