/*
 * Runs a list of flows through one trigger, one after another on the caller's thread. StartOne
 * takes a flow through check, match and start, stops at the first step that fails, logs it there
 * and hands back only a bool. That keeps one flow's failure from reaching the next.
 */
#include "service/flow/each_flow.h"

#include <utility>

#include "logger/logger.h"

namespace velqor::service::flow {

namespace {

void LogFailed(const Context& ctx, const Error& e, std::string_view line, const std::string& flowId) {
  logger::WithContext(logger::NewErrorContext(ctx, e)).Errorf(line, flowId);
}

// One flow's steps; false when it was not started.
bool StartOne(const Context& fctx, const Deps& deps, const std::string& projectId,
              const entitys::FlowSchema& f, const FlowTrigger& t, const FlowMatch& match) {
  // Every error of CheckFlow, whatever its cause, is logged at debug level only.
  if (Error e = CheckFlow(fctx, *deps.data, *deps.clock, projectId, f)) {
    logger::WithContext(logger::NewErrorContext(fctx, e)).Debugf(t.lines.checked, f.Id);
    return false;
  }
  auto matched = match(fctx, f);
  if (!matched.ok()) {
    // Only the trigger's own not_flow error means "does not react"; any other error from match is
    // a fault.
    if (matched.error().Is(t.not_flow)) {
      logger::WithContext(logger::NewErrorContext(fctx, matched.error())).Debugf(t.lines.not_flow, f.Id);
    } else {
      LogFailed(fctx, matched.error(), t.lines.data_failed, f.Id);
    }
    return false;
  }
  // The start data is moved out, so matched->data must not be read after this call.
  if (Error e = StartFlow(fctx, *deps.engine, projectId, t.userId, f, matched->settings,
                          t.triggerType, t.flowType, std::move(matched->data), *deps.clock)) {
    LogFailed(fctx, e, t.lines.start_failed, f.Id);
    return false;
  }
  return true;
}

}  // namespace

void StartEachFlow(const Context& ctx, const Deps& deps, const std::string& projectId,
                   const std::vector<entitys::FlowSchema>& flows, const FlowTrigger& trigger,
                   const FlowMatch& match) {
  for (const entitys::FlowSchema& f : flows) {
    // Derived anew from ctx for each flow, so one flow's id does not carry over into the next
    // one's context.
    Context fctx = logger::NewFlowContext(ctx, f.Id);
    if (StartOne(fctx, deps, projectId, f, trigger, match)) {
      logger::WithContext(fctx).Debugf(trigger.lines.started, f.Id);
    }
  }
}

}  // namespace velqor::service::flow
