// The Beast server. Socket work runs on the io threads, each connection (session.h) on a
// strand of its own; the chain runs on a worker pool.
#include "service/web/server_impl.h"
#include "service/web/session.h"

namespace velqor::web {

using namespace std::chrono_literals;
using namespace detail;

namespace {

// Once the grace has passed and every context has ended, handlers get this long to return
// and the last connections to close before Shutdown lets go of them.
constexpr auto kCancelMargin = 2s;
// Failed accepts (mostly out of descriptors) are retried after a pause that doubles.
constexpr auto kAcceptPauseMin = 10ms;
constexpr auto kAcceptPauseMax = 1000ms;

constexpr char kAcceptFailed[] = "HTTP服务接受连接失败: %s, 暂停后重试";
constexpr char kAcceptRecovered[] = "HTTP服务恢复接受连接, 此前失败%d次";
constexpr char kConnectionBound[] = "HTTP连接数达到上限%d, 暂停接受新连接";
constexpr char kHandlersLeft[] = "HTTP服务停止: %d个请求处理在宽限期后仍未结束";

}  // namespace

void Server::Impl::Closed(const std::shared_ptr<Session>& s) {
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

void Server::Impl::Accept() {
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

void Server::Impl::WaitForClient() {
  if (std::exchange(waiting_for_client, true)) return;
  acceptor->async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
    waiting_for_client = false;
    if (ec || stopping) return;
    MakeRoom();
  });
}

void Server::Impl::AcceptFailed(beast::error_code ec) {
  accept_pause = accept_pause.count() == 0 ? std::chrono::milliseconds(kAcceptPauseMin)
                                           : std::min(accept_pause * 2, std::chrono::milliseconds(kAcceptPauseMax));
  if (accept_failures++ == 0) logger::Errorf(kAcceptFailed, ec.message());
  accept_timer->expires_after(accept_pause);
  accept_timer->async_wait([this](beast::error_code e) {
    if (e || stopping) return;
    Accept();
  });
}

template <class F>
void Server::Impl::ForEachSession(F fn) {
  for (auto& s : sessions) asio::post(s->stream.get_executor(), [s, fn] { fn(*s); });
}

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
  d.trusted = AddressList(d.opts.trusted_proxies);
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
