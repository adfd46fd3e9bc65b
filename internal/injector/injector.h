// The driver service's composition root: every long-lived object is made here once, on the
// main task, in a fixed order, before any server starts; and the start function that ties the
// settings, the logger, these objects and the application together.
#pragma once

#include "service/pkg/auth/auth.h"
#include "service/reldb/client.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apiclient/client.h"
#include "base/context.h"
#include "base/started.h"
#include "base/task_group.h"
#include "errors/error.h"
#include "internal/bll/driver.h"
#include "internal/bll/driver_event.h"
#include "internal/bll/driver_instruct.h"
#include "internal/bll/driver_commands.h"
#include "internal/bll/driver_install.h"
#include "internal/bll/driver_instance.h"
#include "internal/bll/driver_reload.h"
#include "internal/bll/flow_triggers.h"
#include "internal/bll/instruct_cycle.h"
#include "internal/bll/operation.h"
#include "internal/config/config.h"
#include "internal/grpc/provider/driver_instance_provider.h"
#include "internal/grpc/provider/driver_provider.h"
#include "internal/model/model/driver_error.h"
#include "internal/model/model/driver_service.h"
#include "service/app/app.h"
#include "service/cron/cron.h"
#include "service/etcd/client.h"
#include "service/flow/expr/expr.h"
#include "service/interfaces/data_aquisition.h"
#include "service/redisdb/redisdb.h"

namespace velqor::internal {

// One creation step: makes its object (storing it where the step's closure says) and hands
// back the clean function that releases it. A failing step has released its own partial
// resources.
struct Step {
  std::string name;
  std::function<Result<Started<void>>()> make;
};

// Runs the steps in order. When one fails, the clean functions of the steps already done run
// newest first and its error is returned. Otherwise the returned clean function runs them all,
// newest first.
Result<Started<void>> RunSteps(const std::vector<Step>& steps);

struct Injector {
  std::shared_ptr<service::auth::Auther> Auth;
  std::shared_ptr<service::etcd::Client> Client;
  std::shared_ptr<app::IRouter> HttpRouter;
  std::shared_ptr<app::GrpcIRouter> GrpcRouter;

  // Shared by the objects that the routers and providers are made from.
  std::shared_ptr<service::redisdb::Client> RedisDB;
  std::shared_ptr<service::cron::Cron> Cron;
  std::shared_ptr<apiclient::Client> APIClient;
  std::shared_ptr<service::reldb::DBClient> DB;
  // Background work started by the business objects; drained at shutdown before any clean-up.
  std::shared_ptr<TaskGroup> Tasks;

