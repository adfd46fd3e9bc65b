// Redis access of the service: one shared client for a single node or a cluster, and the ring
// of shards on which the rate limiters keep their counters.
//
// Every operation takes the call's Context first and gives the command's value or its error:
// a failure of the connection, the server's error reply, or Nil() for an absent key or field.
// Clients and rings are safe for use by many threads at once; each keeps a bounded pool of
// connections per node.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/started.h"
#include "errors/error.h"
#include "json/record.h"
#include "service/config/config.h"
#include "service/redisdb/conn.h"
#include "service/redisdb/reply.h"

namespace velqor::service::redisdb {

// Settings of the Redis connection: the Redis section of the framework settings, read as it is.
// Addrs are "host:port"; PoolSize is the connections per node, 0 for the client's default.
using Redis = config::Redis;

// Settings of the per-project rate limit (the framework settings' section); the ring lives in
// database `RedisDB`.
using RateLimiter = config::RateLimiter;

using FieldValues = std::vector<std::pair<std::string, std::string>>;

// One command with the position of its first key in `args` (0: the command has no key).
struct Cmd {
  Args args;
  size_t key = 1;
};

// The slot of a key in a cluster (CRC16 of the key or of its "{hash tag}", modulo 16384).
uint16_t KeySlot(std::string_view key);

// A Lua script run by its SHA-1 (EVALSHA), loaded with EVAL when the server does not know it.
class Script {
 public:
  explicit Script(std::string source);
  const std::string& source() const { return src_; }
  const std::string& sha() const { return sha_; }
  Cmd EvalSha(const std::vector<std::string>& keys, const std::vector<std::string>& args) const;
  Cmd Eval(const std::vector<std::string>& keys, const std::vector<std::string>& args) const;

 private:
  std::string src_;
  std::string sha_;
};

// The script behind Client::Unlock.
const Script& UnlockScript();

// Commands queued and sent together. Exec gives one reply per queued command, in the order
// queued (error replies included, as values); it fails only when the commands could not be
// carried out. A pipeline is used by one thread and may be executed again after more queuing;
// Exec empties the queue.
class Pipeline {
 public:
  virtual ~Pipeline() = default;

  // Each queuing call gives the position of its reply in Exec's result.
  size_t Do(Cmd cmd);
  size_t Del(const std::vector<std::string>& keys);
  size_t Exists(const std::vector<std::string>& keys);
  size_t Get(const std::string& key);
  size_t HDel(const std::string& key, const std::vector<std::string>& fields);
  size_t HGet(const std::string& key, const std::string& field);
  size_t HGetAll(const std::string& key);
  size_t HMGet(const std::string& key, const std::vector<std::string>& fields);
  size_t HMSet(const std::string& key, const FieldValues& values);
  size_t HSet(const std::string& key, const FieldValues& values);
  size_t HSetNX(const std::string& key, const std::string& field, const std::string& value);
  size_t Set(const std::string& key, const std::string& value, std::chrono::milliseconds expiration);
  size_t SetNX(const std::string& key, const std::string& value,
               std::chrono::milliseconds expiration);

  size_t size() const { return cmds_.size(); }
  Result<std::vector<Reply>> Exec(const Context& ctx);

 protected:
  virtual Result<std::vector<Reply>> Run(const Context& ctx, std::vector<Cmd> cmds) = 0;

 private:
  std::vector<Cmd> cmds_;
};

class Client {
 public:
  virtual ~Client() = default;

