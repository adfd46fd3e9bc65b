// The Beast server. Socket work runs on the io threads, each connection on a strand of its own;
// the chain runs on a worker pool. A connection goes: idle (waiting for the first byte of a
// request) -> reading (header, then the body when a route wants it) -> handling (on a worker,
// while a background read notices the client leaving) -> writing -> idle again or closed.
// All of a session's members are touched on its strand only; the worker sees the request it
// was handed and the session's immutable parts.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <condition_variable>
#include <deque>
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
#include "base/descriptors.h"
#include "base/memory_trim.h"
#include "logger/logger.h"
#include "service/web/forwarded.h"
#include "service/web/web.h"

namespace velqor::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Once the grace has passed and every context has ended, handlers get this long to return
// and the last connections to close before Shutdown lets go of them.
constexpr auto kCancelMargin = 2s;
// Failed accepts (mostly out of descriptors) are retried after a pause that doubles.
constexpr auto kAcceptPauseMin = 10ms;
constexpr auto kAcceptPauseMax = 1000ms;
// After a closing answer with request bytes left unread, the input is drained this long so
// that the client reads the answer rather than a reset.
constexpr auto kLinger = 1s;
// What a connection buffers from its client while its handler runs.
constexpr size_t kWatchLimit = 64 * 1024;

constexpr char kAcceptFailed[] = "HTTP服务接受连接失败: %s, 暂停后重试";
constexpr char kAcceptRecovered[] = "HTTP服务恢复接受连接, 此前失败%d次";
constexpr char kConnectionBound[] = "HTTP连接数达到上限%d, 暂停接受新连接";
constexpr char kHandlersLeft[] = "HTTP服务停止: %d个请求处理在宽限期后仍未结束";
constexpr char kBadResponseHeader[] = "HTTP应答头%q的值含有回车、换行或空字符, 改为应答500: %s %q";
constexpr char kBadTransferCoding[] = "unsupported transfer coding";
constexpr char kBodyTooSlow[] = "request body arrived too slowly";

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

