#include "service/app/grpcserver/unary.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "base/client_key.h"
#include "errors/format.h"
#include "logger/logger.h"
#include "service/app/grpcserver/grpc_server.h"
#include "service/app/grpcserver/method_tag.h"
#include "service/middleware/grpc/transport.h"

namespace velqor::app {
namespace detail {
namespace {

std::string Text(::grpc::string_ref s) { return std::string(s.data(), s.size()); }

// Transport information and incoming metadata of a call, as it arrived. The transport's copy
// of the headers is for the unary middleware; a stream, which runs none, keeps one copy only
// (it lives as long as the driver's connection, seven times per driver).
Context CallBase(const GrpcRuntime& rt, const ::grpc::ServerContextBase& sc, bool with_headers,
                 const EarlyCall* early = nullptr) {
  grpcmw::Transport t;
  if (early) t.operation = early->Method();
  Metadata md;
  for (const auto& [k, v] : sc.client_metadata()) {
    if (k == kMethodTagKey) {
      t.operation = Text(v);
    } else {
      md.emplace(Text(k), Text(v));
    }
  }
  ::grpc::string_ref authority = sc.ExperimentalGetAuthority();
  if (!authority.empty()) md.emplace(":authority", Text(authority));
  t.peer = sc.peer();
  if (with_headers) t.request_header = md;
  return grpcmw::WithTransport(rt.base.WithIncomingMetadata(std::move(md)), std::move(t));
}

thread_local EarlyCall* entering = nullptr;

}  // namespace

EarlyCall* TakeEarlyCall() { return std::exchange(entering, nullptr); }
void EnterEarlyCall(EarlyCall* call) { entering = call; }

void MessageTimer::Start(const std::shared_ptr<GrpcRuntime>& rt, std::function<void(::grpc::Status)> late) {
  if (rt->message_timeout.count() <= 0) return;
  auto [wait, end] = WithTimeout(rt->base, rt->message_timeout, rt->clock);
  end_ = std::move(end);
  const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(rt->message_timeout).count();
  on_late_ = wait.OnDone([this, rt, seconds, late = std::move(late)] {
    fired_ = true;
    if (rt->base.Done()) {
      late(Stopping());
      return;
    }
    // Like HTTP's 408: the peer did not send what it announced in time.
    late(::grpc::Status(::grpc::StatusCode::DEADLINE_EXCEEDED,
                        Sprintf("the request's message did not arrive within %d s", static_cast<int64_t>(seconds))));
  });
}

bool MessageTimer::Stop() {
  on_late_.Reset();
  if (end_) end_();
  return fired_.load();
}

bool IsUnaryMethod(std::string_view path, const google::protobuf::Descriptor* req,
                   const google::protobuf::Descriptor* resp) {
  if (path.size() < 2 || path[0] != '/') return false;
  const size_t slash = path.find('/', 1);
  if (slash == std::string_view::npos) return false;
  const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
      std::string(path.substr(1, slash - 1)));
  if (!service) return false;
  const auto* method = service->FindMethodByName(std::string(path.substr(slash + 1)));
  return method && !method->client_streaming() && !method->server_streaming() && method->input_type() == req &&
         method->output_type() == resp;
}

namespace {

// A call of a method no service serves, answered as gRPC answers one.
class UnknownMethod final : public ::grpc::ServerGenericBidiReactor {
 public:
  UnknownMethod() { Finish(::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "")); }
  void OnDone() override { delete this; }
};

}  // namespace

::grpc::ServerGenericBidiReactor* EarlyMethods::CreateReactor(::grpc::GenericCallbackServerContext* ctx) {
  auto it = rt_->early_methods.find(ctx->method());
  if (it == rt_->early_methods.end()) return new UnknownMethod();
  return it->second(ctx);
}

CallScope BeginUnary(const GrpcRuntime& rt, const ::grpc::ServerContextBase& sc, const EarlyCall* early) {
  auto arrived = Context::Clock::now();
  Context base = CallBase(rt, sc, true, early);
  std::string method = grpcmw::GetMethod(base);
  std::optional<Context::TimePoint> deadline;
  auto theirs = sc.deadline();
  if (theirs != std::chrono::system_clock::time_point::max()) {
    auto left = theirs - std::chrono::system_clock::now();
    deadline = arrived + std::chrono::duration_cast<Context::Clock::duration>(left);
  }
  if (rt.timeout.count() > 0) {
    auto ours = arrived + rt.timeout;
    if (!deadline || ours < *deadline) deadline = ours;
  }
  auto [ctx, end] = deadline ? WithDeadline(base, *deadline) : WithCancel(base);
  return {std::move(ctx), std::move(end), std::move(method), sc.peer()};
}

