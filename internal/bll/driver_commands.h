// The command pipeline and tag writes: the road of a user's command (or data-point write) to
// the driver process that serves the device, and back, with what it records.
//
// One try of a command: check the ids; store the command record and its relation to the try's
// serial number (unless records are switched off); find the command definition on the device
// and prepare its parameters (exact numeric conversion, then the definition's parameter script
// on the JS runner); trigger flows "send"; pick the first driver instance the device-to-
// instance cache lists; send on the run stream and wait for the answer. Whenever a try ends
// past the id checks, the outcome steps run in this order on fresh contexts without deadline
// or cancellation (so they are written also when the caller has gone): B the status log (only
// when the record and relation were stored), A the "success"/"fail" flow trigger, then the
// platform operation log. They run on the outcome pool, and the caller waits for them only
// until its Context ends: the answer keeps the request's deadline, and steps still running
// then finish after it. With kMaxPendingOutcomes workers busy they wait in a bounded queue
// that the workers take in order, and the caller is answered at once. Only beyond that
// queue's bound, or once the stop has begun, do they run on the caller's task, on a context
// of their own bounded by kOutcomeOwnBound (never on the caller's, which may be done).
// `Run` makes up to Retry+1 tries; Retry is capped by a setting and a larger value is refused
// before anything is stored. A tag write is one try of the same shape.
//
// The platform (core service), the record store and the flow trigger are reached through the
// interfaces below, so the pipeline is tested against the real exchange with in-memory stand-
// ins, and the injector wires the real ones. A missing flow trigger is reported as a trigger
// failure on every call (logged), never as a success.
//
// No lock of its own: any number of commands may run at once on the callers' tasks. The wait
// for the driver ends with the answer, the end of the caller's Context, the end of the driver's
// stream, or StopWaiting (the service's shutdown).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "errors/error.h"
#include "internal/bll/batch_queue.h"
#include "internal/bll/driver.h"
#include "internal/model/entity/command.h"
#include "internal/model/entity/driver_instance.h"
#include "internal/model/model/driver_cache.h"

namespace velqor::jsrun {
class Runner;
}
namespace velqor::apiclient {
class Client;
}

