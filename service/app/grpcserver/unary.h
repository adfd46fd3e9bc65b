// How a provider puts its methods behind the server's chain.
//
// A provider implements the generated CallbackService (or the sync Service) of its protocol and
// also derives from GrpcMethods. Each unary override hands its typed handler to Unary (or
// UnarySync), which runs the whole chain around it; each stream override builds its reactor with
// the context from StreamContext and passes no middleware:
//
//   class Provider : public driver::DriverService::CallbackService, public app::GrpcMethods {
//     ::grpc::ServerUnaryReactor* Event(::grpc::CallbackServerContext* c, const driver::Request* q,
//                                     driver::Response* r) override {
//       return Unary(c, q, r, [this](const Context& ctx, const driver::Request& q,
//                                    driver::Response& r) -> Error { ... });
//     }
//     ::grpc::ServerBidiReactor<driver::RunResult, driver::RunRequest>* RunStream(
//         ::grpc::CallbackServerContext* c) override {
//       auto [ctx, end] = StreamContext(c);  // call end() from the reactor's OnDone
//       return new RunReactor(std::move(ctx), std::move(end), ...);
//     }
//   };
//
// GrpcServer::RegisterService binds a GrpcMethods to the server's chain. Generated method paths
// and descriptors stay as they are, so reflection describes the services.
//
// Callback handlers run on the server's worker pool, never on gRPC's own threads, so a handler
// may block (database, a driver's answer) without stalling streams. Their context ends when the
// caller cancels, at the call's deadline (the caller's, or the server's Timeout after arrival),
// or when the server stops. Sync handlers run on gRPC's sync threads; their context ends at the
// deadline or when the server's stop grace passes. No exception leaves either wrapper.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "base/budget.h"
#include "base/context.h"
#include "base/task_group.h"
#include "service/middleware/grpc/chain.h"

namespace velqor::app {

namespace grpcmw = ::velqor::middleware::grpc;

namespace detail {

// What every call of one server shares; built once by InitGrpcServer.
struct GrpcRuntime {
  grpcmw::UnaryHandler chain;
  std::chrono::seconds timeout{0};
  std::unique_ptr<TaskGroup> workers;
  Context base;  // ends when the server's stop grace passes
  CancelFunc end_base;
  // Methods (full path) whose requests may be smaller than the server's message limit; set
  // while services register, read only once the server runs.
  std::map<std::string, size_t, std::less<>> receive_limits;
  // What the requests being handled hold together (their encoded size): a share per peer
  // address and a reserve for small calls (the drivers' heartbeats and reports) that large
  // ones cannot take. Null: no bound.
  std::unique_ptr<Budget> messages;
  // Once what the requests hold, with what refused ones had brought, reached trim_after bytes
  // (0: never), the memory they freed is handed back by trim_memory (empty: malloc_trim under
  // glibc) when the budget holds nothing any more. Set before the server runs.
  size_t trim_after = 0;
  std::function<void()> trim_memory;
  std::atomic<bool> spiked{false};
  // Bytes of requests refused since the last trim was queued: gRPC had read each whole.
  std::atomic<size_t> refused_bytes{0};
  // Trims asked for since the running one began (see QueueTrim).
  std::atomic<size_t> trims_asked{0};
};

// A request's charge was given back, or a request was refused: a trim is queued when a spike
// is over.
void MessageReleased(const std::shared_ptr<GrpcRuntime>& rt);
// Gives back now what a request's fields hold. gRPC frees a request only once its call is
// done, after the charge was given back; a trim must come after the request's memory went.
// Only where the call's request is no longer read and gRPC has not been told it is finished.
void DropRequest(const google::protobuf::Message& req);

// The message budget for `total` bytes: one peer address may hold three quarters of it; an
// eighth is kept for calls of at most a record's size (kRecordMessageBytes), served there to
// peers that hold little.
std::unique_ptr<Budget> MessageBudget(size_t total);

// The key of a peer's share ("ipv4:10.0.0.5:41234" -> "10.0.0.5"; an IPv6 peer by its /64).
std::string PeerKey(std::string_view peer);

struct CallScope {
  Context ctx;
  CancelFunc end;
  std::string method;  // full path
  std::string peer;    // grpc's form: "ipv4:host:port"
};

// A request's charge on the message budget; given back when the last copy goes (the worker's
// task, once the call has finished), and then MessageReleased.
using Charge = std::shared_ptr<Budget::Charge>;

// Admits a request: within its method's limit, then within the message budget, charged to
// `charge` under its peer's share. Else the refusal (RESOURCE_EXHAUSTED, naming the limit); a
// refused request's fields are dropped (DropRequest) and it counts towards a spike.
std::optional<::grpc::Status> Admit(const std::shared_ptr<GrpcRuntime>& rt, const CallScope& call,
                                    const google::protobuf::Message& req, Charge& charge);

// The context of one unary call: transport, incoming metadata and deadline.
CallScope BeginUnary(const GrpcRuntime& rt, const ::grpc::ServerContextBase& sc);
// The context of a stream: transport and incoming metadata, no deadline of the server's.
CallScope BeginStream(const GrpcRuntime& rt, const ::grpc::ServerContextBase& sc);
// Runs the chain; every error and exception becomes a status.
::grpc::Status RunUnary(const GrpcRuntime& rt, const Context& ctx,
                      grpcmw::UnaryCall& call) noexcept;
::grpc::Status NotBound();
::grpc::Status Stopping();

template <class Req, class Resp, class F>
class TypedCall final : public grpcmw::UnaryCall {
 public:
  TypedCall(const Req& req, Resp& resp, F& f) : req_(req), resp_(resp), f_(f) {}
  const google::protobuf::Message& Request() const override { return req_; }
  google::protobuf::Message& Reply() override { return resp_; }
  Error Invoke(const Context& ctx) override { return f_(ctx, req_, resp_); }

