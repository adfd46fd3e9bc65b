#include <utility>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <mutex>
#include <set>
#include <thread>

#include "base/ids.h"
#include "service/web/web.h"

namespace velqor::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Server::Impl {
  std::shared_ptr<Engine> engine;
  ServerOptions opts;
  asio::io_context ioc;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::unique_ptr<asio::thread_pool> workers;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::vector<std::thread> io_threads;
  std::atomic<bool> stopping{false};
  int bound_port = 0;

  struct Session;
  std::mutex sessions_mu;
  std::set<std::shared_ptr<Session>> sessions;

  struct Session : std::enable_shared_from_this<Session> {
    Impl* srv;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    std::string remote;
    bool first = true;

    Session(Impl* s, tcp::socket sock) : srv(s), stream(std::move(sock)) {
      beast::error_code ec;
      auto ep = stream.socket().remote_endpoint(ec);
      if (!ec) {
        remote = ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                                      : ep.address().to_string() + ":" + std::to_string(ep.port());
      }
    }

    void Read() {
      parser.emplace();
      parser->header_limit(static_cast<uint32_t>(srv->opts.header_limit));
      parser->body_limit(srv->opts.body_limit);
      // The first request of a connection gets the read timeout; later ones the idle timeout.
      stream.expires_after(first ? srv->opts.read_timeout : srv->opts.idle_timeout);
      first = false;
      http::async_read(stream, buffer, *parser,
                       [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
    }

    void OnRead(beast::error_code ec) {
      if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
          ec == asio::error::operation_aborted || srv->stopping) {
        return Close();
      }
      if (ec == http::error::body_limit) return Reject(413, "request body too large");
      if (ec == http::error::header_limit) return Reject(431, "request header too large");
      if (ec) return Reject(400, "malformed request");
      stream.expires_never();
      auto req = parser->release();
      bool keep_alive = req.keep_alive();
      auto self = shared_from_this();
      asio::post(*srv->workers, [self, req = std::move(req), keep_alive]() mutable {
        self->Handle(std::move(req), keep_alive);
      });
    }

    void Handle(http::request<http::string_body> breq, bool keep_alive) {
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

      Context base = Context().WithTrace(ids::RandomHex(16), ids::RandomHex(8));
      CancelFunc cancel;
      if (srv->opts.request_timeout.count() > 0) {
        auto [c, cf] = WithTimeout(base, srv->opts.request_timeout);
        base = c;
        cancel = cf;
      }
      Ctx c(std::move(r), base);
      try {
        srv->engine->Serve(c);
      } catch (...) {
        // Without a recovery middleware a failing handler still gets an answer.
        c.Data(500, "text/plain; charset=utf-8", "Internal Server Error");
      }
      if (cancel) cancel();

      auto res = std::make_shared<http::response<http::string_body>>();
      res->version(breq.version());
      res->result(static_cast<unsigned>(c.response().status));
      for (const auto& [k, v] : c.response().headers) res->insert(k, v);
      res->body() = std::move(c.response().body);
      res->keep_alive(keep_alive && !srv->stopping);
      res->prepare_payload();
      auto self = shared_from_this();
      asio::post(stream.get_executor(), [self, res] { self->Write(res); });
    }

    void Write(std::shared_ptr<http::response<http::string_body>> res) {
      stream.expires_after(srv->opts.read_timeout);
      http::async_write(stream, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
        if (ec || !res->keep_alive()) return self->Close();
        self->Read();
      });
    }

    void Reject(unsigned status, const char* text) {
      auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
      res->set(http::field::content_type, "text/plain; charset=utf-8");
      res->body() = text;
      res->keep_alive(false);
      res->prepare_payload();
      Write(res);
    }

    void Close() {
      beast::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      stream.socket().close(ec);
      std::lock_guard lk(srv->sessions_mu);
      srv->sessions.erase(shared_from_this());
    }
  };

  void Accept() {
    acceptor->async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket sock) {
      if (stopping) return;
      if (!ec) {
        auto s = std::make_shared<Session>(this, std::move(sock));
        {
          std::lock_guard lk(sessions_mu);
          sessions.insert(s);
        }
        asio::dispatch(s->stream.get_executor(), [s] { s->Read(); });
      }
      Accept();
    });
  }
};

Server::Server(std::shared_ptr<Engine> engine, ServerOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->engine = std::move(engine);
  impl_->opts = std::move(opts);
}

Server::~Server() { Stop(); }

Error Server::Start() {
  auto& d = *impl_;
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
  d.bound_port = d.acceptor->local_endpoint().port();
  d.workers = std::make_unique<asio::thread_pool>(std::max(1, d.opts.worker_threads));
  d.guard = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(d.ioc.get_executor());
  d.Accept();
  for (int i = 0; i < std::max(1, d.opts.io_threads); ++i) {
    d.io_threads.emplace_back([&d] { d.ioc.run(); });
  }
  return Error();
}

void Server::Stop() {
  auto& d = *impl_;
  if (d.stopping.exchange(true)) return;
  if (d.acceptor) {
    asio::post(d.acceptor->get_executor(), [&d] {
      beast::error_code ec;
      d.acceptor->close(ec);
    });
  }
  {
    std::lock_guard lk(d.sessions_mu);
    for (auto& s : d.sessions) {
      asio::post(s->stream.get_executor(), [s] {
        beast::error_code ec;
        s->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        s->stream.socket().close(ec);
      });
    }
  }
  // Handlers still running finish before the io threads go away.
  if (d.workers) d.workers->join();
  d.guard.reset();
  d.ioc.stop();
  for (auto& t : d.io_threads) t.join();
  d.io_threads.clear();
  std::lock_guard lk(d.sessions_mu);
  d.sessions.clear();
}

int Server::port() const { return impl_->bound_port; }

}  // namespace velqor::web
