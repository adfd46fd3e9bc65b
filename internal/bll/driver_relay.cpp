// Schema, debug and HTTP-proxy requests: relayed to a driver process outside the command
// pipeline. A caller that sets no deadline is bounded by WaitBound; every wait also ends with
// the driver's stream and with StopWaiting.
#include <algorithm>
#include <cctype>

#include "internal/bll/driver_commands.h"
#include "internal/bll/pipeline_internal.h"
#include "internal/model/model/driver_service.h"
#include "json/json.h"

namespace velqor::bll {

namespace {

bool IsCredential(std::string_view name) {
  for (std::string_view c : kCredentialHeaders) {
    if (c.size() == name.size() &&
        std::equal(c.begin(), c.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
  }
  return false;
}

}  // namespace


Result<std::string> DriverCommands::Schema(const Context& ctx, const std::string& project_id,
                                           const std::string& driver_id) {
  Result<std::string> text = Relay(
      ctx, [&](const Context& wait) { return Exchange().GrpcSchema(wait, project_id, driver_id); });
  if (!text.ok()) return errors::Wrap400Response(text.error(), kCodeRelayFailed);
  return text;
}

Result<std::string> DriverCommands::GroupTarget(const Context& ctx, const std::string& project_id,
                                                const std::string& group_id) {
  if (!deps_.instances) return model::ErrServiceNotFound();
  VELQOR_ASSIGN_OR_RETURN(std::vector<entity::DriverInstanceSchema> found,
                          deps_.instances->QueryOneOrClusterInstance(ctx, project_id, group_id));
  for (const auto& inst : found) {
    if (!inst.Disable) return inst.ID;
  }
  return model::ErrServiceNotFound();
}

Result<nlohmann::json> DriverCommands::Debug(const Context& ctx, const std::string& project_id,
                                             const std::string& group_id, const std::string& data) {
  VELQOR_ASSIGN_OR_RETURN(std::string target, GroupTarget(ctx, project_id, group_id));
  Result<nlohmann::json> answer = Relay(ctx, [&](const Context& wait) {
    return Exchange().GrpcDebug(wait, project_id, target, data);
  });
  if (!answer.ok()) return errors::Wrap400Response(answer.error(), kCodeRelayFailed);
  return answer;
}

Result<nlohmann::json> DriverCommands::HttpProxy(
    const Context& ctx, const std::string& project_id, const std::string& group_id,
    const std::string& type,
    const std::optional<std::map<std::string, std::vector<std::string>>>& headers,
    const std::string& body) {
  std::string encoded;
  if (headers) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [name, values] : *headers) {
      // The caller's credentials are for this service; the driver process must not see them.
      if (!IsCredential(name)) object[name] = values;
    }
    VELQOR_ASSIGN_OR_RETURN(encoded, json::Marshal(object));
  }
  VELQOR_ASSIGN_OR_RETURN(std::string target, GroupTarget(ctx, project_id, group_id));
  return Relay(ctx, [&](const Context& wait) {
    return Exchange().GrpcHttpProxy(wait, project_id, target, type, encoded, body);
  });
}

}  // namespace velqor::bll