std::unique_ptr<Budget> MessageBudget(size_t total) {
  Budget::Limits l;
  l.total = total;
  l.share = total / 4 * 3;
  l.reserve = total / 8;
  l.large = std::min(kRecordMessageBytes, l.reserve);
  l.reserve_share = l.reserve / 4;
  return std::make_unique<Budget>(l);
}

std::string PeerKey(std::string_view peer) {
  // gRPC names a peer "ipv4:1.2.3.4:5678" or "ipv6:[::1]:5678".
  std::string_view rest = peer;
  if (rest.rfind("ipv4:", 0) != 0 && rest.rfind("ipv6:", 0) != 0) return std::string(peer);
  rest.remove_prefix(5);
  if (!rest.empty() && rest.front() == '[') {
    rest = rest.substr(1, rest.find(']') - 1);  // npos - 1 still reaches the end
  } else {
    rest = rest.substr(0, rest.rfind(':'));
  }
  std::string key = ClientKey(rest);
  return key.empty() ? std::string(peer) : key;  // a unix socket or an unknown form: itself
}

namespace {

// Not on a gRPC thread, whose calls would wait for the trim, but on the workers; the task
// keeps the runtime, and with it the trim, alive.
void QueueTrim(const std::shared_ptr<GrpcRuntime>& rt) {
  if (!rt->trim) return;
  rt->trim->Ask([rt](std::function<void()> run) {
    return rt->workers->Go([rt, run = std::move(run)](const Context&) { run(); });
  });
}

// Whether what is held now, with what refused requests brought since the last trim, is a spike.
void NoteHeld(GrpcRuntime& rt) {
  if (rt.trim_after > 0 && rt.messages->held() + rt.refused_bytes.load() >= rt.trim_after) rt.spiked = true;
}

}  // namespace

void MessageReleased(const std::shared_ptr<GrpcRuntime>& rt) {
  // The allocator keeps what large requests freed for its own reuse (glibc's arenas hold on to
  // it for good); once a spike is over that memory goes back to the system.
  if (rt->spiked.load() && rt->messages->held() == 0 && rt->spiked.exchange(false)) {
    rt->refused_bytes.store(0);
    QueueTrim(rt);
  }
}

void MessageAbandoned(const std::shared_ptr<GrpcRuntime>& rt) {
  // How much had arrived is not known here; a message that was let go counts as a spike.
  if (!rt->messages || rt->trim_after == 0) return;
  rt->spiked = true;
  MessageReleased(rt);
}

void DropRequest(const google::protobuf::Message& req) {
  // The request is gRPC's, made for this call and not const; only its fields go.
  auto& mine = const_cast<google::protobuf::Message&>(req);
  std::unique_ptr<google::protobuf::Message> empty(mine.New());
  mine.GetReflection()->Swap(&mine, empty.get());
}

std::optional<::grpc::Status> Admit(const std::shared_ptr<GrpcRuntime>& rt, const CallScope& call,
                                    const google::protobuf::Message& req, Charge& charge) {
  const size_t size = req.ByteSizeLong();
  // gRPC had read the whole message before it came here: its memory is a spike of its own.
  auto refuse = [&](std::string text) {
    DropRequest(req);
    if (rt->messages && rt->trim_after > 0) {
      rt->refused_bytes.fetch_add(size);
      NoteHeld(*rt);
      MessageReleased(rt);
    }
    return ::grpc::Status(::grpc::StatusCode::RESOURCE_EXHAUSTED, std::move(text));
  };
  auto it = rt->receive_limits.find(call.method);
  if (it != rt->receive_limits.end() && size > it->second) {
    // As gRPC words its own refusal of a message over the server's limit.
    return refuse(Sprintf("Received message larger than max (%d vs. %d)", static_cast<int64_t>(size),
                          static_cast<int64_t>(it->second)));
  }
  if (!rt->messages || size == 0) return std::nullopt;
  // Given back, and a spike's end looked for, when the last copy goes.
  Charge held(new Budget::Charge(rt->messages->Open(PeerKey(call.peer))), [rt](Budget::Charge* c) {
    c->Release();
    delete c;
    MessageReleased(rt);
  });
  Budget::Refusal r = held->Grow(size);
  if (r != Budget::Refusal::kNone) {
    held.reset();
    return refuse(Sprintf("server is busy: the requests being handled hold too much memory (%s)",
                          std::string(RefusalName(r))));
  }
  NoteHeld(*rt);
  charge = std::move(held);
  return std::nullopt;
}

