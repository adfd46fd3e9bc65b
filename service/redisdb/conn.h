// One connection to one Redis node (over hiredis), and a bounded pool of them.
//
// A connection is used by one caller at a time. Every round trip is bounded by the read and
// write time-outs and by the caller's Context: its deadline shortens the socket time-outs and
// its end (cancel or deadline) shuts the socket down, so a blocked read returns at once.
// A connection that failed in any way other than an error reply is broken: its reply stream
// can no longer be trusted, and the pool closes it instead of keeping it.
//
// Idle connections are not probed when leased (that would cost a system call per command).
// A server that went away while they were idle (restart, CLIENT KILL, idle time-out) shows on
// the next round trip as a connection closed before any reply. The pool then drops every
// connection that was open at that moment, since a restart has closed them all, so no later
// call meets one of them; and when the round trip held only reads, it sends them once more on
// a new connection. Other commands fail that one call: the server may have run them before
// closing (a kill while it blocked on the command), and a second run would repeat its effect.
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
  // The last round trip failed because the server had closed the connection before any
  // reply came (end of stream, reset, broken pipe): the commands were not carried out.
  bool closed_by_peer() const { return closed_by_peer_; }
  const std::string& addr() const { return addr_; }
  // The pool's generation when the connection was dialled.
  uint64_t generation = 0;

 private:
  Conn(redisContext* c, std::string addr, const Options& opts);
  Error SetTimeouts(std::chrono::steady_clock::duration recv, std::chrono::steady_clock::duration send);

  redisContext* c_;
  std::string addr_;
  std::chrono::milliseconds read_timeout_, write_timeout_;
  std::chrono::steady_clock::duration last_recv_{}, last_send_{};
  bool broken_ = false;
  bool closed_by_peer_ = false;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // A connection taken from the pool; it goes back when the lease ends, unless broken.
  class Lease {
   public:
    Lease() = default;
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn, bool reused)
        : pool_(std::move(pool)), conn_(std::move(conn)), reused_(reused) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& o) noexcept;
    ~Lease() { Release(); }
    Conn* operator->() const { return conn_.get(); }
    Conn& operator*() const { return *conn_; }
    void Release();
    // Taken from the idle connections rather than dialled for this lease.
    bool reused() const { return reused_; }

   private:
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Conn> conn_;
    bool reused_ = false;
  };

  static std::shared_ptr<Pool> Make(std::string addr, Options opts);
  ~Pool();

  // A free connection, a new one while the pool has room, or one given back by another
  // caller within the pool time-out and the context.
  Result<Lease> Get(const Context& ctx);
  // Takes a connection and makes one round trip on it; reads that met an idle connection
  // closed by the server go once more on a new connection (see above).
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
  Result<Lease> Get(const Context& ctx, bool allow_idle);
  // Retires every connection dialled before now: idle ones close, leased ones on return.
  void Retire();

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
  uint64_t generation_ = 0;
  bool closed_ = false;
};

// "redis: client is closed"
const Error& ErrClosed();
// "redis: connection pool timeout"
const Error& ErrPoolTimeout();

}  // namespace velqor::service::redisdb
