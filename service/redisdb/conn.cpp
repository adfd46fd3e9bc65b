/*
 * Sends Redis commands over blocking hiredis connections and shares those connections through a
 * bounded pool. A call on the pool leases a connection, writes its commands in one batch, reads
 * one reply per command and gives the connection back when the lease ends. The pool's counters,
 * idle list and generation are guarded by one mutex, which is released before dialling and before
 * sockets are closed. A connection that failed in mid-call is marked broken and is dropped on
 * return, since unread replies could otherwise be taken for answers to a later call. Read-only
 * batches get a second attempt when a reused connection turns out to have been closed by the
 * server.
 */
#include "service/redisdb/conn.h"

#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <thread>

#include <hiredis/hiredis.h>

#include "errors/format.h"

namespace velqor::service::redisdb {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Copies a hiredis reply into an owned Reply, so the caller can free the original at once. Text is
// copied by length, which keeps embedded zero bytes, and arrays are converted recursively. Types
// without a case of their own, nil among them, become kNil.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.kind = Reply::Kind::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.kind = Reply::Kind::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = Reply::Kind::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = Reply::Kind::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = Reply::Kind::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      out.kind = Reply::Kind::kNil;
      break;
  }
  return out;
}

// "host:port" or "[v6]:port".
bool SplitAddr(const std::string& addr, std::string& host, int& port) {
  // The last colon separates the port, so "[::1]:6379" gives host "::1" and port 6379. ":6379"
  // means the local host, while "host:" and "host:63x" are rejected.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 >= addr.size()) return false;
  host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "127.0.0.1";
  const char* b = addr.data() + colon + 1;
  const char* e = addr.data() + addr.size();
  auto [p, ec] = std::from_chars(b, e, port);
  return ec == std::errc() && p == e && port > 0 && port < 65536;
}

// Splits a duration into seconds and microseconds, with a floor of one millisecond: 1.5 s gives 1
// and 500000, and 200 µs is raised to 1000 µs.
timeval ToTimeval(SteadyClock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  // A zero time-out means "wait forever" to the socket layer.
  if (us < 1000) us = 1000;
  timeval tv;
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  return tv;
}

// Folds a transport failure and an error reply from the server into one Error; an empty Error
// means success. The handshake in Dial needs this because Do reports an error reply as a
// successful result.
Error ReplyToError(const Result<Reply>& r) {
  VELQOR_RETURN_IF_ERROR(r);
  if (r->IsError()) return errors::New(r->str);
  return {};
}

// Commands whose second run changes nothing and answers as the first would have: reads.
bool Repeatable(const Args& cmd) {
  static const char* const kReads[] = {"GET",     "MGET",    "EXISTS", "HGET",   "HGETALL",
                                       "HMGET",   "HEXISTS", "HLEN",   "HKEYS",  "HVALS",
                                       "TTL",     "PTTL",    "TYPE",   "STRLEN", "PING",
                                       "ECHO",    "LLEN",    "LRANGE", "SCARD",  "SMEMBERS",
                                       "SISMEMBER", "ZCARD", "ZSCORE", "ZRANGE", "ASKING"};
  // Names are compared without regard to case. A command not listed counts as not repeatable, so a
  // new read must be added here before Pool::Roundtrip will retry it. CLUSTER and CLIENT depend on
  // their subcommand: CLUSTER SLOTS repeats, CLUSTER SETSLOT does not.
  if (cmd.empty()) return false;
  auto is = [](const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; };
  for (const char* r : kReads) {
    if (is(cmd[0], r)) return true;
  }
  if (is(cmd[0], "CLUSTER")) return cmd.size() > 1 && (is(cmd[1], "SLOTS") || is(cmd[1], "INFO"));
  if (is(cmd[0], "CLIENT")) return cmd.size() > 1 && (is(cmd[1], "ID") || is(cmd[1], "GETNAME"));
  return false;
}

}  // namespace

// One shared instance, so callers can recognise this case with Is().
const Error& ErrClosed() {
  static const Error kErr = errors::New("redis: client is closed");
  return kErr;
}