namespace {

// The first refusal since a call was last let through is logged; the rest of the burst is not.
template <class... A>
void RefusalOfBurst(std::atomic<bool>& refusing, std::string_view format, A&&... args) {
  if (!refusing.exchange(true)) logger::Warnf(format, std::forward<A>(args)...);
}

}  // namespace

std::unique_ptr<Budget> OpenCallBudget(size_t total) {
  Budget::Limits l;
  l.total = total;
  l.share = std::max<size_t>(total / 4, 1);
  l.reserve = total / 8;
  l.large = 1;  // every call is one unit: none is large, the reserve is kept by reserve_share
  l.reserve_share = std::max<size_t>(l.share / 8, 1);
  return std::make_unique<Budget>(l);
}

std::unique_ptr<Budget> CallBudget(size_t total) {
  Budget::Limits l;
  l.total = total;
  l.share = std::max<size_t>(total / 4 * 3, 1);
  return std::make_unique<Budget>(l);
}

std::optional<::grpc::Status> TakeWorker(GrpcRuntime& rt, const CallScope& call, TaskGroup*& pool,
                                         WorkerSlot& slot) {
  if (rt.driver_workers && rt.driver_methods.find(call.method) != rt.driver_methods.end()) {
    pool = rt.driver_workers.get();
    return std::nullopt;
  }
  pool = rt.workers.get();
  if (!rt.calls) return std::nullopt;
  const std::string key = PeerKey(call.peer);
  WorkerSlot held = std::make_shared<Budget::Charge>(rt.calls->Open(key));
  Budget::Refusal r = held->Grow(1);
  if (r != Budget::Refusal::kNone) {
    const size_t total = rt.calls->limits().total;
    RefusalOfBurst(rt.calls_refusing, kGrpcCallsBound, key, static_cast<int64_t>(rt.calls->held(key)),
                   static_cast<int64_t>(total), std::string(RefusalName(r)));
    return ::grpc::Status(::grpc::StatusCode::RESOURCE_EXHAUSTED,
                          Sprintf("server is busy: %d calls of other services are being handled at once at most (%s)",
                                  static_cast<int64_t>(total), std::string(RefusalName(r))));
  }
  if (rt.calls_refusing.load(std::memory_order_relaxed)) rt.calls_refusing = false;
  slot = std::move(held);
  return std::nullopt;
}

std::optional<::grpc::Status> OpenCall(GrpcRuntime& rt, const std::string& peer, Budget::Charge& open) {
  if (!rt.open_calls) return std::nullopt;
  const std::string key = PeerKey(peer);
  Budget::Charge held = rt.open_calls->Open(key);
  Budget::Refusal r = held.Grow(1);
  if (r != Budget::Refusal::kNone) {
    RefusalOfBurst(rt.open_refusing, kGrpcOpenCallsBound, key, static_cast<int64_t>(rt.open_calls->held(key)),
                   static_cast<int64_t>(rt.open_calls->limits().total), std::string(RefusalName(r)));
    return ::grpc::Status(::grpc::StatusCode::RESOURCE_EXHAUSTED,
                          Sprintf("server is busy: too many calls are open (%s)", std::string(RefusalName(r))));
  }
  if (rt.open_refusing.load(std::memory_order_relaxed)) rt.open_refusing = false;
  open = std::move(held);
  return std::nullopt;
}

CallScope BeginStream(const GrpcRuntime& rt, const ::grpc::ServerContextBase& sc) {
  auto [ctx, end] = WithCancel(CallBase(rt, sc, false));
  return {std::move(ctx), std::move(end)};
}

::grpc::Status RunUnary(const GrpcRuntime& rt, const Context& ctx,
                      grpcmw::UnaryCall& call) noexcept {
  try {
    Error err = rt.chain(ctx, call);
    return err ? StatusFromError(err) : ::grpc::Status::OK;
  } catch (const std::exception& e) {
    logger::WithContext(ctx).Errorf("[panic]: %v", std::string(e.what()));
  } catch (...) {
    logger::WithContext(ctx).Errorf("[panic]: %v", "unknown exception");
  }
  return StatusFromError(errors::ErrInternalServer());
}

::grpc::Status NotBound() {
  return ::grpc::Status(::grpc::StatusCode::INTERNAL, "service is not bound to a server");
}

::grpc::Status Stopping() {
  return ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "server is stopping");
}

}  // namespace detail

std::pair<Context, CancelFunc> GrpcMethods::StreamContext(::grpc::ServerContextBase* sc) const {
  if (!runtime_) {
    auto [ctx, end] = WithCancel(Context::Background());
    return {std::move(ctx), std::move(end)};
  }
  detail::CallScope s = detail::BeginStream(*runtime_, *sc);
  return {std::move(s.ctx), std::move(s.end)};
}

}  // namespace velqor::app
