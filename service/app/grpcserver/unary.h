// How a provider puts its methods behind the server's chain.
//
// A provider implements the generated CallbackService (or the sync Service) of its protocol and
// also derives from GrpcMethods. Each unary override hands its typed handler to Unary (or
// UnarySync), which runs the whole chain around it; each stream override builds its reactor with
// the context from StreamContext and passes no middleware:
//
//   using Base = driver::DriverService::WithGenericMethod_Event<driver::DriverService::CallbackService>;
//   class Provider : public Base, public app::GrpcMethods {
//     Provider() { TakeOnHeaders(this, "/driver.DriverService/Event", &Provider::Event); }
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
// gRPC takes a unary call only once its whole message has arrived, and gives a message that
// stops arriving no bound: its bytes stay held until the peer closes. A provider therefore lists
// its unary methods with TakeOnHeaders in its constructor and leaves them to the generic
// service (the generated WithGenericMethod_ base of each, over the callback one whose override
// stays the method's body); the server's generic service then takes each when its headers
// arrive, as a stream of one request and one reply (the same bytes on the wire, so clients see
// no difference), and its message must be whole within the server's message time, else the
// call is ended DEADLINE_EXCEEDED. A method not listed is taken whole, with no such bound; one
// listed whose base was not switched too is taken whole as well, and one switched but not
// listed is answered UNIMPLEMENTED. A service all of whose methods are left to the generic
// service is not in reflection's list of services (its descriptors still are).
//
// Callback handlers run on the server's worker pool, never on gRPC's own threads, so a handler
// may block (database, a driver's answer) without stalling streams. Their context ends when the
// caller cancels, at the call's deadline (the caller's, or the server's Timeout after arrival),
// or when the server stops. Sync handlers run on gRPC's sync threads; their context ends at the
// deadline or when the server's stop grace passes. No exception leaves either wrapper.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include "base/budget.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/memory_trim.h"
#include "base/task_group.h"
#include "service/middleware/grpc/chain.h"

