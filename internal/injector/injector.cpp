#include "internal/injector/injector.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <tuple>

#include "apiclient/dataaquisition/data_aquisition.h"
#include "internal/api/driver.h"
#include "internal/api/records.h"
#include "internal/bll/command_records.h"
#include "internal/config/config.h"
#include "internal/router/router.h"
#include "internal/swagger/docs.h"
#include "json/copy.h"
#include "jsrun/jsrun.h"
#include "logger/logger.h"
#include "service/config/store.h"
#include "service/etcd/settings_source.h"
#include "service/flow/timefilter/timefilter.h"
#include "service/init/auther/auther.h"
#include "service/middleware/grpc/token.h"
#include "service/middleware/grpc/transport.h"
#include "service/middleware/http/token.h"

namespace velqor::internal {

using config::C;

Result<Started<void>> RunSteps(const std::vector<Step>& steps) {
  auto done = std::make_shared<std::vector<CleanFunc>>();
  auto unwind = [done] {
    for (auto it = done->rbegin(); it != done->rend(); ++it) {
      if (*it) (*it)();
    }
    done->clear();
  };
  for (const auto& s : steps) {
    auto r = s.make();
    if (!r.ok()) {
      unwind();
      return r.error();
    }
    done->push_back(r->clean);
  }
  return Started<void>{unwind};
}

void InitLogger() {
  logger::Config c = C.App.Log;
  c.Syslog.ServiceName = C.App.ServerName;
  logger::InitLogger(c);
}

Result<Started<std::shared_ptr<service::redisdb::Client>>> InitRedisDB() {
  return service::redisdb::NewRedisDB(C.App.Redis);
}

Result<Started<std::shared_ptr<service::etcd::Client>>> InitEtcd() {
  return service::etcd::New(service::etcd::FromSettings(C.App.Etcd));
}

Result<Started<std::shared_ptr<apiclient::Client>>> InitAPIClient(std::shared_ptr<service::etcd::Client> etcd) {
  apiclient::config::Config cfg;
  VELQOR_RETURN_IF_ERROR(json::CopyByJson(&cfg, &C.App.API));
  apiclient::NewClientOptions opts;
  opts.store.merge = [](const nlohmann::json& tree) { return service::config::Store().Merge(tree); };
  opts.store.get = [](const std::string& path) -> nlohmann::json {
    auto v = service::config::Store().Get(path);
    return v ? *v : nlohmann::json();
  };
  return apiclient::NewClient(std::move(etcd), cfg, std::move(opts));
}

Result<Started<void>> InitJsRunner() {
  jsrun::Settings s;
  s.HandlerTimeout = std::chrono::seconds(C.Service.Timeout);
  VELQOR_RETURN_IF_ERROR(jsrun::Init(s));
  return Started<void>{[] { jsrun::Shutdown(); }};
}

Error GrpcRouter::Register(app::GrpcServer& server) {
  RegisterAPI(server);
  return {};
}

void GrpcRouter::RegisterAPI(app::GrpcServer& server) {
  // A stock probe names the service it checks: each one offered here is known to health.
  if (driver_) {
    server.RegisterService(driver_.get());
    server.AddHealthService(::driver::DriverService::service_full_name());
  }
  if (instances_) {
    server.RegisterService(instances_.get());
    server.AddHealthService(::driver::DriverInstanceService::service_full_name());
  }
}

Result<std::shared_ptr<bll::OperationClient>> InitOperation(Context stop) {
  bll::OperationSettings s;
  s.stop = std::move(stop);
  s.address = C.App.Operation.Address;
  s.private_key = C.Service.OperationPrivateKey;
  s.ca_file = C.App.Operation.CAFile;
  return bll::OperationClient::New(std::move(s));
}

namespace {

// A step over a creator: stores the made object into its slot and keeps its clean function.
template <class T>
Result<Started<void>> Keep(Result<Started<T>> made, T& slot) {
  VELQOR_RETURN_IF_ERROR(made);
  slot = std::move(made->value);
  return Started<void>{std::move(made->clean)};
}

// The groups' one/cluster instances, for the debug and HTTP-proxy requests.
class GroupInstances final : public bll::GroupInstances {
 public:
  explicit GroupInstances(std::shared_ptr<bll::DriverInstanceBase> base) : base_(std::move(base)) {}
  Result<std::vector<entity::DriverInstanceSchema>> QueryOneOrClusterInstance(
      const Context& ctx, const std::string& project_id, const std::string& group_id) override {
    return base_->QueryOneOrClusterInstance(ctx, project_id, group_id);
  }

