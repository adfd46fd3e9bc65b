// Service discovery over the etcd registry: the instances of a platform service, kept up to
// date by a watch on "/microservices/<name>/", and the node filter that picks the instances a
// connection may use.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "errors/error.h"
#include "service/etcd/client.h"
#include "service/etcd/registry.h"

namespace velqor::apiclient::conn {

// One way to reach one registered instance.
struct Node {
  std::string id;
  std::string scheme;   // "grpc" or "http"
  std::string address;  // host:port
  std::map<std::string, std::string> metadata;
  int64_t weight = 100;  // "weight" of the metadata when a positive number
};

// The nodes of the instances for one scheme ("https" URLs count as "http"), in key order.
std::vector<Node> NodesOf(const std::vector<service::etcd::ServiceInstance>& instances,
                          const std::string& scheme);

// The live instance list of one service. Snapshots are immutable and cheap to take.
class ServiceWatch {
 public:
  using Snapshot = std::shared_ptr<const std::vector<service::etcd::ServiceInstance>>;
  Snapshot Instances() const;
  // Grows with every change, so readers can tell whether their copy is stale.
  uint64_t version() const { return version_.load(std::memory_order_acquire); }
  const std::string& name() const { return name_; }
  ~ServiceWatch();

 private:
  friend class Registry;
  ServiceWatch(std::string name, std::shared_ptr<service::etcd::Client> client)
      : name_(std::move(name)), client_(std::move(client)) {}
  Error Start(const Context& ctx);
  Error Reload(const Context& ctx);
  void Apply(const service::etcd::WatchResponse& r);
  void Publish();

  std::string name_;
  std::shared_ptr<service::etcd::Client> client_;
  mutable std::mutex mu_;
  std::map<std::string, service::etcd::ServiceInstance> by_key_;
  Snapshot snapshot_;
  std::atomic<uint64_t> version_{0};
  std::unique_ptr<service::etcd::Watcher> watcher_;
};

// The one service registry of the platform API client, shared by every connection.
class Registry {
 public:
  explicit Registry(std::shared_ptr<service::etcd::Client> client) : client_(std::move(client)) {}
  // The watch of a service: the one already running, or a new one after the instances have
  // been read once. Fails when etcd cannot be read. The read, and the wait for another
  // caller's read of the same service, end with ctx.
  Result<std::shared_ptr<ServiceWatch>> Watch(const Context& ctx, const std::string& name);

 private:
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool reading = false;  // a caller is reading the instances
    std::weak_ptr<ServiceWatch> watch;
  };
  std::shared_ptr<service::etcd::Client> client_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;
};

// A node filter: the candidates a call may use.
using NodeFilter = std::function<std::vector<Node>(const Context&, const std::vector<Node>&)>;

// Keeps every candidate for an empty filter; otherwise a candidate whose metadata has at least
// one entry and every entry of which the filter holds with an equal value.
NodeFilter Metadata(std::map<std::string, std::string> filter);
bool Matches(const std::map<std::string, std::string>& filter,
             const std::map<std::string, std::string>& node);

}  // namespace velqor::apiclient::conn
