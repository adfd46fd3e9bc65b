#include "service/app/grpcserver/grpc_server.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <absl/synchronization/mutex.h>
#include <grpcpp/ext/health_check_service_server_builder_option.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>

#include "errors/format.h"
#include "logger/logger.h"
#include "service/app/grpcserver/method_tag.h"
#include "service/middleware/grpc/unary_error.h"

namespace velqor::app {
namespace {

constexpr int64_t kMiB = 1024 * 1024;

// The reflection switch is process-wide and must be set before a builder is made. grpc++'s
// own health service, which another server of the process may switch on, is refused by each
// of our builders (see Start): ours answers behind the chain.
//
// The packaged abseil keeps its debug lock-order graph, which on every lock of every
// absl::Mutex (all of gRPC's) takes one process-wide spin lock and looks the mutex up in a
// table of all live ones. Its cost grows with connections and calls, and the service uses no
// absl::Mutex of its own, so it is turned off.
void InitGrpcPlugins() {
  static std::once_flag once;
  std::call_once(once, [] {
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
    ::grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  });
}

// Splits "host:port", "[host]:port" or ":port".
bool SplitListenAddress(const std::string& address, std::string& host, std::string& port) {
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos || address.compare(close + 1, 1, ":") != 0) return false;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return false;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  return !port.empty() && port.size() <= 5 &&
         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         std::atoi(port.c_str()) <= 65535;
}

int MillisArg(std::chrono::milliseconds d) {
  return static_cast<int>(std::clamp<int64_t>(d.count(), 1, INT_MAX));
}

}  // namespace

int MaxMessageBytes(int64_t limit_mib) {
  if (limit_mib <= 0) limit_mib = kDefaultLimitMiB;
  if (limit_mib > INT_MAX / kMiB) return INT_MAX;
  return static_cast<int>(limit_mib * kMiB);
}

std::string ListenAddress(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return Sprintf("[%s]:%d", host, port);
  return Sprintf("%s:%d", host, port);
}

GrpcServer::GrpcServer(std::string address, int64_t max_message_bytes,
                       std::shared_ptr<detail::GrpcRuntime> runtime, ServerOptions options)
    : address_(std::move(address)),
      max_message_bytes_(max_message_bytes),
      runtime_(std::move(runtime)),
      options_(std::move(options)) {
  receive_memory_ = options_.receive_memory > 0
                        ? options_.receive_memory
                        : std::max(kDefaultReceiveMemory,
                                   4 * static_cast<size_t>(std::max<int64_t>(max_message_bytes_, 0)));
  if (options_.health) {
    health_ = std::make_unique<HealthService>();
    RegisterService(health_.get());
  }
}

GrpcServer::~GrpcServer() { Stop(std::chrono::milliseconds(0)); }

