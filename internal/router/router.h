// The HTTP route table of the driver service: every route under "/driver" and the handler
// object that serves it. Built once by the injector; only read while the server runs.
//
// Every route needs a valid token (the framework's token middleware checks a token that is
// given; RequireToken refuses a request without one). The handlers that read the user id
// themselves (commands, batch runs, tag writes, creating driver instances) decode their body
// first and refuse a missing token after that, so a bad body is a 400 whatever the token; the
// plan and archive handlers that change something identify the user before the body.
//
// The table is one list (Routes): registration and the API document both read it, so the
// document cannot name a route that is not served or miss one that is.
#pragma once

#include <memory>
#include <string>

#include <vector>

#include "internal/api/driver.h"
#include "internal/api/instruct_cycle.h"
#include "internal/api/records.h"
#include "service/app/httpserver/http_server.h"
#include "service/web/web.h"

namespace velqor::router {

// One served route: method, full path (":x" parameters) and the handler's name.
struct RouteInfo {
  std::string method;
  std::string path;
  std::string handler;
};

class Router final : public app::IRouter {
 public:
  Router(std::shared_ptr<api::Driver> driver, std::shared_ptr<api::DriverInstance> instances,
         std::shared_ptr<api::DriverInstruct> instructs,
         std::shared_ptr<api::DriverInstructLog> instruct_logs,
         std::shared_ptr<api::DriverEvent> events, std::shared_ptr<api::InstructCycleApi> cycles)
      : DriverAPI(std::move(driver)),
        DriverInstanceAPI(std::move(instances)),
        DriverInstructAPI(std::move(instructs)),
        DriverInstructLogAPI(std::move(instruct_logs)),
        DriveEventAPI(std::move(events)),
        InstructCycleApi(std::move(cycles)) {}

  std::string Prefixes() override { return "/driver"; }
  Error Register(web::Engine& engine) override { return RegisterAPI(engine); }
  // Registers the driver family, the four record families, then the plans and archived
  // records. The first route the engine refuses fails the registration.
  Error RegisterAPI(web::Engine& engine);
  // The served routes in registration order.
  std::vector<RouteInfo> Table() const;

  std::shared_ptr<api::Driver> DriverAPI;
  std::shared_ptr<api::DriverInstance> DriverInstanceAPI;
  std::shared_ptr<api::DriverInstruct> DriverInstructAPI;
  std::shared_ptr<api::DriverInstructLog> DriverInstructLogAPI;
  std::shared_ptr<api::DriverEvent> DriveEventAPI;
  std::shared_ptr<api::InstructCycleApi> InstructCycleApi;

 private:
  struct Route {
    std::string method;
    std::string path;  // under "/driver"
    std::string name;
    web::Handler handler;
    bool reads_user = false;  // the handler asks the token for the user id itself
  };
  std::vector<Route> Routes() const;
};

}  // namespace velqor::router
