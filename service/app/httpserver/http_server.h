// The service's HTTP server: the router engine with the framework's chain in front of the
// service's routes, served by the Beast server at the configured address.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "service/config/config.h"
#include "service/middleware/http/ratelimit.h"
#include "service/web/web.h"

namespace velqor::app {

// How a service hands in its HTTP routes.
class IRouter {
 public:
  virtual ~IRouter() = default;
  virtual std::string Prefixes() = 0;
  // Adds the service's routes; the framework ignores the returned error.
  virtual Error Register(web::Engine& engine) = 0;
};

struct Http {
  std::shared_ptr<IRouter> Router;
  std::vector<web::Handler> Middlewares;
};

// Builds the server (not started). limiter runs the rate script on the Redis ring; empty when
// there is no ring. Fails on a setting start-up must refuse (run mode, language bundles, CORS).
Result<std::unique_ptr<web::Server>> InitHttpServer(const Http& http, middleware::http::ScriptRunner limiter,
                                                    service::config::Config app,
                                                    web::ServerOptions base = {});

// The routes under "<prefix>/pprof": process status for operators.
void RegisterPprof(web::Engine& engine, const std::string& prefix);

}  // namespace velqor::app