namespace velqor::app {

namespace grpcmw = ::velqor::middleware::grpc;

namespace detail {

// Logged once per burst of refusals: the address, what it holds, the bound and the limit met.
inline constexpr char kGrpcCallsBound[] =
    "grpc: calls of other services from %s refused: it holds %d, the server handles %d at once "
    "(%s; Server.GRPC.MaxCalls)";
inline constexpr char kGrpcOpenCallsBound[] =
    "grpc: calls from %s refused when their headers arrived: it has %d open, the server %d at "
    "most (%s; Server.GRPC.MaxOpenCalls)";

// What every call of one server shares; built once by InitGrpcServer.
struct GrpcRuntime {
  grpcmw::UnaryHandler chain;
  std::chrono::seconds timeout{0};
  // The calls of other services run on `workers`, each holding one unit of `calls` (a share per
  // peer address) while it is handled; one past it is refused. The pool has a thread more than
  // `calls` holds, for the memory trims. The drivers' own calls (GrpcMethods::DriverMethods)
  // run on `driver_workers`, which nothing else reaches, so that held calls of others never
  // keep a heartbeat or report waiting. Null `calls`: no bound.
  std::unique_ptr<TaskGroup> workers;
  std::unique_ptr<TaskGroup> driver_workers;
  std::unique_ptr<Budget> calls;
  std::set<std::string, std::less<>> driver_methods;  // set while services register
  // Calls taken on their headers (TakeOnHeaders) that are open, one unit each from the headers
  // until gRPC is done with the call, with a share per peer address and a reserve for addresses
  // that have few open (drivers' hosts). Null: no bound.
  std::unique_ptr<Budget> open_calls;
  // Whether the last call was refused for `calls` / `open_calls`: a burst of refusals is
  // logged once.
  std::atomic<bool> calls_refusing{false};
  std::atomic<bool> open_refusing{false};
  Context base;  // ends when the server's stop grace passes
  CancelFunc end_base;
  // The unary methods taken on their headers (TakeOnHeaders), by full path: each makes the
  // reactor of one call of its method. Set while services register.
  std::map<std::string, std::function<::grpc::ServerGenericBidiReactor*(::grpc::GenericCallbackServerContext*)>,
           std::less<>>
      early_methods;
  // Methods (full path) whose requests may be smaller than the server's message limit; set
  // while services register, read only once the server runs.
  std::map<std::string, size_t, std::less<>> receive_limits;
  // What the requests being handled hold together (their encoded size): a share per peer
  // address and a reserve for small calls (the drivers' heartbeats and reports) that large
  // ones cannot take. Null: no bound.
  std::unique_ptr<Budget> messages;
  // Once what the requests hold, with what refused ones had brought, reached trim_after bytes
  // (0: never), the memory they freed is handed back by `trim`, on the workers, when the
  // budget holds nothing any more. Set before the server runs.
  size_t trim_after = 0;
  std::unique_ptr<MemoryTrim> trim;
  std::atomic<bool> spiked{false};
  // Bytes of requests refused since the last trim was queued: gRPC had read each whole.
  std::atomic<size_t> refused_bytes{0};
  // How long a call taken on its headers (TakeOnHeaders) waits for its message, on `clock`;
  // zero: for good.
  std::chrono::milliseconds message_timeout{0};
  std::shared_ptr<Clock> clock = Clock::Real();
};

// A request's charge was given back, or a request was refused: a trim is queued when a spike
// is over.
void MessageReleased(const std::shared_ptr<GrpcRuntime>& rt);
// A call taken on its headers was ended before its message was whole: what gRPC had read of it
// is let go once the call is done, and is handed back like a refused request's.
void MessageAbandoned(const std::shared_ptr<GrpcRuntime>& rt);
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

// A unary call's unit of the workers for other services' calls; given back when the last copy
// goes. Empty for the drivers' calls and when there is no bound.
using WorkerSlot = std::shared_ptr<Budget::Charge>;

// The pool a call runs on: the drivers' calls on theirs, the others on `workers` within
// `calls`, charged to `slot` under the peer's share. Else the refusal (RESOURCE_EXHAUSTED,
// naming the limit); the first of a burst is logged.
std::optional<::grpc::Status> TakeWorker(GrpcRuntime& rt, const CallScope& call, TaskGroup*& pool,
                                         WorkerSlot& slot);

// Charges a call taken on its headers to its peer's share of the open calls. Else the refusal
// (RESOURCE_EXHAUSTED, naming the limit); the first of a burst is logged.
std::optional<::grpc::Status> OpenCall(GrpcRuntime& rt, const std::string& peer, Budget::Charge& open);

// The open-call budget for `total` calls: one address may have a quarter open; an eighth is
// kept for addresses that have at most a quarter of that open.
std::unique_ptr<Budget> OpenCallBudget(size_t total);
// The budget of other services' calls being handled: one address may hold three quarters.
std::unique_ptr<Budget> CallBudget(size_t total);

// A unary call taken when its headers arrived (EarlyUnary): what Unary hands the call's outcome
// to, in place of a reactor of gRPC's own.
class EarlyCall {
 public:
  // The call's full method path.
  virtual const std::string& Method() const = 0;
  // `end` runs when the call is cancelled; at once when it already was.
  virtual void EndOnCancel(CancelFunc end) = 0;
  // Ends the call: with an OK status the reply goes first. Once, from any thread.
  virtual void Answer(::grpc::Status st) = 0;

 protected:
  ~EarlyCall() = default;
};

// The early call whose method this thread is entering (set by EarlyUnary around the call of
// the method); taking it clears it.
EarlyCall* TakeEarlyCall();
void EnterEarlyCall(EarlyCall* call);

// Ends a call taken on its headers whose message has not arrived within the server's message
// time, or when the server's stop grace passes while it waits.
class MessageTimer {
 public:
  // `late` gets the status to end the call with; it may run before Start returns.
  void Start(const std::shared_ptr<GrpcRuntime>& rt, std::function<void(::grpc::Status)> late);
  // Once it returns `late` is not running and never will; true when it ran.
  bool Stop();
  // Whether `late` ran; only after Stop.
  bool Fired() const { return fired_.load(); }

 private:
  DoneCallback on_late_;
  CancelFunc end_;
  std::atomic<bool> fired_{false};
};

// The context of one unary call: transport, incoming metadata and deadline; `early` names the
// method of a call taken on its headers (which no interceptor tags).
CallScope BeginUnary(const GrpcRuntime& rt, const ::grpc::ServerContextBase& sc,
                     const EarlyCall* early = nullptr);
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

// Where Unary sends a call's outcome: the early call that entered the method, else a reactor of
// gRPC's own (a call taken whole), which goes back to gRPC.
class Reply {
 public:
  Reply(EarlyCall* early, CancelFunc end) : early_(early) {
    if (early_) {
      early_->EndOnCancel(std::move(end));
    } else {
      reactor_ = new UnaryReactor(std::move(end));
    }
  }
  void Finish(::grpc::Status st) const {
    if (early_) {
      early_->Answer(std::move(st));
    } else {
      reactor_->Finish(std::move(st));
    }
  }
  ::grpc::ServerUnaryReactor* reactor() const { return reactor_; }

