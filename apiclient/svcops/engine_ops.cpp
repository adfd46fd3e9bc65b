// The flow engine's job operations: own messages, no reply status, the project unchanged.
#include "apiclient/svcops/operations.h"

namespace velqor::apiclient::svcops {

namespace {

using Engine = ::engine::EngineService::StubInterface;

// Builds the plan for one engine call. With variables the order is kData, kStub, so a value that
// can't be encoded fails before any connection is needed; with nullptr the order is kStub alone.
Plan EnginePlan(const In* variables) {
  Plan p;
  int i = 0;
  if (variables) p.order[i++] = Step::kData;
  p.order[i] = Step::kStub;
  // Only the pointer is kept, so the caller's In must outlive the Send that uses this plan. Run
  // and Resume hold it in a local for that reason.
  p.data = variables;
  p.data_error = kErrVariables;
  p.data_error_has_cause = true;
  p.call_error = kErrFlowRun;
  p.project_as_is = true;
  return p;
}

// Unset variables become a default In, not a null pointer, so Run and Resume still go through the
// data step.
In VariablesIn(const Variables& v) { return v ? In(*v) : In(); }

}  // namespace

// Starts a flow and hands back its job. The request is filled only after the plan's data step,
// since e.data holds the encoded variables.
Result<::engine::RunResponse> ServiceOperations::Run(const Context& ctx, const std::string& projectId,
                                                     const std::string& config, const std::string& element,
                                                     const Variables& variables) {
  In vars = VariablesIn(variables);
  auto reply = Send(ctx, projectId, On(*FlowEngineClient, &engine::Client::GetDataServiceClient, &Engine::Run),
                    EnginePlan(&vars), [&](::engine::RunRequest& r, const Encoded& e) {
                      r.set_projectid(projectId);
                      r.set_config(config);
                      r.set_element(element);
                      r.set_variables(e.data);
                    });
  VELQOR_RETURN_IF_ERROR(reply);
  ::engine::RunResponse out;
  // Only the job is copied into a fresh response; other reply fields don't reach the caller.
  out.set_job(reply->job());
  return out;
}

Error ServiceOperations::Resume(const Context& ctx, const std::string& projectId, const std::string& jobId,
                                const std::string& elementId, const Variables& variables) {
  In vars = VariablesIn(variables);
  auto reply = Send(ctx, projectId, On(*FlowEngineClient, &engine::Client::GetDataServiceClient, &Engine::Resume),
                    EnginePlan(&vars), [&](::engine::ResumeRequest& r, const Encoded& e) {
                      r.set_projectid(projectId);
                      r.set_jobid(jobId);
                      r.set_elementid(elementId);
                      r.set_variables(e.data);
                    });
  // The reply matters only for its error; success is the empty Error.
  VELQOR_RETURN_IF_ERROR(reply);
  return {};
}

// Sends no variables, so the plan gets nullptr and the encoded argument is ignored. The error
// message travels as plain text.
Error ServiceOperations::Fail(const Context& ctx, const std::string& projectId, const std::string& jobId,
                              const std::string& elementId, const std::string& errorMessage) {
  auto reply = Send(ctx, projectId, On(*FlowEngineClient, &engine::Client::GetDataServiceClient, &Engine::Fail),
                    EnginePlan(nullptr), [&](::engine::FailRequest& r, const Encoded&) {
                      r.set_projectid(projectId);
                      r.set_jobid(jobId);
                      r.set_elementid(elementId);
                      r.set_errormessage(errorMessage);
                    });
  VELQOR_RETURN_IF_ERROR(reply);
  return {};
}

}  // namespace velqor::apiclient::svcops
