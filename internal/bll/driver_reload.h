// The distribution of configuration to the running instances of a driver-instance group, and
// the group's automatic reload.
//
// A reload reads the group's instances, the tables and devices that the core service binds to
// the group, decides which running instance serves which tables (all of them, a contiguous
// share each, only on request, or none), writes that decision into the device-to-instance cache
// from which commands pick their instance, and sends every running instance its start
// configuration over its start stream, in parallel; the first failed send ends the others.
// Before sending, the reload replaces the group's automatic-reload job: a cron job that reads
// the group again at every firing and reloads it only when something the drivers receive has
// changed.
//
// Bounds: every reload, whoever starts it, ends within `timeout` (the settings' Service.Timeout)
// on the injected clock, and each wait for a driver ends as soon as that driver's stream ends,
// so reloads started by reconnecting drivers cannot pile up behind a silent one.
//
// Jobs are keyed by (project, group): group ids are chosen by callers and repeat across
// projects. A job lives until the next set-up of its group removes it.
//
// Thread safety: every operation may be called from any task at once; reloads of one group are
// not serialised (their cache writes interleave), but set-ups of one group's job are.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apiclient/coreops/operations.h"
#include "base/clock.h"
#include "base/context.h"
#include "errors/error.h"
#include "internal/bll/driver.h"
#include "internal/bll/driver_instance.h"
#include "internal/bll/reload.h"
#include "internal/model/entity/distribution.h"
#include "internal/model/model/driver_cache.h"
#include "service/cron/cron.h"

namespace velqor::bll {

inline constexpr int64_t kCodeQueryTables = 130010019;
inline constexpr int64_t kCodeEncodeStart = 130010024;
inline constexpr int64_t kCodeReloadInstance = 130010031;
inline constexpr int64_t kCodeAutoReload = 130010050;

inline constexpr std::string_view kNoRunningInstance = "查询的可用驱动实例列表都为空";
inline constexpr std::string_view kReloadInstanceFailed = "执行实例 %s 重载错误,%s";
inline constexpr std::string_view kNoGroup = "驱动实例组id为空";
inline constexpr std::string_view kDeviceOff = "设备禁用或断电";
inline constexpr std::string_view kMarshalSrc = "unable to marshal src: %s";
inline constexpr std::string_view kUnmarshalDst = "unable to unmarshal into dst: %s";

inline constexpr std::string_view kAllCacheFailed =
    "每个实例分配所有数据: 表=%s,设备=%s,驱动实例=%s. 保存驱动实例与设备映射关系错误";
inline constexpr std::string_view kShareCacheFailed =
    "保存驱动实例与设备映射关系错误,表:%s,设备:%s,驱动实例:%s,错误:%v";
inline constexpr std::string_view kOneEachCacheFailed =
    "负载均衡数据: 表=%s,设备=%s,驱动实例=%s. 保存驱动实例与设备映射关系错误";
inline constexpr std::string_view kFindDeviceCacheFailed =
    "查询设备: 表=%s,设备=%s,驱动实例=%s. 保存驱动实例与设备映射关系错误";

inline constexpr std::string_view kJobModule = "自动驱动重载";
inline constexpr std::string_view kJobFiring = "定时重载实例=%s";
inline constexpr std::string_view kJobInstancesFailed = "定时重载实例=%s. 查询实例错误";
inline constexpr std::string_view kJobDeviceFailed = "定时重载实例=%s. 实例配置解析错误";
inline constexpr std::string_view kJobTablesFailed = "定时重载实例=%s. 查询驱动配置错误";
inline constexpr std::string_view kJobReloadFailed = "定时重载实例=%s. 之前驱动重启错误";

inline constexpr std::string_view kDistributionAll = "all";
inline constexpr std::string_view kDistributionLazy = "lazy";
inline constexpr std::string_view kDistributionCustomized = "customized";

using Tables = std::vector<entity::TableSchema>;
using Instances = std::vector<entity::DriverInstanceSchema>;
using StartConfigs = std::map<std::string, entity::StartConfig>;

// What a reload reads of the core service.
class CoreTables {
 public:
  virtual ~CoreTables() = default;
  // The group's tables with their devices (only_tables false) or without them.
  virtual Result<Tables> QueryTables(const Context& ctx, const std::string& project_id,
                                     const std::string& driver_id, const std::string& group_id,
                                     bool only_tables) = 0;
  virtual Result<entity::TableDataSchemaConfig> FindDevice(
      const Context& ctx, const std::string& project_id, const std::string& driver_id,
      const std::string& group_id, const std::string& table_id, const std::string& device_id) = 0;
};

// CoreTables over the platform API client.
class CoreTablesClient final : public CoreTables {
 public:
  explicit CoreTablesClient(std::shared_ptr<apiclient::coreops::CoreOperations> api)
      : api_(std::move(api)) {}
  Result<Tables> QueryTables(const Context& ctx, const std::string& project_id,
                             const std::string& driver_id, const std::string& group_id,
                             bool only_tables) override;
  Result<entity::TableDataSchemaConfig> FindDevice(const Context& ctx,
                                                   const std::string& project_id,
                                                   const std::string& driver_id,
                                                   const std::string& group_id,
                                                   const std::string& table_id,
                                                   const std::string& device_id) override;

