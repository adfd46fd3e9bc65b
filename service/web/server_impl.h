// The HTTP server's inside, shared by server.cpp (accepting, the connection bound, the stop)
// and session.cpp (one connection, from its first byte to its close). Private to the module.
#pragma once


#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <future>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "base/budget.h"
#include "base/client_key.h"
#include "base/descriptors.h"
#include "base/memory_trim.h"
#include "logger/logger.h"
#include "service/web/web.h"
#include "service/web/forwarded.h"

namespace velqor::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace detail {

// A string body that grows with what has arrived. The announced length caps its growth but is
// not reserved up front: a client that announces much and sends little holds little.
struct ArrivingBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    explicit reader(http::header<isRequest, Fields>&, value_type& b) : body_(b) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      if (!length) return;
      if (*length > body_.max_size()) {
        ec = http::error::buffer_overflow;
        return;
      }
      announced_ = static_cast<size_t>(*length);
    }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const size_t extra = beast::buffer_bytes(buffers);
      const size_t size = body_.size();
      if (extra > body_.max_size() - size) {
        ec = http::error::buffer_overflow;
        return 0;
      }
      try {
        const size_t need = size + extra;
        if (need > body_.capacity()) {
          // Doubling, but never past the announced length, so that a body read whole holds
          // no slack.
          size_t cap = std::max(need, body_.capacity() > body_.max_size() / 2 ? need : body_.capacity() * 2);
          if (announced_ >= need) cap = std::min(cap, announced_);
          body_.reserve(cap);
        }
        body_.resize(need);
      } catch (const std::exception&) {
        ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
        return 0;
      }
      ec = {};
      char* dest = body_.data() + size;
      for (auto b : beast::buffers_range_ref(buffers)) {
        std::memcpy(dest, b.data(), b.size());
        dest += b.size();
      }
      return extra;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    size_t announced_ = 0;
  };
};

// The share key and the trusted-proxy text of an address (base/client_key.h).
inline std::string ClientKey(const asio::ip::address& a) { return velqor::ClientKey(tcp::endpoint(a, 0).data()); }
inline std::string AddressText(const asio::ip::address& a) { return velqor::AddressText(tcp::endpoint(a, 0).data()); }

// A header value's address, trimmed, with or without a port ("1.2.3.4:80", "[::1]:80");
// nullopt when it is not an address.
inline std::optional<asio::ip::address> ParseAddress(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  auto is_port = [](std::string_view p) {
    return !p.empty() && p.size() <= 5 &&
           std::all_of(p.begin(), p.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  };
  if (!v.empty() && v.front() == '[') {
    size_t end = v.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view rest = v.substr(end + 1);
    if (!rest.empty() && (rest.front() != ':' || !is_port(rest.substr(1)))) return std::nullopt;
    v = v.substr(1, end - 1);
  } else if (size_t colon = v.find(':'); colon != std::string_view::npos && v.find(':', colon + 1) == std::string_view::npos) {
    // One colon: an IPv4 address and a port (an IPv6 address has at least two).
    if (!is_port(v.substr(colon + 1))) return std::nullopt;
    v = v.substr(0, colon);
  }
  beast::error_code ec;
  auto a = asio::ip::make_address(std::string(v), ec);
  if (ec) return std::nullopt;
  return a;
}

// The handler threads. Starts `min` threads and one more whenever a task finds every thread
// busy, up to `max`; beyond that tasks wait in order. Threads stay until Join.
class WorkerPool {
 public:
  WorkerPool(size_t min, size_t max) : max_(std::max<size_t>(max, 1)) {
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < std::max<size_t>(min, 1); ++i) Spawn();
  }
  ~WorkerPool() { Join(); }

  // Dropped once the pool is closed.
  void Post(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      queue_.push_back(std::move(fn));
      if (idle_ < queue_.size() && threads_.size() < max_) Spawn();
    }
    cv_.notify_one();
  }

  // True when no task runs or waits before the deadline.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(mu_);
    return idle_cv_.wait_until(lk, deadline, [&] { return queue_.empty() && busy_ == 0; });
  }

  size_t busy() {
    std::lock_guard lk(mu_);
    return busy_;
  }

  // Runs what is queued, then ends every thread; waits for tasks that are still running.
  void Join() {
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      ts.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : ts) t.join();
  }

 private:
  void Spawn() {
    try {
      threads_.emplace_back([this] { Loop(); });
      ++idle_;
    } catch (const std::system_error& e) {
      // Out of threads: the ones there are take the queue in turn.
      logger::Errorf("HTTP工作线程创建失败: %s", std::string(e.what()));
    }
  }

  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      --idle_;
      ++busy_;
      lk.unlock();
      try {
        fn();
      } catch (...) {
      }
      fn = nullptr;  // what the task held goes before it counts as done
      lk.lock();
      --busy_;
      ++idle_;
      if (busy_ == 0 && queue_.empty()) idle_cv_.notify_all();
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_, idle_cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0, busy_ = 0;
  bool closed_ = false;
};

}  // namespace detail

struct Server::Impl {
  std::shared_ptr<Engine> engine;
  ServerOptions opts;
  size_t max_connections = 0;
  // The body budget: bytes charged to the bodies being read or handled, in all and per client
  // address, with the reserve that large requests cannot take. Set up by Start.
  std::unique_ptr<Budget> bodies;
  // What the bodies hold reached opts.trim_after since it was last zero.
  std::atomic<bool> spiked{false};
  // Trims run on the workers, one at a time, and only while the workers take tasks.
  std::unique_ptr<MemoryTrim> trim;
  std::atomic<bool> trims_on{false};
  asio::io_context ioc;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::unique_ptr<detail::WorkerPool> workers;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> accept_timer;  // on the acceptor's strand
  std::vector<std::thread> io_threads;
  std::atomic<bool> stopping{false};
  std::atomic<bool> keep_alives{true};
  int bound_port = 0;

