// Batch runs: one command for many devices of one table.
//
// The tries of "sync" and "async" batches run on the business object's batch queue (shared by
// every project, which take turns): a "sync" batch is one try at a time, its devices in order,
// each try after the delay, which the queue waits on the clock without a thread; an "async"
// batch is one device's tries per step, with as many steps at once as there are threads, so a
// batch of 10,000 devices holds a fixed number of threads. Results are kept until an hour
// after the batch is over, dropped from one expiry queue on the injected clock, swept whenever
// batches are started or read (no task sleeps for the hour). The results of finished batches
// have a budget together; a batch that finishes over it pushes the oldest finished out, from
// the front of the same queue. Batches still running are bounded by the pending limits and the
// devices one batch may name.
#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

#include "base/ids.h"
#include "internal/bll/driver_commands.h"
#include "internal/bll/pipeline_internal.h"
#include "json/json.h"
#include "jsrun/jsrun.h"
#include "logger/logger.h"
#include "service/reldb/unsent.h"
#include "service/reldb/query.h"

namespace velqor::bll {

using detail::Encoded;
using detail::FieldsOnly;
using detail::LogFailed;
using detail::RunParamsScript;

namespace {

constexpr std::string_view kLogSaveFailed = "批量执行指令: 保存日志数据错误";
constexpr std::string_view kLogResults = "批量执行指令: 批量执行日志数据=%+v";
constexpr std::string_view kLogNoResults = "批量执行指令: 批量执行日志数据为空.";
constexpr std::string_view kLogStatusFailed = "批量指令: 表=%s,用户=%s. 保存指令执行状态日志错误";
constexpr std::string_view kLogOpFailed = "批量指令: 表=%s,用户=%s. 保存指令执行操作日志错误";
constexpr std::string_view kLogScript = "批量指令: 表=%s,用户=%s,执行的脚本信息为=%s";
constexpr std::string_view kLogScriptParams = "批量指令: 表=%s,用户=%s,执行脚本后参数信息为=%+v";
constexpr std::string_view kLogScriptDefinition = "批量指令: 表=%s,用户=%s,执行脚本后指令信息为=%+v";
constexpr std::string_view kLogScriptNotMap =
    "批量指令: 表=%s,用户=%s,执行脚本的params参数=%+v. 信息类型不对,非map";
constexpr std::string_view kLogNoScript = "批量指令: 表=%s,用户=%s. 脚本不存在或者类型不是字符串";
constexpr detail::ScriptLines kScriptLines{kLogScript, kLogScriptParams, kLogScriptDefinition,
                                           kLogScriptNotMap, kLogNoScript};
constexpr std::string_view kLogDefinition = "批量指令: 表=%s,用户=%s,处理后查询到的指令信息为=%+v";

nlohmann::json Signatures(const std::vector<entity::ElectronicSignature>& s) {
  nlohmann::json out;  // as the codec writes them; encoding plain records cannot fail
  errors::IgnoreError(json::Unmarshal(Encoded(s), out));
  return out;
}

nlohmann::json CommandData(const entity::Command& cmd) {
  return {{"name", cmd.Name}, {"params", cmd.Params ? nlohmann::json(*cmd.Params) : nlohmann::json()}};
}

std::string ResultText(const Result<nlohmann::json>& r) {
  return r.ok() ? std::string(kBatchDone) : r.error().Text();
}

}  // namespace

void DriverCommands::BatchResults::Set(const std::string& key, std::string value) {
  std::lock_guard l(mu);
  values[key] = std::move(value);
}

size_t DriverCommands::BatchResults::Bytes() const {
  std::lock_guard l(mu);
  size_t n = 0;
  for (const auto& [key, value] : values) n += key.size() + value.size() + kBatchResultOverhead;
  return n;
}

Context DriverCommands::Background(const Context& ctx) const {
  Context out = stop_.first;
  for (auto& [k, v] : ctx.Fields()) out = out.WithField(k, v);
  return out;
}

std::pair<Context, CancelFunc> DriverCommands::Bounded(const Context& ctx) const {
  if (deps_.settings.WaitBound.count() <= 0 || ctx.Deadline()) return WithCancel(ctx);
  return WithTimeout(ctx, deps_.settings.WaitBound, deps_.clock);
}

void DriverCommands::DropOldestLocked() {
  auto it = batches_.find(expiry_.front().second);
  if (it != batches_.end() && it->second.expires) {
    kept_bytes_ -= it->second.bytes;
    batches_.erase(it);
  }
  expiry_.pop_front();
}

void DriverCommands::ExpireBatches() {
  const Clock::TimePoint now = deps_.clock->Now();
  std::lock_guard l(batches_mu_);
  while (!expiry_.empty() && expiry_.front().first <= now) DropOldestLocked();
}

void DriverCommands::KeepUntil(const std::string& batch_id, Clock::TimePoint at) {
  std::shared_ptr<BatchResults> results;
  size_t bytes = 0;
  {
    std::lock_guard l(batches_mu_);
    auto it = batches_.find(batch_id);
    if (it == batches_.end()) return;
    results = it->second.results;
    // The entry itself: the id as the map's key and in the expiry queue, the project.
    bytes = 2 * (batch_id.size() + kBatchResultOverhead) + it->second.project.size();
  }
  // Over: nothing writes its results any more, so their size is final.
  bytes += results->Bytes();
  std::lock_guard l(batches_mu_);
  auto it = batches_.find(batch_id);
  if (it == batches_.end()) return;
  it->second.expires = at;
  it->second.bytes = bytes;
  kept_bytes_ += bytes;
  expiry_.emplace_back(at, batch_id);
  while (kept_bytes_ > deps_.settings.BatchResultsBudget && !expiry_.empty()) DropOldestLocked();
}

std::map<std::string, std::string> DriverCommands::GetBatchRunLog(const Context& ctx,
                                                                  const std::string& project_id,
                                                                  const std::string& batch_id) {
  ExpireBatches();
  std::shared_ptr<BatchResults> results;
  {
    std::lock_guard l(batches_mu_);
    auto it = batches_.find(batch_id);
    // Another project's batch is answered as an unknown one: the id alone proves nothing.
    if (it != batches_.end() && it->second.project == project_id) results = it->second.results;
  }
  auto log = logger::WithContext(ctx);
  if (!results) {
    log.Debugf(kLogNoResults);
    return {};
  }
  std::map<std::string, std::string> copy;
  {
    std::lock_guard l(results->mu);
    copy = results->values;
  }
  log.Debugf(kLogResults, nlohmann::json(copy));
  return copy;
}

bool DriverCommands::DeviceTry(const Context& ctx, const std::string& request_type,
                               const std::string& remote_addr, const std::string& user_id,
                               const std::string& project_id, entity::Command cmd,
                               const std::string& device, BatchResults& results) {
  cmd.TableData = device;
  Context dc = logger::NewTDContext(ctx, cmd.Table, device);
  auto [bounded, cancel] = Bounded(dc);
  Result<nlohmann::json> r = run(bounded, request_type, remote_addr, user_id, project_id, cmd);
  cancel();
  results.Set(device, ResultText(r));
  return r.ok();
}

namespace {

// The settings of a batch checked before anything is kept, in the order their refusals come.
Error CheckBatch(const entity::BatchRunConfig& config, const entity::Command& cmd,
                 int64_t max_retry) {
  const std::string& mode = config.Type;
  if (mode != kBatchModeAll && mode != kBatchModeSync && mode != kBatchModeAsync) {
    return errors::New400Response(kCodeBatchType, "%s", kBatchType);
  }
  // The cap of single commands holds per device too: each try may wait on a driver.
  if (cmd.Retry > max_retry) {
    return errors::New400Response(kCodeRetryTooLarge, kRetryTooLarge, max_retry);
  }
  // Refused before it becomes a duration: milliseconds past the clock's range would wrap.
  if (mode == kBatchModeSync && config.DelayTime > kMaxBatchDelayMs) {
    return errors::New400Response(kCodeBatchDelay, kBatchDelayTooLarge, kMaxBatchDelayMs);
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> DriverCommands::BatchDevices(
    const Context& ctx, const std::string& project_id, const entity::BatchRunConfig& config) {
  // Each device keeps a result until an hour after the batch: a batch may name only so many.
  auto too_many = [&](size_t n) -> Error {
    if (n <= deps_.settings.BatchMaxDevices) return {};
    return errors::New400Response(kCodeBatchTooManyDevices, kBatchTooManyDevices,
                                  static_cast<int64_t>(deps_.settings.BatchMaxDevices));
  };
  VELQOR_RETURN_IF_ERROR(too_many(config.TableDataIds.size()));
  std::vector<std::string> devices = config.TableDataIds;
  if (devices.empty()) {
    // The decoded document is what goes on: keys it does not know stay here.
    service::reldb::QueryOption doc;
    if (!config.Query.empty()) {
      if (Error e = json::Unmarshal(config.Query, doc))
        return errors::Wrap400Response(e, kCodeBatchQuery);
    }
    // One more than the cap is enough to tell a batch over it: the platform need not send
    // (and we need not hold) every device of the table. A smaller limit of the caller's stays.
    const int64_t asked = static_cast<int64_t>(std::min<size_t>(
                              deps_.settings.BatchMaxDevices, std::numeric_limits<int64_t>::max() - 1)) +
                          1;
    if (!doc.Limit || *doc.Limit <= 0 || *doc.Limit > asked) doc.Limit = asked;
    VELQOR_ASSIGN_OR_RETURN(std::string doc_text, json::Marshal(doc));
    VELQOR_ASSIGN_OR_RETURN(nlohmann::json query, json::ParseDynamic(doc_text));
    VELQOR_ASSIGN_OR_RETURN(
        std::vector<entity::TableDataSchema> records,
        deps_.platform->QueryTableDataByTableId(ctx, project_id, config.TableId, query));
    VELQOR_RETURN_IF_ERROR(too_many(records.size()));
    for (const auto& r : records) devices.push_back(r.ID);
  }
  if (devices.empty()) {
    return errors::New400Response(kCodeBatchNoDevices, "%s", kBatchNoDevices);
  }
  return devices;
}

BatchQueue::Step DriverCommands::SyncSteps(const Context& bg, BatchCall call, Devices devices,
                                           std::chrono::milliseconds delay,
                                           std::shared_ptr<BatchResults> results) {
  // One try per step; the queue waits the delay before the next.
  struct Position {
    size_t device = 0;
    int64_t tries = 0;
  };
  auto at = std::make_shared<Position>();
  return [this, bg, call = std::move(call), devices = std::move(devices), delay,
          results = std::move(results), at]() -> BatchQueue::Next {
    if (bg.Done()) return BatchQueue::Next::Done();
    const bool ok = DeviceTry(bg, call.request_type, call.remote_addr, call.user_id,
                              call.project_id, call.cmd, (*devices)[at->device], *results);
    if (ok || at->tries++ >= call.cmd.Retry) {
      ++at->device;
      at->tries = 0;
    }
    if (at->device >= devices->size() || bg.Done()) return BatchQueue::Next::Done();
    if (delay.count() <= 0) return BatchQueue::Next::Now();
    return BatchQueue::Next::At(deps_.clock->Now() + delay);
  };
}

BatchQueue::Step DriverCommands::AsyncSteps(const Context& bg, BatchCall call, Devices devices,
                                            std::shared_ptr<BatchResults> results) {
  // Each step takes the next device not yet started and makes its tries.
  auto next = std::make_shared<std::atomic<size_t>>(0);
  return [this, bg, call = std::move(call), devices = std::move(devices),
          results = std::move(results), next]() -> BatchQueue::Next {
    const size_t i = next->fetch_add(1, std::memory_order_relaxed);
    if (i >= devices->size() || bg.Done()) return BatchQueue::Next::Done();
    for (int64_t t = 0; t <= call.cmd.Retry && !bg.Done(); ++t) {
      if (DeviceTry(bg, call.request_type, call.remote_addr, call.user_id, call.project_id,
                    call.cmd, (*devices)[i], *results)) {
        break;
      }
    }
    return next->load(std::memory_order_relaxed) < devices->size() ? BatchQueue::Next::Now()
                                                                    : BatchQueue::Next::Done();
  };
}

Result<std::string> DriverCommands::StartBatch(const Context& c, const std::string& request_type,
                                               const std::string& remote_addr,
                                               const std::string& project_id,
                                               const std::string& user_id,
                                               const entity::BatchRunConfig& config,
                                               entity::Command& cmd) {
  const std::string& table = config.TableId;
  if (table.empty()) return errors::New400Response(kCodeBatchNoTable, "%s", kBatchNoTable);
  VELQOR_ASSIGN_OR_RETURN(std::vector<std::string> devices, BatchDevices(c, project_id, config));
  VELQOR_RETURN_IF_ERROR(CheckBatch(config, cmd, deps_.settings.MaxRetry));
  const std::string& mode = config.Type;

  ExpireBatches();
  const std::string batch_id = ids::NewUUID();
  auto results = std::make_shared<BatchResults>();
  {
    std::lock_guard l(batches_mu_);
    batches_[batch_id] = BatchEntry{project_id, results, std::nullopt};
  }
  // The hour counts from the moment the batch is over.
  auto over = [this, batch_id] { KeepUntil(batch_id, deps_.clock->Now() + kBatchKept); };

  const Context bg = Background(c);
  cmd.Table = table;
  if (mode == kBatchModeAll) {
    cmd.TableData = devices.front();
    for (int64_t i = 0; i <= cmd.Retry && !bg.Done(); ++i) {
      auto [bounded, cancel] = Bounded(bg);
      Result<nlohmann::json> r =
          batchRun(bounded, request_type, remote_addr, user_id, project_id, table, devices, cmd);
      cancel();
      results->Set(std::string(kBatchAllKey), ResultText(r));
      if (r.ok()) break;
    }
    over();
    return batch_id;
  }
  if (cmd.Retry < 0) {
    over();
    return batch_id;
  }

  auto shared = std::make_shared<const std::vector<std::string>>(std::move(devices));
  BatchCall call{request_type, remote_addr, user_id, project_id, cmd};
  BatchQueue::Step step;
  size_t parallel = 1;
  Clock::TimePoint first = deps_.clock->Now();
  if (mode == kBatchModeSync) {
    // Bounded above, so neither the duration nor the time of a try can overflow.
    const std::chrono::milliseconds delay(
        std::clamp<int64_t>(config.DelayTime, 0, kMaxBatchDelayMs));
    first += delay;
    step = SyncSteps(bg, std::move(call), std::move(shared), delay, results);
  } else {
    parallel = deps_.settings.BatchThreads;
    step = AsyncSteps(bg, std::move(call), std::move(shared), results);
  }
  BatchQueue::Admit admitted =
      batch_queue_.Add(project_id, parallel, first, std::move(step), std::move(over));
  if (admitted != BatchQueue::Admit::kOk) {
    {
      std::lock_guard l(batches_mu_);
      batches_.erase(batch_id);
    }
    const size_t limit = admitted == BatchQueue::Admit::kProjectFull
                             ? batch_queue_.limits().per_project
                             : batch_queue_.limits().total;
    return errors::New400Response(kCodeBatchFull, kBatchFull, static_cast<int64_t>(limit));
  }
  return batch_id;
}

Result<std::string> DriverCommands::BatchRun(const Context& ctx, const std::string& request_type,
                                             const std::string& remote_addr,
                                             const std::string& project_id,
                                             const std::string& user_id,
                                             const entity::BatchRunConfig& config) {
  Context c = logger::NewTableContext(ctx, config.TableId);
  entity::Command cmd = config.Command;
  cmd.Signatures = config.Signatures;
  cmd.Authorizers = config.Authorizers;

  Result<std::string> id =
      StartBatch(c, request_type, remote_addr, project_id, user_id, config, cmd);
  if (!id.ok()) {
    nlohmann::json entry = {{"type", kBatchLogType},
                            {"message", id.error().Text()},
                            {"table", {{"id", config.TableId}}},
                            {"tableData", {{"ids", config.TableDataIds}}},
                            {"user", {{"id", user_id}}},
                            {"data", CommandData(cmd)},
                            {"signatures", Signatures(config.Signatures)}};
    if (!remote_addr.empty()) entry["remoteAddr"] = remote_addr;
    if (!config.Authorizers.empty()) entry["authorizers"] = config.Authorizers;
    Context out = FieldsOnly(c);
    if (Error err = deps_.platform->CreateLog(out, project_id, entry)) {
      logger::WithContext(logger::NewErrorContext(out, err)).Errorf(kLogSaveFailed);
    }
  }
  return id;
}

Result<nlohmann::json> DriverCommands::batchRun(const Context& ctx, const std::string& request_type,
                                                const std::string& remote_addr,
                                                const std::string& user_id,
                                                const std::string& project_id,
                                                const std::string& table_id,
                                                const std::vector<std::string>& device_ids,
                                                const entity::Command& cmd) {
  nlohmann::json device_list = nlohmann::json::array();
  for (const auto& id : device_ids) device_list.push_back({{"id", id}});
  nlohmann::json oplog = {{"type", kLogType},
                          {"message", kLogCommand},
                          {"table", {{"id", table_id}}},
                          {"tableDatas", device_list},
                          {"user", {{"id", user_id}}},
                          {"data", CommandData(cmd)}};
  if (!remote_addr.empty()) oplog["remoteAddr"] = remote_addr;

  const std::string serial = ids::NewUUID();
  const std::string started = Now();
  InstructStatus status{std::string(kStatusType), serial, std::string(kStatusFailed),
                        "指令执行失败", started};
  bool recorded = false;
  auto log = logger::WithContext(ctx);
  const std::string& first = device_ids.front();

  auto attempt = [&]() -> Result<nlohmann::json> {
    if (!deps_.settings.CloseDriverInstruct) {
      InstructRecord rec{ids::NewObjectID(), user_id, table_id, first, cmd, std::nullopt,
                         started, device_ids};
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
    // Only a check that the table exists.
    Result<entity::TableStruct> schema = deps_.platform->GetTableSchema(ctx, project_id, table_id);
    if (!schema.ok()) return errors::Wrap400Response(schema.error(), kCodeTableSchema);

    entity::Command target = cmd;
    target.Table = table_id;
    target.TableData = first;
    VELQOR_ASSIGN_OR_RETURN(Selected sel, command(ctx, project_id, target));
    nlohmann::json& def = sel.definition;

    VELQOR_RETURN_IF_ERROR(RunParamsScript(
        ctx, deps_.scripts, project_id, def, kScriptLines,
        kCodeScriptFailed, [&](std::string_view line, const auto&... extra) {
          log.Debugf(line, table_id, user_id, extra...);
        }));
    log.Debugf(kLogDefinition, table_id, user_id, def);
    Result<std::string> body = json::Marshal(def);
    if (!body.ok()) return errors::Wrap400Response(body.error(), kCodeDefinitionEncode);

    // The instance of the first device serves the whole batch; a batch logs no instances.
    Result<nlohmann::json> answer =
        AskDriver(ctx, project_id, table_id, first, {},
                  [&](const Context& wait, const std::string& instance) {
                    return Exchange().GrpcBatchRun(wait, project_id, instance, table_id,
                                                   device_ids, serial, *body);
                  });
    VELQOR_RETURN_IF_ERROR(answer);
    status.Status = kStatusOK;
    status.Desc = kCommandDone;
    return answer;
  };

  Result<nlohmann::json> result = attempt();

  Context outcome = FieldsOnly(ctx);
  const Error failed = result.ok() ? Error() : result.error();
  if (recorded) {
    LogFailed(outcome, KeepStatus(outcome, project_id, status, failed), kLogStatusFailed, table_id,
              user_id);
  }
  LogFailed(outcome, StoreOperationLog(outcome, request_type, project_id, oplog, failed),
            kLogOpFailed, table_id, user_id);
  return result;
}

}  // namespace velqor::bll
