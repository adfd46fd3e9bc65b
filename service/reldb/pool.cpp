#include "service/reldb/pool.h"

#include <algorithm>

namespace velqor::service::reldb {

const char kPoolClosed[] = "sql: database is closed";

Pool::Lease::Lease(Pool* pool, std::unique_ptr<Entry> e) : pool_(pool), e_(std::move(e)) {}

Pool::Lease::Lease(Lease&& o) noexcept
    : pool_(o.pool_), e_(std::move(o.e_)), discard_(o.discard_) {
  o.pool_ = nullptr;
}

Pool::Lease& Pool::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    if (pool_ && e_) pool_->Release(std::move(e_), discard_);
    pool_ = o.pool_;
    e_ = std::move(o.e_);
    discard_ = o.discard_;
    o.pool_ = nullptr;
  }
  return *this;
}

Pool::Lease::~Lease() {
  if (pool_ && e_) pool_->Release(std::move(e_), discard_);
}

Conn& Pool::Lease::conn() { return *e_->conn; }

Pool::Pool(Opener open, std::shared_ptr<Clock> clock)
    : open_(std::move(open)), clock_(clock ? std::move(clock) : Clock::Real()) {}

// Close cannot fail: it only drops the idle connections.
Pool::~Pool() { errors::IgnoreError(Close()); }

void Pool::SetMaxOpen(int n) {
  std::vector<std::unique_ptr<Entry>> drop;
  {
    std::lock_guard<std::mutex> l(mu_);
    max_open_ = n > 0 ? n : 0;
    while (static_cast<int>(idle_.size()) > MaxIdleLocked()) {
      drop.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
      --stats_.open;
      ++stats_.closed;
    }
    cv_.notify_all();
  }
}

void Pool::SetMaxIdle(int n) {
  std::vector<std::unique_ptr<Entry>> drop;
  {
    std::lock_guard<std::mutex> l(mu_);
    max_idle_ = n;
    while (static_cast<int>(idle_.size()) > MaxIdleLocked()) {
      drop.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
      --stats_.open;
      ++stats_.closed;
    }
  }
}

void Pool::SetMaxLifetime(Clock::Duration d) {
  std::lock_guard<std::mutex> l(mu_);
  max_lifetime_ = d.count() > 0 ? d : Clock::Duration(0);
}

int Pool::MaxIdleLocked() const {
  int n = max_idle_ > 0 ? max_idle_ : 0;
  if (max_open_ > 0 && n > max_open_) n = max_open_;
  return n;
}

bool Pool::ExpiredLocked(const Entry& e) const {
  return max_lifetime_.count() > 0 && clock_->Now() - e.created >= max_lifetime_;
}

Result<Pool::Lease> Pool::Acquire(const Context& ctx) {
  std::vector<std::unique_ptr<Entry>> drop;
  DoneCallback wake;
  bool wake_registered = false;
  bool counted_wait = false;
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (closed_) return errors::New(kPoolClosed);
    if (ctx.Done()) return ctx.Err();
    while (!idle_.empty()) {
      std::unique_ptr<Entry> e = std::move(idle_.back());
      idle_.pop_back();
      if (ExpiredLocked(*e)) {
        --stats_.open;
        ++stats_.closed;
        drop.push_back(std::move(e));
        continue;
      }
      ++stats_.in_use;
      l.unlock();
      drop.clear();
      // Checked outside the lock (a system call): a connection the server closed while it lay
      // here (a restart) reports itself broken; the caller gets the next one or a fresh one.
      if (e->conn->Broken()) {
        e.reset();
        l.lock();
        --stats_.in_use;
        --stats_.open;
        ++stats_.closed;
        cv_.notify_all();
        continue;
      }
      return Lease(this, std::move(e));
    }
    if (max_open_ <= 0 || stats_.open < max_open_) {
      ++stats_.open;
      ++stats_.in_use;
      l.unlock();
      drop.clear();
      auto conn = open_(ctx);
      if (!conn.ok()) {
        std::lock_guard<std::mutex> g(mu_);
        --stats_.open;
        --stats_.in_use;
        cv_.notify_all();
        return conn.error();
      }
      auto e = std::make_unique<Entry>();
      e->conn = std::move(conn.value());
      e->created = clock_->Now();
      {
        std::lock_guard<std::mutex> g(mu_);
        ++stats_.opened;
      }
      return Lease(this, std::move(e));
    }
    if (!wake_registered) {
      wake_registered = true;
      // Registered outside the lock: the callback takes the lock, and runs at once when the
      // context has already ended.
      l.unlock();
      wake = ctx.OnDone([this] {
        std::lock_guard<std::mutex> g(mu_);
        cv_.notify_all();
      });
      l.lock();
      continue;
    }
    if (!counted_wait) {
      counted_wait = true;
      ++stats_.waits;
    }
    ++stats_.waiting;
    cv_.wait(l);
    --stats_.waiting;
  }
}

void Pool::CloseBroken(std::unique_ptr<Entry> e) {
  auto held = std::make_shared<std::unique_ptr<Entry>>(std::move(e));
  // The task holds `this`: the closer is drained before the pool's state goes.
  if (!closer_.Go([this, held](const Context&) {
        held->reset();
        Closed();
      })) {
    held->reset();
    Closed();
  }
}

void Pool::Closed() {
  std::lock_guard<std::mutex> l(mu_);
  --stats_.open;
  ++stats_.closed;
  cv_.notify_all();
}

void Pool::Release(std::unique_ptr<Entry> e, bool discard) {
  std::unique_ptr<Entry> drop;
  bool broken = e->conn->Broken();
  {
    std::lock_guard<std::mutex> l(mu_);
    --stats_.in_use;
    if (discard || closed_ || broken || ExpiredLocked(*e) ||
        static_cast<int>(idle_.size()) >= MaxIdleLocked()) {
      drop = std::move(e);
    } else {
      idle_.push_back(std::move(e));
      cv_.notify_all();
    }
  }
  if (!drop) return;
  // Counted open until it is closed: the server holds its session until then, and a caller
  // waiting for a free connection would otherwise open one more than MaxOpenConns.
  if (broken) {
    CloseBroken(std::move(drop));
    return;
  }
  drop.reset();
  Closed();
}

Error Pool::Close() {
  std::vector<std::unique_ptr<Entry>> drop;
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    stats_.open -= static_cast<int>(idle_.size());
    stats_.closed += static_cast<int64_t>(idle_.size());
    drop = std::move(idle_);
    idle_.clear();
    cv_.notify_all();
  }
  drop.clear();
  // A close under way is bounded by its own cancel grace; this bound only keeps a stop finite.
  closer_.Drain(std::chrono::seconds(10));
  return Error();
}

PoolStats Pool::Stats() const {
  std::lock_guard<std::mutex> l(mu_);
  PoolStats s = stats_;
  s.idle = static_cast<int>(idle_.size());
  return s;
}

}  // namespace velqor::service::reldb
