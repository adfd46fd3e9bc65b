// Schema, debug and HTTP-proxy requests: relayed to a driver process outside the command
// pipeline. A caller that sets no deadline is bounded by WaitBound; every wait also ends with
// the driver's stream and with StopWaiting.
#include <algorithm>
#include <iterator>
#include <vector>

#include "errors/text.h"
#include "internal/bll/driver_commands.h"
#include "internal/bll/pipeline_internal.h"
#include "internal/model/model/driver_service.h"
#include "json/json.h"

namespace velqor::bll {

namespace {

// Headers of the hop from the caller to this service, which end here as a proxy's do: the
// connection's own (and those Connection names), the host, and the forwarding a caller may
// have written.
constexpr std::string_view kHopHeaders[] = {
    "Connection", "Keep-Alive", "Proxy-Connection", "TE",        "Trailer",  "Transfer-Encoding",
    "Upgrade",    "Host",       "X-Forwarded-For",  "X-Real-Ip", "Forwarded"};

template <size_t N>
bool Listed(const std::string_view (&list)[N], std::string_view name) {
  return std::any_of(std::begin(list), std::end(list),
                     [&](std::string_view l) { return text::AsciiEqualFold(l, name); });
}

// The header names a Connection header lists: hop-by-hop as well.
std::vector<std::string> ConnectionOptions(
    const std::map<std::string, std::vector<std::string>>& headers) {
  std::vector<std::string> out;
  for (const auto& [name, values] : headers) {
    if (!text::AsciiEqualFold(name, "Connection")) continue;
    for (std::string_view v : values) {
      for (size_t at = 0; at <= v.size();) {
        size_t comma = std::min(v.find(',', at), v.size());
        std::string_view token = v.substr(at, comma - at);
        while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
        while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
        if (!token.empty()) out.emplace_back(token);
        at = comma + 1;
      }
    }
  }
  return out;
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
    const std::vector<std::string> options = ConnectionOptions(*headers);
    for (const auto& [name, values] : *headers) {
      // The caller's credentials are for this service; the driver process must not see them,
      // nor what belongs to the caller's hop alone.
      if (Listed(kCredentialHeaders, name) || Listed(kHopHeaders, name)) continue;
      if (std::any_of(options.begin(), options.end(),
                      [&](const std::string& o) { return text::AsciiEqualFold(o, name); })) {
        continue;
      }
      object[name] = values;
    }
    VELQOR_ASSIGN_OR_RETURN(encoded, json::Marshal(object));
  }
  VELQOR_ASSIGN_OR_RETURN(std::string target, GroupTarget(ctx, project_id, group_id));
  return Relay(ctx, [&](const Context& wait) {
    return Exchange().GrpcHttpProxy(wait, project_id, target, type, encoded, body);
  });
}

}  // namespace velqor::bll