// The address a client's share of the body budget is kept under: an IPv4 address, or the /64
// of an IPv6 one (a single host commonly has the whole /64).
std::string ClientKey(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_string();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

// An address as the trusted-proxy setting names it: an IPv4 one mapped into IPv6 as IPv4.
std::string AddressText(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

// A header value's address, trimmed, with or without a port ("1.2.3.4:80", "[::1]:80");
// nullopt when it is not an address.
std::optional<asio::ip::address> ParseAddress(std::string_view v) {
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

// Beast writes header fields as given: CR or LF in one would end the header early, and what
// follows (text a caller chose, perhaps) would stand as headers or a body of its own.
bool FieldSafe(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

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

}  // namespace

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
  std::unique_ptr<WorkerPool> workers;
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
  std::set<std::string> trusted;  // opts.trusted_proxies; fixed once started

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
    http::request<ArrivingBody> req;
    std::string path;
    bool keep_alive = true;
    std::string client;  // whose share the request is charged to
    BodyHold hold;
    // When the whole request had arrived: its deadline runs from here, not from the moment a
    // worker comes free for it.
    Clock::TimePoint arrived;
  };

  struct Session : std::enable_shared_from_this<Session> {
    enum class Phase { kIdle, kReading, kHandling, kWriting };
    // What follows a written answer.
    enum class After { kNone, kNext, kLinger };

    Impl* srv;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<ArrivingBody>> parser;
    std::string remote;
    std::string peer;      // the key of the peer's address: its connection share
    bool trusted = false;  // the peer is a trusted proxy
    std::string client;    // the key of the current request's share of the body budget
    // The header's and the body's bounds follow the server's clock (see ReadBy).
    Clock::TimePoint body_started;
    // The body's progress window: when it began, and what had arrived then.
    Clock::TimePoint window_started;
    size_t window_mark = 0;
    // The body's bounds cancel the pending read rather than close the socket, so that a late
    // body is answered 408 before its connection closes. body_reads tells a stale expiry of
    // the real clock's timer from the current one.
    asio::steady_timer body_timer;
    uint64_t body_reads = 0;
    bool body_late = false;  // a bound cancelled the pending body read
    Clock::TimePoint header_deadline;
    uint64_t read_alarm = 0;  // the clock's alarm bounding the pending read; 0: none
    uint64_t read_bound = 0;  // which bound is current: an alarm of an earlier one is ignored
    // The connection's context: ends when it closes or its client goes away.
    Context ctx;
    CancelFunc cancel;
    Phase phase = Phase::kIdle;
    After after = After::kNone;
    bool first = true;
    bool closed = false;
    bool idle_listed = false;  // in srv->idle_sessions, waiting for a next request
    Budget::Charge connection;  // of the peer's connection share; under sessions_mu
    bool watching = false;     // the background read is pending
    bool gone = false;         // the client ended its side
    bool input_left = false;   // bytes of this request stay unread
    BodyHold hold;             // the body being read

    Session(Impl* s, tcp::socket sock) : srv(s), stream(std::move(sock)), body_timer(stream.get_executor()) {
      beast::error_code ec;
      auto ep = stream.socket().remote_endpoint(ec);
      if (!ec) {
        peer = client = ClientKey(ep.address());
        trusted = s->trusted.count(AddressText(ep.address())) > 0;
        remote = ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                                      : ep.address().to_string() + ":" + std::to_string(ep.port());
      }
      auto [c, cf] = WithCancel(s->root);
      ctx = c;
      cancel = cf;
    }

    // Waits for the first byte of the next request.
    void WaitRequest() {
      if (closed) return;
      if (srv->stopping) return Close();
      phase = Phase::kIdle;
      if (buffer.size() > 0) return ReadHeader();
      // A new connection gets the header time for its whole first header, so that idle
      // connections do not keep the connection bound; later requests get the idle timeout.
      if (first) {
        header_deadline = srv->opts.clock->Now() + srv->opts.header_timeout;
        ReadBy(header_deadline);
      } else {
        DropReadAlarm();
        auto idle = srv->StartIdle(shared_from_this());
        if (!idle) return Close();
        idle_listed = true;
        stream.expires_after(*idle);
      }
      stream.async_read_some(buffer.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
        self->buffer.commit(n);
        if (std::exchange(self->idle_listed, false)) self->srv->EndIdle(self);
        if (self->closed) return;
        if (ec) return self->Close();
        self->ReadHeader();
      });
    }

    void ReadHeader() {
      phase = Phase::kReading;
      if (!first) header_deadline = srv->opts.clock->Now() + srv->opts.header_timeout;
      first = false;
      parser.emplace();
      parser->header_limit(static_cast<uint32_t>(srv->opts.header_limit));
      parser->body_limit(srv->opts.body_limit);
      ReadBy(header_deadline);
      http::async_read_header(stream, buffer, *parser,
                              [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
    }

    // Arms the manual clock's alarm for the pending read: when `at` passes, `fire` runs on the
    // connection's strand (after the read has started), unless the bound was dropped since.
    // False when the clock has no alarms (the real clock): the caller then arms a timer.
    bool AlarmAt(Clock::TimePoint at, void (*fire)(Session&)) {
      const uint64_t bound = read_bound;
      std::weak_ptr<Session> weak = weak_from_this();
      read_alarm = srv->opts.clock->AddAlarm(at, [weak, bound, fire] {
        auto self = weak.lock();
        if (!self) return;
        asio::post(self->stream.get_executor(), [self, bound, fire] {
          if (!self->closed && self->read_bound == bound) fire(*self);
        });
      });
      return read_alarm != 0;
    }

    // Bounds the read about to start by `at` on the server's clock. A clock that moves only when
    // told (a test's) fires an alarm that cancels the read, which then ends as a timed-out one;
    // the real clock leaves it to the stream's own timer.
    void ReadBy(Clock::TimePoint at) {
      DropReadAlarm();
      if (at == Clock::TimePoint::max() || AlarmAt(at, [](Session& s) { s.stream.cancel(); })) {
        stream.expires_never();
        return;
      }
      stream.expires_after(std::max(at - srv->opts.clock->Now(), Clock::Duration::zero()));
    }
    // Bounds the body read about to start by `at`, as ReadBy does, but a bound that passes
    // cancels the read and marks the body late, so that it is answered 408 before the close
    // (the stream's own timer would close the socket).
    void BodyBy(Clock::TimePoint at) {
      DropReadAlarm();
      stream.expires_never();
      if (at == Clock::TimePoint::max() || AlarmAt(at, &Session::MarkLate)) return;
      body_timer.expires_after(std::max(at - srv->opts.clock->Now(), Clock::Duration::zero()));
      body_timer.async_wait([self = shared_from_this(), n = ++body_reads](beast::error_code ec) {
        if (!ec && !self->closed && n == self->body_reads) MarkLate(*self);
      });
    }
    static void MarkLate(Session& s) {
      s.body_late = true;
      beast::error_code ignored;
      s.stream.socket().cancel(ignored);
    }
    // The pending read's bound is over (the read ended, or another bound follows).
    void DropReadAlarm() {
      ++read_bound;
      if (read_alarm != 0) srv->opts.clock->RemoveAlarm(std::exchange(read_alarm, 0));
    }

    // True when the read failed and the failure was dealt with.
    bool ReadFailed(beast::error_code ec) {
      if (!ec) return false;
      if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
          ec == asio::error::operation_aborted || srv->stopping) {
        Close();
      } else if (ec == http::error::body_limit) {
        Reject(413, kBodyTooLarge);
      } else if (ec == http::error::header_limit) {
        Reject(431, "request header too large");
      } else {
        Reject(400, "malformed request");
      }
      return true;
    }

    // Whose share of the body budget the request is charged to: behind a trusted proxy, the
    // client it names. In X-Forwarded-For each proxy appends the address it was reached from,
    // so the last address that is not a trusted proxy is the one no client could choose.
    std::string ShareKey() const {
      if (!trusted) return peer;
      ForwardedHeaders fwd;
      bool real_seen = false;
      for (const auto& f : parser->get()) {
        const std::string_view v(f.value().data(), f.value().size());
        if (beast::iequals(f.name_string(), "X-Forwarded-For")) {
          fwd.forwarded_for.push_back(v);
        } else if (!real_seen && beast::iequals(f.name_string(), "X-Real-Ip")) {
          fwd.real_ip = v;
          real_seen = true;
        }
      }
      if (auto a = ParseAddress(ForwardedClient(fwd, srv->trusted))) return ClientKey(*a);
      return peer;
    }

    void OnHeader(beast::error_code ec) {
      if (closed || ReadFailed(ec)) return;
      const auto& h = parser->get();
      // A Transfer-Encoding that does not end in chunked leaves the body's end unknown (the
      // length beside it is not to be believed): answered and closed, so that nothing after
      // it is read as a request.
      if (h.find(http::field::transfer_encoding) != h.end() && !parser->chunked()) {
        return Reject(400, kBadTransferCoding);
      }
      client = ShareKey();
      if (parser->is_done()) return Dispatch();
      std::string target(h.target());
      std::string path = UnescapePath(target.substr(0, target.find('?')));
      if (path.empty()) path = "/";
      if (!srv->engine->HasRoute(std::string(h.method_string()), path)) {
        // Nothing would read the body: the chain answers from the header, then the
        // connection closes with the body unread.
        input_left = true;
        return Dispatch();
      }
      // A body whose charge could never fit is refused at once: answered 503, its client would
      // try again for ever. What is charged comes with the body itself.
      if (auto len = parser->content_length(); len && srv->Charge(static_cast<size_t>(*len)) > srv->MaxCharge()) {
        return Reject(413, kBodyTooLarge);
      }
      body_started = window_started = srv->opts.clock->Now();
      window_mark = 0;
      if (beast::iequals(h[http::field::expect], "100-continue")) {
        auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, h.version());
        DropReadAlarm();
        stream.expires_after(srv->opts.read_timeout);
        http::async_write(stream, *cont, [self = shared_from_this(), cont](beast::error_code ec, size_t) {
          if (self->closed) return;
          if (ec) return self->Close();
          self->window_started = self->srv->opts.clock->Now();
          self->ReadBody();
        });
        return;
      }
      ReadBody();
    }

    // The body's time runs from its header: the grace, and a second more per min-rate bytes
    // that have arrived (saturating).
    Clock::TimePoint BodyDeadline() const {
      using namespace std::chrono;
      const size_t rate = std::max<size_t>(srv->opts.body_min_rate, 1);
      const auto arrived = static_cast<double>(parser->get().body().size());
      const auto earned = duration<double>(arrived / static_cast<double>(rate));
      const auto room = duration<double>(Clock::TimePoint::max() - body_started) -
                        duration<double>(srv->opts.body_grace);
      if (earned >= room) return Clock::TimePoint::max();
      return body_started + srv->opts.body_grace + duration_cast<Clock::Duration>(earned);
    }

    // Runs again after every read that took bytes.
    void ReadBody() {
      const auto stall = window_started + srv->opts.body_stall_timeout;
      BodyBy(std::min(BodyDeadline(), stall));
      http::async_read_some(stream, buffer, *parser,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
    }

    void OnBody(beast::error_code ec) {
      // The time the bytes were read, taken before they are charged, so that whoever sees the
      // charge sees a request that had already arrived.
      const auto read_at = srv->opts.clock->Now();
      ++body_reads;
      body_timer.cancel();
      DropReadAlarm();
      if (closed) return;
      if (std::exchange(body_late, false) && ec) return Reject(408, kBodyTooSlow);
      if (ReadFailed(ec)) return;
      // A window that got its bytes ends here, and the next one begins.
      const size_t arrived = parser->get().body().size();
      if (arrived - window_mark >= std::max<size_t>(srv->opts.body_stall_bytes, 1)) {
        window_mark = arrived;
        window_started = srv->opts.clock->Now();
      }
      // The share grows with what has arrived, whether the length was announced or not.
      size_t want = srv->Charge(arrived);
      if (want > srv->MaxCharge()) return Reject(413, kBodyTooLarge);
      if (!hold.GrowTo(srv, client, want)) return Reject(503, kBodiesBusy);
      if (!parser->is_done()) return ReadBody();
      Dispatch(read_at);
    }

    // `arrived`: when the request was read whole; its deadline runs from then.
    void Dispatch(std::optional<Clock::TimePoint> arrived = std::nullopt) {
      phase = Phase::kHandling;
      DropReadAlarm();
      stream.expires_never();
      auto job = std::make_shared<Job>();
      job->req = parser->release();
      parser.reset();
      job->keep_alive = job->req.keep_alive() && !input_left;
      job->client = client;
      job->hold.MoveFrom(hold);
      job->arrived = arrived ? *arrived : srv->opts.clock->Now();
      srv->workers->Post([self = shared_from_this(), job] { self->Handle(*job); });
      Watch();
    }

    // Reads while the handler runs, so that a client going away ends the request's context.
    // Bytes of a next request are kept for it.
    void Watch() {
      if (closed || buffer.size() >= kWatchLimit) return;
      watching = true;
      stream.async_read_some(buffer.prepare(std::min<size_t>(4096, kWatchLimit - buffer.size())),
                             [self = shared_from_this()](beast::error_code ec, size_t n) { self->OnWatch(ec, n); });
    }

    void OnWatch(beast::error_code ec, size_t n) {
      watching = false;
      buffer.commit(n);
      if (closed) return;
      if (ec && ec != asio::error::operation_aborted) {
        gone = true;
        cancel();
        if (after != After::kNone) Close();
        return;
      }
      if (after != After::kNone) return Next();
      if (!ec) Watch();
    }

    // On a worker thread.
    void Handle(Job& job) {
      auto& breq = job.req;
      Request r;
      r.method = std::string(breq.method_string());
      r.target = std::string(breq.target());
      size_t q = r.target.find('?');
      r.path = UnescapePath(r.target.substr(0, q));
      if (r.path.empty()) r.path = "/";
      if (q != std::string::npos) {
        r.raw_query = r.target.substr(q + 1);
        r.query = ParseQuery(r.raw_query);
      }
      for (const auto& f : breq) r.headers.emplace(std::string(f.name_string()), std::string(f.value()));
      r.body = std::move(breq.body());
      r.remote_addr = remote;

      // Trace ids come from the trace middleware's span, when tracing is on.
      auto [rctx, rcancel] = srv->opts.request_timeout.count() > 0
                                 ? WithDeadline(ctx, job.arrived + srv->opts.request_timeout, srv->opts.clock)
                                 : WithCancel(ctx);
      auto res = std::make_shared<http::response<http::string_body>>();
      {
        Ctx c(std::move(r), rctx);
        // Runs on this worker only, within Handle: the job (and its hold) is kept alive by the
        // task that called Handle until Handle returns, and c goes before it.
        c.SetBodyCharger([this, &job](size_t bytes) -> int {
          const size_t more = srv->Charge(bytes);
          const size_t want = job.hold.held() > SIZE_MAX - more ? SIZE_MAX : job.hold.held() + more;
          if (want > srv->MaxCharge()) return 413;
          return job.hold.GrowTo(srv, job.client, want) ? 0 : 503;
        });
        try {
          srv->engine->Serve(c);
        } catch (...) {
          // Without a recovery middleware a failing handler still gets an answer.
          c.Data(500, "text/plain; charset=utf-8", "Internal Server Error");
        }
        rcancel();
        res->version(breq.version());
        res->result(static_cast<unsigned>(c.response().status));
        const Headers& headers = c.response().headers;
        auto bad = std::find_if(headers.begin(), headers.end(),
                                [](const auto& f) { return !FieldSafe(f.first) || !FieldSafe(f.second); });
        if (bad == headers.end()) {
          for (const auto& [k, v] : headers) res->insert(k, v);
          res->body() = std::move(c.response().body);
        } else {
          // The one place every answer's headers pass: none of the handler's answer is sent.
          logger::Errorf(kBadResponseHeader, bad->first, c.request().method, c.request().target);
          res->result(http::status::internal_server_error);
          res->set(http::field::content_type, "text/plain; charset=utf-8");
          res->body() = "Internal Server Error";
        }
      }
      job.hold.Reset();
      res->keep_alive(job.keep_alive);
      res->prepare_payload();
      asio::post(stream.get_executor(), [self = shared_from_this(), res] { self->Write(res); });
    }

    void Write(std::shared_ptr<http::response<http::string_body>> res) {
      if (closed) return;
      phase = Phase::kWriting;
      if (srv->stopping || !srv->keep_alives || gone) res->keep_alive(false);
      DropReadAlarm();
      stream.expires_after(srv->opts.read_timeout);
      http::async_write(stream, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
        self->OnWrite(ec, res->keep_alive());
      });
    }

    void OnWrite(beast::error_code ec, bool keep_alive) {
      if (closed) return;
      if (ec || gone || (!keep_alive && !input_left)) return Close();
      after = keep_alive ? After::kNext : After::kLinger;
      if (watching) {
        // OnWatch goes on once the background read has stopped.
        stream.cancel();
        return;
      }
      Next();
    }

    void Next() {
      After a = std::exchange(after, After::kNone);
      if (a == After::kLinger) return Linger();
      WaitRequest();
    }

    void Linger() {
      beast::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      stream.expires_after(kLinger);
      Drain(std::make_shared<std::array<char, 4096>>());
    }

    void Drain(std::shared_ptr<std::array<char, 4096>> scratch) {
      stream.async_read_some(asio::buffer(*scratch), [self = shared_from_this(), scratch](beast::error_code ec, size_t) {
        if (self->closed) return;
        if (ec) return self->Close();
        self->Drain(scratch);
      });
    }

    void Reject(unsigned status, const char* text) {
      parser.reset();
      hold.Reset();
      input_left = true;
      auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
      res->set(http::field::content_type, "text/plain; charset=utf-8");
      res->body() = text;
      res->keep_alive(false);
      res->prepare_payload();
      Write(res);
    }

    // To make room at the bound: unless a request came meanwhile.
    void CloseIfStillIdle() {
      if (closed) return;
      if (phase == Phase::kIdle && idle_listed) return Close();
      srv->MakeRoom();
    }

    // At a stop and when keep-alive is turned off.
    void CloseIfIdle() {
      if (phase == Phase::kIdle) Close();
    }
    // When a stop's grace has passed.
    void CloseUnlessAnswering() {
      if (phase == Phase::kIdle || phase == Phase::kReading) Close();
    }

    void Close() {
      if (closed) return;
      closed = true;
      cancel();
      DropReadAlarm();
      body_timer.cancel();
      // The parser stays: a header or body read still pending on it goes on using it until its
      // aborted completion runs, and that completion holds this session alive.
      hold.Reset();
      beast::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      stream.socket().close(ec);
      srv->Closed(shared_from_this());
    }
  };

  void Closed(const std::shared_ptr<Session>& s) {
    bool resume = false;
    {
      std::lock_guard lk(sessions_mu);
      if (sessions.erase(s) > 0) s->connection.Release();
      idle_sessions.erase(s);
      if (accept_paused && !stopping && sessions.size() < max_connections) {
        accept_paused = false;
        client_waiting = false;
        resume = true;
      }
    }
    sessions_cv.notify_all();
    if (resume) {
      asio::post(acceptor->get_executor(), [this] {
        if (!stopping) Accept();
      });
    }
  }

  // On the acceptor's strand.
  void Accept() {
    acceptor->async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket sock) {
      if (stopping || ec == asio::error::operation_aborted) return;
      if (ec) return AcceptFailed(ec);
      accept_pause = 0ms;
      if (accept_failures > 0) {
        logger::Infof(kAcceptRecovered, accept_failures);
        accept_failures = 0;
      }
      auto s = std::make_shared<Session>(this, std::move(sock));
      bool full = false, refused = false;
      {
        std::lock_guard lk(sessions_mu);
        // Checked under the lock that Shutdown takes, so a stop sees every session.
        if (stopping) return;
        refused = !AdmitConnection(*s);
        if (!refused) sessions.insert(s);
        full = sessions.size() >= max_connections;
        accept_paused = full;
      }
      if (refused) {
        // Over its address's share: closed at once, and the session goes with it.
        s->closed = true;
        beast::error_code ignored;
        s->stream.socket().close(ignored);
        return Accept();
      }
      asio::dispatch(s->stream.get_executor(), [s] { s->WaitRequest(); });
      if (full) {
        // Further clients wait in the listen queue until a connection closes; one that comes
        // has an idle keep-alive connection closed for it.
        logger::Warnf(kConnectionBound, static_cast<int64_t>(max_connections));
        return WaitForClient();
      }
      Accept();
    });
  }

  // On the acceptor's strand, at the bound.
  void WaitForClient() {
    if (std::exchange(waiting_for_client, true)) return;
    acceptor->async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
      waiting_for_client = false;
      if (ec || stopping) return;
      MakeRoom();
    });
  }

  void AcceptFailed(beast::error_code ec) {
    accept_pause = accept_pause.count() == 0 ? std::chrono::milliseconds(kAcceptPauseMin)
                                             : std::min(accept_pause * 2, std::chrono::milliseconds(kAcceptPauseMax));
    if (accept_failures++ == 0) logger::Errorf(kAcceptFailed, ec.message());
    accept_timer->expires_after(accept_pause);
    accept_timer->async_wait([this](beast::error_code e) {
      if (e || stopping) return;
      Accept();
    });
  }

  // Posts fn(session) to every session's strand.
  template <class F>
  void ForEachSession(F fn) {
    for (auto& s : sessions) asio::post(s->stream.get_executor(), [s, fn] { fn(*s); });
  }
};