  // The models and business objects.
  std::shared_ptr<model::ProjectService> DriverRegistry;  // the connected driver processes
  std::shared_ptr<model::ProjectDriverError> DriverErrors;
  std::shared_ptr<bll::Driver> DriverBll;
  std::shared_ptr<model::DriverInstance> DriverInstanceModel;
  std::shared_ptr<bll::OperationClient> Operation;  // the operation service
  std::shared_ptr<bll::DriverInstanceBase> DriverInstanceBaseBll;
  std::shared_ptr<bll::DriverInstance> DriverInstanceBll;
  std::shared_ptr<bll::DriverInstall> DriverInstall;
  std::shared_ptr<model::DriverCache> DriverCache;  // which instances serve a device
  // The distribution of configuration: what the start streams reload with, and the jobs.
  std::shared_ptr<bll::DriverDistribution> Distribution;
  // The flow triggers' door to the platform's records, over APIClient.
  std::shared_ptr<service::interfaces::DataAquisitionClient> DataAquisition;
  // The memory level of the record caches and the flow triggers over them. The triggers of
  // driver events run on DriverEventBll's pool, joined in the records step's clean-up, which
  // runs before the Redis and platform clients are released.
  std::shared_ptr<service::cache::Caches> Caches;
  std::shared_ptr<bll::FlowTriggers> FlowTriggers;
  // What an evaluation of flow templates runs over (the clients, the caches above and the
  // process's script runner with its time limit); an evaluation copies it and sets Variables.
  std::shared_ptr<const service::flow::expr::Context> Templates;
  // The clean and archive plans: their own job scheduler, the plan store and the scheduler.
  std::shared_ptr<service::cron::Cron> PlanCron;
  std::shared_ptr<model::InstructCycle> InstructCycleModel;
  std::shared_ptr<bll::InstructCycle> InstructCycleBll;
  // Command records, status logs and driver events. DriverEventBll's step joins its flow
  // tasks at clean-up, before the store goes.
  std::shared_ptr<model::DriverInstruct> DriverInstructModel;
  std::shared_ptr<model::DriverInstructLog> DriverInstructLogModel;
  std::shared_ptr<model::DriverEvent> DriverEventModel;
  std::shared_ptr<bll::DriverInstruct> DriverInstructBll;
  std::shared_ptr<bll::DriverInstructLog> DriverInstructLogBll;
  std::shared_ptr<bll::DriverEvent> DriverEventBll;
  // The command pipeline and tag writes over DriverBll's exchanges.
  std::shared_ptr<bll::DriverCommands> DriverCommands;
  // The gRPC providers, served through GrpcRouter. Their step's clean-up releases them, after
  // the application (and so the server) has stopped.
  std::shared_ptr<provider::DriverProvider> DriverProvider;
  std::shared_ptr<provider::DriverInstanceProvider> DriverInstanceProvider;
  // What the HTTP handlers that outlive their request (installs, proxy calls) and the
  // operation service's requests run below; StopUnbound ends them, first thing at shutdown.
  Context Unbound;
  CancelFunc StopUnbound;
};

inline constexpr size_t kBackgroundThreads = 16;
inline constexpr std::chrono::milliseconds kDrainBound{10000};
// How long start-up waits for the project list that the plan scheduler resumes from.
inline constexpr std::chrono::seconds kPlanProjectsBound{30};

// The steps that make inj, in creation order.
std::vector<Step> InjectorSteps(Injector& inj);

Result<Started<Injector>> BuildInjector();

// The clean function of a started service: background work drained within bound (its context
// ends then), then the application's clean function, then the injector's.
CleanFunc ShutdownSequence(std::shared_ptr<TaskGroup> tasks, std::chrono::milliseconds bound,
                           CleanFunc app_clean, CleanFunc injector_clean);

// The service's gRPC services: driver.DriverService from the driver provider, then
// driver.DriverInstanceService from the driver-instance provider. The providers must outlive
// the server; a null one is not registered.
class GrpcRouter final : public app::GrpcIRouter {
 public:
  explicit GrpcRouter(std::shared_ptr<provider::DriverProvider> driver = nullptr,
                      std::shared_ptr<provider::DriverInstanceProvider> instances = nullptr)
      : driver_(std::move(driver)), instances_(std::move(instances)) {}
  Error Register(app::GrpcServer& server) override;
  void RegisterAPI(app::GrpcServer& server);

 private:
  std::shared_ptr<provider::DriverProvider> driver_;
  std::shared_ptr<provider::DriverInstanceProvider> instances_;
};

// The operation-service client from the settings; a key that is given but unusable fails.
// Cancelling `stop` ends the requests still running.
Result<std::shared_ptr<bll::OperationClient>> InitOperation(Context stop);

// Start options.
struct options {
  std::string ConfigFile;
  std::string Version;
};
using Option = std::function<void(options&)>;
Option SetConfigFile(std::string path);
Option SetVersion(std::string version);

inline constexpr char kStartLine[] = "服务启动: 运行模式=%s,版本号=%s,进程号=%d";

// The start function's body: settings, start line, logger, injector, application.
Result<Started<void>> Init(const Context& ctx, const std::vector<Option>& opts);

// What the start needs of the loaded settings, checked before anything connects (the service's
// own checks come only after Redis, etcd and the platform were reached): each refusal names its
// setting.
Error CheckSettings(const config::Config& c);

// The thin constructors over the settings record.
void InitLogger();
Result<Started<std::shared_ptr<service::redisdb::Client>>> InitRedisDB();
Result<Started<std::shared_ptr<service::etcd::Client>>> InitEtcd();
Result<Started<std::shared_ptr<apiclient::Client>>> InitAPIClient(std::shared_ptr<service::etcd::Client> etcd);
// Starts the script runner with Timeout of the driver section as the bound of one script
// call; the clean function shuts the engine down (once per process: it cannot start again).
Result<Started<void>> InitJsRunner();

}  // namespace velqor::internal
