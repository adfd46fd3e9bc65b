// A small web framework: a router with route groups and a middleware chain over a Beast HTTP
// server. Connection handling (Asio io threads) is kept apart from request logic, which runs on
// a worker pool where handlers may block on databases, platform calls or drivers.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "errors/error.h"

namespace velqor::web {

// The server's refusals of a body (413, 503), also given when a rewrite's charge is refused.
inline constexpr char kBodyTooLarge[] = "request body too large";
inline constexpr char kBodiesBusy[] = "request bodies in flight over the memory limit";

// Case-insensitive header map (keys stored as given, compared without case).
struct HeaderLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, HeaderLess>;

struct Request {
  std::string method;  // upper case
  std::string target;  // path and query as received
  std::string path;    // decoded path
  std::string raw_query;
  std::multimap<std::string, std::string> query;
  Headers headers;
  std::string body;
  std::string remote_addr;  // ip:port of the peer

  // First value or empty.
  std::string Header(const std::string& name) const;
  std::string Query(const std::string& name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  bool written = false;
};

class Ctx;
using Handler = std::function<void(Ctx&)>;
using HandlersChain = std::vector<Handler>;

// The per-request context handed to every middleware and handler.
class Ctx {
 public:
  Ctx(Request req, Context ctx) : req_(std::move(req)), ctx_(std::move(ctx)) {}

  const Request& request() const { return req_; }
  Request& mutable_request() { return req_; }
  Response& response() { return res_; }
  const Response& response() const { return res_; }

  // The request's operation context (deadline, trace, log fields).
  const Context& context() const { return ctx_; }
  void set_context(Context c) { ctx_ = std::move(c); }

  // Runs the rest of the chain.
  void Next();
  // Stops the chain after the current handler.
  void Abort() { index_ = kAborted; }
  bool IsAborted() const { return index_ >= kAborted; }
  // True once an answer was written (Data, JSON, Redirect).
  bool Written() const { return res_.written; }

  std::string Param(const std::string& name) const;
  std::string Query(const std::string& name) const { return req_.Query(name); }
  std::string GetHeader(const std::string& name) const { return req_.Header(name); }
  std::string FullPath() const { return full_path_; }

  // What a rewrite of the body adds to the request's charge of the server's body budget:
  // charges `bytes` more of body, as though that much more had arrived. 0 when charged (and
  // always without a server), else the status to answer: 413 when the request's whole charge
  // could never fit, 503 when the budget or the client's share has no room now.
  using BodyCharger = std::function<int(size_t bytes)>;
  void SetBodyCharger(BodyCharger f) { charger_ = std::move(f); }
  int ChargeBody(size_t bytes) const { return charger_ ? charger_(bytes) : 0; }

  void SetHeader(const std::string& name, std::string value);
  void Data(int status, std::string_view content_type, std::string body);
  void JSON(int status, std::string body) {
    Data(status, "application/json; charset=utf-8", std::move(body));
  }
  void Status(int status) { res_.status = status; }
  void Redirect(int status, std::string location);