namespace velqor::bll {

inline constexpr int64_t kCodeScriptFailed = 130010035;
inline constexpr int64_t kCodeRecordStore = 130010032;
inline constexpr int64_t kCodeRelationStore = 130010033;
inline constexpr int64_t kCodeTableSchema = 130010034;
inline constexpr int64_t kCodeDefinitionEncode = 130010036;
inline constexpr int64_t kCodeNoDriverService = 130010037;
inline constexpr int64_t kCodeNoDevice = 130010040;
inline constexpr int64_t kCodeNoCommand = 130010041;
inline constexpr int64_t kCodeTagEncode = 130010042;
inline constexpr int64_t kCodeNoTag = 130010043;
inline constexpr int64_t kCodeWriteLog = 130010044;
inline constexpr int64_t kCodeTableEmpty = 130010052;
inline constexpr int64_t kCodeDeviceEmpty = 130010053;
inline constexpr int64_t kCodeDefinitions = 130010055;
// A retry count above the cap (our own code: the unbounded count was a fault).
inline constexpr int64_t kCodeRetryTooLarge = 130010056;

// Batch runs.
inline constexpr int64_t kCodeBatchNoTable = 130010015;
inline constexpr int64_t kCodeBatchQuery = 130010016;
inline constexpr int64_t kCodeBatchNoDevices = 130010017;
inline constexpr int64_t kCodeBatchType = 130010018;
inline constexpr std::string_view kBatchNoTable = "指令配置中工作表id为空";
inline constexpr std::string_view kBatchNoDevices = "绑定的设备或者筛选出的设备为空";
inline constexpr std::string_view kBatchType = "指令配置中类型未找到";
inline constexpr std::string_view kBatchDone = "指令执行成功！";
inline constexpr std::string_view kBatchAllKey = "batchRun";
inline constexpr std::string_view kBatchModeAll = "all";
inline constexpr std::string_view kBatchModeSync = "sync";
inline constexpr std::string_view kBatchModeAsync = "async";
inline constexpr std::string_view kBatchLogType = "批量发送指令";
inline constexpr std::chrono::seconds kBatchKept{3600};
// Our own codes: a "sync" delay beyond the bound, and a batch refused because too many wait.
inline constexpr int64_t kCodeBatchDelay = 130010060;
inline constexpr int64_t kCodeBatchFull = 130010061;
inline constexpr std::string_view kBatchDelayTooLarge = "批量指令间隔时间不能大于%d毫秒";
inline constexpr std::string_view kBatchFull = "待执行的批量指令已达上限%d,请稍后再试";
// Our own code: a batch naming more devices than one batch may hold.
inline constexpr int64_t kCodeBatchTooManyDevices = 130010062;
inline constexpr std::string_view kBatchTooManyDevices = "批量指令的设备数不能大于%d";
// What one kept result costs beside its two texts (the map node holding it).
inline constexpr size_t kBatchResultOverhead = 64;
// The longest "sync" delay before a try: checked before it becomes a duration or a time.
inline constexpr int64_t kMaxBatchDelayMs = 3600 * 1000;

// Schema, debug and HTTP-proxy requests: a failed schema or debug exchange is wrapped in this.
inline constexpr int64_t kCodeRelayFailed = 130010013;
// Headers that carry the caller's credentials; they never reach a driver process.
inline constexpr std::string_view kCredentialHeaders[] = {"Authorization", "Cookie",
                                                          "Proxy-Authorization"};

inline constexpr std::string_view kTableEmpty = "工作表id为空";
inline constexpr std::string_view kDeviceEmpty = "设备id为空";
inline constexpr std::string_view kNoCommand = "未找到指令";
inline constexpr std::string_view kNoDriverService = "未找到运行设备采集的驱动服务";
inline constexpr std::string_view kNoDevice = "未查询到 %s 设备 %s 记录";
inline constexpr std::string_view kNoTag = "未找到数据点";
inline constexpr std::string_view kDeviceQuery = "查询表[%s]数据[%s]错误, %s";
inline constexpr std::string_view kRetryTooLarge = "重试次数不能大于%d";

inline constexpr std::string_view kStatusType = "驱动管理";
inline constexpr std::string_view kStatusOK = "成功";
inline constexpr std::string_view kStatusFailed = "失败";
inline constexpr std::string_view kCommandDone = "指令执行成功";
inline constexpr std::string_view kTagDone = "数据点写入执行成功";
inline constexpr std::string_view kLogType = "发送指令";
inline constexpr std::string_view kLogCommand = "发送指令";
inline constexpr std::string_view kLogTag = "发送数据点";
inline constexpr std::string_view kFailSpan = "<span style=\"color: red\">%s</span>";
inline constexpr std::string_view kOkSpan = "<span style=\"color: green\">指令执行成功，下发指令前值为:%+v</span>";
inline constexpr std::string_view kFlowSend = "send";
inline constexpr std::string_view kFlowSuccess = "success";
inline constexpr std::string_view kFlowFail = "fail";
inline constexpr std::string_view kRequestService = "service";

// The core-service operations the pipeline and tag writes use.
class CommandPlatform {
 public:
  virtual ~CommandPlatform() = default;
  // The device's command definitions, in the core service's order.
  virtual Result<std::vector<nlohmann::json>> FindTableDataCommandById(
      const Context& ctx, const std::string& project_id, const std::string& table_id,
      const std::string& device_id) = 0;
  // Stores one operation-log entry (a LogSchema object).
  virtual Error CreateLog(const Context& ctx, const std::string& project_id,
                          const nlohmann::json& entry) = 0;
  // The table schema as the core service gives it.
  virtual Result<entity::TableStruct> GetTableSchema(const Context& ctx,
                                                     const std::string& project_id,
                                                     const std::string& table_id) = 0;
  virtual Result<std::vector<entity::TableDataSchema>> QueryTableDataByTableId(
      const Context& ctx, const std::string& project_id, const std::string& table_id,
      const nlohmann::json& query) = 0;
};

// The operations over the platform API client.
std::shared_ptr<CommandPlatform> NewCorePlatform(std::shared_ptr<apiclient::Client> client);

// What one try stores of the command (or tag write) itself.
struct InstructRecord {
  std::string Id;  // 24 hex digits, made by the pipeline
  std::string UserId;
  std::string TableId;
  std::string DeviceId;
  std::optional<entity::Command> Command;
  std::optional<entity::WriteTag> Tag;
  std::string Time;  // RFC 3339, local zone: the start of the try
  std::vector<std::string> DeviceIds;  // a batch request of mode "all": stored instead of DeviceId
};

// The status log of one try.
struct InstructStatus {
  std::string Type;
  std::string SerialNo;
  std::string Status;
  std::string Desc;
  std::string Time;  // RFC 3339, local zone: the end of the try
  // The row's id, made once: a write again after one whose outcome is unknown finds it stored
  // instead of storing it twice.
  std::string Id;
};

// The command records, relations and status logs.
class CommandRecords {
 public:
  virtual ~CommandRecords() = default;
  virtual Error CreateInstruct(const Context& ctx, const std::string& project_id,
                               const InstructRecord& record) = 0;
  virtual Error CreateRelation(const Context& ctx, const std::string& project_id,
                               const std::string& instruct_id, const std::string& serial_no) = 0;
  virtual Error CreateStatus(const Context& ctx, const std::string& project_id,
                             const InstructStatus& status) = 0;
  // Whether the status log of that id is stored.
  virtual Result<bool> StatusStored(const Context& ctx, const std::string& project_id,
                                    const std::string& id) = 0;
  // The record and its relation, committed together where the store can; `relation_failed`
  // tells which of the two failed.
  virtual Error CreateInstructWithRelation(const Context& ctx, const std::string& project_id,
                                           const InstructRecord& record, const std::string& serial_no,
                                           bool& relation_failed) {
    relation_failed = false;
    VELQOR_RETURN_IF_ERROR(CreateInstruct(ctx, project_id, record));
    relation_failed = true;
    VELQOR_RETURN_IF_ERROR(CreateRelation(ctx, project_id, record.Id, serial_no));
    relation_failed = false;
    return {};
  }
};

// Starts the flows of the kind "指令事件" that match a command's outcome.
class CommandFlowTrigger {
 public:
  virtual ~CommandFlowTrigger() = default;
  // data: {"tableDataId", "tableId", "command" (object), "cmdStatus"}.
  virtual Error TriggerExecCmdFlow(const Context& ctx, const std::string& project_id,
                                   const std::string& trigger_type, const std::string& user_id,
                                   const nlohmann::json& data) = 0;
};

// The one/cluster instances of an instance group, in the store's order (130030027 when none).
class GroupInstances {
 public:
  virtual ~GroupInstances() = default;
  virtual Result<std::vector<entity::DriverInstanceSchema>> QueryOneOrClusterInstance(
      const Context& ctx, const std::string& project_id, const std::string& group_id) = 0;
};

inline constexpr int64_t kDefaultMaxRetry = 10;

struct PipelineSettings {
  bool CloseDriverInstruct = false;
  bool CloseLogWithService = false;
  bool ShowAllCommand = false;
  int64_t MaxRetry = kDefaultMaxRetry;
  // Bound on a wait for a driver whose caller set no deadline (batch tries, schema, debug and
  // proxy requests); zero leaves such waits unbounded.
  std::chrono::milliseconds WaitBound = std::chrono::seconds(60);
  // Threads that run the tries of "sync" and "async" batches, whatever their size, shared by
  // every project in turn.
  size_t BatchThreads = 16;
  // "sync" and "async" batches not yet over, of one project and of all; more are refused.
  size_t BatchPendingPerProject = 64;
  size_t BatchPendingTotal = 1024;
  // Devices one batch may name (its list, or what its query selects); more are refused.
  size_t BatchMaxDevices = 10000;
  // Bytes the results of finished batches may hold together; when a batch finishes over it,
  // the oldest finished go first.
  size_t BatchResultsBudget = size_t{64} << 20;
};

struct DriverDeps {
  std::shared_ptr<Driver> exchange;  // registry and the Grpc* exchanges
  std::shared_ptr<model::DriverCache> cache;  // device-to-instance cache; made empty when null
  std::shared_ptr<CommandPlatform> platform;
  std::shared_ptr<CommandRecords> records;
  std::shared_ptr<CommandFlowTrigger> flows;  // null: every trigger is a logged failure
  jsrun::Runner* scripts = nullptr;           // null: the process's runner
  std::shared_ptr<Clock> clock;               // null: the real clock
  std::shared_ptr<GroupInstances> instances;  // Debug and HttpProxy; null: they fail
  PipelineSettings settings;
};

// The definition `command` picked and where the command goes.
struct Selected {
  std::string table_id;
  std::string device_id;
  nlohmann::json definition;
};

class DriverCommands {
 public:
  explicit DriverCommands(DriverDeps deps);
  // Ends the driver waits of batches still running and joins their threads.
  ~DriverCommands();
  // The shutdown of the batches and outcomes, before anything they use is released: ends every
  // wait (StopWaiting), waits up to `bound` for the tries still running, joins the batch
  // threads, then lets the outcomes still being written finish within what is left of the
  // bound. False when tries or outcomes were still running at the bound.
  bool Stop(std::chrono::milliseconds bound);
  DriverCommands(const DriverCommands&) = delete;
  DriverCommands& operator=(const DriverCommands&) = delete;