Error GrpcServer::Start() {
  if (server_) return errors::New("grpc server already started");
  InitGrpcPlugins();
  std::string host, port_text;
  if (!SplitListenAddress(address_, host, port_text)) {
    return errors::Errorf("grpc server cannot listen on %s", address_);
  }
  Result<std::unique_ptr<ConnectionListener>> listener =
      ConnectionListener::Bind(host, std::atoi(port_text.c_str()), options_.max_connections,
                               options_.max_connections_per_client, options_.exempt_clients);
  if (!listener.ok()) {
    return errors::Errorf("grpc server cannot listen on %s: %s", address_, listener.error().Text());
  }
  listener_ = std::move(*listener);
  port_ = listener_->Port();
  ::grpc::ServerBuilder builder;
  acceptor_ = builder.experimental().AddExternalConnectionAcceptor(
      ::grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD,
      ::grpc::InsecureServerCredentials());
  int limit = static_cast<int>(std::min<int64_t>(max_message_bytes_, INT_MAX));
  builder.SetMaxReceiveMessageSize(limit);
  builder.SetMaxSendMessageSize(limit);
  // No peer of ours compresses what it sends, and gRPC inflates a compressed message whole
  // before it checks the result against the limit: a small message could make it hold
  // hundreds of MiB per call. A call that says it compresses is refused (UNIMPLEMENTED) when
  // its headers arrive, and nothing that arrives is inflated at all.
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.AddChannelArgument(GRPC_ARG_ENABLE_PER_MESSAGE_DECOMPRESSION, 0);
  // Clients enforce their own deadlines and every handler's context ends at the call's
  // deadline, so the server-side deadline filter only costs memory in each call (every driver
  // keeps seven calls open for as long as it is connected).
  builder.AddChannelArgument(GRPC_ARG_ENABLE_DEADLINE_CHECKS, 0);
  // gRPC advertises no bound of its own on the calls a connection may open, and each open call
  // holds memory from its headers on: the transport refuses streams past this one.
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxStreamsPerConnection);
  // The transport reads a message whole before anything of ours sees it, and past its quota
  // ends streams of its own choosing. The gate charges what arrives to its sender and closes
  // the connection of whoever is over; the quota stays as a last net well above what the gate
  // and the whole requests being handled may hold, so that it never picks a driver's streams.
  Result<std::unique_ptr<ReceiveGate>> gate =
      ReceiveGate::Start({.memory = receive_memory_, .min_message = static_cast<size_t>(std::max<int64_t>(limit, 0))});
  if (!gate.ok()) return gate.error();
  gate_ = std::move(*gate);
  const size_t whole = runtime_ && runtime_->messages ? runtime_->messages->limits().total : kDefaultMessageMemory;
  ::grpc::ResourceQuota quota("grpc-receive");
  quota.Resize(2 * gate_->budget().limits().total + whole + (size_t{256} << 20));
  builder.SetResourceQuota(quota);
  // A connection that sends no settings within the time is closed (grpc's own default would
  // keep it two minutes); it holds a descriptor and a place of its address's share.
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS,
                             MillisArg(options_.first_frame_timeout));
  if (options_.keepalive_time.count() > 0) {
    // Pings find peers that went away without a word (a driver's host lost power), whose
    // connections and streams would otherwise stay until the system gives up on them. They
    // go to connections with calls and without alike, and are not limited to two between
    // data frames: a driver's streams may carry nothing for hours.
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, MillisArg(options_.keepalive_time));
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, MillisArg(options_.keepalive_timeout));
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_SENT_PING_INTERVAL_WITHOUT_DATA_MS,
                               MillisArg(options_.keepalive_time));
  }
  // grpc++'s own health service would answer outside the chain; ours stands in its place.
  builder.SetOption(std::make_unique<::grpc::HealthCheckServiceServerBuilderOption>(nullptr));
  std::vector<std::unique_ptr<::grpc::experimental::ServerInterceptorFactoryInterface>> tags;
  tags.push_back(std::make_unique<detail::MethodTagFactory>());
  builder.experimental().SetInterceptorCreators(std::move(tags));
  for (::grpc::Service* s : services_) builder.RegisterService(s);
  // The methods taken on their headers are left to the generic service by their services
  // (the generated WithGenericMethod_ bases) and served from the table they listed.
  if (runtime_ && !runtime_->early_methods.empty()) {
    early_ = std::make_unique<detail::EarlyMethods>(runtime_);
    builder.RegisterCallbackGenericService(early_.get());
  }
  for (QueueService* q : queue_services_) q->AddQueues(builder);
  queues_added_ = true;
  server_ = builder.BuildAndStart();
  if (!server_) {
    listener_.reset();
    acceptor_.reset();
    gate_.reset();
    StopQueues();
    return errors::Errorf("grpc server cannot listen on %s", address_);
  }
  for (QueueService* q : queue_services_) q->ServeQueues();
  listener_->Serve(acceptor_.get(), gate_.get());
  return {};
}

void GrpcServer::AddHealthService(const std::string& name) {
  if (health_) health_->AddService(name);
}

void GrpcServer::SetServing(bool serving) {
  if (server_ && health_) health_->SetServing(serving);
}

void GrpcServer::Stop(std::chrono::milliseconds grace) {
  // No connection is handed over once the server shuts down (it would be left open), and
  // the sockets close at once, as the server's own listeners would.
  listener_.reset();
  if (server_) {
    if (health_) health_->Shutdown();
    for (QueueService* q : queue_services_) q->EndStreams();
    // gRPC cancels callback calls at the deadline itself; sync handlers only see their context
    // end, so the base context ends when the grace passes.
    auto [timer, stop_timer] = WithTimeout(Context::Background(), grace);
    DoneCallback on_grace = timer.OnDone([rt = runtime_] { rt->end_base(); });
    server_->Shutdown(std::chrono::system_clock::now() + grace);
    server_->Wait();
    on_grace.Reset();
    stop_timer();
  }
  if (runtime_) {
    runtime_->end_base();
    // Every call has finished by now, but a worker may still be on its way out of Finish;
    // the server is destroyed only once the workers are idle.
    runtime_->workers->Drain(std::max<std::chrono::milliseconds>(grace, std::chrono::seconds(1)));
    if (runtime_->driver_workers) {
      runtime_->driver_workers->Drain(std::max<std::chrono::milliseconds>(grace, std::chrono::seconds(1)));
    }
  }
  // Only once the server has shut down: a call may still start work on its queue until then.
  StopQueues();
  server_.reset();
  acceptor_.reset();
  gate_.reset();
}

void GrpcServer::StopQueues() {
  if (!queues_added_) return;
  queues_added_ = false;
  for (QueueService* q : queue_services_) q->StopQueues();
}

