/*
 * Lets gRPC stubs call a changing set of service instances, with one channel per address. A stub's
 * call enters CreateCall, which bounds unary calls, opens a trace span, adds the credentials'
 * metadata and has Pick choose an instance; the call is created on that instance's channel, or on
 * a lame channel that fails it with a given status. CallScope lends its context to CreateCall
 * through a thread-local pointer and gets back the error, span and sent credentials, which Finish
 * and then Refused read. Nodes, channels and round-robin counters are used under mu_.
 */
#include "apiclient/conn/grpc_conn.h"

#include <grpc/grpc.h>
#include <grpcpp/channel.h>

#include <cctype>

#include "errors/text.h"
#include "logger/logger.h"
#include "service/trace/trace.h"

namespace velqor::apiclient::conn {

namespace {

// The calls of a ClientConn are made on the channel of the instance chosen for them, and
// gRPC keeps the channel operations that create calls private to its own classes. An
// explicit instantiation may name private members, which is how the few operations below
// are reached; everything else goes through the public interface.
template <class Tag, typename Tag::type M>
struct Reach {
  // Defined as a friend inside the template, so each explicit instantiation below emits a Get for
  // its tag that returns the private member's pointer. Calls such as Get(NotifyTag{}) find it by
  // argument-dependent lookup, through the friend declaration in the tag.
  friend typename Tag::type Get(Tag) { return M; }
};

// The type has to repeat gRPC's signature exactly; should gRPC change it, the instantiation below
// no longer compiles. A call through the pointer is still virtual, so the channel's own override
// runs.
struct CreateCallTag {
  using type = grpc::internal::Call (grpc::ChannelInterface::*)(const grpc::internal::RpcMethod&,
                                                                 grpc::ClientContext*,
                                                                 grpc::CompletionQueue*);
  friend type Get(CreateCallTag);
};
template struct Reach<CreateCallTag, &grpc::ChannelInterface::CreateCall>;

struct PerformOpsTag {
  using type = void (grpc::ChannelInterface::*)(grpc::internal::CallOpSetInterface*, grpc::internal::Call*);
  friend type Get(PerformOpsTag);
};
template struct Reach<PerformOpsTag, &grpc::ChannelInterface::PerformOpsOnCall>;

struct NotifyTag {
  using type = void (grpc::ChannelInterface::*)(grpc_connectivity_state, gpr_timespec,
                                                grpc::CompletionQueue*, void*);
  friend type Get(NotifyTag);
};
template struct Reach<NotifyTag, &grpc::ChannelInterface::NotifyOnStateChangeImpl>;

struct WaitTag {
  using type = bool (grpc::ChannelInterface::*)(grpc_connectivity_state, gpr_timespec);
  friend type Get(WaitTag);
};
template struct Reach<WaitTag, &grpc::ChannelInterface::WaitForStateChangeImpl>;

struct CallbackCQTag {
  using type = grpc::CompletionQueue* (grpc::ChannelInterface::*)();
  friend type Get(CallbackCQTag);
};
template struct Reach<CallbackCQTag, &grpc::ChannelInterface::CallbackCQ>;

grpc::ChannelInterface* Iface(const std::shared_ptr<grpc::Channel>& ch) { return ch.get(); }

// The stub interface has no room for an extra argument, so the scope of the call being created is
// handed over here. One pointer per thread keeps concurrent calls apart.
thread_local CallScope::Info* tl_current = nullptr;

inline constexpr char kNoInstance[] = "no instance available";
inline constexpr char kBadMetadata[] = "metadata %s: value is not printable ASCII";

// gRPC's enum values are not ordered by usefulness (ready is 2, transient failure 3), so GetState
// compares these ranks instead.
int Rank(grpc_connectivity_state s) {
  switch (s) {
    case GRPC_CHANNEL_READY: return 4;
    case GRPC_CHANNEL_CONNECTING: return 3;
    case GRPC_CHANNEL_IDLE: return 2;
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return 1;
    default: return 0;
  }
}

}  // namespace

// Expects the key in lower case, as both callers pass it, because the suffix is compared exactly.
// Values of "-bin" keys may hold arbitrary bytes, since gRPC encodes them itself; other values
// must stay within 0x20 to 0x7E, so a tab or a UTF-8 letter is refused.
Error CheckMetadata(std::string_view key, std::string_view value) {
  constexpr std::string_view kBinary = "-bin";
  // The length is tested first: for a key shorter than four characters the subtraction would wrap
  // round and substr would throw.
  if (key.size() >= kBinary.size() && key.substr(key.size() - kBinary.size()) == kBinary) return {};
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7E) {
      return api::FromStatus(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                          Sprintf(kBadMetadata, std::string(key))));
    }
  }
  return {};
}