const Error& ErrPoolTimeout() {
  static const Error kErr = errors::New("redis: connection pool timeout");
  return kErr;
}

// Takes ownership of the context, which the destructor frees together with its socket.
Conn::Conn(redisContext* c, std::string addr, const Options& opts)
    : c_(c), addr_(std::move(addr)), read_timeout_(opts.read_timeout),
      write_timeout_(opts.write_timeout) {}

Conn::~Conn() { redisFree(c_); }

Result<std::unique_ptr<Conn>> Conn::Dial(const Context& ctx, const std::string& addr,
                                         const Options& opts) {
  // The client library writes with write(2): a server that has gone, or a socket shut to end a
  // call, must give EPIPE to that call instead of a SIGPIPE that ends the process.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  if (ctx.Done()) return ctx.Err();
  std::string host;
  int port = 0;
  if (!SplitAddr(addr, host, port)) return errors::Errorf("redis: bad address %q", addr);

  SteadyClock::duration timeout = opts.dial_timeout;
  // The caller's deadline can only shorten the dial time-out: with 5 s configured and 2 s left,
  // the connect gets 2 s. A deadline already passed is reported below, because ToTimeval would
  // turn it into a real one-millisecond attempt.
  if (auto dl = ctx.Deadline()) timeout = std::min(timeout, *dl - SteadyClock::now());
  if (timeout <= SteadyClock::duration::zero()) return errors::DeadlineExceeded();

  redisContext* c = redisConnectWithTimeout(host.c_str(), port, ToTimeval(timeout));
  if (c == nullptr) return errors::Errorf("redis: dial %s: out of memory", addr);
  // On failure hiredis still returns a context, which must be freed. The message lives inside it
  // and is therefore copied first.
  if (c->err) {
    std::string why = c->errstr;
    redisFree(c);
    if (ctx.Done()) return ctx.Err();
    return errors::Errorf("redis: dial %s: %s", addr, why);
  }
  redisEnableKeepAlive(c);
  // From here on the unique_ptr owns the socket, so a refused AUTH or SELECT closes it on the way
  // out.
  std::unique_ptr<Conn> conn(new Conn(c, addr, opts));
  if (!opts.password.empty()) {
    VELQOR_RETURN_IF_ERROR(ReplyToError(conn->Do(ctx, {"AUTH", opts.password})));
  }
  if (opts.db != 0) {
    VELQOR_RETURN_IF_ERROR(ReplyToError(conn->Do(ctx, {"SELECT", std::to_string(opts.db)})));
  }
  return conn;
}