  virtual Result<int64_t> Del(const Context& ctx, const std::vector<std::string>& keys) = 0;
  virtual Result<int64_t> Exists(const Context& ctx, const std::vector<std::string>& keys) = 0;
  virtual Result<std::string> Get(const Context& ctx, const std::string& key) = 0;
  virtual Result<int64_t> HDel(const Context& ctx, const std::string& key,
                               const std::vector<std::string>& fields) = 0;
  virtual Result<std::string> HGet(const Context& ctx, const std::string& key,
                                   const std::string& field) = 0;
  virtual Result<std::map<std::string, std::string>> HGetAll(const Context& ctx,
                                                             const std::string& key) = 0;
  virtual Result<std::vector<std::optional<std::string>>> HMGet(
      const Context& ctx, const std::string& key, const std::vector<std::string>& fields) = 0;
  virtual Result<bool> HMSet(const Context& ctx, const std::string& key,
                             const FieldValues& values) = 0;
  virtual Result<int64_t> HSet(const Context& ctx, const std::string& key,
                               const FieldValues& values) = 0;
  virtual Result<bool> HSetNX(const Context& ctx, const std::string& key,
                              const std::string& field, const std::string& value) = 0;
  virtual std::unique_ptr<redisdb::Pipeline> Pipeline() = 0;
  // A positive expiration sets the key's time to live (to the millisecond).
  virtual Result<std::string> Set(const Context& ctx, const std::string& key,
                                  const std::string& value, std::chrono::milliseconds expiration) = 0;
  virtual Result<bool> SetNX(const Context& ctx, const std::string& key, const std::string& value,
                             std::chrono::milliseconds expiration) = 0;
  // The queued commands run as one MULTI ... EXEC transaction. On a cluster all their keys
  // must lie in one hash slot.
  virtual std::unique_ptr<redisdb::Pipeline> TxPipeline() = 0;
  // Deletes the key only when it holds `value`, atomically on the server.
  virtual Error Unlock(const Context& ctx, const std::string& key, const std::string& value) = 0;

  // The map forms of HMSet and HSet.
  Result<bool> HMSet(const Context& ctx, const std::string& key,
                     const std::map<std::string, std::string>& values) {
    return HMSet(ctx, key, FieldValues(values.begin(), values.end()));
  }
  Result<int64_t> HSet(const Context& ctx, const std::string& key,
                       const std::map<std::string, std::string>& values) {
    return HSet(ctx, key, FieldValues(values.begin(), values.end()));
  }

  // Sends PING to one node.
  virtual Error Ping(const Context& ctx) = 0;
  // Closes every connection; later calls fail with ErrClosed(), and so does a second Close.
  virtual Error Close() = 0;
  // Connection counts summed over the nodes.
  virtual PoolStats Stats() const = 0;
};

// The client the settings describe: dial, read and write time-outs of 10 seconds, PING sent
// once; the clean function closes it. Fails with "Redis客户端Ping错误: ..." (or the reason the
// settings cannot work), having closed what it opened.
Result<Started<std::shared_ptr<Client>>> NewRedisDB(const Redis& cfg);

// A client for the settings with explicit connection options, without the PING. The password
// and pool size of `cfg` take the place of those of `opts` when set.
Result<std::shared_ptr<Client>> NewClient(const Redis& cfg, Options opts);

// Shards "0", "1", ... over the addresses of the Redis settings, in the rate limiter's
// database. A key always lands on the same shard for a given set of shard names.
class Ring {
 public:
  struct Shard {
    std::string name;
    std::shared_ptr<Pool> pool;
  };

  Ring(const std::vector<std::string>& addrs, const Options& opts);
  ~Ring();

  // The shard that holds the key, or nullptr for a ring without shards.
  const Shard* ShardFor(std::string_view key) const;
  const std::vector<Shard>& shards() const { return shards_; }

  // Runs a command on the shard of its key (args[cmd.key]).
  Result<Reply> Do(const Context& ctx, const Cmd& cmd);
  // Runs a script on the shard of its first key.
  Result<Reply> RunScript(const Context& ctx, const Script& script,
                          const std::vector<std::string>& keys,
                          const std::vector<std::string>& args);
  Error Close();

 private:
  std::vector<Shard> shards_;
  std::vector<uint64_t> seeds_;  // hash of each shard name
  std::atomic<bool> closed_{false};
};

// No ring and a clean function that does nothing when the limiter is off; otherwise the ring,
// made without contacting its nodes, and a clean function that closes it.
Result<Started<std::shared_ptr<Ring>>> NewRing(const RateLimiter& limiter, const Redis& cfg);

}  // namespace velqor::service::redisdb