  // The three views of the connected drivers; an unknown project is empty.
  std::vector<entity::Driver> FindDrivers(const std::string& project_id) const;
  std::vector<model::ServiceInfo> FindDriverService(const std::string& project_id) const;
  model::TableDevices FindDriverMapping(const std::string& project_id) const;

  // Up to Retry+1 tries; the first success's result, else the last try's error. Retry < 0
  // does nothing; Retry above the cap fails with 130010056 before anything is stored.
  Result<nlohmann::json> Run(const Context& ctx, const std::string& request_type,
                             const std::string& remote_addr, const std::string& project_id,
                             const std::string& user_id, const entity::Command& cmd);

  // One tag write (no retry).
  Result<nlohmann::json> WriteTag(const Context& ctx, const std::string& request_type,
                                  const std::string& remote_addr, const std::string& project_id,
                                  const std::string& user_id, const entity::WriteTag& req);

  // A batch: one command for many devices of a table. Mode "all" sends one batch request to
  // the instance of the first device and returns when its tries are over; "sync" and "async"
  // return at once and run the single-command try for each device (one after the other, with
  // DelayTime before every try, at most kMaxBatchDelayMs; or all at once) on the batch
  // threads, which no delay holds. Too many batches not yet over (of the project, or in all)
  // are refused with 130010061, more devices than BatchMaxDevices with 130010062. The results
  // are kept under the batch id until kBatchKept after the batch is over, within
  // BatchResultsBudget for all finished batches (the oldest finished go first), read with
  // GetBatchRunLog in the batch's project. A failure before the id is made is also written to
  // the platform's operation log.
  Result<std::string> BatchRun(const Context& ctx, const std::string& request_type,
                               const std::string& remote_addr, const std::string& project_id,
                               const std::string& user_id, const entity::BatchRunConfig& config);
  // A copy of a batch's results (device id, or "batchRun", to text); {} when unknown, expired
  // or of another project than `project_id`.
  std::map<std::string, std::string> GetBatchRunLog(const Context& ctx,
                                                    const std::string& project_id,
                                                    const std::string& batch_id);

