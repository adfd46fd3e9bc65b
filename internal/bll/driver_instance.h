// The driver-instance business objects: creation with its checks, changes, reading with the
// creator's user record, listing with the running state of the instances' containers from the
// operation service, deletion that also removes the instance's driver there, and the group
// lookups of reloads, debug and proxy requests.
//
// Every operation takes the caller's Context first and the project id second. Creating,
// changing or deleting an instance triggers no reload. Errors carry HTTP status 400; those of
// the checks name their field. Stateless: any number of tasks may call at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "errors/error.h"
#include "internal/bll/operation.h"
#include "internal/bll/reload.h"
#include "internal/model/entity/driver_instance.h"
#include "internal/model/model/driver_instance.h"
#include "json/record.h"
#include "service/reldb/query.h"

namespace velqor::bll {

inline constexpr int64_t kCodeNoDriverType = 130030008;
inline constexpr int64_t kCodeBadRunMode = 130030009;
inline constexpr int64_t kCodeBadDistributed = 130030010;
inline constexpr int64_t kCodeStateSigning = 130030021;
inline constexpr int64_t kCodeStateBadBody = 130030022;
inline constexpr int64_t kCodeStateRefused = 130030023;
inline constexpr int64_t kCodeRemoveSigning = 130030024;
inline constexpr int64_t kCodeRemoveBadBody = 130030025;
inline constexpr int64_t kCodeRemoveRefused = 130030026;
inline constexpr int64_t kCodeNoInstance = 130030027;

inline constexpr std::string_view kNoDriverType = "驱动类型不能为空";
inline constexpr std::string_view kBadRunMode = "运行模式不是[One,Cluster,node]之一";
inline constexpr std::string_view kBadDistributed = "分配方式不是[all,average,customized]之一";
inline constexpr std::string_view kNoInstance = "未查到对应的驱动实例";
inline constexpr std::string_view kRemoveAfterDelete = "驱动实例已删除, 运维服务移除驱动失败: %s";
inline constexpr std::string_view kStateListLine = "查询驱动实例: 容器状态列表=%+v";
inline constexpr std::string_view kStateItemLine = "查询驱动实例: driverInstanceSchemas=%+v name=%s";

inline constexpr std::string_view kStateNone = "none";
inline constexpr std::string_view kVersionNone = "v4.0.0";

// The operation service's answer about the running services.
struct ServiceJson {
  std::string Name;
  std::string State;
  std::string Version;
  VELQOR_FIELDS(ServiceJson, VELQOR_F(Name, "name"), VELQOR_F(State, "state"),
                VELQOR_F(Version, "version"))
};
struct ServiceInfo {
  std::string RunEnv;
  std::vector<ServiceJson> Services;
  VELQOR_FIELDS(ServiceInfo, VELQOR_F(RunEnv, "runEnv"), VELQOR_F(Services, "services"))
};

class DriverInstanceBase {
 public:
  DriverInstanceBase(std::shared_ptr<model::DriverInstance> model,
                     std::shared_ptr<OperationClient> operation);

  // Checks, completes (id, group id, user) and stores the instance; the caller sees the
  // completed instance.
  Error Create(const Context& ctx, const std::string& project_id, const std::string& user_id,
               entity::DriverInstanceSchema& instance);
  Error Update(const Context& ctx, const std::string& project_id, const std::string& id,
               entity::DriverInstanceSchema instance);
  Error Replace(const Context& ctx, const std::string& project_id, const std::string& id,
                entity::DriverInstanceSchema instance);
  // The instance with its creator's whole user record; an empty instance for an unknown id.
  Result<entity::DriverInstanceSchema> Get(const Context& ctx, const std::string& project_id,
                                           const std::string& id);
  // A projection {"state": 1} also asks the operation service for states and versions.
  Result<model::InstanceList> Query(const Context& ctx, const std::string& project_id,
                                    service::reldb::QueryOption query);
  // Deletes the row, then asks the operation service to remove the driver. A removal that
  // cannot be sent (no key, an unusable address) is refused first and leaves the row; once the
  // row is deleted it stays deleted whatever the answer, and a failure says so in its message.
  // An unknown id fails with the not-found error, sending nothing.
  Error Delete(const Context& ctx, const std::string& project_id, const std::string& id);
  // The instances of a group (130030027 when none).
  Result<std::vector<entity::DriverInstanceSchema>> QueryInstance(const Context& ctx,
                                                                  const std::string& project_id,
                                                                  const std::string& group_id);
  // The group's instances that are not cluster nodes (130030027 when none).
  Result<std::vector<entity::DriverInstanceSchema>> QueryOneOrClusterInstance(
      const Context& ctx, const std::string& project_id, const std::string& group_id);