Error Conn::SetTimeouts(SteadyClock::duration recv, SteadyClock::duration send) {
  // The socket keeps its time-outs, so they are set only when they change (always when the
  // caller has a deadline, never on the steady path without one).
  if (recv != last_recv_) {
    timeval tv = ToTimeval(recv);
    if (setsockopt(c_->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
      return errors::Errorf("redis: %s: set read time-out: %s", addr_, std::strerror(errno));
    }
    // Recorded only after the call succeeded, so a failed setting is not mistaken for the current
    // one.
    last_recv_ = recv;
  }
  if (send != last_send_) {
    timeval tv = ToTimeval(send);
    if (setsockopt(c_->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
      return errors::Errorf("redis: %s: set write time-out: %s", addr_, std::strerror(errno));
    }
    last_send_ = send;
  }
  return {};
}

// Queues the commands, then reads as many replies in the same order, so reply i belongs to command
// i. An error reply from the server is an ordinary element of the result. A transport failure or
// the context's end fails the whole call and drops the replies already read. Returning before
// anything is queued, as for a finished context, leaves the connection usable.
Result<std::vector<Reply>> Conn::Roundtrip(const Context& ctx,
                                           const std::vector<const Args*>& cmds) {
  if (broken_) return errors::Errorf("redis: %s: connection is broken", addr_);
  closed_by_peer_ = false;
  if (ctx.Done()) return ctx.Err();

  SteadyClock::duration recv = read_timeout_;
  SteadyClock::duration send = write_timeout_;
  bool ctx_bounds_read = false;
  if (auto dl = ctx.Deadline()) {
    auto left = *dl - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) return errors::DeadlineExceeded();
    // Remembers which limit is in force, so that a time-out gets the right error. With a 3 s read
    // time-out and 1 s left, the read ends after 1 s as DeadlineExceeded; with 10 s left, it ends
    // after 3 s as an i/o timeout.
    if (left < recv) {
      recv = left;
      ctx_bounds_read = true;
    }
    send = std::min(send, left);
  }
  if (Error err = SetTimeouts(recv, send)) {
    broken_ = true;
    return err;
  }

  std::vector<const char*> argv;
  std::vector<size_t> argl;
  for (const Args* cmd : cmds) {
    argv.clear();
    argl.clear();
    for (const std::string& a : *cmd) {
      argv.push_back(a.data());
      argl.push_back(a.size());
    }
    // This only appends to the output buffer; the first redisGetReply sends it. Lengths are passed
    // separately, so arguments may hold zero bytes. After a failure, earlier commands may still
    // sit in the buffer, hence the broken mark.
    if (redisAppendCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), argl.data()) !=
        REDIS_OK) {
      broken_ = true;
      return errors::Errorf("redis: %s: %s", addr_, c_->errstr);
    }
  }

  // The context's end shuts the socket down, which wakes a blocked read or write at once.
  std::atomic<bool> shut{false};
  const int fd = c_->fd;
  DoneCallback on_done = ctx.OnDone([fd, &shut] {
    shut.store(true, std::memory_order_release);
    ::shutdown(fd, SHUT_RDWR);
  });

  std::vector<Reply> out;
  out.reserve(cmds.size());
  Error err;
  for (size_t i = 0; i < cmds.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(c_, &raw) != REDIS_OK || raw == nullptr) {
      // hiredis reports an expired socket time-out as an I/O error carrying the EAGAIN text, so
      // the message is what tells it from other I/O errors.
      bool timed_out = c_->err == REDIS_ERR_IO && std::strcmp(c_->errstr, std::strerror(EAGAIN)) == 0;
      if (timed_out && ctx_bounds_read) {
        err = errors::DeadlineExceeded();
      } else if (timed_out) {
        err = errors::Errorf("redis: %s: i/o timeout", addr_);
      } else {
        // Before the first reply, these mean the server had already closed the connection.
        closed_by_peer_ = out.empty() && !shut.load(std::memory_order_acquire) &&
                          (c_->err == REDIS_ERR_EOF ||
                           (c_->err == REDIS_ERR_IO &&
                            (std::strcmp(c_->errstr, std::strerror(ECONNRESET)) == 0 ||
                             std::strcmp(c_->errstr, std::strerror(EPIPE)) == 0)));
        err = errors::Errorf("redis: %s: %s", addr_, c_->errstr);
      }
      break;
    }
    out.push_back(Convert(static_cast<redisReply*>(raw)));
    freeReplyObject(raw);
  }
  // The callback refers to the local flag and to the descriptor, so it is withdrawn before either
  // can go away. The flag is read afterwards: even if the last reply arrived in time, a socket
  // that was shut down must not return to the pool.
  on_done.Reset();
  if (shut.load(std::memory_order_acquire)) broken_ = true;
  if (err) {
    broken_ = true;
    // A shutdown by the callback looks like an ordinary connection error, so the context's own
    // error takes precedence.
    if (ctx.Done()) return ctx.Err();
    return err;
  }
  return out;
}

// An error reply from the server is returned as a value here; only transport and context failures
// make the Result an error.
Result<Reply> Conn::Do(const Context& ctx, const Args& cmd) {
  auto r = Roundtrip(ctx, {&cmd});
  VELQOR_RETURN_IF_ERROR(r);
  return std::move(r->front());
}

// ---- Pool ----

