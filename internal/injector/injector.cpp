#include "internal/injector/injector.h"

#include "json/copy.h"
#include "service/init/auther/auther.h"
#include "service/middleware/grpc/token.h"
#include "service/middleware/grpc/transport.h"
#include "service/middleware/http/token.h"

#include <unistd.h>

#include "internal/config/config.h"
#include "jsrun/jsrun.h"
#include "json/copy.h"
#include "logger/logger.h"
#include "service/config/store.h"
#include "service/etcd/settings_source.h"

namespace velqor::internal {

using config::C;

Result<CleanFunc> RunSteps(const std::vector<Step>& steps) {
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
    done->push_back(*r);
  }
  return CleanFunc(unwind);
}

void InitLogger() {
  logger::Config c = C.App.Log;
  c.Syslog.ServiceName = C.App.ServerName;
  logger::InitLogger(c);
}

Result<std::pair<std::shared_ptr<service::redisdb::Client>, CleanFunc>> InitRedisDB() {
  auto [client, clean, err] = service::redisdb::NewRedisDB(C.App.Redis);
  if (err) return err;
  return std::make_pair(client, clean);
}

Result<service::etcd::Opened> InitEtcd() {
  return service::etcd::New(service::etcd::FromSettings(C.App.Etcd));
}

Result<apiclient::Created> InitAPIClient(std::shared_ptr<service::etcd::Client> etcd) {
  apiclient::config::Config cfg;
  if (Error e = json::CopyByJson(&cfg, &C.App.API)) return e;
  apiclient::NewClientOptions opts;
  opts.store.merge = [](const nlohmann::json& tree) { return service::config::Store().Merge(tree); };
  opts.store.get = [](const std::string& path) -> nlohmann::json {
    auto v = service::config::Store().Get(path);
    return v ? *v : nlohmann::json();
  };
  return apiclient::NewClient(std::move(etcd), cfg, std::move(opts));
}

Result<CleanFunc> InitJsRunner() {
  jsrun::Settings s;
  s.HandlerTimeout = std::chrono::seconds(C.Service.Timeout);
  if (Error e = jsrun::Init(s)) return e;
  return CleanFunc([] { jsrun::Shutdown(); });
}

Error Router::Register(web::Engine&) {
  // The driver API's handlers register their groups here as they are added.
  return {};
}

Error GrpcRouter::Register(app::GrpcServer& server) {
  // The driver-instance provider joins here once it exists.
  if (driver_) server.RegisterService(driver_.get());
  return {};
}

std::vector<Step> InjectorSteps(Injector& inj) {
  return {
      {"redis",
       [&inj]() -> Result<CleanFunc> {
         auto r = InitRedisDB();
         if (!r.ok()) return r.error();
         inj.RedisDB = r->first;
         return r->second;
       }},
      {"auth",
       [&inj]() -> Result<CleanFunc> {
         auto a = service::auther::NewAuth(inj.RedisDB, C.App.JWTAuth);
         if (!a.ok()) return a.error();
         inj.Auth = *a;
         return CleanFunc([] {});
       }},
      {"etcd",
       [&inj]() -> Result<CleanFunc> {
         auto r = InitEtcd();
         if (!r.ok()) return r.error();
         inj.Client = r->client;
         return r->clean;
       }},
      {"cron",
       [&inj]() -> Result<CleanFunc> {
         auto r = service::cron::InitCron();
         if (!r.ok()) return r.error();
         inj.Cron = r->cron;
         return r->clean;
       }},
      {"jsrun", [] { return InitJsRunner(); }},
      {"apiclient",
       [&inj]() -> Result<CleanFunc> {
         auto r = InitAPIClient(inj.Client);
         if (!r.ok()) return r.error();
         inj.APIClient = r->client;
         return r->clean;
       }},
      {"reldb",
       [&inj]() -> Result<CleanFunc> {
         auto r = service::reldb::NewDB(C.App.reldb);
         if (!r.ok()) return r.error();
         inj.DB = r->client;
         return CleanFunc(r->cleanup);
       }},
      {"models",
       [&inj]() -> Result<CleanFunc> {
         inj.DriverRegistry = std::make_shared<model::ProjectService>();
         inj.DriverErrors = std::make_shared<model::ProjectDriverError>();
         inj.DriverBll = std::make_shared<bll::Driver>(inj.DriverRegistry, inj.DriverErrors);
         return CleanFunc([] {});
       }},
      // Slot: the other models and business objects, the data-acquisition facade and
      // CustomCron.
      // Slot: the plan scheduler, started at once.
      {"background",
       [&inj]() -> Result<CleanFunc> {
         inj.Tasks = std::make_shared<TaskGroup>(kBackgroundThreads);
         return CleanFunc([] {});
       }},
      {"providers",
       [&inj]() -> Result<CleanFunc> {
         provider::DriverProviderOptions opts;
         if (C.Service.StreamQueueLimit > 0) {
           opts.stream_queue_bytes = static_cast<size_t>(C.Service.StreamQueueLimit) << 20;
         }
         // No instance reader or reloader yet: connecting drivers are registered, not reloaded.
         inj.DriverProvider =
             std::make_shared<provider::DriverProvider>(inj.DriverBll, nullptr, nullptr, opts);
         // Held until the injector's clean-up, which runs after the server has stopped.
         return CleanFunc([p = inj.DriverProvider]() mutable { p.reset(); });
       }},
      {"routers",
       [&inj]() -> Result<CleanFunc> {
         // Slot: the HTTP handlers and the driver-instance provider go into these.
         inj.HttpRouter = std::make_shared<Router>();
         inj.GrpcRouter = std::make_shared<GrpcRouter>(inj.DriverProvider);
         return CleanFunc([] {});
       }},
  };
}

Result<Built> BuildInjector() {
  Built b;
  auto clean = RunSteps(InjectorSteps(b.injector));
  if (!clean.ok()) return clean.error();
  b.clean = *clean;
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

Option SetConfigFile(std::string path) {
  return [path = std::move(path)](options& o) { o.ConfigFile = path; };
}

Option SetVersion(std::string version) {
  return [version = std::move(version)](options& o) { o.Version = version; };
}

std::pair<CleanFunc, Error> Init(const Context& ctx, const std::vector<Option>& opts) {
  options o;
  for (const auto& f : opts) f(o);
  config::MustLoad(o.ConfigFile);
  config::PrintWithJSON();
  logger::WithContext(ctx).Infof(kStartLine, C.App.RunMode, o.Version, static_cast<int64_t>(::getpid()));
  InitLogger();

  auto built = BuildInjector();
  if (!built.ok()) return {nullptr, built.error()};
  Injector& inj = built->injector;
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
  app::Http http{inj.HttpRouter, {middleware::http::TokenMiddleware(inj.Auth, root)}};
  app::Grpc grpc{inj.GrpcRouter,
                 {middleware::grpc::TokenMiddleware(middleware::grpc::FromAuther(inj.Auth), root,
                                                    {middleware::grpc::AllowOperationSkipper(kNoToken)})}};
  auto [app_clean, err] = app::InitApp(inj.Client, &http, &grpc, C.App);
  if (err) {
    injector_clean();
    return {nullptr, err};
  }
  return {ShutdownSequence(inj.Tasks, kDrainBound, app_clean, injector_clean), {}};
}

}  // namespace velqor::internal
