// The HTTP route table of the driver service: every route under "/driver" and the handler
// object that serves it. Built once by the injector; only read while the server runs.
//
// Every route needs a valid token (the framework's token middleware checks a token that is
// given; RequireToken refuses a request without one). The handlers that read the user id
// themselves (commands, batch runs, tag writes, creating driver instances) decode their body
// first and refuse a missing token after that, so a bad body is a 400 whatever the token.
#pragma once

#include <memory>
#include <string>

#include "internal/api/driver.h"
#include "internal/api/records.h"
#include "service/app/httpserver/http_server.h"
#include "service/web/web.h"

namespace velqor::router {

class Router final : public app::IRouter {
 public:
  Router(std::shared_ptr<api::Driver> driver, std::shared_ptr<api::DriverInstance> instances,
         std::shared_ptr<api::DriverInstruct> instructs,
         std::shared_ptr<api::DriverInstructLog> instruct_logs,
         std::shared_ptr<api::DriverEvent> events)
      : DriverAPI(std::move(driver)),
        DriverInstanceAPI(std::move(instances)),
        DriverInstructAPI(std::move(instructs)),
        DriverInstructLogAPI(std::move(instruct_logs)),
        DriveEventAPI(std::move(events)) {}

  std::string Prefixes() override { return "/driver"; }
  Error Register(web::Engine& engine) override { return RegisterAPI(engine); }
  // Registers the driver family, then the four record families. The first route the engine
  // refuses fails the registration.
  Error RegisterAPI(web::Engine& engine);

  std::shared_ptr<api::Driver> DriverAPI;
  std::shared_ptr<api::DriverInstance> DriverInstanceAPI;
  std::shared_ptr<api::DriverInstruct> DriverInstructAPI;
  std::shared_ptr<api::DriverInstructLog> DriverInstructLogAPI;
  std::shared_ptr<api::DriverEvent> DriveEventAPI;
};

}  // namespace velqor::router