Pool::Lease& Pool::Lease::operator=(Lease&& o) noexcept {
  // The connection held so far goes back to its pool before the new one is taken over. Assigning
  // an empty lease is thus a way to return a connection early.
  if (this != &o) {
    Release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    reused_ = o.reused_;
  }
  return *this;
}

void Pool::Lease::Release() {
  // A lease that was moved from or already released has no connection, so releasing it again does
  // nothing.
  if (conn_) pool_->Put(std::move(conn_));
  pool_.reset();
}

// Leases keep their pool alive through shared_from_this, which requires the pool to be owned by a
// shared_ptr from the start.
std::shared_ptr<Pool> Pool::Make(std::string addr, Options opts) {
  return std::shared_ptr<Pool>(new Pool(std::move(addr), std::move(opts)));
}

namespace {
size_t DefaultPoolSize() {
  // Ten connections per hardware thread, so 8 threads give 80. An unknown thread count is reported
  // as 0 and counts as one.
  unsigned n = std::thread::hardware_concurrency();
  return 10 * static_cast<size_t>(n == 0 ? 1 : n);
}
}  // namespace

// Size and wait are taken from the stored options because the parameter has been moved from.
// Without a pool time-out, callers wait one second longer than a read may take: a 3 s read
// time-out gives 4 s.
Pool::Pool(std::string addr, Options opts)
    : addr_(std::move(addr)),
      opts_(std::move(opts)),
      size_(opts_.pool_size > 0 ? static_cast<size_t>(opts_.pool_size) : DefaultPoolSize()),
      wait_(opts_.pool_timeout.count() > 0 ? opts_.pool_timeout
                                          : opts_.read_timeout + std::chrono::seconds(1)) {}

Pool::~Pool() = default;

Result<Pool::Lease> Pool::Get(const Context& ctx) { return Get(ctx, true); }

// Tries an idle connection first, then a new one if a slot is free, and otherwise waits for a
// return and starts over. total_ counts idle, leased and still dialling connections, and it stays
// within size_. With allow_idle false the result is a freshly dialled connection, which a retry
// needs.
Result<Pool::Lease> Pool::Get(const Context& ctx, bool allow_idle) {
  if (ctx.Done()) return ctx.Err();
  auto until = SteadyClock::now() + wait_;
  if (auto dl = ctx.Deadline()) until = std::min(until, *dl);

  // Context checks never run under the pool's lock: ending a context whose deadline has
  // passed runs its callbacks on the checking thread, and the wake-up callback takes the lock.
  DoneCallback wake;
  bool wake_set = false;
  for (;;) {
    std::unique_lock<std::mutex> lk(mu_);
    if (closed_) return ErrClosed();
    if (!allow_idle && !idle_.empty() && total_ >= size_) {
      // A full pool makes room for the new connection by closing an idle one.
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      --total_;
      lk.unlock();
      c.reset();
      lk.lock();
      if (closed_) return ErrClosed();
    }
    if (allow_idle && !idle_.empty()) {
      // The most recently returned connection is taken first.
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      return Lease(shared_from_this(), std::move(c), true);
    }
    if (total_ < size_) {
      ++total_;  // the slot is held while dialling, so concurrent callers cannot overshoot
      // Noted before dialling: if Retire runs in the meantime, the new connection counts as old
      // and Put will close it.
      const uint64_t generation = generation_;
      lk.unlock();
      auto c = Conn::Dial(ctx, addr_, opts_);
      if (!c.ok()) {
        lk.lock();
        // The reserved slot is given back and one waiter is woken to use it; otherwise that waiter
        // could sleep on although there is room.
        --total_;
        lk.unlock();
        cv_.notify_one();
        return c.error();
      }
      (*c)->generation = generation;
      return Lease(shared_from_this(), std::move(c.value()), false);
    }
    if (!wake_set) {
      // A cancelled caller must stop waiting before its deadline.
      lk.unlock();
      if (ctx.Done()) return ctx.Err();
      wake_set = true;
      wake = ctx.OnDone([this] {
        std::lock_guard<std::mutex> g(mu_);
        cv_.notify_all();
      });
      // The lock was released for the registration, so the pool's state is examined again before
      // waiting.
      continue;
    }
    ++waiting_;
    // Running out of time counts only if there is still nothing to take. If a connection or slot
    // turned up at the last moment, the loop tries again.
    bool timed_out = cv_.wait_until(lk, until) == std::cv_status::timeout && idle_.empty() &&
                     total_ >= size_ && !closed_;
    --waiting_;
    lk.unlock();
    // A deadline that passed during the wait is a time-out whichever wake-up came first: the
    // wait's own or the context's.
    bool deadline = ctx.Done() && ctx.Err().Is(errors::DeadlineExceeded());
    if (timed_out || deadline) {
      std::lock_guard<std::mutex> g(mu_);
      ++timeouts_;
    }
    if (ctx.Done()) return ctx.Err();
    if (timed_out) return ErrPoolTimeout();
  }
}

