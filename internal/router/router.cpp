/*
 * Builds the service's HTTP route table and mounts it on the web engine. Routes() pairs a method
 * and path with a bound handler and a flag saying whether the handler identifies the user itself.
 * RegisterAPI() puts the token check in front of the unflagged routes, and Table() lists the same
 * routes without their handlers, so the two cannot drift apart. The handler objects must be in
 * place before registration, because each handler copies its object's pointer when the table is
 * built.
 */
#include "internal/router/router.h"

#include "service/middleware/http/token.h"

namespace velqor::router {

namespace {

// It is put before each path below, so "/driver/list" is served as "/driver/driver/list" and
// "/installInfo/:id" as "/driver/installInfo/:id".
constexpr const char* kPrefix = "/driver";

// A route's handler: the method of its handler object, which lives as long as the router.
template <class Object, class Method>
web::Handler Bind(const std::shared_ptr<Object>& object, Method method) {
  // The shared pointer is captured by copy, so the handler keeps its object alive and does not
  // depend on the caller's reference.
  return [o = object, method](web::Ctx& c) { ((*o).*method)(c); };
}

}  // namespace

// The method's name becomes the route's name through #fn. The optional last argument is the
// reads_user flag; without it, ## drops the comma and Route's own default applies.
#define VELQOR_ROUTE(m, path, obj, Type, fn, ...) \
  Route{m, path, #fn, Bind(obj, &Type::fn), ##__VA_ARGS__}

std::vector<Router::Route> Router::Routes() const {
  using api::Driver;
  const auto& d = DriverAPI;
  std::vector<Route> routes = {
      VELQOR_ROUTE("POST", "/driver/:id/change/config", d, Driver, Reload),
      VELQOR_ROUTE("GET", "/driver/list", d, Driver, FindDrivers),
      VELQOR_ROUTE("GET", "/driver/serviceList", d, Driver, FindDriverService),
      VELQOR_ROUTE("GET", "/driver/serviceMapping", d, Driver, FindDriverMapping),
      VELQOR_ROUTE("POST", "/driver/command", d, Driver, Run, true),
      VELQOR_ROUTE("POST", "/driver/batchRun", d, Driver, BatchRun, true),
      VELQOR_ROUTE("GET", "/driver/batchRunLog/:id", d, Driver, GetBatchRunLog),
      VELQOR_ROUTE("POST", "/driver/tag", d, Driver, WriteTag, true),
      VELQOR_ROUTE("GET", "/driver/:id/schema", d, Driver, Schema),
      VELQOR_ROUTE("POST", "/driver/:id/debug", d, Driver, Debug),
      VELQOR_ROUTE("GET", "/driver", d, Driver, Query),
      VELQOR_ROUTE("GET", "/installInfo/:id", d, Driver, GetInstallInfo),
      VELQOR_ROUTE("POST", "/driver/install", d, Driver, Install),
      VELQOR_ROUTE("POST", "/driver/httpProxy", d, Driver, HttpProxy),
  };
  // Works for any handler object with these six methods; a type that lacks one does not compile.
  // For "/instruct" the id path is "/instruct/:id".
  auto records = [&routes](const std::string& g, const auto& o, bool create_reads_user) {
    using Object = typename std::decay_t<decltype(o)>::element_type;
    const std::string id = g + "/:id";
    routes.push_back(VELQOR_ROUTE("GET", g, o, Object, Query));
    routes.push_back(VELQOR_ROUTE("GET", id, o, Object, Get));
    routes.push_back(VELQOR_ROUTE("POST", g, o, Object, Create, create_reads_user));
    routes.push_back(VELQOR_ROUTE("PATCH", id, o, Object, Update));
    routes.push_back(VELQOR_ROUTE("PUT", id, o, Object, Replace));
    routes.push_back(VELQOR_ROUTE("DELETE", id, o, Object, Delete));
  };
  records("/driverInstance", DriverInstanceAPI, true);
  records("/instruct", DriverInstructAPI, false);
  records("/instructLog", DriverInstructLogAPI, false);
  records("/event", DriveEventAPI, false);

  // Every changing plan or archive route identifies the user itself, before its body.
  using api::InstructCycleApi;
  // The using declaration above hides the member of the same name, so this-> is needed to reach
  // the object.
  const auto& p = this->InstructCycleApi;
  const Route cycles[] = {
      VELQOR_ROUTE("GET", "/cleancycle", p, InstructCycleApi, CycleConfigs),
      VELQOR_ROUTE("GET", "/cleancycle/:name", p, InstructCycleApi, CycleConfig),
      VELQOR_ROUTE("POST", "/cleancycle", p, InstructCycleApi, SaveCycle, true),
      VELQOR_ROUTE("PATCH", "/cleancycle/:name", p, InstructCycleApi, UpdateCycle, true),
      VELQOR_ROUTE("DELETE", "/cleancycle/:name", p, InstructCycleApi, DeleteCycle, true),
      VELQOR_ROUTE("DELETE", "/cleancycle", p, InstructCycleApi, DeleteMulti, true),
      VELQOR_ROUTE("POST", "/cleancycle/cleanonce", p, InstructCycleApi, SaveOnetime, true),
      VELQOR_ROUTE("GET", "/archivecycle", p, InstructCycleApi, QueryACCs),
      VELQOR_ROUTE("GET", "/archivecycle/:name", p, InstructCycleApi, QueryACCByName),
      VELQOR_ROUTE("POST", "/archivecycle", p, InstructCycleApi, SaveACC, true),
      VELQOR_ROUTE("PATCH", "/archivecycle/:name", p, InstructCycleApi, UpdateACC, true),
      VELQOR_ROUTE("DELETE", "/archivecycle/:name", p, InstructCycleApi, DeleteACCByName, true),
      VELQOR_ROUTE("DELETE", "/archivecycle", p, InstructCycleApi, DeleteACCs, true),
      VELQOR_ROUTE("POST", "/archivecycle/archiveonce", p, InstructCycleApi, ArchiveSaveOneTime, true),
      VELQOR_ROUTE("GET", "/archivedlog", p, InstructCycleApi, Logs),
      VELQOR_ROUTE("GET", "/archivedlog/:id", p, InstructCycleApi, LogById),
      VELQOR_ROUTE("POST", "/archivedlog/restore/:id", p, InstructCycleApi, RestoreLogByID, true),
      VELQOR_ROUTE("DELETE", "/archivedlog/:id", p, InstructCycleApi, DeleteLogById, true),
      VELQOR_ROUTE("DELETE", "/archivedlog", p, InstructCycleApi, DeleteLogs, true),
  };
  routes.insert(routes.end(), std::begin(cycles), std::end(cycles));
  return routes;
}

#undef VELQOR_ROUTE

// Stops at the first route the engine refuses and returns that error; routes mounted before it are
// not taken back here.
Error Router::RegisterAPI(web::Engine& engine) {
  web::RouterGroup g = engine.Group(kPrefix);
  for (const auto& r : Routes()) {
    // A flagged route gets no token check here, so the flag belongs only on a handler that does
    // the check itself.
    if (r.reads_user) {
      VELQOR_RETURN_IF_ERROR(g.Handle(r.method, r.path, {r.handler}));
    } else {
      VELQOR_RETURN_IF_ERROR(g.Handle(r.method, r.path, {middleware::http::RequireToken(), r.handler}));
    }
  }
  return {};
}

std::vector<RouteInfo> Router::Table() const {
  std::vector<RouteInfo> out;
  for (const auto& r : Routes()) out.push_back({r.method, kPrefix + r.path, r.name});
  return out;
}

}  // namespace velqor::router
