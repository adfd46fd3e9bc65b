/*
 * Adapts the shared platform API client to the flow engine interface, passing a run's arguments
 * through unchanged and returning only the job of the answer.
 */
#include "apiclient/client.h"
#include "internal/bll/flow_triggers.h"

namespace velqor::bll {

namespace {

class Engine final : public service::interfaces::FlowEngineClient {
 public:
  explicit Engine(std::shared_ptr<apiclient::Client> client) : client_(std::move(client)) {}

  Result<std::string> Run(const Context& ctx, const std::string& project_id,
                          const std::string& config, const std::string& element,
                          const std::map<std::string, nlohmann::json>& variables) override {
    VELQOR_ASSIGN_OR_RETURN(auto answer, client_->Run(ctx, project_id, config, element, variables));
    return answer.job();
  }

 private:
  // Shared ownership keeps the client alive for as long as an engine made from it.
  std::shared_ptr<apiclient::Client> client_;
};

}  // namespace

std::shared_ptr<service::interfaces::FlowEngineClient> NewFlowEngine(
    std::shared_ptr<apiclient::Client> client) {
  return std::make_shared<Engine>(std::move(client));
}

}  // namespace velqor::bll