bool Server::Impl::AdmitConnection(Session& s) {
  if (s.trusted || s.peer.empty()) return true;
  s.connection = connections->Open(s.peer);
  return s.connection.Grow(1) == Budget::Refusal::kNone;
}

void Server::Impl::MakeRoom() {
  std::shared_ptr<Session> victim;
  {
    std::lock_guard lk(sessions_mu);
    if (!accept_paused || stopping) return;
    client_waiting = true;
    size_t most = 0;
    std::chrono::steady_clock::time_point since;
    for (const auto& [s, t] : idle_sessions) {
      const size_t n = s->trusted ? 0 : connections->held(s->peer);
      if (!victim || n > most || (n == most && t < since)) {
        victim = s;
        most = n;
        since = t;
      }
    }
    if (victim) idle_sessions.erase(victim);
  }
  if (victim) asio::post(victim->stream.get_executor(), [victim] { victim->CloseIfStillIdle(); });
}

Server::Server(std::shared_ptr<Engine> engine, ServerOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->engine = std::move(engine);
  impl_->opts = std::move(opts);
  auto [root, cancel] = WithCancel(Context::Background());
  impl_->root = root;
  impl_->cancel_root = cancel;
}

Server::~Server() {
  Stop();
  // Handlers that ignored their context past the grace still use the engine and options.
  if (impl_->workers) impl_->workers->Join();
}

