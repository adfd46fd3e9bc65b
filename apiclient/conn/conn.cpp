/*
 * Turns a client's settings into an open connection or HTTP client for one named service. Both
 * factories derive the node filter and time-out from the settings, log them, and ask the registry
 * for the service's watch, whose failure is returned to the caller; watch and filter then go into
 * the new object.
 */
#include "apiclient/conn/conn.h"

#include <climits>

namespace velqor::apiclient::conn {

std::string Endpoint(const std::string& name) { return Sprintf("discovery:///%s", name); }

std::map<std::string, std::string> FilterFor(const std::string& name, const config::Config& cfg) {
  auto it = cfg.Services.find(name);
  if (it != cfg.Services.end() && !it->second.Metadata.empty()) return it->second.Metadata;
  return cfg.Metadata;
}

uint64_t CallTimeout(const config::Config& cfg) { return cfg.Timeout == 0 ? 60 : cfg.Timeout; }

Result<std::shared_ptr<ClientConn>> CreateConn(const std::string& name, Registry& registry,
                                               const std::vector<DialOption>& opts,
                                               const config::Config& given) {
  config::Config cfg = given;
  auto filter = FilterFor(name, cfg);
  uint64_t timeout = CallTimeout(cfg);
  int64_t limit = cfg.Limit == 0 ? 100 : cfg.Limit;
  DialSettings s;
  // The options run first, so the time-out, message limit and debug flag set below overwrite what
  // an option put there.
  for (const auto& o : opts) o(s);
  s.timeout = std::chrono::seconds(timeout);
  int64_t bytes = limit * 1048576;
  // The default of 100 MiB gives 104857600 bytes, which fits an int; 2048 MiB gives 2147483648,
  // one above INT_MAX, and is cut down to it.
  s.max_message_bytes = bytes > INT_MAX || bytes < 0 ? INT_MAX : static_cast<int>(bytes);
  s.debug = cfg.Debug;
  logger::Infof("grpc create conn,serviceName: %s config: %+v", name, config::LogText(cfg));
  auto watch = registry.Watch(Context::Background(), name);
  VELQOR_RETURN_IF_ERROR(watch);
  return std::make_shared<ClientConn>(name, *watch, Metadata(std::move(filter)), std::move(s));
}

Result<std::shared_ptr<RestClient>> CreateRestConn(const std::string& name, Registry& registry,
                                                   const std::vector<HttpMiddleware>& middlewares,
                                                   const config::Config& given) {
  config::Config cfg = given;
  auto filter = FilterFor(name, cfg);
  uint64_t timeout = CallTimeout(cfg);
  logger::Infof("http create conn,serviceName: %s config: %+v", name, config::LogText(cfg));
  auto watch = registry.Watch(Context::Background(), name);
  VELQOR_RETURN_IF_ERROR(watch);
  return std::make_shared<RestClient>(name, *watch, Metadata(std::move(filter)), middlewares,
                                      std::chrono::seconds(timeout));
}

}  // namespace velqor::apiclient::conn