  // The schema text of a driver type, from any connected driver of it (130010013 on failure).
  Result<std::string> Schema(const Context& ctx, const std::string& project_id,
                             const std::string& driver_id);
  // Raw debug data to the group's first enabled one/cluster instance (exchange failures 130010013).
  Result<nlohmann::json> Debug(const Context& ctx, const std::string& project_id,
                               const std::string& group_id, const std::string& data);
  // An HTTP request served by the group's first enabled one/cluster instance; the caller's
  // credential headers are dropped. Exchange failures pass unchanged.
  Result<nlohmann::json> HttpProxy(
      const Context& ctx, const std::string& project_id, const std::string& group_id,
      const std::string& type,
      const std::optional<std::map<std::string, std::vector<std::string>>>& headers,
      const std::string& body);

  // Ends every wait for a driver's answer now and from now on (130010028, with the text that
  // the service is stopping): the service is shutting down. The outcome steps still run;
  // batches still queued or waiting their delay end without more tries.
  void StopWaiting();

  Driver& Exchange() const { return *deps_.exchange; }
  model::DriverCache& Cache() const { return *deps_.cache; }
  const PipelineSettings& Settings() const { return deps_.settings; }

 private:
  // The steps behind Run, WriteTag and BatchRun. Tests reach them through DriverCommandsPeer.
  friend class DriverCommandsPeer;
  // One try.
  Result<nlohmann::json> run(const Context& ctx, const std::string& request_type,
                             const std::string& remote_addr, const std::string& user_id,
                             const std::string& project_id, const entity::Command& cmd);
  // Finds the definition and sets its "params"; the command is not changed.
  Result<Selected> command(const Context& ctx, const std::string& project_id,
                           const entity::Command& cmd);
  // Never fails; the outcome is logged. Runs under ctx, which bounds it: the request's own
  // context for "send", the outcome steps' for the others. `record` is the JSON text of the
  // command (or tag write) as received; it must be an object.
  void trigger(const Context& ctx, const std::string& request_type, const std::string& project_id,
               const std::string& user_id, const std::string& table_id,
               const std::string& device_id, std::string_view status, std::string_view record);
  Error writeLog(const Context& ctx, const std::string& request_type, const std::string& project_id,
                 const nlohmann::json& entry);
  Result<nlohmann::json> writeTag(const Context& ctx, const std::string& request_type,
                                  const std::string& remote_addr, const std::string& project_id,
                                  const std::string& user_id, const entity::WriteTag& req);
  // The table's data point wins over the device's own; "params" set to the request's value.
  static Result<nlohmann::json> tag(const entity::TableStruct& table,
                                    const entity::TableDataSchema& device,
                                    const entity::WriteTag& req);
  // The single request of mode "all", recorded as one command record for all devices.
  Result<nlohmann::json> batchRun(const Context& ctx, const std::string& request_type,
                                  const std::string& remote_addr, const std::string& user_id,
                                  const std::string& project_id, const std::string& table_id,
                                  const std::vector<std::string>& device_ids,
                                  const entity::Command& cmd);

