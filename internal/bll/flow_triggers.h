// The flow triggers the pipeline and the driver events call: the framework's triggers over the
// process's Redis client, memory caches, data access and flow engine.
//
// The command trigger runs on the command's own task (the pipeline waits for it); the event
// trigger runs on the bounded, tracked pool of the driver events (bll::DriverEvent), which
// its owner drains before the clients used here are released.
#pragma once

#include <memory>
#include <string>

#include "internal/bll/driver_commands.h"
#include "internal/bll/driver_event.h"
#include "service/flow/flow.h"

namespace velqor::apiclient {
class Client;
}

namespace velqor::bll {

class FlowTriggers final : public CommandFlowTrigger, public DriverEventTrigger {
 public:
  explicit FlowTriggers(service::flow::Deps deps) : deps_(std::move(deps)) {}

  Error TriggerExecCmdFlow(const Context& ctx, const std::string& project_id,
                           const std::string& trigger_type, const std::string& user_id,
                           const nlohmann::json& data) override {
    return service::flow::TriggerExecCmdFlow(ctx, deps_, project_id, trigger_type, user_id, data);
  }
  Error TriggerExecDriverEvent(const Context& ctx, const std::string& project_id,
                               const service::entitys::DriverEvent& report) override {
    return service::flow::TriggerExecDriverEvent(ctx, deps_, project_id, report);
  }

 private:
  service::flow::Deps deps_;
};

// The flow engine's Run over the platform API client.
std::shared_ptr<service::interfaces::FlowEngineClient> NewFlowEngine(
    std::shared_ptr<apiclient::Client> client);

}  // namespace velqor::bll
