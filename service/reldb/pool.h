// The connection pool of one database handle. Callers beyond MaxOpenConns wait for a free
// connection until their Context ends; a connection that reports itself broken, outlives
// MaxLifetime or finds the idle list full is closed on its return. Connections are opened and
// closed outside the pool's lock. A broken connection is closed on the pool's background task,
// not on its caller's thread: closing one whose statement was left running asks the server to
// stop that statement first, which may wait for a server that does not answer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/task_group.h"
#include "service/reldb/conn.h"

namespace velqor::service::reldb {

struct PoolStats {
  int open = 0;     // connections that exist (idle + in use + being opened or closed)
  int idle = 0;
  int in_use = 0;
  int waiting = 0;  // callers blocked in Acquire
  int64_t opened = 0;  // connections opened over the pool's life
  int64_t closed = 0;
  int64_t waits = 0;   // Acquire calls that had to wait
};

class Pool {
 public:
  using Opener = std::function<Result<std::unique_ptr<Conn>>(const Context&)>;

  // The idle connections kept when the settings name no number: statements then reuse a
  // connection instead of opening one each (a new PostgreSQL backend costs milliseconds).
  static constexpr int kDefaultMaxIdle = 2;

  Pool(Opener open, std::shared_ptr<Clock> clock);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // 0 or less: without limit.
  void SetMaxOpen(int n);
  // 0 or less: no connection stays idle. Never more than MaxOpen when that is set.
  void SetMaxIdle(int n);
  // 0: without limit.
  void SetMaxLifetime(Clock::Duration d);

  struct Entry;
  // A connection on loan; returned to the pool when destroyed.
  class Lease {
   public:
    Lease() = default;
    Lease(Pool* pool, std::unique_ptr<Entry> e);
    Lease(Lease&& o) noexcept;
    Lease& operator=(Lease&& o) noexcept;
    ~Lease();
    Conn& conn();
    Conn* operator->() { return &conn(); }
    // The connection is closed on return instead of going back to the idle list (its state
    // is unknown, e.g. a transaction that could not be ended).
    void Discard() { discard_ = true; }

   private:
    Pool* pool_ = nullptr;
    std::unique_ptr<Entry> e_;
    bool discard_ = false;
  };

  Result<Lease> Acquire(const Context& ctx);

  // Closes the idle connections and refuses new loans; connections on loan close on return.
  // Waits (within a bound) for the broken connections being closed in the background.
  Error Close();
  PoolStats Stats() const;

 private:
  void Release(std::unique_ptr<Entry> e, bool discard);
  // Closes a broken connection on the background task (here once that no longer takes tasks).
  void CloseBroken(std::unique_ptr<Entry> e);
  // A connection taken out of the count's care is closed: it no longer counts as open.
  void Closed();
  int MaxIdleLocked() const;
  bool ExpiredLocked(const Entry& e) const;

  Opener open_;
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Entry>> idle_;
  int max_open_ = 0;
  int max_idle_ = kDefaultMaxIdle;
  Clock::Duration max_lifetime_{0};
  bool closed_ = false;
  PoolStats stats_;
  // Declared last: destroyed first, joining the closes still under way.
  TaskGroup closer_{1, 8};
};

struct Pool::Entry {
  std::unique_ptr<Conn> conn;
  Clock::TimePoint created;
};

}  // namespace velqor::service::reldb