  // What the outcome steps of one command or tag write name.
  struct Outcome {
    const std::string& request_type;
    const std::string& project_id;
    const std::string& user_id;
    const std::string& table;
    const std::string& device;
    std::string_view record;         // the request as received, for the flows
    std::string_view status_failed;  // log texts of a failed status log and operation log
    std::string_view op_failed;
  };
  // The outcome steps: the status log (when the record was stored), the flows, then the
  // operation log. Failures are logged. ctx is Settle's FieldsOnly copy of the caller's, which
  // the caller's end cannot cut short (each platform call is still bounded by the platform
  // client's call timeout), bounded by kOutcomeOwnBound when they run on the caller's task.
  void finish(const Context& ctx, const Outcome& o, bool recorded, InstructStatus& status,
              nlohmann::json& oplog, const Error& failed);
  // finish on the outcome pool, waited for until ctx ends, or on its overflow queue (see above);
  // when both are full or the stop has begun, on this task under a context of its own bounded
  // by kOutcomeOwnBound. The wait ends however finish ends, an exception included (logged
  // once). The strings of `o` are copied; its record is `record`, taken with status and oplog.
  void Settle(const Context& ctx, const Outcome& o, std::string&& record, bool recorded,
              InstructStatus&& status, nlohmann::json&& oplog, const Error& failed);
  static constexpr size_t kMaxPendingOutcomes = 256;  // pool workers
  // The overflow queue: jobs, and about the bytes they hold.
  static constexpr size_t kMaxOverflowOutcomes = 4096;
  static constexpr size_t kOverflowBudget = size_t{64} << 20;
  static constexpr size_t kOutcomeOverhead = 1024;
  static constexpr std::chrono::milliseconds kOutcomeOwnBound{2000};
  static constexpr size_t kMaxUnstoredStatuses = 4096;
  static constexpr std::chrono::minutes kStatusRetryFor{60};
  static constexpr std::chrono::milliseconds kStatusRetryFirst{100};
  static constexpr std::chrono::milliseconds kStatusRetryLongest{5000};
  enum class Queued { kWorker, kQueued, kFull, kRefused };
  // Hands steps to a pool worker (kWorker), or to the overflow queue when kMaxPendingOutcomes
  // workers are busy (kQueued); kFull beyond the queue's bounds, kRefused once the stop began.
  Queued Queue(std::function<void()> steps, size_t bytes);
  // A worker's tail: runs the queued jobs in order until the queue is empty (or closed).
  void DrainOverflow();
  // The outcome tail of a command's try and of a batch's: the status log of a stored record,
  // stamped now with the failure's text as its description, and the operation log with the
  // outcome as its message. Their errors are the caller's to log.
  Error StoreStatus(const Context& ctx, const std::string& project_id, InstructStatus& status,
                    const Error& failed);
  // StoreStatus; a status log the store did not take is kept for StatusRetries (kept nowhere
  // beyond kMaxUnstoredStatuses). The first failure is returned for the caller to log.
  Error KeepStatus(const Context& ctx, const std::string& project_id, InstructStatus& status,
                   const Error& failed);
  // The task behind KeepStatus, one at a time on the outcome pool: writes the kept status logs
  // again, waiting longer after each round that stored none, until each is stored or
  // kStatusRetryFor has passed since its first failure; at the stop, one last round within
  // kOutcomeOwnBound. What it gives up is logged with the status log's serial.
  void StatusRetries();
  Error StoreOperationLog(const Context& ctx, const std::string& request_type,
                          const std::string& project_id, nlohmann::json& oplog, const Error& failed);
  // The first driver instance serving the device (130010037 without one), the instances found
  // logged at debug level with `line` (table, device, instances) unless it is empty.
  Result<std::string> FirstInstance(const Context& ctx, const std::string& project_id,
                                    const std::string& table, const std::string& device,
                                    std::string_view line) const;
  // ask(wait, instance) to that instance, under the driver wait of OnDriver.
  template <class Ask>
  Result<nlohmann::json> AskDriver(const Context& ctx, const std::string& project_id,
                                   const std::string& table, const std::string& device,
                                   std::string_view line, Ask&& ask) const {
    VELQOR_ASSIGN_OR_RETURN(std::string instance, FirstInstance(ctx, project_id, table, device, line));
    return OnDriver(ctx, [&](const Context& wait) { return ask(wait, instance); });
  }
  std::string Now() const;
  Context ForDriverWait(const Context& ctx, CancelFunc& cancel, DoneCallback& stop_hook) const;