Result<std::unique_ptr<GrpcServer>> InitGrpcServer(const Grpc& grpc, grpcmw::ScriptRunner limiter,
                                                   const GrpcSettings& settings,
                                                   ServerOptions options,
                                                   grpcmw::RevocationStore marks) {
  const bool limited = limiter && settings.RateLimiterEnable;
  if (!limited) marks = {};  // no rate check to leave the revocation check to
  // Project ids are refused before anything, the service's token check included, reads them.
  std::vector<grpcmw::UnaryMiddleware> chain = {grpcmw::ProjectIDGuard()};
  if (marks) chain.push_back(grpcmw::OfferRevocationCheck(marks));
  chain.insert(chain.end(), grpc.Middlewares.begin(), grpc.Middlewares.end());
  chain.push_back(grpcmw::RecoveryMiddleware());
  chain.push_back(grpcmw::TracingMiddleware(settings.TraceEnable));
  chain.push_back(grpcmw::ProjectMiddleware());
  if (limited) {
    chain.push_back(grpcmw::RateLimiterMiddleware(limiter, settings.RateLimiterCount, {}, marks));
  }
  std::error_code ec;
  if (!settings.LocaleDir.empty() && std::filesystem::exists(settings.LocaleDir, ec)) {
    Result<grpcmw::UnaryMiddleware> ue = grpcmw::UnaryError(settings.LocaleDir);
    VELQOR_RETURN_IF_ERROR(ue);
    chain.push_back(std::move(*ue));
  }

  auto rt = std::make_shared<detail::GrpcRuntime>();
  rt->chain = grpcmw::Chain(chain);
  rt->timeout = std::chrono::seconds(std::max<int64_t>(settings.Grpc.Timeout, 0));
  const GRPC& g = settings.Grpc;
  if (g.MaxCalls > 0) options.unary_workers = static_cast<size_t>(std::min<int64_t>(g.MaxCalls, 4096));
  if (g.MaxOpenCalls > 0) options.max_open_calls = static_cast<size_t>(std::min<int64_t>(g.MaxOpenCalls, int64_t{1} << 30));
  const size_t calls = std::max<size_t>(options.unary_workers, 1);
  // One thread more than the calls may hold: the memory trims run there too.
  rt->workers = std::make_unique<TaskGroup>(calls + 1);
  rt->calls = detail::CallBudget(calls);
  rt->driver_workers = std::make_unique<TaskGroup>(std::max<size_t>(options.driver_workers, 1));
  rt->open_calls = detail::OpenCallBudget(options.max_open_calls > 0 ? options.max_open_calls : kDefaultOpenCalls);
  auto [base, end_base] = WithCancel(Context::Background());
  rt->base = base;
  rt->end_base = end_base;

  if (g.MaxConnections > 0) options.max_connections = static_cast<size_t>(g.MaxConnections);
  if (g.MaxConnectionsPerClient > 0) {
    options.max_connections_per_client = static_cast<size_t>(g.MaxConnectionsPerClient);
  }
  if (!g.ExemptClients.empty()) options.exempt_clients = g.ExemptClients;
  if (g.FirstFrameTimeout > 0) options.first_frame_timeout = std::chrono::seconds(g.FirstFrameTimeout);
  if (g.KeepaliveTime > 0) options.keepalive_time = std::chrono::seconds(g.KeepaliveTime);
  if (g.KeepaliveTimeout > 0) options.keepalive_timeout = std::chrono::seconds(g.KeepaliveTimeout);
  if (g.MaxReceiveMemory > 0) {
    options.receive_memory = static_cast<size_t>(std::min<int64_t>(g.MaxReceiveMemory, int64_t{1} << 30)) << 20;
  }
  if (g.MaxRequestMemory > 0) {
    options.message_memory = static_cast<size_t>(std::min<int64_t>(g.MaxRequestMemory, int64_t{1} << 30)) << 20;
  }
  rt->messages = detail::MessageBudget(
      options.message_memory > 0
          ? options.message_memory
          : std::max(kDefaultMessageMemory, 2 * static_cast<size_t>(MaxMessageBytes(settings.Grpc.Limit))));
  rt->trim_after = options.trim_after;
  rt->trim = std::make_unique<MemoryTrim>(options.trim_memory);
  if (g.MessageTimeout > 0) {
    options.message_timeout = std::chrono::seconds(std::min<int64_t>(g.MessageTimeout, int64_t{1} << 30));
  }
  rt->message_timeout = options.message_timeout.count() > 0 ? options.message_timeout
                                                            : std::chrono::milliseconds(kDefaultMessageTimeout);
  rt->clock = options.clock ? options.clock : Clock::Real();
  auto server = std::make_unique<GrpcServer>(ListenAddress(settings.Grpc.Host, settings.Grpc.Port),
                                             MaxMessageBytes(settings.Grpc.Limit), std::move(rt),
                                             std::move(options));
  if (grpc.Router) {
    if (Error err = grpc.Router->Register(*server)) {
      logger::Warnf("grpc router registration: %v", err);
    }
  }
  return server;
}

}  // namespace velqor::app