DialOption WithPerRPCCredentials(std::shared_ptr<PerRPCCredentials> creds) {
  return [creds = std::move(creds)](DialSettings& s) { s.credentials.push_back(creds); };
}

// Carried over from one Refresh to the next while its address stays listed, so the open connection
// and the round-robin counter survive changes to other instances.
struct ClientConn::NodeChannel {
  Node node;
  std::shared_ptr<grpc::Channel> ch;
  int64_t current = 0;  // smooth weighted round robin
};

ClientConn::ClientConn(std::string name, std::shared_ptr<ServiceWatch> watch, NodeFilter filter,
                       DialSettings settings)
    : name_(std::move(name)), watch_(std::move(watch)), filter_(std::move(filter)),
      settings_(std::move(settings)) {
  args_.SetMaxReceiveMessageSize(settings_.max_message_bytes);
  args_.SetMaxSendMessageSize(settings_.max_message_bytes);
  // Caps the pause between connection attempts at two seconds, so an instance that was down for
  // long is tried again soon after it returns.
  args_.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2000);
  // Health watching needs a balancer that honours it; with one address per channel round
  // robin behaves like pick-first otherwise.
  args_.SetServiceConfigJSON(
      R"({"loadBalancingConfig":[{"round_robin":{}}],"healthCheckConfig":{"serviceName":""}})");
  unavailable_ = Lame(grpc::StatusCode::UNAVAILABLE, kNoInstance);
}

// Close cannot fail: it only drops the channels.
ClientConn::~ClientConn() { errors::IgnoreError(Close()); }

// Builds a channel that fails its calls with the given status and contacts nobody. CreateCall has
// to return a call and cannot return an error, so failures found before sending travel this way.
std::shared_ptr<grpc::Channel> ClientConn::Lame(grpc::StatusCode code, const std::string& msg) {
  grpc_channel* c = grpc_lame_client_channel_create(name_.c_str(), static_cast<grpc_status_code>(code), msg.c_str());
  return grpc::CreateChannelInternal("", c, {});
}

Error ClientConn::Close() {
  // Declared outside the locked block, so the channels are destroyed after mu_ is released. The
  // closed_ flag makes a second Close, such as the destructor's, do nothing.
  std::map<std::string, std::shared_ptr<NodeChannel>> drop;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    drop.swap(channels_);
    nodes_.clear();
  }
  return {};
}

// The caller must hold mu_. The version is read before the instances: a change arriving in between
// leaves a newer version behind, and the next call loads again. In the opposite order such a
// change could be marked as seen without being loaded.
void ClientConn::Refresh() {
  uint64_t v = watch_->version();
  if (v == seen_version_) return;
  seen_version_ = v;
  auto snap = watch_->Instances();
  nodes_ = snap ? NodesOf(*snap, "grpc") : std::vector<Node>{};
  std::map<std::string, std::shared_ptr<NodeChannel>> next;
  for (const auto& n : nodes_) {
    auto it = channels_.find(n.address);
    std::shared_ptr<NodeChannel> nc;
    if (it != channels_.end()) {
      nc = it->second;
      nc->node = n;
    } else {
      nc = std::make_shared<NodeChannel>();
      nc->node = n;
      nc->ch = grpc::CreateCustomChannel(n.address, grpc::InsecureChannelCredentials(), args_);
    }
    next[n.address] = nc;
  }
  // Channels whose address is no longer listed stay behind in next and are released when it goes
  // out of scope.
  channels_.swap(next);
  if (settings_.debug) {
    std::string list;
    for (const auto& n : nodes_) list += (list.empty() ? "" : " ") + n.id + "@" + n.address;
    logger::Infof("discovery %s: instances [%s]", name_, list);
  }
}