  // One batch's results; the lock covers every write and read.
  struct BatchResults {
    mutable std::mutex mu;
    std::map<std::string, std::string> values;
    void Set(const std::string& key, std::string value);
    // What the results hold: their texts and kBatchResultOverhead each.
    size_t Bytes() const;
  };
  struct BatchEntry {
    std::string project;  // only its requests read the results
    std::shared_ptr<BatchResults> results;
    std::optional<Clock::TimePoint> expires;  // set when the batch is over
    size_t bytes = 0;                         // counted in kept_bytes_ once over
  };
  // Removes the batches whose time is up (the expiry queue is in time order).
  void ExpireBatches();
  // The batch is over: kept until `at`, and within the budget of finished results.
  void KeepUntil(const std::string& batch_id, Clock::TimePoint at);
  // Drops the oldest finished batch (the front of the expiry queue); batches_mu_ held.
  void DropOldestLocked();
  // A context for background work: the caller's log fields, no deadline, ended by StopWaiting.
  Context Background(const Context& ctx) const;
  // The per-try context: bounded by WaitBound.
  std::pair<Context, CancelFunc> Bounded(const Context& ctx) const;
  // The parts of BatchRun: the devices, the start (which fills cmd's table, and its device in
  // mode "all", as the failure log shows them), and the steps of "sync" and "async" batches.
  struct BatchCall {
    std::string request_type, remote_addr, user_id, project_id;
    entity::Command cmd;
  };
  using Devices = std::shared_ptr<const std::vector<std::string>>;
  Result<std::vector<std::string>> BatchDevices(const Context& ctx, const std::string& project_id,
                                                const entity::BatchRunConfig& config);
  Result<std::string> StartBatch(const Context& ctx, const std::string& request_type,
                                 const std::string& remote_addr, const std::string& project_id,
                                 const std::string& user_id, const entity::BatchRunConfig& config,
                                 entity::Command& cmd);
  BatchQueue::Step SyncSteps(const Context& bg, BatchCall call, Devices devices,
                             std::chrono::milliseconds delay,
                             std::shared_ptr<BatchResults> results);
  BatchQueue::Step AsyncSteps(const Context& bg, BatchCall call, Devices devices,
                              std::shared_ptr<BatchResults> results);
  // One single-command try for one device; its result is kept. True when it succeeded.
  bool DeviceTry(const Context& ctx, const std::string& request_type,
                 const std::string& remote_addr, const std::string& user_id,
                 const std::string& project_id, entity::Command cmd, const std::string& device,
                 BatchResults& results);
  // f(wait) under the wait of one relayed request: the caller's end, WaitBound when the caller
  // set no deadline, and StopWaiting.
  template <class F>
  auto Relay(const Context& ctx, F&& f) const {
    auto [bounded, cancel_bound] = Bounded(ctx);
    auto out = OnDriver(bounded, std::forward<F>(f));
    cancel_bound();
    return out;
  }
  // f(wait) under a wait that the caller's end and StopWaiting both end.
  template <class F>
  auto OnDriver(const Context& ctx, F&& f) const {
    CancelFunc cancel;
    DoneCallback stop_hook;
    Context wait = ForDriverWait(ctx, cancel, stop_hook);
    auto out = f(wait);
    stop_hook.Reset();
    cancel();
    return out;
  }
  // The group's first enabled one/cluster instance.
  Result<std::string> GroupTarget(const Context& ctx, const std::string& project_id,
                                  const std::string& group_id);