  // Per-request values.
  void Set(const std::string& key, std::any v) { values_[key] = std::move(v); }
  const std::any* Get(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
  }
  template <class T>
  const T* GetAs(const std::string& key) const {
    const std::any* v = Get(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // A check that one handler leaves for a later one, which makes it together with work of its
  // own (the token check leaves a token's revocation to the rate check's store round trip).
  // The later handler takes it by its key and is then the one to make it. A check nobody has
  // taken when the chain reaches its last handler (the route's own) is made then, before that
  // handler, so that a chain without the later handler still makes it; a check that answers
  // (or aborts) ends the chain there. A check never calls Next.
  void LeaveCheck(const std::string& key, Handler check) { left_checks_[key] = std::move(check); }
  // True when a check was left under the key; it is the caller's to make from now on.
  bool TakeCheck(const std::string& key) { return left_checks_.erase(key) > 0; }

  // Set by the engine before running the chain.
  void Start(const HandlersChain* chain, std::vector<std::pair<std::string, std::string>> params,
             std::string full_path);

 private:
  static constexpr int64_t kAborted = int64_t{1} << 40;
  Request req_;
  Response res_;
  Context ctx_;
  const HandlersChain* chain_ = nullptr;
  int64_t index_ = -1;
  std::vector<std::pair<std::string, std::string>> params_;
  std::string full_path_;
  std::map<std::string, std::any> values_;
  std::map<std::string, Handler> left_checks_;
  BodyCharger charger_;
};

class Engine;

class RouterGroup {
 public:
  RouterGroup(Engine* e, std::string base, HandlersChain handlers)
      : engine_(e), base_(std::move(base)), handlers_(std::move(handlers)) {}
  RouterGroup Group(const std::string& rel, HandlersChain handlers = {}) const;
  void Use(Handler h) { handlers_.push_back(std::move(h)); }
  // Registration fails as Engine::Handle does.
  [[nodiscard]] Error Handle(const std::string& method, const std::string& rel, HandlersChain handlers);
  [[nodiscard]] Error GET(const std::string& rel, Handler h) { return Handle("GET", rel, {std::move(h)}); }
  [[nodiscard]] Error POST(const std::string& rel, Handler h) { return Handle("POST", rel, {std::move(h)}); }
  [[nodiscard]] Error PUT(const std::string& rel, Handler h) { return Handle("PUT", rel, {std::move(h)}); }
  [[nodiscard]] Error PATCH(const std::string& rel, Handler h) { return Handle("PATCH", rel, {std::move(h)}); }
  [[nodiscard]] Error DELETE(const std::string& rel, Handler h) { return Handle("DELETE", rel, {std::move(h)}); }
  // Every method; stops at the first method that fails.
  [[nodiscard]] Error Any(const std::string& rel, Handler h);
  const std::string& base() const { return base_; }

 private:
  Engine* engine_;
  std::string base_;
  HandlersChain handlers_;
};

// Routes: static segments before ":param" segments before "*catchall"; a route that fails
// deeper makes the lookup try the next kind (backtracking). A path that matches only with or
// without a trailing slash is redirected. Method checking is off: a path known only for other
// methods is answered by the no-route handlers.
//
// Registration is refused, and leaves the table as it was, for a method and path registered
// before; for a parameter (":x" or "*x") that another route of the same method names
// differently at the same position, since one of the two handlers would read "" for its own
// name; for a "*" segment that is not the last; and for a parameter without a name. Start-up
// must fail on such an error rather than serve a table other than the one written.
class Engine {
 public:
  Engine();
  ~Engine();

  // Global middlewares: apply to routes registered afterwards and to the no-route handlers.
  void Use(Handler h);
  RouterGroup Group(const std::string& prefix, HandlersChain handlers = {});
  [[nodiscard]] Error Handle(const std::string& method, const std::string& path, HandlersChain handlers);
  void NoRoute(HandlersChain handlers);
  void NoMethod(HandlersChain handlers);

  // Runs the request through the router and its chain.
  void Serve(Ctx& c) const;
  // True when Serve would run a route's own handlers for the method and decoded path (not a
  // trailing-slash redirect, not the no-route handlers). The server reads bodies only then.
  bool HasRoute(const std::string& method, const std::string& path) const;

  const HandlersChain& global() const { return global_; }

 private:
  struct Node;
  struct Match;
  bool Lookup(const std::string& method, const std::string& path, Match& m) const;
  void RebuildNoRoute();

  HandlersChain global_;
  HandlersChain no_route_user_, no_route_;
  HandlersChain no_method_user_, no_method_;
  std::map<std::string, std::unique_ptr<Node>> trees_;
};

struct ServerOptions {
  std::string address = "0.0.0.0:8080";  // host:port or [v6]:port
  int io_threads = 2;
  // Handler threads: started at once, and grown on demand up to the maximum, so that handlers
  // blocked on a store that does not answer leave threads for the other routes.
  int worker_threads = 16;
  int max_worker_threads = 512;
  // Every request's context ends this long after it arrived, on `clock`; zero means no deadline.
  std::chrono::seconds request_timeout{0};
  std::shared_ptr<Clock> clock = Clock::Real();
  std::chrono::seconds read_timeout{30};
  std::chrono::seconds idle_timeout{90};
  // What Stop gives running requests to write their answers.
  std::chrono::milliseconds shutdown_timeout{10000};
  size_t header_limit = 64 * 1024;
  size_t body_limit = 64 * 1024 * 1024;
  // Bytes that all requests being read or handled may hold together; a request that would go
  // over it is answered 503 and its connection closed. A request is charged body_hold_factor
  // times the part of its body that has arrived, as it arrives, until its answer is made: a
  // handler holds the decoded document and the forms it sends on besides the body itself. One
  // whose whole charge could never fit (over the budget or the client's share) is answered 413.
  size_t body_memory_limit = 256 * 1024 * 1024;
  size_t body_hold_factor = 1;
  // What the requests of one client address (an IPv6 client by its /64) may hold together.
  // 0: three quarters of body_memory_limit.
  size_t body_memory_per_client = 0;
  // A body must arrive within body_grace plus one second per body_min_rate bytes that have
  // arrived, else its connection is closed: a client cannot hold a connection and its share
  // by trickling.
  std::chrono::milliseconds body_grace{10000};
  size_t body_min_rate = 32 * 1024;  // bytes per second
  // Beside that total bound, a body must receive body_stall_bytes (or its end) within every
  // body_stall_timeout, counted from its header or its "100 Continue" and again from each time
  // that many have arrived: a body sent mostly at once and then trickled would otherwise hold
  // its share for the time its bytes earned. A body cut by either bound is answered 408 and its
  // connection closed.
  std::chrono::milliseconds body_stall_timeout{5000};
  size_t body_stall_bytes = 16 * 1024;
  // The part of body_memory_limit that large requests cannot take, so that small ones are
  // served while large ones fill the rest: requests charged more than an eighth of it hold
  // together at most body_memory_limit minus it. 0: an eighth of body_memory_limit (at most a
  // half).
  size_t body_reserve = 0;
  // Once what is held reaches into the reserve, only clients holding at most this much in all
  // are served from it, so that a few clients with many small requests cannot take it either.
  // 0: an eighth of the reserve (the size of a small request).
  size_t body_reserve_per_client = 0;
  // Peer addresses (proxies) whose X-Forwarded-For (the last address that is not itself one
  // of them) or X-Real-Ip names the client whose share a request is charged to; from any other
  // peer, the peer is the client. These peers are not held to a connection share.
  std::vector<std::string> trusted_proxies;
  // When what requests hold reaches this many bytes, the memory they freed is handed back to
  // the system once none is held any more, on a worker thread. 0: never.
  size_t trim_after = 32 * 1024 * 1024;
  // What hands freed memory back to the system; empty: malloc_trim where glibc has it.
  std::function<void()> trim_memory;
  // Open connections at most. At the bound, a client waiting to connect has an idle keep-alive
  // connection closed to make room for it (one of the address holding most connections, the
  // longest idle of those), or else the next connection that finishes an answer; otherwise it
  // waits until one closes.
  // Zero: DefaultConnectionBound() (base/descriptors.h), which keeps a reserve of the file limit.
  size_t max_connections = 0;
  // With three quarters of the bound open, a keep-alive connection idles this long at most
  // instead of idle_timeout.
  std::chrono::milliseconds crowded_idle_timeout{5000};
  // Open connections of one client address (an IPv6 client by its /64) at most; a connection
  // beyond it is closed when accepted. 0: a quarter of the connection bound, but at least 8
  // (never more than the bound).
  size_t max_connections_per_client = 0;
  // A new connection must send its first request header within this, and any later header
  // must arrive within it from its first byte; else the connection is closed.
  std::chrono::milliseconds header_timeout{5000};
};

// The HTTP/1.1 server: keep-alive, bounded headers and bodies, read and idle timeouts.
//
// Every request's context descends from the server's root: it ends when the handler returns,
// when its client goes away, at its deadline, and when a stop's grace has passed. A body is
// read only when the header names a route; for an unknown path the chain answers from the
// header alone and the connection is closed afterwards. Accept failures (out of descriptors)
// pause accepting, with a pause that doubles from 10 ms to 1 s, and are logged once per burst.
class Server {
 public:
  Server(std::shared_ptr<Engine> engine, ServerOptions opts);
  // Stops within the options' grace, then waits for handlers that ignored their context.
  ~Server();
  // Binds and starts serving; a bind failure is returned (e.g. the port in use).
  Error Start();
  // Stops accepting and closes idle connections at once; running requests get `grace` to
  // write their answers (with "Connection: close"). Then every request's context ends, and the
  // connections still open are closed shortly after. Returns DeadlineExceeded when the grace
  // passed with requests still running; returns within grace plus a few seconds even when a
  // handler ignores its context (the handler keeps its thread until it returns). Later calls
  // return at once.
  Error Shutdown(std::chrono::milliseconds grace);
  // Shutdown with the options' grace.
  void Stop();
  // With keep-alive off every answer closes its connection, and idle connections close now.
  void SetKeepAlivesEnabled(bool on);
  // The bound port (after Start), useful with port 0.
  int port() const;
  // Bytes of the body budget held now by the requests being read or handled.
  size_t body_memory_held() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Splits "host:port" / "[v6]:port".
bool SplitHostPort(const std::string& addr, std::string& host, std::string& port);

// Percent-decoding of paths and query values ('+' is a blank in query values).
std::string UnescapePath(std::string_view s);
std::string UnescapeQuery(std::string_view s);
std::multimap<std::string, std::string> ParseQuery(std::string_view raw);

}  // namespace velqor::web