Error Server::Start() {
  auto& d = *impl_;
  std::lock_guard stop(d.stop_mu);
  if (d.stopped || d.started) return errors::New("http: Server closed");
  std::string host, port;
  if (!SplitHostPort(d.opts.address, host, port)) return errors::New("invalid address " + d.opts.address);
  if (host.empty()) host = "0.0.0.0";
  beast::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) {
    tcp::resolver res(d.ioc);
    auto results = res.resolve(host, port, ec);
    if (ec || results.empty()) return errors::New("listen tcp " + d.opts.address + ": " + ec.message());
    addr = results.begin()->endpoint().address();
  }
  int p = std::atoi(port.c_str());
  tcp::endpoint ep(addr, static_cast<unsigned short>(p));
  // On a strand of its own: the accept handler that starts the next accept and the close in
  // Stop would otherwise run on two io threads at once.
  d.acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(d.ioc));
  d.acceptor->open(ep.protocol(), ec);
  if (!ec) d.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) d.acceptor->bind(ep, ec);
  if (!ec) d.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // System texts in the platform's lower-case form ("address already in use").
    std::string m = ec.message();
    if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
    return errors::New("listen tcp " + d.opts.address + ": bind: " + m);
  }
  d.accept_timer = std::make_unique<asio::steady_timer>(d.acceptor->get_executor());
  d.max_connections = d.opts.max_connections > 0 ? d.opts.max_connections : DefaultConnectionBound();
  const size_t reserve = std::min(d.opts.body_reserve > 0 ? d.opts.body_reserve : d.opts.body_memory_limit / 8,
                                  d.opts.body_memory_limit / 2);
  d.bodies = std::make_unique<Budget>(Budget::Limits{
      .total = d.opts.body_memory_limit,
      .share = d.opts.body_memory_per_client > 0 ? d.opts.body_memory_per_client : d.opts.body_memory_limit / 4 * 3,
      .reserve = reserve,
      .large = reserve / 8,
      .reserve_share = d.opts.body_reserve_per_client > 0 ? d.opts.body_reserve_per_client : reserve / 8,
  });
  d.connections = std::make_unique<Budget>(Budget::Limits{
      .total = d.max_connections,
      .share = d.opts.max_connections_per_client > 0
                   ? d.opts.max_connections_per_client
                   : std::max<size_t>(d.max_connections / 4, std::min<size_t>(d.max_connections, 8)),
  });
  d.trusted = std::set<std::string>(d.opts.trusted_proxies.begin(), d.opts.trusted_proxies.end());
  d.bound_port = d.acceptor->local_endpoint().port();
  int min_workers = std::max(1, d.opts.worker_threads);
  d.workers = std::make_unique<WorkerPool>(min_workers, std::max(min_workers, d.opts.max_worker_threads));
  d.trim = std::make_unique<MemoryTrim>(d.opts.trim_memory);
  d.trims_on = true;
  d.guard = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(d.ioc.get_executor());
  asio::post(d.acceptor->get_executor(), [&d] { d.Accept(); });
  for (int i = 0; i < std::max(1, d.opts.io_threads); ++i) {
    d.io_threads.emplace_back([&d] { d.ioc.run(); });
  }
  d.started = true;
  return Error();
}