  DriverDeps deps_;
  std::pair<Context, CancelFunc> stop_;

  std::mutex batches_mu_;
  std::map<std::string, BatchEntry> batches_;
  // Finished batches in the order they finished, which is also the order their hours end.
  std::deque<std::pair<Clock::TimePoint, std::string>> expiry_;
  size_t kept_bytes_ = 0;  // results of finished batches
  // Outcomes waiting for a pool worker. outcome_workers_ counts the pool tasks that have not
  // yet found the queue empty; all under overflow_mu_. Declared before the pool, whose
  // workers use them until it is joined.
  struct QueuedOutcome {
    std::function<void()> steps;
    size_t bytes = 0;
  };
  std::mutex overflow_mu_;
  std::deque<QueuedOutcome> overflow_;
  size_t overflow_bytes_ = 0;
  size_t outcome_workers_ = 0;
  bool overflow_closed_ = false;  // Stop's bound has passed
  // Status logs waiting to be written again (StatusRetries), under unstored_mu_.
  struct UnstoredStatus {
    std::string project_id;
    InstructStatus status;
    Clock::TimePoint until;
  };
  std::mutex unstored_mu_;
  std::deque<UnstoredStatus> unstored_;
  bool status_retries_ = false;  // the task runs, or is queued
  TaskGroup outcome_pool_{16, kMaxPendingOutcomes};  // runs what it holds to the end before the state above goes
  BatchQueue batch_queue_;  // last: joined before the state above goes (batches settle outcomes)
};

// Makes the business object with empty registry state over the given parts.
std::shared_ptr<DriverCommands> NewDriver(DriverDeps deps);

}  // namespace velqor::bll
