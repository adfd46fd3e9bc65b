// The service registry in etcd: every running instance of a platform service is one entry
// "/microservices/<name>/<id>" whose value is the JSON form of ServiceInstance, written under
// a lease that the registry keeps alive. When a lease is lost (etcd restarted, the lease was
// revoked, the process stalled past its TTL) the entry is written again under a new lease,
// as often as it takes. The registry also watches each key it wrote: a key deleted, or
// overwritten with another value or without our lease, while our lease lives (by hand, by a
// tool) is written again under that lease at once.
//
// Registrar adds the extra entries of the configured public endpoints beside the instance's
// own entry and removes only the instance's entry at stop; the extra entries lapse with
// their leases once the process is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "errors/error.h"
#include "json/record.h"
#include "service/etcd/client.h"

namespace velqor::service::etcd {

inline constexpr char kRegistryNamespace[] = "/microservices";
inline constexpr int64_t kRegistryTTL = 15;

struct ServiceInstance {
  std::string id;
  std::string name;
  std::string version;
  std::map<std::string, std::string> metadata;
  std::vector<std::string> endpoints;

  VELQOR_FIELDS(ServiceInstance, VELQOR_F(id, "id"), VELQOR_F(name, "name"),
                VELQOR_F(version, "version"), VELQOR_F(metadata, "metadata"),
                VELQOR_F(endpoints, "endpoints"))
};

// "%s/%s/%s" of the namespace, the service name and the entry id.
std::string EntryKey(const std::string& name, const std::string& id);
// The prefix under which every instance of a service is found.
std::string ServicePrefix(const std::string& name);

struct RegistryOptions {
  int64_t ttl_seconds = kRegistryTTL;
  // Pause between keep-alive refreshes; zero means a third of the TTL.
  std::chrono::milliseconds keepalive_interval{0};
  // Bound of one attempt to write an entry again after its lease was lost.
  std::chrono::milliseconds retry_timeout{3000};
};

class Registry {
 public:
  explicit Registry(std::shared_ptr<Client> client, RegistryOptions opts = {});
  // Stops keeping the leases alive; the entries then lapse within the TTL.
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Writes the entry under a new lease and keeps it alive. Registering the same key again
  // replaces the earlier registration, which is no longer kept alive from then on (even when
  // the new write fails).
  Error Register(const Context& ctx, const ServiceInstance& inst);
  // Stops keeping the entry alive and removes its key.
  Error Deregister(const Context& ctx, const ServiceInstance& inst);

  // Every registered instance of a service, in key order; values that are not instance
  // documents are skipped.
  Result<std::vector<ServiceInstance>> GetService(const Context& ctx, const std::string& name);

  // The lease of a registered key, 0 when not registered (for tests and diagnostics).
  int64_t LeaseOf(const std::string& key) const;

  const std::shared_ptr<Client>& client() const { return client_; }

 private:
  struct Entry;
  void Keep(std::shared_ptr<Entry> e);

  std::shared_ptr<Client> client_;
  RegistryOptions opts_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
};

// A configured public endpoint: an extra registration entry for the same service.
struct Endpoint {
  std::map<std::string, std::string> Metadata;
  std::string Host;
  int64_t HttpPort = 0;
  int64_t GrpcPort = 0;

  VELQOR_FIELDS(Endpoint, VELQOR_F(Metadata, "Metadata"), VELQOR_F(Host, "Host"),
                VELQOR_F(HttpPort, "HttpPort"), VELQOR_F(GrpcPort, "GrpcPort"))
};

// The extra entries for the endpoints, in order, each with an id from new_id: endpoints
// without a host are skipped; the ports come from the endpoint when in 1..65535, else from
// the instance's own "http"/"https" and "grpc" URLs; hosts with ":" are bracketed. Fails with
// the parse error when one of the instance's URLs cannot be parsed.
Result<std::vector<ServiceInstance>> ExtraEntries(const ServiceInstance& inst,
                                                  const std::vector<Endpoint>& endpoints,
                                                  const std::function<std::string()>& new_id);

class Registrar {
 public:
  Registrar(std::shared_ptr<Registry> registry, std::vector<Endpoint> endpoints)
      : registry_(std::move(registry)), endpoints_(std::move(endpoints)) {}

  // The instance first, then one entry per endpoint with a host; the first failure is
  // returned at once (entries already written stay).
  Error Register(const Context& ctx, const ServiceInstance& inst);
  // Removes the instance's own entry only.
  Error Deregister(const Context& ctx, const ServiceInstance& inst);

  const std::shared_ptr<Registry>& registry() const { return registry_; }

 private:
  std::shared_ptr<Registry> registry_;
  std::vector<Endpoint> endpoints_;
};

}  // namespace velqor::service::etcd