std::shared_ptr<grpc::Channel> ClientConn::Pick(const Context& ctx) {
  std::vector<Node> all;
  {
    std::lock_guard lk(mu_);
    if (closed_) return nullptr;
    Refresh();
    all = nodes_;
  }
  // The filter is supplied from outside and runs without the lock. Another thread may refresh or
  // close meanwhile, so each kept node is looked up again below and skipped when its channel is
  // gone.
  std::vector<Node> kept = filter_ ? filter_(ctx, all) : all;
  if (kept.empty()) return nullptr;
  std::lock_guard lk(mu_);
  std::vector<NodeChannel*> cands, healthy;
  for (const auto& n : kept) {
    auto it = channels_.find(n.address);
    if (it == channels_.end()) continue;
    cands.push_back(it->second.get());
    // Passing false only reads the state. An idle channel therefore counts as usable, and the call
    // sent on it starts the connection.
    if (it->second->ch->GetState(false) != GRPC_CHANNEL_TRANSIENT_FAILURE) healthy.push_back(it->second.get());
  }
  // Instances that failed their connection or health check are passed over while others
  // remain; when none remains the call goes out anyway and reports the failure.
  auto& pool = healthy.empty() ? cands : healthy;
  if (pool.empty()) return nullptr;
  NodeChannel* best = nullptr;
  int64_t total = 0;
  // Each candidate gains its weight, the highest counter wins and pays back the total. Weights 3
  // and 1 from zero: 3,1 picks A, leaving -1,1; 2,2 picks A, the first on a tie, leaving -2,2; 1,3
  // picks B, leaving 1,-1; 4,0 picks A, leaving 0,0. That is A A B A, spread out rather than in a
  // block of three.
  for (NodeChannel* c : pool) {
    c->current += c->node.weight;
    total += c->node.weight;
    if (!best || c->current > best->current) best = c;
  }
  best->current -= total;
  return best->ch;
}

std::string ClientConn::PickForTest(const Context& ctx) {
  auto ch = Pick(ctx);
  if (!ch) return {};
  std::lock_guard lk(mu_);
  for (const auto& [addr, nc] : channels_) {
    if (nc->ch == ch) return addr;
  }
  return {};
}