 private:
  EarlyCall* early_ = nullptr;
  UnaryReactor* reactor_ = nullptr;
};

// A unary method of a callback service served by the server's generic service, as a stream of
// one request and one reply, so that gRPC hands over the call when its headers arrive rather
// than once its message is whole. The message is read raw and parsed here, as gRPC would; the
// method (the service's own override, which a generic call's context can be handed to) is then
// entered with this call as its early call, and Unary answers through Answer, the reply
// serialized here. Frees itself when gRPC is done with the call.
template <class Svc, class Req, class Resp>
class EarlyUnary final : public ::grpc::ServerGenericBidiReactor, public EarlyCall {
 public:
  using Fn = ::grpc::ServerUnaryReactor* (Svc::*)(::grpc::CallbackServerContext*, const Req*, Resp*);

  EarlyUnary(::grpc::GenericCallbackServerContext* sc, Svc* svc, Fn fn, const std::string* path,
             const std::shared_ptr<GrpcRuntime>& rt)
      : sc_(sc), svc_(svc), fn_(fn), path_(path), rt_(rt) {
    // Nothing of the call reacts before the constructor has returned.
    if (rt_) {
      if (auto refused = OpenCall(*rt_, sc->peer(), open_)) {
        this->Finish(std::move(*refused));
        return;
      }
    }
    this->StartRead(&raw_);
    if (rt_) timer_.Start(rt_, [this](::grpc::Status st) { this->Finish(std::move(st)); });
  }

  void OnReadDone(bool ok) override {
    if (timer_.Stop()) return;  // ended for its message's time
    if (!ok) {
      // As gRPC answers a unary call that sent no message (one cancelled hears nothing).
      this->Finish(::grpc::Status(::grpc::StatusCode::INTERNAL, "No payload"));
      return;
    }
    whole_ = true;
    ::grpc::Status parsed = ::grpc::SerializationTraits<Req>::Deserialize(&raw_, &req_);
    if (!parsed.ok()) {
      this->Finish(std::move(parsed));
      return;
    }
    EnterEarlyCall(this);
    (svc_->*fn_)(sc_, &req_, &resp_);
    // A method that did not answer through Unary would leave the call open for good.
    if (TakeEarlyCall() == this) {
      this->Finish(::grpc::Status(::grpc::StatusCode::INTERNAL, "method answered outside the server's chain"));
    }
  }

  void OnCancel() override {
    CancelFunc end;
    {
      std::lock_guard<std::mutex> l(mu_);
      cancelled_ = true;
      end = std::move(end_);
    }
    if (end) end();
  }

  void OnDone() override {
    // The transport lets the part of the message it read go with the call, whether the call
    // was ended for its message's time or by its peer (cancelled, or its connection closed).
    if (rt_ && !whole_ && (timer_.Fired() || cancelled())) MessageAbandoned(rt_);
    delete this;
  }

  const std::string& Method() const override { return *path_; }

  void EndOnCancel(CancelFunc end) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!cancelled_) {
        end_ = std::move(end);
        return;
      }
    }
    if (end) end();
  }

  void Answer(::grpc::Status st) override {
    if (!st.ok()) {
      this->Finish(std::move(st));
      return;
    }
    bool own = false;
    ::grpc::Status written = ::grpc::SerializationTraits<Resp>::Serialize(resp_, &reply_, &own);
    if (!written.ok()) {
      this->Finish(std::move(written));
      return;
    }
    this->StartWriteAndFinish(&reply_, ::grpc::WriteOptions(), std::move(st));
  }

 private:
  ::grpc::GenericCallbackServerContext* sc_;
  Svc* svc_;
  Fn fn_;
  const std::string* path_;
  std::shared_ptr<GrpcRuntime> rt_;
  ::grpc::ByteBuffer raw_;
  ::grpc::ByteBuffer reply_;
  Req req_;
  Resp resp_;
  MessageTimer timer_;
  Budget::Charge open_;  // the call's unit of the open calls, held until gRPC is done with it
  bool whole_ = false;   // the message arrived whole
  std::mutex mu_;
  bool cancelled_ = false;
  CancelFunc end_;

  bool cancelled() {
    std::lock_guard<std::mutex> l(mu_);
    return cancelled_;
  }
};

// The server's generic service: a call of a method taken on its headers gets that method's
// reactor; any other call that reaches it (a method its service left to the generic service
// but listed nowhere) is answered UNIMPLEMENTED, as gRPC answers an unknown method.
class EarlyMethods final : public ::grpc::CallbackGenericService {
 public:
  explicit EarlyMethods(std::shared_ptr<GrpcRuntime> rt) : rt_(std::move(rt)) {}
  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext* ctx) override;

 private:
  std::shared_ptr<GrpcRuntime> rt_;
};