void Pool::Put(std::unique_ptr<Conn> conn) {
  std::unique_lock<std::mutex> lk(mu_);
  // Connections on loan during Close or Retire are caught here, when they come back.
  if (closed_ || conn->broken() || conn->generation != generation_) {
    --total_;
    lk.unlock();
    conn.reset();
  } else {
    idle_.push_back(std::move(conn));
    lk.unlock();
  }
  // Either an idle connection or a free slot has become available, enough for one waiter.
  cv_.notify_one();
}

// Drops the connections opened before this moment: idle ones now, leased ones when Put sees their
// old generation. With 5 in total and 3 idle, total_ falls to 2. The local vector closes the
// sockets after the lock is released.
void Pool::Retire() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard<std::mutex> g(mu_);
    ++generation_;
    idle.swap(idle_);
    total_ -= idle.size();
  }
  cv_.notify_all();
}

Result<std::vector<Reply>> Pool::Roundtrip(const Context& ctx,
                                           const std::vector<const Args*>& cmds) {
  auto lease = Get(ctx, true);
  VELQOR_RETURN_IF_ERROR(lease);
  auto r = (*lease)->Roundtrip(ctx, cmds);
  // Only a reused connection that the server closed before the first reply leads further. A
  // time-out, a cancelled call or a failure on a new connection is returned as it is.
  if (r.ok() || !lease->reused() || !(*lease)->closed_by_peer()) return r;
  // A connection that sat idle was closed by the server: so were the others of its time.
  Retire();
  // The server may still have run the commands before it closed the connection (a kill
  // during a blocking read, a crash): only reads go once more, on a new connection.
  if (!std::all_of(cmds.begin(), cmds.end(), [](const Args* c) { return Repeatable(*c); })) return r;
  *lease = Lease();
  // The failed lease was emptied first, since with a pool of one its slot is the only one and this
  // Get would wait for it in vain. Idle connections are refused so that the second attempt cannot
  // meet another stale one.
  lease = Get(ctx, false);
  VELQOR_RETURN_IF_ERROR(lease);
  return (*lease)->Roundtrip(ctx, cmds);
}

Result<Reply> Pool::Do(const Context& ctx, const Args& cmd) {
  auto r = Roundtrip(ctx, {&cmd});
  VELQOR_RETURN_IF_ERROR(r);
  return std::move(r->front());
}

// Closes idle connections now and leaves leased ones to finish; Put closes them on return. Waiters
// are woken and get ErrClosed. A second call finds nothing left to close.
void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    idle.swap(idle_);
    total_ -= idle.size();
  }
  cv_.notify_all();
}

PoolStats Pool::Stats() const {
  std::lock_guard<std::mutex> g(mu_);
  PoolStats s;
  s.total = total_;
  s.idle = idle_.size();
  // Includes slots reserved for a connection still being dialled, so 3 in total with 1 idle reads
  // as 2 in use.
  s.in_use = total_ - idle_.size();
  s.timeouts = timeouts_;
  s.waiting = waiting_;
  return s;
}

}  // namespace velqor::service::redisdb
