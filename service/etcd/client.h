// The process's etcd v3 client: key-value reads and writes, leases and watches over gRPC.
//
// One Client is shared by every task (the registry, the platform API client, the settings
// loader's own short-lived copy). Every operation is safe to call concurrently. Calls go to
// one endpoint at a time; when it becomes unreachable the client moves on to the next one
// and repeats the call there, so a cluster with several members survives the loss of one.
// With AutoSyncInterval set, a task of the client's own reads the cluster's member list at
// that interval and makes the members' client URLs the endpoints, so members added or moved
// after the start are used.
// With a user name the client logs in once when it is made and again when the server
// forgets the token.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/started.h"
#include "errors/error.h"
#include "json/record.h"

namespace velqor::service::etcd {

// The Etcd settings section.
struct Config {
  std::vector<std::string> Endpoints;  // "host:port" or "http://host:port"
  int64_t DialTimeout = 0;             // seconds; 0 waits kDefaultDialTimeout
  std::string Username;
  std::string Password;
  // Nanoseconds between refreshes of the member list; 0 keeps the configured endpoints.
  int64_t AutoSyncInterval = 0;

  VELQOR_FIELDS(Config, VELQOR_F(Endpoints, "Endpoints"), VELQOR_F(DialTimeout, "DialTimeout"),
                VELQOR_F(Username, "Username"),
                VELQOR_F(Password, "Password", ::velqor::json::Secret),
                VELQOR_F(AutoSyncInterval, "AutoSyncInterval"))
};

// The bound on the first connection when DialTimeout is 0 (an unbounded wait would hang the
// start of a process whose etcd is down).
inline constexpr int64_t kDefaultDialTimeout = 5;

// Failures of NewConn read "创建etcd客户端错误: " followed by the cause.
inline constexpr char kErrCreatePrefix[] = "创建etcd客户端错误";
inline constexpr char kErrNoEndpoints[] = "etcdclient: no available endpoints";
inline constexpr char kErrClose[] = "关闭etcd错误";

struct KeyValue {
  std::string key;
  std::string value;
  int64_t create_revision = 0;
  int64_t mod_revision = 0;
  int64_t version = 0;
  int64_t lease = 0;
};

struct GetResult {
  std::vector<KeyValue> kvs;
  int64_t revision = 0;  // the store's revision when read
};

struct Event {
  enum class Type { kPut, kDelete };
  Type type = Type::kPut;
  KeyValue kv;  // for a delete only key and mod_revision are set
};

// What one watch notification carries. `compact_revision` is set when the revision the
// watch wanted to resume from has been compacted away: events in between are lost and the
// receiver must read the keys afresh; the watch goes on from the compaction point.
struct WatchResponse {
  std::vector<Event> events;
  int64_t revision = 0;
  int64_t compact_revision = 0;
};

struct WatchOptions {
  bool prefix = false;
  int64_t start_revision = 0;  // 0: from now
};

class Client;

// A running watch. Destroying it stops the watch and waits for its task; the callback must
// therefore not destroy its own watcher.
class Watcher {
 public:
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

 private:
  friend class Client;
  Watcher() = default;
  struct State;
  std::shared_ptr<State> st_;
  std::thread thread_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Reads one key, or every key that begins with `key` when prefix is set, in key order.
  Result<GetResult> Get(const Context& ctx, const std::string& key, bool prefix = false);
  // Writes a key; lease 0 attaches none. Returns the new revision.
  Result<int64_t> Put(const Context& ctx, const std::string& key, const std::string& value,
                      int64_t lease = 0);
  // Removes a key (or a prefix); returns how many keys went.
  Result<int64_t> Delete(const Context& ctx, const std::string& key, bool prefix = false);

  // A new lease of ttl seconds; returns its id.
  Result<int64_t> Grant(const Context& ctx, int64_t ttl_seconds);
  Error Revoke(const Context& ctx, int64_t lease);
  // Refreshes a lease once; returns the TTL granted anew. A lease that is gone (expired or
  // revoked) gives ErrLeaseNotFound().
  Result<int64_t> KeepAliveOnce(const Context& ctx, int64_t lease);

  // Watches a key or prefix until the watcher is destroyed. The stream is set up again,
  // from the revision after the last one seen, whenever it breaks. The callback runs on
  // the watch's own task, one response at a time. Returns once the server has accepted the
  // watch (or after a few seconds of trying, when it keeps retrying in the background), so
  // changes made after the call are seen.
  std::unique_ptr<Watcher> Watch(std::string key, WatchOptions opts,
                                 std::function<void(const WatchResponse&)> cb);

  // Ends every running call and stream and the refresh task; later calls fail. Idempotent.
  Error Close();

  // The endpoint currently used, and all of them as "host:port" (for tests and logs).
  std::string ActiveEndpoint() const;
  std::vector<std::string> Endpoints() const;

  struct Impl;  // internal

 private:
  friend Result<std::shared_ptr<Client>> NewConn(const Config& cfg);
  friend class Watcher;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The error of KeepAliveOnce for a lease that no longer exists.
const Error& ErrLeaseNotFound();

// A client connected to one of the endpoints within DialTimeout (and logged in when the
// settings name a user). Failures read "创建etcd客户端错误: <cause>".
Result<std::shared_ptr<Client>> NewConn(const Config& cfg);

// NewConn, with a clean function that closes the client and logs a failure to close.
Result<Started<std::shared_ptr<Client>>> New(const Config& cfg);

}  // namespace velqor::service::etcd
