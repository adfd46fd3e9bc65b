// The loop both triggers run over the flows of their kind: for each flow in the cache's order,
// CheckFlow, the trigger's own matching, then StartFlow. A flow that does not pass or does not
// react is logged at debug level, a fault at error level, and the next flow is tried; the loop
// itself never fails.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "errors/error.h"
#include "service/entitys/catalog/common.h"
#include "service/flow/flow.h"

namespace velqor::service::flow {

// A trigger's log lines, each with the flow's id.
struct FlowLines {
  std::string_view checked;       // debug: CheckFlow refused the flow
  std::string_view not_flow;      // debug: the flow does not react
  std::string_view data_failed;   // error: the matching failed otherwise
  std::string_view start_failed;  // error
  std::string_view started;       // debug
};

// What one trigger starts its flows with.
struct FlowTrigger {
  const Error& not_flow;  // the matching's "does not react", recognised by identity
  FlowLines lines;
  std::string userId;
  TriggerType triggerType;
  std::string flowType;
};

// A flow that reacts: its settings as sent with it, and the start data.
struct FlowStart {
  nlohmann::json settings;
  nlohmann::json data;
};
using FlowMatch = std::function<Result<FlowStart>(const Context& ctx, const entitys::FlowSchema& flow)>;

void StartEachFlow(const Context& ctx, const Deps& deps, const std::string& projectId,
                   const std::vector<entitys::FlowSchema>& flows, const FlowTrigger& trigger,
                   const FlowMatch& match);

}  // namespace velqor::service::flow