 private:
  std::shared_ptr<bll::DriverInstanceBase> base_;
};

// A step whose object needs no release.
Started<void> NothingToRelease() {
  return Started<void>{[] {}};
}

// The steps of InjectorSteps, one function each, in the order of its table.

Result<Started<void>> MakeRedis(Injector& inj) { return Keep(InitRedisDB(), inj.RedisDB); }

Result<Started<void>> MakeAuth(Injector& inj) {
  auto a = service::auther::NewAuth(inj.RedisDB, C.App.JWTAuth);
  VELQOR_RETURN_IF_ERROR(a);
  inj.Auth = *a;
  return NothingToRelease();
}

Result<Started<void>> MakeEtcd(Injector& inj) { return Keep(InitEtcd(), inj.Client); }

Result<Started<void>> MakeJsRunner(Injector&) { return InitJsRunner(); }

Result<Started<void>> MakeAPIClient(Injector& inj) {
  return Keep(InitAPIClient(inj.Client), inj.APIClient);
}

Result<Started<void>> MakeRelDB(Injector& inj) {
  return Keep(service::reldb::NewDB(C.App.reldb), inj.DB);
}

// The automatic reloads' jobs read the store and call the platform: stopped, and the runs
// still going joined, before either is released.
Result<Started<void>> MakeCron(Injector& inj) {
  VELQOR_RETURN_IF_ERROR(Keep(service::cron::InitCron(), inj.Cron));
  return Started<void>{[cron = inj.Cron] {
    cron->Stop();
    cron->Wait();
  }};
}

Result<Started<void>> MakeModels(Injector& inj) {
  inj.DriverRegistry = std::make_shared<model::ProjectService>();
  inj.DriverErrors = std::make_shared<model::ProjectDriverError>();
  inj.DriverBll = std::make_shared<bll::Driver>(inj.DriverRegistry, inj.DriverErrors);
  inj.DriverInstanceModel =
      std::make_shared<model::DriverInstance>(inj.DB, model::NewCoreUsers(inj.APIClient));
  return NothingToRelease();
}

// Operation-service requests outlive their callers; the stop ends them with the detached HTTP
// calls.
Result<Started<void>> MakeOperation(Injector& inj) {
  std::tie(inj.Unbound, inj.StopUnbound) = WithCancel(Context::Background());
  auto made = InitOperation(inj.Unbound);
  if (!made.ok()) return made.error();
  inj.Operation = *made;
  return Started<void>{inj.StopUnbound};
}

Result<Started<void>> MakeBusinessObjects(Injector& inj) {
  inj.DriverInstanceBaseBll =
      std::make_shared<bll::DriverInstanceBase>(inj.DriverInstanceModel, inj.Operation);
  inj.DriverInstanceBll = std::make_shared<bll::DriverInstance>(inj.DriverInstanceBaseBll);
  inj.DriverInstall =
      std::make_shared<bll::DriverInstall>(inj.DriverInstanceBaseBll, inj.Operation);
  inj.DriverCache = std::make_shared<model::DriverCache>();
  inj.Distribution = std::make_shared<bll::DriverDistribution>(
      inj.DriverBll, inj.DriverCache, inj.DriverInstanceBaseBll,
      std::make_shared<bll::CoreTablesClient>(inj.APIClient),
      std::make_shared<service::cron::CustomCron>(inj.Cron),
      bll::ReloadSettings{std::chrono::seconds(C.Service.Timeout), Clock::Real()});
  return NothingToRelease();
}

Result<Started<void>> MakeDataAquisition(Injector& inj) {
  inj.DataAquisition = apiclient::dataaquisition::NewDataAquisitionClient(inj.APIClient);
  return NothingToRelease();
}

Result<Started<void>> MakeFlowTriggers(Injector& inj) {
  inj.Caches = std::make_shared<service::cache::Caches>(Clock::Real());
  service::flow::Deps deps;
  deps.redis = inj.RedisDB;
  deps.data = inj.DataAquisition;
  deps.engine = bll::NewFlowEngine(inj.APIClient);
  deps.caches = inj.Caches;
  // A record filter's dynamic time words mean the moment the flow fires.
  deps.rewrite = [clock = deps.clock](const Context& ctx, nlohmann::json& filter,
                                      const service::flow::ExcelColNameTypeExtMap& columns,
                                      const std::string& flowId) {
    service::flow::FormatTableDataFilterInMap(ctx, *clock, filter, columns, flowId);
  };
  inj.FlowTriggers = std::make_shared<bll::FlowTriggers>(std::move(deps));
  return NothingToRelease();
}

// The template evaluator: no part of the service evaluates flow templates yet; only the
// injector's test reads Templates.
Result<Started<void>> MakeFlowTemplates(Injector& inj) {
  service::flow::expr::Init();
  auto c = std::make_shared<service::flow::expr::Context>();
  c->DataClient = inj.DataAquisition;
  c->RedisClient = inj.RedisDB;
  c->Caches = inj.Caches;
  c->Run = [](const Context& ctx, std::string_view scope, std::string_view script,
              const std::vector<nlohmann::json>& args) {
    return jsrun::Default().RunIn(ctx, scope, script, args);
  };
  inj.Templates = std::move(c);
  return NothingToRelease();
}

Result<Started<void>> MakeRecords(Injector& inj) {
  auto platform = model::NewCorePlatformRecords(inj.APIClient);
  inj.DriverInstructModel = std::make_shared<model::DriverInstruct>(inj.DB, platform);
  inj.DriverInstructLogModel = std::make_shared<model::DriverInstructLog>(inj.DB);
  inj.DriverEventModel = std::make_shared<model::DriverEvent>(inj.DB, platform);
  inj.DriverInstructBll =
      std::make_shared<bll::DriverInstruct>(inj.DriverInstructModel, inj.DriverInstructLogModel);
  bll::DriverInstructLogOptions log_opts;
  log_opts.close_driver_instruct = C.Service.CloseDriverInstruct;
  log_opts.instructs = inj.DriverInstructModel;
  inj.DriverInstructLogBll =
      std::make_shared<bll::DriverInstructLog>(inj.DriverInstructLogModel, log_opts);
  // Flows of events run on the events' own pool; its clean-up joins them.
  VELQOR_ASSIGN_OR_RETURN(auto events, bll::NewDriverEvent(inj.DriverEventModel, inj.FlowTriggers));
  inj.DriverEventBll = events.value;
  return Started<void>{events.clean};
}

Result<Started<void>> MakeCommandPipeline(Injector& inj) {
  bll::DriverDeps deps;
  deps.exchange = inj.DriverBll;
  // The cache the reloads fill: commands go to the instance a reload gave the device.
  deps.cache = inj.DriverCache;
  deps.platform = bll::NewCorePlatform(inj.APIClient);
  deps.records = bll::NewStoredRecords(inj.DriverInstructModel, inj.DriverInstructLogModel);
  deps.flows = inj.FlowTriggers;
  deps.instances = std::make_shared<GroupInstances>(inj.DriverInstanceBaseBll);
  deps.settings = {C.Service.CloseDriverInstruct, C.Service.CloseLogWithService,
                   C.Service.ShowAllCommand, C.Service.CommandMaxRetry};
  // Batch tries, schema, debug and proxy waits whose caller sets no deadline.
  deps.settings.WaitBound = std::chrono::seconds(C.Service.Timeout);
  deps.settings.BatchMaxDevices = static_cast<size_t>(C.Service.BatchMaxDevices);
  // Refused beyond what a size can count, rather than wrapping.
  constexpr int64_t kMaxResultsMiB = static_cast<int64_t>(SIZE_MAX >> 21);
  deps.settings.BatchResultsBudget =
      static_cast<size_t>(std::min(C.Service.BatchResultsLimit, kMaxResultsMiB)) << 20;
  inj.DriverCommands = bll::NewDriver(std::move(deps));
  // Anything still waiting on a driver ends now, and the batch tries are joined before the
  // records, flows, store, script runner and platform client they use go.
  return Started<void>{[c = inj.DriverCommands] {
    if (!c->Stop(kDrainBound)) {
      logger::Warnf("批量指令未在%v内结束", kDrainBound.count() / 1000.0);
    }
  }};
}

// Slot: the other models and business objects and CustomCron.
Result<Started<void>> MakeBackground(Injector& inj) {
  inj.Tasks = std::make_shared<TaskGroup>(kBackgroundThreads);
  return NothingToRelease();
}

Result<Started<void>> MakePlans(Injector& inj) {
  auto made = service::cron::InitCron();
  VELQOR_RETURN_IF_ERROR(made);
  inj.PlanCron = made->value;
  inj.InstructCycleModel = std::make_shared<model::InstructCycle>(
      inj.DB, model::NewCorePlanPlatform(inj.APIClient), inj.DriverInstructLogModel, inj.Tasks);
  inj.InstructCycleBll = std::make_shared<bll::InstructCycle>(
      inj.InstructCycleModel, inj.PlanCron, model::NewCorePlatformRecords(inj.APIClient));
  // Cleared and stopped, and its running jobs joined, before the store is released.
  CleanFunc clean = [cron = inj.PlanCron] {
    for (const auto& e : cron->Entries()) cron->Remove(e.ID);
    cron->Stop();
    cron->Wait();
  };
  auto [ctx, cancel] = WithTimeout(Context::Background(), kPlanProjectsBound);
  Error started = inj.InstructCycleBll->Start(ctx);
  cancel();
  if (started) {
    clean();
    return started;
  }
  return Started<void>{clean};
}

Result<Started<void>> MakeProviders(Injector& inj) {
  provider::DriverProviderOptions opts;
  if (C.Service.StreamQueueLimit > 0) {
    opts.stream_queue_bytes = static_cast<size_t>(C.Service.StreamQueueLimit) << 20;
  }
  if (C.Service.StreamWindow > 0) {
    opts.stream_window_bytes = static_cast<size_t>(C.Service.StreamWindow) << 10;
  }
  for (size_t k = 0; k < model::kStreamKinds; ++k) {
    const bool start = static_cast<model::StreamKind>(k) == model::StreamKind::kStart;
    opts.stream_stall[k] = std::chrono::seconds(config::StreamStallSeconds(C, start));
  }
  // The limit the gRPC server is built with, which driver processes share.
  opts.max_message_bytes = static_cast<size_t>(app::MaxMessageBytes(C.App.Server.GRPC.Limit));
  opts.devices = inj.Distribution;
  opts.events = inj.DriverEventBll;
  opts.instruct_logs = inj.DriverInstructLogBll;
  opts.commands = inj.DriverCommands;
  opts.auth = inj.Auth;
  opts.tables = provider::NewCoreTableData(inj.APIClient);
  opts.cache = inj.DriverCache;
  inj.DriverProvider = std::make_shared<provider::DriverProvider>(
      inj.DriverBll, std::make_shared<bll::StoredInstances>(inj.DriverInstanceModel),
      inj.Distribution, opts);
  inj.DriverInstanceProvider =
      std::make_shared<provider::DriverInstanceProvider>(inj.Auth, inj.DriverInstanceBll);
  // Held until the injector's clean-up, which runs after the server has stopped.
  return Started<void>{[p = inj.DriverProvider, i = inj.DriverInstanceProvider]() mutable {
    i.reset();
    p.reset();
  }};
}

Result<Started<void>> MakeRouters(Injector& inj) {
  auto driver_bll = api::NewDriverBll(inj.DriverCommands, inj.Distribution, inj.DriverInstall);
  api::DetachedCalls detached{inj.Unbound, std::chrono::seconds(C.Service.Timeout), Clock::Real()};
  auto http_router = std::make_shared<router::Router>(
      std::make_shared<api::Driver>(inj.Auth, driver_bll, detached),
      std::make_shared<api::DriverInstance>(inj.Auth, inj.DriverInstanceBll),
      std::make_shared<api::DriverInstruct>(inj.DriverInstructBll),
      std::make_shared<api::DriverInstructLog>(inj.DriverInstructLogBll),
      std::make_shared<api::DriverEvent>(inj.DriverEventBll),
      std::make_shared<api::InstructCycleApi>(inj.Auth, inj.InstructCycleBll,
                                              C.Service.TrustedProxies));
  inj.HttpRouter = http_router;
  // The API document, from the table just built, before any server starts.
  std::vector<swagger::Operation> ops;
  for (const auto& r : http_router->Table()) ops.push_back({r.method, r.path, r.handler});
  VELQOR_RETURN_IF_ERROR(swagger::Register(ops));
  inj.GrpcRouter = std::make_shared<GrpcRouter>(inj.DriverProvider, inj.DriverInstanceProvider);
  return Started<void>{inj.StopUnbound};
}

}  // namespace

// Shutdown: every pool, timer and background task has one owner, and the owner's clean-up
// joins it (within kDrainBound) before the clean-ups of anything it uses run. Clean-ups run
// newest first, so a step that starts work stands after every step whose objects that work
// uses, and its own clean-up stops and joins that work. What joins each one:
// - Tasks ("background", the plans' work): ShutdownSequence drains it before any clean-up.
// - the servers' handler workers: the application's clean-up, before the injector's.
// - installs and proxy calls (Detached): ended first thing at shutdown.
// - the provider's instance reads and reloads ("providers"): drained when the provider is
//   released, after the servers stopped and before the distribution, store and clients go.
// - PlanCron ("plans"): cleared, stopped and its running jobs joined before the store goes.
// - the batch queue ("command pipeline"): DriverCommands::Stop, before the records, flows,
//   store, script runner and platform client go.
// - the driver events' pool ("records"): joined before the flows, store and clients go.
// - Cron ("cron", the automatic reloads): made after the store and the platform client,
//   stopped and its running jobs joined before them.
// - the script runner's sweep ("jsrun"): jsrun::Shutdown joins it.
std::vector<Step> InjectorSteps(Injector& inj) {
  auto step = [&inj](std::string name, Result<Started<void>> (*make)(Injector&)) {
    return Step{std::move(name), [&inj, make] { return make(inj); }};
  };
  return {
      step("redis", MakeRedis),
      step("auth", MakeAuth),
      step("etcd", MakeEtcd),
      step("jsrun", MakeJsRunner),
      step("apiclient", MakeAPIClient),
      step("reldb", MakeRelDB),
      step("cron", MakeCron),
      step("models", MakeModels),
      step("operation", MakeOperation),
      step("business objects", MakeBusinessObjects),
      step("data acquisition", MakeDataAquisition),
      step("flow triggers", MakeFlowTriggers),
      step("flow templates", MakeFlowTemplates),
      step("records", MakeRecords),
      step("command pipeline", MakeCommandPipeline),
      step("background", MakeBackground),
      step("plans", MakePlans),
      step("providers", MakeProviders),
      step("routers", MakeRouters),
  };
}

Result<Started<Injector>> BuildInjector() {
  Started<Injector> b;
  auto steps = RunSteps(InjectorSteps(b.value));
  VELQOR_RETURN_IF_ERROR(steps);
  b.clean = steps->clean;
  return b;
}

CleanFunc ShutdownSequence(std::shared_ptr<TaskGroup> tasks, std::chrono::milliseconds bound,
                           CleanFunc app_clean, CleanFunc injector_clean) {
  return [tasks, bound, app_clean, injector_clean] {
    if (tasks && !tasks->Drain(bound)) {
      logger::Warnf("后台任务未在%v内结束", bound.count() / 1000.0);
    }
    if (app_clean) app_clean();
    if (injector_clean) injector_clean();
  };
}

Error CheckSettings(const config::Config& c) {
  if (c.App.ServerName.empty()) return errors::Wrap(errors::New(app::kErrNoName), "App.ServerName");
  return {};
}

Option SetConfigFile(std::string path) {
  return [path = std::move(path)](options& o) { o.ConfigFile = path; };
}

Option SetVersion(std::string version) {
  return [version = std::move(version)](options& o) { o.Version = version; };
}

Result<Started<void>> Init(const Context& ctx, const std::vector<Option>& opts) {
  options o;
  for (const auto& f : opts) f(o);
  config::MustLoad(o.ConfigFile);
  config::PrintWithJSON();
  logger::WithContext(ctx).Infof(kStartLine, C.App.RunMode, o.Version, static_cast<int64_t>(::getpid()));
  InitLogger();
  VELQOR_RETURN_IF_ERROR(CheckSettings(C));

  auto built = BuildInjector();
  VELQOR_RETURN_IF_ERROR(built);
  Injector& inj = built->value;
  CleanFunc injector_clean = built->clean;

  // The driver processes' own calls need no token; streams pass no unary middleware anyway.
  static const std::vector<std::string> kNoToken = {
      "/driver.DriverService/HealthCheck",     "/driver.DriverService/Event",
      "/driver.DriverService/CommandLog",      "/driver.DriverService/FindTableData",
      "/driver.DriverService/UpdateTableData", "/driver.DriverService/SchemaStream",
      "/driver.DriverService/StartStream",     "/driver.DriverService/RunStream",
      "/driver.DriverService/WriteTagStream",  "/driver.DriverService/BatchRunStream",
      "/driver.DriverService/DebugStream"};
  const std::string& root = C.App.Root.UserName;
  app::Http http{inj.HttpRouter, {middleware::http::TokenMiddleware(inj.Auth, root)}, C.Service.TrustedProxies};
  app::Grpc grpc{inj.GrpcRouter,
                 {middleware::grpc::TokenMiddleware(middleware::grpc::FromAuther(inj.Auth), root,
                                                    {middleware::grpc::AllowOperationSkipper(kNoToken)})}};
  auto started = app::InitApp(inj.Client, &http, &grpc, C.App);
  if (!started.ok()) {
    injector_clean();
    return started.error();
  }
  // Installs and proxy calls are bound to no request: they end first, so that neither the
  // drain nor the servers' grace waits for them.
  CleanFunc shutdown = ShutdownSequence(inj.Tasks, kDrainBound, started->clean, injector_clean);
  return Started<void>{[stop = inj.StopUnbound, shutdown] {
    stop();
    shutdown();
  }};
}

}  // namespace velqor::internal