  // The root of every request's context: ended when a stop's grace has passed.
  Context root;
  CancelFunc cancel_root;

  // Accept state, on the acceptor's strand only.
  std::chrono::milliseconds accept_pause{0};
  int64_t accept_failures = 0;

  bool started = false;
  std::mutex stop_mu;  // one Shutdown at a time
  bool stopped = false;

  struct Session;
  std::mutex sessions_mu;
  std::condition_variable sessions_cv;  // a session closed
  std::set<std::shared_ptr<Session>> sessions;
  bool accept_paused = false;  // at the connection bound; under sessions_mu
  // At the bound with a client waiting to connect: the next connection done with an answer is
  // closed rather than kept idle. Under sessions_mu.
  bool client_waiting = false;
  // Keep-alive connections waiting for their next request, and since when; under sessions_mu.
  std::map<std::shared_ptr<Session>, std::chrono::steady_clock::time_point> idle_sessions;
  bool waiting_for_client = false;  // a wait for a client at the bound is pending; acceptor strand
  // Open connections per client address (not counting trusted proxies), a share of the bound
  // each. Set up by Start.
  std::unique_ptr<Budget> connections;
  AddressList trusted;  // opts.trusted_proxies; fixed once started

  // Sessions over their client's connection share are not kept. Under sessions_mu.
  bool AdmitConnection(Session& s);

  // A keep-alive connection begins to wait for its next request: how long it may idle, shorter
  // near the bound; nothing when a client waits at the bound, for then it is closed instead.
  std::optional<std::chrono::milliseconds> StartIdle(const std::shared_ptr<Session>& s) {
    std::lock_guard lk(sessions_mu);
    if (client_waiting) return std::nullopt;
    idle_sessions.emplace(s, std::chrono::steady_clock::now());
    const std::chrono::milliseconds idle = opts.idle_timeout;
    if (sessions.size() >= max_connections - max_connections / 4) return std::min(idle, opts.crowded_idle_timeout);
    return idle;
  }
  void EndIdle(const std::shared_ptr<Session>& s) {
    std::lock_guard lk(sessions_mu);
    idle_sessions.erase(s);
  }
  // At the bound with a client waiting: closes an idle keep-alive connection of the address
  // holding most connections, the longest idle of those; when none idles, the next to finish
  // an answer goes instead.
  void MakeRoom();

  // The allocator keeps what large requests freed for its own reuse (glibc's arenas hold on to
  // it for good); once a spike is over that memory goes back to the system.
  void BodyReleased() {
    if (spiked.load() && bodies->held() == 0 && spiked.exchange(false)) QueueTrim();
  }

  // Not on an io thread, whose connections would wait for the trim.
  void QueueTrim() {
    if (!trim) return;
    trim->Ask([this](std::function<void()> run) {
      if (!trims_on.load()) return false;
      workers->Post(std::move(run));
      return true;
    });
  }

  // What a body of n bytes is charged while its request is read and handled (saturating).
  size_t Charge(size_t n) const {
    const size_t f = std::max<size_t>(opts.body_hold_factor, 1);
    return n > SIZE_MAX / f ? SIZE_MAX : n * f;
  }

  // The largest charge one request could ever be given.
  size_t MaxCharge() const { return bodies->largest(); }

  // A share of the body budget, given back when the body is gone.
  struct BodyHold {
    Impl* srv = nullptr;
    Budget::Charge charge;
    BodyHold() = default;
    BodyHold(const BodyHold&) = delete;
    BodyHold& operator=(const BodyHold&) = delete;
    ~BodyHold() { Reset(); }
    size_t held() const { return charge.held(); }
    // Grows the share to `total`, charged to `who` when nothing is held yet; false when the
    // budget, the client's share or the reserve has no room.
    bool GrowTo(Impl* s, const std::string& who, size_t total) {
      if (total <= charge.held()) return true;
      if (charge.held() == 0) {
        srv = s;
        charge = s->bodies->Open(who);
      }
      if (charge.Grow(total - charge.held()) != Budget::Refusal::kNone) return false;
      if (s->opts.trim_after > 0 && s->bodies->held() >= s->opts.trim_after) s->spiked = true;
      return true;
    }
    void MoveFrom(BodyHold& o) {
      Reset();
      srv = o.srv;
      charge = std::move(o.charge);
    }
    void Reset() {
      if (charge.held() == 0) return;
      charge.Release();
      srv->BodyReleased();
    }
  };

  // One request handed to a worker.
  struct Job {
    http::request<detail::ArrivingBody> req;
    std::string path;
    bool keep_alive = true;
    std::string client;  // whose share the request is charged to
    BodyHold hold;
    // When the whole request had arrived: its deadline runs from here, not from the moment a
    // worker comes free for it.
    Clock::TimePoint arrived;
  };

  void Closed(const std::shared_ptr<Session>& s);

  // On the acceptor's strand.
  void Accept();

  // On the acceptor's strand, at the bound.
  void WaitForClient();

  void AcceptFailed(beast::error_code ec);

  // Posts fn(session) to every session's strand.
  template <class F>
  void ForEachSession(F fn);
};

}  // namespace velqor::web
