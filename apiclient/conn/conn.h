// Opening the gRPC connection and the HTTP client of a platform service by its discovery
// name, and the lazy connection holder that every platform service's client is built on.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "apiclient/api/api.h"
#include "apiclient/config/config.h"
#include "apiclient/conn/grpc_conn.h"
#include "apiclient/conn/registry.h"
#include "apiclient/conn/rest.h"
#include "logger/logger.h"

namespace velqor::apiclient::conn {

// "discovery:///<name>".
std::string Endpoint(const std::string& name);

// The node filter of a service: Services[name].Metadata when it has an entry, else Metadata.
std::map<std::string, std::string> FilterFor(const std::string& name, const config::Config& cfg);

// The bound of one unary call in seconds: Timeout, 0 meaning 60.
uint64_t CallTimeout(const config::Config& cfg);

// A connection to the instances of `name`: plaintext, each unary call bounded by Timeout
// (0: 60 s), messages up to Limit MiB both ways (0: 100). Succeeds once the registry watch is
// set up, whether or not an instance exists.
Result<std::shared_ptr<ClientConn>> CreateConn(const std::string& name, Registry& registry,
                                               const std::vector<DialOption>& opts,
                                               const config::Config& cfg);

// The HTTP client of `name`, with the given middlewares and a Timeout per request (0: 60 s).
Result<std::shared_ptr<RestClient>> CreateRestConn(const std::string& name, Registry& registry,
                                                   const std::vector<HttpMiddleware>& middlewares,
                                                   const config::Config& cfg);

inline constexpr char kErrDial[] = "grpc.Dial error: %s";
inline constexpr char kErrRest[] = "rest error: %s";
inline constexpr char kErrNoStub[] = "客户端是空";

// The connection holder of one platform service: no connection until a stub is first asked
// for, then one connection (and one set of stubs) for the life of the holder; the HTTP client
// likewise, independently. Stubs describes the service's stubs:
//   struct Stubs {
//     static constexpr char kName[] = "core";
//     std::unique_ptr<X::StubInterface> x; ...
//     static std::unique_ptr<Stubs> Make(const std::shared_ptr<grpc::ChannelInterface>&);
//   };
// Concurrent first calls open one connection between them. The registry watch is set up
// before the holder's lock is taken, so no remote call ever runs under it. That first read of
// the service's instances is part of the caller's call: it ends with the caller's context and
// is held to the bound of one unary call (Timeout, 0: 60 s) when the context has no earlier
// deadline, so a registry that accepts but never answers cannot hold a caller for ever.
template <class Stubs>
class Holder {
 public:
  Holder(std::shared_ptr<Registry> registry, config::Config cfg, std::vector<DialOption> opts,
         std::vector<HttpMiddleware> middlewares)
      : registry_(std::move(registry)), config_(std::move(cfg)), opts_(std::move(opts)),
        middlewares_(std::move(middlewares)) {}
  virtual ~Holder() = default;
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  static constexpr const char* name() { return Stubs::kName; }

  // The stub held in `member`, connecting first when needed.
  template <class S>
  Result<S*> Stub(const Context& ctx, std::unique_ptr<S> Stubs::*member) {
    {
      std::shared_lock lk(lock_);
      if (conn_) return Pick(member);
    }
    VELQOR_RETURN_IF_ERROR(createConn(ctx));
    std::shared_lock lk(lock_);
    return Pick(member);
  }

  Result<std::shared_ptr<RestClient>> GetRestClient(const Context& ctx) {
    {
      std::shared_lock lk(lock_);
      if (rest_) return rest_;
    }
    VELQOR_RETURN_IF_ERROR(createRestConn(ctx));
    std::shared_lock lk(lock_);
    return rest_;
  }

  Error createConn(const Context& ctx) {
    auto watch = Prepare(ctx);
    std::unique_lock lk(lock_);
    if (conn_) return {};
    logger::Infof("%s grpc client cc, %+v", name(), config::LogText(config_));
    if (!watch.ok()) return api::NewMsg(kErrDial, watch.error().Text());
    ++dials_;
    auto c = CreateConn(name(), *registry_, opts_, config_);
    if (!c.ok()) return api::NewMsg(kErrDial, c.error().Text());
    stubs_ = Stubs::Make(*c);
    conn_ = *c;
    return {};
  }

  Error createRestConn(const Context& ctx) {
    auto watch = Prepare(ctx);
    std::unique_lock lk(lock_);
    if (rest_) return {};
    logger::Infof("%s http client createConn, %+v", name(), config::LogText(config_));
    if (!watch.ok()) return api::NewMsg(kErrRest, watch.error().Text());
    auto c = CreateRestConn(name(), *registry_, middlewares_, config_);
    if (!c.ok()) return api::NewMsg(kErrRest, c.error().Text());
    rest_ = *c;
    return {};
  }

  // The release step: the HTTP client, then the connection; failures are logged.
  void Release() {
    std::unique_lock lk(lock_);
    if (rest_) {
      if (Error e = rest_->Close()) logger::Errorf("rest close error: %s", e.Text());
    }
    if (conn_) {
      if (Error e = conn_->Close()) logger::Errorf("grpc close error: %s", e.Text());
    }
  }

  bool connected() {
    std::shared_lock lk(lock_);
    return conn_ != nullptr;
  }
  bool has_rest_client() {
    std::shared_lock lk(lock_);
    return rest_ != nullptr;
  }
  // How many connections were opened (for tests).
  int dials() const { return dials_.load(); }
  std::shared_ptr<ClientConn> connection() {
    std::shared_lock lk(lock_);
    return conn_;
  }
  const config::Config& config() const { return config_; }

 private:
  template <class S>
  Result<S*> Pick(std::unique_ptr<S> Stubs::*member) {
    S* s = stubs_ ? (stubs_.get()->*member).get() : nullptr;
    if (!s) return api::NewMsg(kErrNoStub);
    return s;
  }

  // Reads the service's instances once (a remote call) outside the lock; the watch stays
  // cached in the registry while a connection uses it.
  Result<std::shared_ptr<ServiceWatch>> Prepare(const Context& ctx) {
    {
      std::shared_lock lk(lock_);
      if (watch_) return watch_;
    }
    auto [bounded, cancel] = WithTimeout(ctx, std::chrono::seconds(CallTimeout(config_)));
    auto w = registry_->Watch(bounded, name());
    cancel();
    VELQOR_RETURN_IF_ERROR(w);
    std::unique_lock lk(lock_);
    if (!watch_) watch_ = *w;
    return watch_;
  }

  std::shared_mutex lock_;
  std::shared_ptr<ClientConn> conn_;
  std::shared_ptr<RestClient> rest_;
  std::shared_ptr<Registry> registry_;
  config::Config config_;
  std::vector<DialOption> opts_;
  std::vector<HttpMiddleware> middlewares_;
  std::unique_ptr<Stubs> stubs_;
  std::shared_ptr<ServiceWatch> watch_;
  std::atomic<int> dials_{0};
};

}  // namespace velqor::apiclient::conn