 private:
  std::shared_ptr<apiclient::coreops::CoreOperations> api_;
};

// The main instance of a list: the last one whose runMode is "one" or "cluster"; null when none.
const entity::DriverInstanceSchema* MainInstance(const Instances& instances);

// Whether the configuration the drivers receive differs (see the definitions).
bool diffDevice(const entity::DeviceSchema& old_device, const entity::DeviceSchema& new_device);
bool diff(const Tables& old_tables, const Tables& new_tables);

// A device-settings map as a DeviceSchema (through its JSON text).
Result<entity::DeviceSchema> ToDeviceSchema(const nlohmann::json& device);

struct ReloadSettings {
  std::chrono::seconds timeout{60};  // Service.Timeout
  std::shared_ptr<Clock> clock = Clock::Real();
};

class DriverDistribution final : public DriverReloader,
                                 public DeviceFinder,
                                 public std::enable_shared_from_this<DriverDistribution> {
 public:
  DriverDistribution(std::shared_ptr<Driver> driver, std::shared_ptr<model::DriverCache> cache,
                     std::shared_ptr<DriverInstanceBase> instances,
                     std::shared_ptr<CoreTables> core,
                     std::shared_ptr<service::cron::CustomCron> cron, ReloadSettings settings);
  // Removes the jobs of every group from the scheduler.
  ~DriverDistribution() override;
  DriverDistribution(const DriverDistribution&) = delete;
  DriverDistribution& operator=(const DriverDistribution&) = delete;

  // Reads the group and its tables, replaces the group's job and distributes. With source
  // "grpc" a failure after the instance list was read is also recorded as a Start error for
  // every connected service of the group's driver type in the project.
  Error Reload(const Context& ctx, std::string_view source, const std::string& project_id,
               const std::string& group_id) override;

  // Distributes tables among the running instances of the list and sends each its start
  // configuration. The group's device settings (null: none) replace every instance's.
  Error reload(const Context& ctx, const std::string& project_id, const Instances& instances,
               const nlohmann::json& group_device, const Tables& tables);
  // The group's tables; without the lazy distribution, devices that are disabled or off are
  // dropped.
  Result<Tables> query(const Context& ctx, const std::string& project_id,
                       const std::string& driver_type, const std::string& group_id,
                       const std::string& distributed);
  // Every instance gets every table; every device lists every instance, in list order.
  StartConfigs all(const Context& ctx, const std::string& project_id, const Instances& enabled,
                   const std::vector<std::shared_ptr<const entity::SharedTable>>& tables);
  // Contiguous runs of ⌊t/n⌋ tables, the remainder to the last; one table each when n ≥ t.
  StartConfigs loadBalance(const Context& ctx, const std::string& project_id,
                           const Instances& enabled,
                           const std::vector<std::shared_ptr<const entity::SharedTable>>& tables);
  // Sends every configuration at once; the first failure (130010031, data {"id"}) ends the
  // waits of the others and is returned.
  Error reloadData(const Context& ctx, const std::string& project_id, const StartConfigs& configs);
  // The configuration of one device for the instance that asks; the instance joins the
  // device's cache entry under the lazy distribution, under the others only when no other
  // instance is listed there.
  Result<entity::TableDataSchemaConfig> FindDevice(const Context& ctx,
                                                   const std::string& project_id,
                                                   const std::string& driver_type,
                                                   const std::string& service_id,
                                                   const std::string& table_id,
                                                   const std::string& device_id);
  // FindDevice as JSON.
  Result<std::string> FindDeviceConfig(const Context& ctx, const std::string& project_id,
                                       const std::string& driver_type,
                                       const std::string& service_id,
                                       const std::string& table_id,
                                       const std::string& device_id) override;

  // Replaces the group's job by one for the main instance's autoReload setting (or by none).
  Error autoReload(const Context& ctx, const std::string& project_id, const std::string& group_id,
                   const Instances& instances, const Tables& tables);
  // The scheduler's entry of the group's job; 0 when it has none.
  service::cron::EntryID JobOf(const std::string& project_id, const std::string& group_id);

  model::DriverCache& Cache() const { return *cache_; }

 private:
  struct AutoReloadRunning {
    std::mutex lock;
    service::cron::EntryID EntryID = 0;
  };
  struct JobState;

  void RecordStartError(const std::string& project_id, const std::string& driver_type,
                        const Error& err);
  void RunJob(JobState& job);

  std::shared_ptr<Driver> driver_;
  std::shared_ptr<model::DriverCache> cache_;
  std::shared_ptr<DriverInstanceBase> instances_;
  std::shared_ptr<CoreTables> core_;
  std::shared_ptr<service::cron::CustomCron> cron_;
  ReloadSettings settings_;

  std::mutex jobs_mu_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<AutoReloadRunning>> jobs_;
};

}  // namespace velqor::bll
