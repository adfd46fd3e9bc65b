#include "internal/router/router.h"

#include "service/middleware/http/token.h"

namespace velqor::router {

namespace {

// A route's handler: the method of its handler object, which lives as long as the router.
template <class Object, class Method>
web::Handler Bind(const std::shared_ptr<Object>& object, Method method) {
  return [o = object, method](web::Ctx& c) { ((*o).*method)(c); };
}

struct Route {
  const char* method;
  const char* path;
  web::Handler handler;
  bool reads_user = false;  // the handler asks the token for the user id itself
};

Error Add(web::RouterGroup& g, const Route& r) {
  if (r.reads_user) return g.Handle(r.method, r.path, {r.handler});
  return g.Handle(r.method, r.path, {middleware::http::RequireToken(), r.handler});
}

template <class Object>
Error AddRecords(web::RouterGroup& parent, const char* path, const std::shared_ptr<Object>& o,
                 bool create_reads_user) {
  web::RouterGroup g = parent.Group(path);
  const Route routes[] = {
      {"GET", "", Bind(o, &Object::Query)},
      {"GET", ":id", Bind(o, &Object::Get)},
      {"POST", "", Bind(o, &Object::Create), create_reads_user},
      {"PATCH", ":id", Bind(o, &Object::Update)},
      {"PUT", ":id", Bind(o, &Object::Replace)},
      {"DELETE", ":id", Bind(o, &Object::Delete)},
  };
  for (const auto& r : routes) VELQOR_RETURN_IF_ERROR(Add(g, r));
  return {};
}

}  // namespace

Error Router::RegisterAPI(web::Engine& engine) {
  web::RouterGroup g = engine.Group("/driver");
  const auto& d = DriverAPI;
  using api::Driver;
  const Route driver[] = {
      {"POST", "/driver/:id/change/config", Bind(d, &Driver::Reload)},
      {"GET", "/driver/list", Bind(d, &Driver::FindDrivers)},
      {"GET", "/driver/serviceList", Bind(d, &Driver::FindDriverService)},
      {"GET", "/driver/serviceMapping", Bind(d, &Driver::FindDriverMapping)},
      {"POST", "/driver/command", Bind(d, &Driver::Run), true},
      {"POST", "/driver/batchRun", Bind(d, &Driver::BatchRun), true},
      {"GET", "/driver/batchRunLog/:id", Bind(d, &Driver::GetBatchRunLog)},
      {"POST", "/driver/tag", Bind(d, &Driver::WriteTag), true},
      {"GET", "/driver/:id/schema", Bind(d, &Driver::Schema)},
      {"POST", "/driver/:id/debug", Bind(d, &Driver::Debug)},
      {"GET", "/driver", Bind(d, &Driver::Query)},
      {"GET", "/installInfo/:id", Bind(d, &Driver::GetInstallInfo)},
      {"POST", "/driver/install", Bind(d, &Driver::Install)},
      {"POST", "/driver/httpProxy", Bind(d, &Driver::HttpProxy)},
  };
  for (const auto& r : driver) VELQOR_RETURN_IF_ERROR(Add(g, r));
  VELQOR_RETURN_IF_ERROR(AddRecords(g, "/driverInstance", DriverInstanceAPI, true));
  VELQOR_RETURN_IF_ERROR(AddRecords(g, "/instruct", DriverInstructAPI, false));
  VELQOR_RETURN_IF_ERROR(AddRecords(g, "/instructLog", DriverInstructLogAPI, false));
  VELQOR_RETURN_IF_ERROR(AddRecords(g, "/event", DriveEventAPI, false));
  return {};
}

}  // namespace velqor::router
