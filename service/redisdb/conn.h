// One connection to one Redis node (over hiredis), and a bounded pool of them.
//
// A connection is used by one caller at a time. Every round trip is bounded by the read and
// write time-outs and by the caller's Context: its deadline shortens the socket time-outs and
// its end (cancel or deadline) shuts the socket down, so a blocked read returns at once.
// A connection that failed in any way other than an error reply is broken: its reply stream
// can no longer be trusted, and the pool closes it instead of keeping it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "errors/error.h"
#include "service/redisdb/reply.h"

struct redisContext;

namespace velqor::service::redisdb {

using Args = std::vector<std::string>;

struct Options {
  std::chrono::milliseconds dial_timeout{5000};
  std::chrono::milliseconds read_timeout{3000};
  std::chrono::milliseconds write_timeout{3000};
  // How long a caller waits for a free connection when the pool is full; 0: read time-out + 1 s.
  std::chrono::milliseconds pool_timeout{0};
  // Connections per node; 0: ten per CPU.
  int pool_size = 0;
  std::string password;
  int db = 0;
};

struct PoolStats {
  size_t total = 0;   // open connections, idle and in use (plus dials in progress)
  size_t idle = 0;
  size_t in_use = 0;
  uint64_t timeouts = 0;  // callers that gave up waiting for a free connection
  size_t waiting = 0;     // callers waiting for a free connection now
};

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects, then authenticates and selects the database when the options ask for it.
  static Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const std::string& addr,
                                            const Options& opts);

  // Sends the commands in one write and reads one reply for each, in order.
  Result<std::vector<Reply>> Roundtrip(const Context& ctx, const std::vector<const Args*>& cmds);
  Result<Reply> Do(const Context& ctx, const Args& cmd);

  bool broken() const { return broken_; }
  // For an idle connection: false when the peer closed it or sent something unasked.
  bool IdleHealthy() const;
  const std::string& addr() const { return addr_; }

 private:
  Conn(redisContext* c, std::string addr, const Options& opts);
  Error SetTimeouts(std::chrono::steady_clock::duration recv, std::chrono::steady_clock::duration send);

  redisContext* c_;
  std::string addr_;
  std::chrono::milliseconds read_timeout_, write_timeout_;
  std::chrono::steady_clock::duration last_recv_{}, last_send_{};
  bool broken_ = false;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // A connection taken from the pool; it goes back when the lease ends, unless broken.
  class Lease {
   public:
    Lease() = default;
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
        : pool_(std::move(pool)), conn_(std::move(conn)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& o) noexcept;
    ~Lease() { Release(); }
    Conn* operator->() const { return conn_.get(); }
    Conn& operator*() const { return *conn_; }
    void Release();

   private:
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Conn> conn_;
  };

  static std::shared_ptr<Pool> Make(std::string addr, Options opts);
  ~Pool();

  // A free connection, a new one while the pool has room, or one given back by another
  // caller within the pool time-out and the context.
  Result<Lease> Get(const Context& ctx);
  // Takes a connection and makes one round trip on it.
  Result<std::vector<Reply>> Roundtrip(const Context& ctx, const std::vector<const Args*>& cmds);
  Result<Reply> Do(const Context& ctx, const Args& cmd);

  // Closes idle connections; connections in use close when given back. Later calls fail.
  void Close();
  PoolStats Stats() const;
  const std::string& addr() const { return addr_; }
  const Options& options() const { return opts_; }

 private:
  Pool(std::string addr, Options opts);
  void Put(std::unique_ptr<Conn> conn);

  const std::string addr_;
  const Options opts_;
  const size_t size_;
  const std::chrono::milliseconds wait_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  size_t total_ = 0;
  uint64_t timeouts_ = 0;
  size_t waiting_ = 0;
  bool closed_ = false;
};

// "redis: client is closed"
const Error& ErrClosed();
// "redis: connection pool timeout"
const Error& ErrPoolTimeout();

}  // namespace velqor::service::redisdb