 private:
  const Req& req_;
  Resp& resp_;
  F& f_;
};

// Frees itself when gRPC is done with the call; a cancelled call ends the handler's context.
class UnaryReactor final : public ::grpc::ServerUnaryReactor {
 public:
  explicit UnaryReactor(CancelFunc end) : end_(std::move(end)) {}
  void OnCancel() override {
    if (end_) end_();
  }
  void OnDone() override { delete this; }

 private:
  CancelFunc end_;
};

}  // namespace detail

// The receive limit of calls that carry a record or a driver's report rather than a command
// (gRPC's own default limit of one message, which drivers and platform services keep to).
inline constexpr size_t kRecordMessageBytes = size_t{4} << 20;

class GrpcMethods {
 public:
  virtual ~GrpcMethods() = default;

  // Handler: Error(const Context&, const Req&, Resp&), copyable (it is queued to a worker).
  // No error sends the reply; an error ends the call with a status carrying its text.
  template <class Req, class Resp, class F>
  ::grpc::ServerUnaryReactor* Unary(::grpc::CallbackServerContext* sc, const Req* req, Resp* resp,
                                  F handler) {
    std::shared_ptr<detail::GrpcRuntime> rt = runtime_;
    if (!rt) {
      auto* r = new detail::UnaryReactor(nullptr);
      r->Finish(detail::NotBound());
      return r;
    }
    detail::CallScope scope = detail::BeginUnary(*rt, *sc);
    auto* reactor = new detail::UnaryReactor(scope.end);
    detail::Charge charge;
    if (auto refused = detail::Admit(rt, scope, *req, charge)) {
      scope.end();
      reactor->Finish(std::move(*refused));
      return reactor;
    }
    // The task holds the charge (and, through it, the runtime) until the call has finished.
    bool queued = rt->workers->Go([rt, reactor, req, resp, scope, charge = std::move(charge),
                                   handler = std::move(handler)](const Context&) mutable {
      ::grpc::Status st;
      {
        detail::TypedCall<Req, Resp, F> call(*req, *resp, handler);
        st = detail::RunUnary(*rt, scope.ctx, call);
      }
      scope.end();
      if (charge) detail::DropRequest(*req);
      reactor->Finish(std::move(st));
      charge.reset();
    });
    if (!queued) {
      scope.end();
      reactor->Finish(detail::Stopping());
    }
    return reactor;
  }

  template <class Req, class Resp, class F>
  ::grpc::Status UnarySync(::grpc::ServerContext* sc, const Req* req, Resp* resp, F handler) {
    std::shared_ptr<detail::GrpcRuntime> rt = runtime_;
    if (!rt) return detail::NotBound();
    detail::CallScope scope = detail::BeginUnary(*rt, *sc);
    detail::Charge charge;
    if (auto refused = detail::Admit(rt, scope, *req, charge)) {
      scope.end();
      return std::move(*refused);
    }
    ::grpc::Status st;
    {
      detail::TypedCall<Req, Resp, F> call(*req, *resp, handler);
      st = detail::RunUnary(*rt, scope.ctx, call);
    }
    scope.end();
    if (charge) detail::DropRequest(*req);
    return st;
  }

  // A stream's context (transport and incoming metadata) and the function that ends it; for
  // callback and async streams alike.
  std::pair<Context, CancelFunc> StreamContext(::grpc::ServerContextBase* sc) const;

  // Methods (full path, bytes) whose requests need less than the server's message limit. The
  // server reads the whole message before any code of ours sees it, so the limit frees no
  // memory the transport took; it keeps a handler from working on (and holding) more than
  // its method's messages ever need.
  using ReceiveLimits = std::vector<std::pair<std::string, size_t>>;
  virtual ReceiveLimits MessageLimits() const { return {}; }
  // The same limit for the named methods of one service ("pkg.Service").
  static ReceiveLimits Each(std::string_view service, std::initializer_list<std::string_view> methods,
                            size_t bytes) {
    ReceiveLimits out;
    for (std::string_view m : methods) {
      out.emplace_back("/" + std::string(service) + "/" + std::string(m), bytes);
    }
    return out;
  }

  // Called by GrpcServer::RegisterService.
  void BindGrpcRuntime(std::shared_ptr<detail::GrpcRuntime> rt) {
    for (auto& [method, bytes] : MessageLimits()) rt->receive_limits[method] = bytes;
    runtime_ = std::move(rt);
  }


 private:
  std::shared_ptr<detail::GrpcRuntime> runtime_;
};

}  // namespace velqor::app