grpc::internal::Call ClientConn::CreateCall(const grpc::internal::RpcMethod& method,
                                            grpc::ClientContext* context, grpc::CompletionQueue* cq) {
  CallScope::Info* info = CallScope::Current();
  // A call made with some other ClientContext while a scope is current must not take that scope's
  // context or leave results in it.
  if (info && info->cc != context) info = nullptr;
  Context ctx = info ? info->ctx : Context();

  if (method.method_type() == grpc::internal::RpcMethod::NORMAL_RPC) {
    auto bound = std::chrono::system_clock::now() + settings_.timeout;
    // Only ever shortens: an earlier deadline of the caller stays, and a context without one has
    // an infinite deadline, which the bound replaces.
    if (context->deadline() > bound) context->set_deadline(bound);
  }

  if (info && service::trace::GetTracerProvider()) {
    std::string full = method.name();
    std::string name = full.size() > 1 && full[0] == '/' ? full.substr(1) : full;
    auto slash = name.find('/');
    auto [sctx, span] = service::trace::Tracer("velqor/apiclient")
                            .Start(ctx, name, service::trace::SpanKind::kClient,
                                   {{"rpc.system", std::string("grpc")},
                                    {"rpc.service", name.substr(0, slash)},
                                    {"rpc.method", slash == std::string::npos ? "" : name.substr(slash + 1)}});
    // Carries the new span's identity to the peer, so spans made there can join the same trace.
    context->AddMetadata(service::trace::kTraceParent, service::trace::FormatTraceParent(span->context()));
    info->span = span;
    ctx = sctx;
  }

  std::shared_ptr<grpc::Channel> ch;
  if (info && info->err) {
    // The scope kept back a metadata value gRPC would refuse: the call goes nowhere.
    return (Iface(Lame(grpc::StatusCode::INVALID_ARGUMENT, info->err.Text()))->*Get(CreateCallTag{}))(
        method, context, cq);
  }
  Error fail;
  // Credentials that throw fail this one call, with the exception's text, instead of unwinding
  // through the generated stub.
  try {
    for (const auto& c : settings_.credentials) {
      auto md = c->GetRequestMetadata(ctx, method.name());
      if (!md.ok()) {
        fail = md.error();
        break;
      }
      // Checked before any is added: one refused value must not reach the call.
      for (const auto& [k, v] : *md) {
        if (!fail) fail = CheckMetadata(text::AsciiLower(k), v);
      }
      if (fail) break;
      for (const auto& [k, v] : *md) context->AddMetadata(text::AsciiLower(k), v);
      // Moved only after its entries were added to the call. Finish and Refused later tell these
      // credentials whether what they supplied was taken.
      if (info && !md->empty()) info->sent.emplace_back(c, std::move(*md));
    }
  } catch (const std::exception& e) {
    fail = errors::New(Sprintf("panic: %s", e.what()));
  } catch (...) {
    fail = errors::New("panic");
  }
  if (fail) {
    // The lame channel can carry just a code and a text; the original error is kept here and
    // Finish returns it instead.
    if (info) info->err = fail;
    ch = Lame(grpc::StatusCode::UNAUTHENTICATED, fail.Text());
  } else {
    ch = Pick(ctx);
    if (!ch) {
      if (info) info->err = api::FromStatus(grpc::Status(grpc::StatusCode::UNAVAILABLE, kNoInstance));
      ch = unavailable_;
    }
  }
  return (Iface(ch)->*Get(CreateCallTag{}))(method, context, cq);
}

void ClientConn::PerformOpsOnCall(grpc::internal::CallOpSetInterface* ops, grpc::internal::Call* call) {
  // Calls are bound to their instance's channel, which performs their operations; this only
  // runs for a call created elsewhere, and filling the operations needs no channel state.
  (Iface(unavailable_)->*Get(PerformOpsTag{}))(ops, call);
}

void* ClientConn::RegisterMethod(const char*) {
  // Registrations belong to one channel; calls here name their method instead.
  return nullptr;
}

void ClientConn::NotifyOnStateChangeImpl(grpc_connectivity_state last_observed, gpr_timespec deadline,
                                         grpc::CompletionQueue* cq, void* tag) {
  std::shared_ptr<grpc::Channel> ch;
  {
    std::lock_guard lk(mu_);
    ch = channels_.empty() ? unavailable_ : channels_.begin()->second->ch;
  }
  (Iface(ch)->*Get(NotifyTag{}))(last_observed, deadline, cq, tag);
}

