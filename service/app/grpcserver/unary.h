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

#include <chrono>
#include <memory>
#include <type_traits>
#include <utility>

#include <grpcpp/grpcpp.h>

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
};

struct CallScope {
  Context ctx;
  CancelFunc end;
};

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

class GrpcMethods {
 public:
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
    bool queued = rt->workers->Go(
        [rt, reactor, req, resp, scope, handler = std::move(handler)](const Context&) mutable {
          detail::TypedCall<Req, Resp, F> call(*req, *resp, handler);
          ::grpc::Status st = detail::RunUnary(*rt, scope.ctx, call);
          scope.end();
          reactor->Finish(std::move(st));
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
    detail::TypedCall<Req, Resp, F> call(*req, *resp, handler);
    ::grpc::Status st = detail::RunUnary(*rt, scope.ctx, call);
    scope.end();
    return st;
  }

  // A stream's context (transport and incoming metadata) and the function that ends it; for
  // callback and async streams alike.
  std::pair<Context, CancelFunc> StreamContext(::grpc::ServerContextBase* sc) const;

  // Called by GrpcServer::RegisterService.
  void BindGrpcRuntime(std::shared_ptr<detail::GrpcRuntime> rt) { runtime_ = std::move(rt); }

 private:
  std::shared_ptr<detail::GrpcRuntime> runtime_;
};

}  // namespace velqor::app
