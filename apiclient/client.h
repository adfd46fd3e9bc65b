// The platform API client: the one object through which the service reaches the platform's
// other services. NewClient completes the settings from the configuration centre, makes the
// service registry, the token cache and its credentials, and the connection holders, none of
// which connects before it is first used. The clean function releases the holders in order.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "apiclient/auth/auth.h"
#include "apiclient/config/config.h"
#include "apiclient/conn/registry.h"
#include "apiclient/core/core.h"
#include "apiclient/coreops/operations.h"
#include "apiclient/spm/spm.h"
#include "apiclient/svcops/operations.h"
#include "base/clock.h"
#include "base/started.h"
#include "service/etcd/client.h"

namespace velqor::apiclient {

// The process-wide key store that the configuration-centre tree is merged into, and from
// which the section "App.API" is read back (keys in lower case).
struct KeyStore {
  std::function<Error(const nlohmann::json& tree)> merge;
  // The value at a dotted path, null when absent.
  std::function<nlohmann::json(const std::string& path)> get;
};

struct NewClientOptions {
  KeyStore store;                               // required
  char** envp = nullptr;                        // null: the process environment
  std::shared_ptr<Clock> clock = Clock::Real();  // token expiry
};

// The core-service operations and their holder, CoreClient, come from CoreOperations; the
// operations on the other services and their holders (SpmClient among them) from
// ServiceOperations. Of the holders only the algorithm one connects during NewClient, and its
// failure is NewClient's.
class Client : public coreops::CoreOperations, public svcops::ServiceOperations {
 public:
  std::shared_ptr<auth::Client> AuthClient;

  // The current service token.
  Result<std::string> GetToken() { return AuthClient->Token(); }

  // The completed settings and the shared pieces (for the holders added later and tests).
  const config::Config& config() const { return config_; }
  const std::shared_ptr<conn::Registry>& registry() const { return registry_; }
  const std::shared_ptr<auth::CustomCredential>& credentials() const { return creds_; }

 private:
  friend Result<Started<std::shared_ptr<Client>>> NewClient(std::shared_ptr<service::etcd::Client>,
                                                            const config::Config&, NewClientOptions);
  config::Config config_;
  std::shared_ptr<conn::Registry> registry_;
  std::shared_ptr<auth::CustomCredential> creds_;
};

inline constexpr char kErrSource[] = "查询配置中心错误, %w";
inline constexpr char kErrLoad[] = "加载配置中心错误, %w";
inline constexpr char kErrParse[] = "配置解析错误, %w";
inline constexpr char kErrMerge[] = "合并配置错误, %w";
inline constexpr char kSection[] = "App.API";

Result<Started<std::shared_ptr<Client>>> NewClient(std::shared_ptr<service::etcd::Client> etcd,
                                                   const config::Config& cfg, NewClientOptions opts);

// The configuration-centre tree: the documents under prefix (in key order), then the
// environment over them, with "${key:default}" placeholders expanded.
Result<nlohmann::json> LoadCentre(const Context& ctx, service::etcd::Client& etcd,
                                  const std::string& prefix, char** envp);

// Merges src into dst: maps key by key at every depth, other values replaced.
void DeepMerge(nlohmann::json& dst, const nlohmann::json& src);

}  // namespace velqor::apiclient