// The connection's state is the best of several channels, so no single channel can announce its
// change. It is polled, and a change is noticed up to about 10 ms late.
bool ClientConn::WaitForStateChangeImpl(grpc_connectivity_state last_observed, gpr_timespec deadline) {
  auto until = std::chrono::system_clock::time_point(
      std::chrono::seconds(deadline.tv_sec) + std::chrono::nanoseconds(deadline.tv_nsec));
  if (deadline.clock_type != GPR_CLOCK_REALTIME) {
    until = std::chrono::system_clock::now() + std::chrono::seconds(1);
  }
  while (std::chrono::system_clock::now() < until) {
    if (GetState(false) != last_observed) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return GetState(false) != last_observed;
}

grpc::CompletionQueue* ClientConn::CallbackCQ() { return (Iface(unavailable_)->*Get(CallbackCQTag{}))(); }

grpc_connectivity_state ClientConn::GetState(bool try_to_connect) {
  std::vector<std::shared_ptr<grpc::Channel>> chans;
  {
    std::lock_guard lk(mu_);
    if (closed_) return GRPC_CHANNEL_SHUTDOWN;
    Refresh();
    for (const auto& [a, nc] : channels_) chans.push_back(nc->ch);
  }
  // Also the answer when there is no channel at all, as a call would then fail at once.
  grpc_connectivity_state best = GRPC_CHANNEL_TRANSIENT_FAILURE;
  for (const auto& ch : chans) {
    auto s = ch->GetState(try_to_connect);
    if (Rank(s) > Rank(best)) best = s;
  }
  return best;
}

// --- CallScope -------------------------------------------------------------------------

CallScope::CallScope(const Context& ctx) {
  info_.cc = &cc_;
  info_.ctx = ctx;
  // Gives gRPC the caller's deadline as well, and CreateCall's bound later applies only if it is
  // earlier.
  if (auto d = SystemDeadline(ctx)) cc_.set_deadline(*d);
  for (const auto& [k, v] : ctx.OutgoingMetadata()) {
    std::string key = text::AsciiLower(k);
    if (Error e = CheckMetadata(key, v)) {
      // A constructor cannot return an error, so the first one is kept; CreateCall then fails the
      // call before anything is sent, and Finish reports it.
      if (!info_.err) info_.err = std::move(e);
      continue;
    }
    cc_.AddMetadata(key, v);
  }
  // Ending the context, by cancel or by deadline, cancels the running call.
  done_ = ctx.OnDone([this] { cc_.TryCancel(); });
}

CallScope::~CallScope() {
  // The callback uses this scope's ClientContext, so it is dropped before anything else. A scope
  // left without Finish still ends its span.
  done_.Reset();
  if (!finished_ && info_.span) info_.span->End();
}

CallScope::Info* CallScope::Current() { return tl_current; }

void CallScope::Enter() {
  // Remembers the scope that was current, so a nested one restores it in Exit; the two must pair
  // up on the same thread, innermost first.
  info_.prev = tl_current;
  tl_current = &info_;
}

void CallScope::Exit() { tl_current = info_.prev; }

Error CallScope::Finish(const grpc::Status& in) {
  // The context's end cancels the call, so a call its deadline ended comes back cancelled
  // unless gRPC's own copy of the deadline fired first: either way it reads as the deadline.
  grpc::Status st = in;
  if (st.error_code() == grpc::StatusCode::CANCELLED && info_.ctx.Err().Is(errors::DeadlineExceeded())) {
    st = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
  }
  Error e = info_.err ? info_.err : api::FromStatus(st);
  // Unauthenticated means the credentials were not taken, and the other excluded codes can arise
  // without any answer from the peer, so none of them proves acceptance. An application error such
  // as NOT_FOUND does. The finished_ test keeps a second Finish from reporting again.
  if (!finished_ && !info_.err && st.error_code() != grpc::StatusCode::UNAUTHENTICATED &&
      st.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED && st.error_code() != grpc::StatusCode::UNAVAILABLE &&
      st.error_code() != grpc::StatusCode::CANCELLED) {
    // The peer answered the call: what it carried was taken.
    for (const auto& [creds, md] : info_.sent) creds->Accepted(md);
  }
  if (info_.span && !finished_) {
    info_.span->SetAttribute("rpc.grpc.status_code",
                             static_cast<int64_t>(info_.err ? api::CodeOf(info_.err) : st.error_code()));
    // Records the error the caller gets, which may be the local one and not gRPC's status.
    if (e) info_.span->RecordError(e);
    info_.span->End();
  }
  finished_ = true;
  return e;
}

// Valid only after Finish. Tells each of the credentials that was sent about the refusal and
// returns whether at least one of them answered true.
bool CallScope::Refused(const grpc::Status& st) {
  // A failure before sending (no token, no instance) was no refusal of what was sent.
  if (!finished_ || info_.err || st.error_code() != grpc::StatusCode::UNAUTHENTICATED || info_.sent.empty()) {
    return false;
  }
  bool again = false;
  // The call stands left of ||, so credentials after the first that answers true are told as well.
  for (const auto& [creds, md] : info_.sent) again = creds->Refused(md) || again;
  return again;
}

}  // namespace velqor::apiclient::conn