// Whether `path` ("/pkg.Service/Method") names a unary method of a generated service that takes
// `req` and answers `resp`.
bool IsUnaryMethod(std::string_view path, const google::protobuf::Descriptor* req,
                   const google::protobuf::Descriptor* resp);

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
    detail::EarlyCall* early = detail::TakeEarlyCall();
    std::shared_ptr<detail::GrpcRuntime> rt = runtime_;
    if (!rt) {
      detail::Reply reply(early, nullptr);
      reply.Finish(detail::NotBound());
      return reply.reactor();
    }
    detail::CallScope scope = detail::BeginUnary(*rt, *sc, early);
    detail::Reply reply(early, scope.end);
    TaskGroup* pool = nullptr;
    detail::WorkerSlot slot;
    if (auto refused = detail::TakeWorker(*rt, scope, pool, slot)) {
      scope.end();
      reply.Finish(std::move(*refused));
      return reply.reactor();
    }
    detail::Charge charge;
    if (auto refused = detail::Admit(rt, scope, *req, charge)) {
      scope.end();
      reply.Finish(std::move(*refused));
      return reply.reactor();
    }
    // The task holds the charges (and, through them, the runtime) until the call has finished.
    bool queued = pool->Go([rt, reply, req, resp, scope, charge = std::move(charge), slot = std::move(slot),
                            handler = std::move(handler)](const Context&) mutable {
      ::grpc::Status st;
      {
        detail::TypedCall<Req, Resp, F> call(*req, *resp, handler);
        st = detail::RunUnary(*rt, scope.ctx, call);
      }
      scope.end();
      if (charge) detail::DropRequest(*req);
      reply.Finish(std::move(st));
      charge.reset();
      slot.reset();
    });
    if (!queued) {
      scope.end();
      reply.Finish(detail::Stopping());
    }
    return reply.reactor();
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

  // Has the unary method `path` ("/pkg.Service/Method") of a callback service taken when its
  // headers arrive (see the top of this file), by the server's generic service: the service's
  // base must leave the method to it (WithGenericMethod_). `fn` is the service's override,
  // which must answer through Unary. Only in the service's constructor, before it is
  // registered; a path that names no unary method taking Req and answering Resp is a fault of
  // the caller and stops the process.
  template <class Svc, class Req, class Resp>
  static void TakeOnHeaders(Svc* svc, std::string path,
                            ::grpc::ServerUnaryReactor* (Svc::*fn)(::grpc::CallbackServerContext*,
                                                                 const Req*, Resp*)) {
    static_assert(std::is_base_of_v<GrpcMethods, Svc> && std::is_base_of_v<::grpc::Service, Svc>);
    if (!detail::IsUnaryMethod(path, Req::descriptor(), Resp::descriptor())) {
      std::fprintf(stderr, "%s is no unary method of this service\n", path.c_str());
      std::abort();
    }
    // The factory's copy lives as long as the server's method table, longer than any call.
    auto stored = std::make_shared<const std::string>(path);
    static_cast<GrpcMethods*>(svc)->early_.emplace_back(
        std::move(path),
        [svc, fn, path = std::move(stored)](::grpc::GenericCallbackServerContext* c) -> ::grpc::ServerGenericBidiReactor* {
          return new detail::EarlyUnary<Svc, Req, Resp>(c, svc, fn, path.get(), static_cast<GrpcMethods*>(svc)->runtime_);
        });
  }

  // Methods (full path) that are the drivers' own calls: they run on workers kept for them,
  // which the calls of other services never take, and are not counted in those calls' bound.
  virtual std::vector<std::string> DriverMethods() const { return {}; }

  // Called by GrpcServer::RegisterService.
  void BindGrpcRuntime(std::shared_ptr<detail::GrpcRuntime> rt) {
    for (auto& [method, bytes] : MessageLimits()) rt->receive_limits[method] = bytes;
    for (std::string& method : DriverMethods()) rt->driver_methods.insert(std::move(method));
    for (const auto& [method, make] : early_) rt->early_methods[method] = make;
    runtime_ = std::move(rt);
  }

 private:
  std::shared_ptr<detail::GrpcRuntime> runtime_;
  std::vector<std::pair<std::string,
                        std::function<::grpc::ServerGenericBidiReactor*(::grpc::GenericCallbackServerContext*)>>>
      early_;
};

}  // namespace velqor::app