  // The ids of the group's disabled instances.
  Result<std::vector<std::string>> QueryDisabledInstance(const Context& ctx,
                                                         const std::string& project_id,
                                                         const std::string& group_id);

  model::DriverInstance& Model() const { return *model_; }
  const OperationClient& Operation() const { return *operation_; }

 private:
  // A write that ran beside another of the same id or name stored its row between the checks
  // and the statement, and the table's unique key refused this one: the check's answer, else err.
  Error AsTheCheckWould(const Context& ctx, const std::string& project_id, const std::string& id,
                        const std::string& name, bool new_id, Error err);

  std::shared_ptr<model::DriverInstance> model_;
  std::shared_ptr<OperationClient> operation_;
};

// What the HTTP handlers and the gRPC provider reach the logic through.
class DriverInstance {
 public:
  explicit DriverInstance(std::shared_ptr<DriverInstanceBase> base) : base_(std::move(base)) {}

  Error Create(const Context& ctx, const std::string& project_id, const std::string& user_id,
               entity::DriverInstanceSchema& instance) {
    return base_->Create(ctx, project_id, user_id, instance);
  }
  Error Update(const Context& ctx, const std::string& project_id, const std::string& id,
               entity::DriverInstanceSchema instance) {
    return base_->Update(ctx, project_id, id, std::move(instance));
  }
  Error Replace(const Context& ctx, const std::string& project_id, const std::string& id,
                entity::DriverInstanceSchema instance) {
    return base_->Replace(ctx, project_id, id, std::move(instance));
  }
  Result<entity::DriverInstanceSchema> Get(const Context& ctx, const std::string& project_id,
                                           const std::string& id) {
    return base_->Get(ctx, project_id, id);
  }
  Result<model::InstanceList> Query(const Context& ctx, const std::string& project_id,
                                    service::reldb::QueryOption query) {
    return base_->Query(ctx, project_id, std::move(query));
  }
  Error Delete(const Context& ctx, const std::string& project_id, const std::string& id) {
    return base_->Delete(ctx, project_id, id);
  }

  DriverInstanceBase& Base() const { return *base_; }

 private:
  std::shared_ptr<DriverInstanceBase> base_;
};

// The driver streams' view of the stored instances: a (project, id) without stored instance,
// also in a project whose tables do not exist yet, is an empty instance. The seven streams of
// one process connect at once, so an instance found is remembered for `ttl` (on `clock`).
class StoredInstances final : public DriverInstanceReader {
 public:
  static constexpr std::chrono::seconds kDefaultTTL{5};
  explicit StoredInstances(std::shared_ptr<model::DriverInstance> model,
                           std::shared_ptr<Clock> clock = Clock::Real(),
                           std::chrono::milliseconds ttl = kDefaultTTL)
      : model_(std::move(model)), clock_(std::move(clock)), ttl_(ttl) {}
  Result<InstanceRef> Get(const Context& ctx, const std::string& project_id,
                          const std::string& id) override;

 private:
  struct Entry {
    InstanceRef ref;
    Clock::TimePoint until;
  };
  std::shared_ptr<model::DriverInstance> model_;
  std::shared_ptr<Clock> clock_;
  std::chrono::milliseconds ttl_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Entry> cache_;
};

}  // namespace velqor::bll
