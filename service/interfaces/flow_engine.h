// The flow engine as the flow triggers see it: one operation that starts a run of a flow.
//
// Contract of every implementation: the project goes out as given (in the call metadata and
// the request); a run has been started when Run returns no error, and its job id is returned.
// Failures are errors whose text says what failed; nothing is logged or retried. Safe for
// concurrent use.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "errors/error.h"

namespace velqor::service::interfaces {

class FlowEngineClient {
 public:
  virtual ~FlowEngineClient() = default;
  // config: the JSON text of the flow's published definition; element: JSON bytes.
  virtual Result<std::string> Run(const Context& ctx, const std::string& projectId,
                                  const std::string& config, const std::string& element,
                                  const std::map<std::string, nlohmann::json>& variables) = 0;
};

}  // namespace velqor::service::interfaces