Error Server::Shutdown(std::chrono::milliseconds grace) {
  auto& d = *impl_;
  std::lock_guard stop(d.stop_mu);
  if (d.stopped) return {};
  d.stopped = true;
  if (!d.started) {
    d.stopping = true;
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  {
    std::lock_guard lk(d.sessions_mu);
    d.stopping = true;
    d.ForEachSession([](auto& s) { s.CloseIfIdle(); });
  }
  // New connections are refused from the moment Shutdown goes on.
  std::promise<void> refused;
  asio::post(d.acceptor->get_executor(), [&d, &refused] {
    beast::error_code ec;
    d.acceptor->close(ec);
    d.accept_timer->cancel();
    refused.set_value();
  });
  refused.get_future().wait();
  Error err;
  {
    std::unique_lock lk(d.sessions_mu);
    auto none = [&] { return d.sessions.empty(); };
    if (!d.sessions_cv.wait_until(lk, deadline, none)) {
      err = errors::DeadlineExceeded();
      // The grace is over: every request's context ends, and handlers that watch it get the
      // margin to answer. Requests still being read will not be handled any more.
      d.cancel_root();
      d.ForEachSession([](auto& s) { s.CloseUnlessAnswering(); });
      const auto margin = std::chrono::steady_clock::now() + kCancelMargin;
      d.sessions_cv.wait_until(lk, margin, none);
      d.ForEachSession([](auto& s) { s.Close(); });
      d.sessions_cv.wait_until(lk, margin + kCancelMargin, none);
      lk.unlock();
      if (!d.workers->WaitIdle(margin)) {
        // They keep their threads; the engine and the pool stay until the destructor.
        logger::Errorf(kHandlersLeft, static_cast<int64_t>(d.workers->busy()));
      }
    }
  }
  d.cancel_root();
  d.guard.reset();
  d.ioc.stop();
  for (auto& t : d.io_threads) t.join();
  d.io_threads.clear();
  // Sessions that go with the io context release their shares without a trim: the workers
  // may be gone by then.
  d.trims_on = false;
  std::lock_guard lk(d.sessions_mu);
  d.sessions.clear();
  return err;
}

void Server::Stop() { (void)Shutdown(impl_->opts.shutdown_timeout); }

void Server::SetKeepAlivesEnabled(bool on) {
  auto& d = *impl_;
  d.keep_alives = on;
  if (on) return;
  std::lock_guard lk(d.sessions_mu);
  d.ForEachSession([](auto& s) { s.CloseIfIdle(); });
}

int Server::port() const { return impl_->bound_port; }

size_t Server::body_memory_held() const { return impl_->bodies ? impl_->bodies->held() : 0; }

std::string ForwardedClient(const ForwardedHeaders& h, const std::set<std::string>& trusted) {
  if (auto a = ParseAddress(h.real_ip); a && trusted.count(AddressText(*a)) == 0) return AddressText(*a);
  std::vector<std::string_view> hops;
  for (std::string_view v : h.forwarded_for) {
    for (size_t at = 0; at <= v.size();) {
      size_t comma = v.find(',', at);
      if (comma == std::string_view::npos) comma = v.size();
      hops.push_back(v.substr(at, comma - at));
      at = comma + 1;
    }
  }
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    auto a = ParseAddress(*it);
    if (!a) break;  // what comes before an unreadable hop cannot be told apart
    if (trusted.count(AddressText(*a)) == 0) return AddressText(*a);
  }
  return {};
}

ForwardedHeaders ForwardedOf(const Headers& headers) {
  ForwardedHeaders out;
  if (auto it = headers.find("X-Real-Ip"); it != headers.end()) out.real_ip = it->second;
  auto [from, to] = headers.equal_range("X-Forwarded-For");
  for (auto it = from; it != to; ++it) out.forwarded_for.push_back(it->second);
  return out;
}

}  // namespace velqor::web
