// The service's gRPC server: its services behind one chain of unary middlewares, the standard
// health service, server reflection, a message-size limit and a per-call deadline.
//
// InitGrpcServer builds it from the settings; the service hands in its services through a
// GrpcIRouter and its own middlewares (the token check) through Grpc. The chain, outermost
// first: ProjectIDGuard, the service's middlewares, recovery, tracing, ProjectMiddleware,
// RateLimiterMiddleware (with a limiter and RateLimiter.Enable), UnaryError (when LocaleDir
// exists). Streams pass no middleware.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "base/clock.h"
#include "base/context.h"
#include "json/record.h"
#include "service/app/grpcserver/gate.h"
#include "service/app/grpcserver/health.h"
#include "service/app/grpcserver/listener.h"
#include "service/app/grpcserver/unary.h"
#include "service/middleware/grpc/chain.h"
#include "service/middleware/grpc/middlewares.h"
#include "service/util/grpcx/grpcx.h"

namespace velqor::app {

// The settings section Server.GRPC.
struct GRPC {
  std::string Host;
  int64_t Port = 0;
  int64_t Timeout = 0;  // seconds per unary call; 0: none
  int64_t Limit = 0;    // MiB of the largest message received or sent; 0: 100
  int64_t MaxConnections = 0;  // open connections at most; 0: base/descriptors.h
  int64_t MaxConnectionsPerClient = 0;  // of one address; 0: a quarter of the bound (8 at least)
  std::vector<std::string> ExemptClients;  // addresses without that share (gateways, proxies)
  int64_t FirstFrameTimeout = 0;  // seconds to a new connection's first frame; 0: 10
  int64_t KeepaliveTime = 0;      // seconds between pings of a quiet connection; 0: 60
  int64_t KeepaliveTimeout = 0;   // seconds a ping's answer may take; 0: 20
  int64_t MaxReceiveMemory = 0;   // MiB connections may hold of messages arriving; 0: 512
  int64_t MaxRequestMemory = 0;   // MiB the unary requests being handled may hold; 0: 256
  int64_t MessageTimeout = 0;     // seconds a unary call's message may take after its headers; 0: 60
  int64_t MaxCalls = 0;           // calls of other services than drivers handled at once; 0: 64
  int64_t MaxOpenCalls = 0;       // unary calls open at once, from their headers on; 0: 4096
  VELQOR_FIELDS(GRPC, VELQOR_F(Host, "Host"), VELQOR_F(Port, "Port"),
                VELQOR_F(Timeout, "Timeout"), VELQOR_F(Limit, "Limit"),
                VELQOR_F(MaxConnections, "MaxConnections"),
                VELQOR_F(MaxConnectionsPerClient, "MaxConnectionsPerClient"),
                VELQOR_F(ExemptClients, "ExemptClients"),
                VELQOR_F(FirstFrameTimeout, "FirstFrameTimeout"),
                VELQOR_F(KeepaliveTime, "KeepaliveTime"),
                VELQOR_F(KeepaliveTimeout, "KeepaliveTimeout"),
                VELQOR_F(MaxReceiveMemory, "MaxReceiveMemory"),
                VELQOR_F(MaxRequestMemory, "MaxRequestMemory"),
                VELQOR_F(MessageTimeout, "MessageTimeout"), VELQOR_F(MaxCalls, "MaxCalls"),
                VELQOR_F(MaxOpenCalls, "MaxOpenCalls"))
};

// What the server reads of the framework settings.
struct GrpcSettings {
  GRPC Grpc;                      // Server.GRPC
  bool RateLimiterEnable = false; // RateLimiter.Enable
  int64_t RateLimiterCount = 0;   // RateLimiter.Count
  std::string LocaleDir;
  bool TraceEnable = false;       // Trace.Enable: a server span per unary call
};

// Choices of the shell that are no settings.
struct ServerOptions {
  bool health = true;           // answer grpc.health.v1.Health
  // Callback unary calls of other services than drivers handled at once, each on a worker of
  // its own; one address may hold three quarters of them, and a call past either is refused
  // RESOURCE_EXHAUSTED. The drivers' own calls (GrpcMethods::DriverMethods) run on
  // driver_workers, which these never take; past those they wait for one in turn.
  size_t unary_workers = 64;
  size_t driver_workers = 16;
  // Unary calls taken on their headers that may be open at once, from their headers until
  // they end; one address may have a quarter open, and an eighth is kept for addresses with
  // few open. A call past it is refused when its headers arrive. Zero: kDefaultOpenCalls.
  size_t max_open_calls = 0;
  // Open connections at most; at the bound the server accepts again once one closes.
  // Zero: DefaultConnectionBound() (base/descriptors.h), which keeps a reserve of the file limit.
  size_t max_connections = 0;
  // Open connections of one address (an IPv6 peer by its /64) at most; one beyond it is closed
  // when accepted. Zero: a quarter of the bound, but at least 8 (never more than the bound).
  size_t max_connections_per_client = 0;
  // Addresses (gateways, proxies that many drivers connect through) without that share.
  std::vector<std::string> exempt_clients;
  // A new connection must send its first frame (the HTTP/2 settings) within this, else it is
  // closed.
  std::chrono::milliseconds first_frame_timeout{10000};
  // A connection that carried nothing for keepalive_time is pinged; one that does not answer
  // within keepalive_timeout is closed (its peer is gone). Zero keepalive_time: no pings.
  std::chrono::milliseconds keepalive_time{60000};
  std::chrono::milliseconds keepalive_timeout{20000};
  // What the connections may hold together of the messages arriving on them, charged to the
  // sending address as the transport reads them, before any message is whole (ReceiveGate,
  // gate.h): one address holds at most three quarters of it, and an eighth is kept for small
  // messages of addresses that hold little; a message that does not fit closes its connection.
  // Zero: kDefaultReceiveMemory, or four times the message limit when that is more.
  size_t receive_memory = 0;
  // What the unary requests being handled may hold together, in bytes; a request that would
  // go over is refused RESOURCE_EXHAUSTED. One peer address may hold three quarters of it, and
  // an eighth is kept for requests of at most kRecordMessageBytes (the drivers' heartbeats and
  // reports) from peers that hold little. Zero: kDefaultMessageMemory, or twice the message
  // limit when that is more (a command at the limit always fits).
  size_t message_memory = 0;
  // When what the unary requests hold reaches this many bytes (refused requests, which gRPC
  // had read whole, counted in until the next trim), the memory they freed is handed back to
  // the system once none is held any more, on a worker thread. 0: never.
  size_t trim_after = size_t{32} << 20;
  // What hands freed memory back to the system; empty: malloc_trim where glibc has it.
  std::function<void()> trim_memory;
  // A unary method taken on its headers (GrpcMethods::TakeOnHeaders) must have its whole
  // message within this after them, on `clock`, else the call ends DEADLINE_EXCEEDED and what
  // arrived of the message is let go. Zero: kDefaultMessageTimeout.
  std::chrono::milliseconds message_timeout{0};
  std::shared_ptr<Clock> clock = Clock::Real();
};

inline constexpr std::chrono::seconds kDefaultMessageTimeout{60};
inline constexpr size_t kDefaultOpenCalls = 4096;
// The calls one connection may have open (its HTTP/2 concurrent streams); a driver keeps seven
// streams open and calls beside them, and a client queues what is over it.
inline constexpr int kMaxStreamsPerConnection = 100;

inline constexpr size_t kDefaultMessageMemory = size_t{256} << 20;
inline constexpr size_t kDefaultReceiveMemory = size_t{512} << 20;

class GrpcServer;

// How a service hands its gRPC services to the server.
class GrpcIRouter {
 public:
  virtual ~GrpcIRouter() = default;
  // Registers the service's services; the server ignores the returned error.
  virtual Error Register(GrpcServer& server) = 0;
};

// What a service hands to InitGrpcServer.
struct Grpc {
  std::shared_ptr<GrpcIRouter> Router;
  std::vector<grpcmw::UnaryMiddleware> Middlewares;  // first in the chain, in order
};

// A service that serves some of its methods on completion queues of its own (grpc++'s async
// API) rather than on the one queue that every callback method of the process shares.
class QueueService {
 public:
  virtual ~QueueService() = default;
  // Before the server is built: takes its queues from the builder.
  virtual void AddQueues(::grpc::ServerBuilder& builder) = 0;
  // Once the server has started: begins taking calls on them.
  virtual void ServeQueues() = 0;
  // After the server has shut down (or failed to start): shuts the queues down and waits
  // until they are drained.
  virtual void StopQueues() = 0;
  // The server has been told to stop: ends at once the calls that would never end on their
  // own (streams a client holds open while it is connected), and those taken from now on,
  // so that they do not hold the stop for its whole grace. Unary calls keep the grace.
  virtual void EndStreams() {}
};

class GrpcServer {
 public:
  GrpcServer(std::string address, int64_t max_message_bytes,
             std::shared_ptr<detail::GrpcRuntime> runtime, ServerOptions options);
  ~GrpcServer();
  GrpcServer(const GrpcServer&) = delete;
  GrpcServer& operator=(const GrpcServer&) = delete;

  // Registers a generated service, sync or callback; one that derives from GrpcMethods is bound
  // to the chain (its methods taken on their headers are served by the server's generic
  // service), one that derives from QueueService gets its queues. The service must outlive
  // the server. Only before Start.
  template <class S>
  void RegisterService(S* service) {
    if constexpr (std::is_base_of_v<GrpcMethods, S>) {
      static_cast<GrpcMethods*>(service)->BindGrpcRuntime(runtime_);
    }
    if constexpr (std::is_base_of_v<QueueService, S>) {
      queue_services_.push_back(static_cast<QueueService*>(service));
    }
    services_.push_back(service);
  }

  // The health service answers for the service of that full name ("driver.DriverService")
  // as for the whole server. Only before Start.
  void AddHealthService(const std::string& name);

  // Binds the address and serves on gRPC's threads; returns once serving. Connections are
  // accepted by a loop of the server's own (see listener.h), which outlives descriptor
  // shortages and holds the connection bound.
  Error Start();
  // Health answers NOT_SERVING (and its watchers are told and let go), the queue services end
  // their streams (QueueService::EndStreams), new calls are refused, calls in progress get
  // `grace` to end; then they are cancelled. Returns when every call has ended.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

  // The address listened on, "host:port" ("[host]:port" for an IPv6 host).
  const std::string& Address() const { return address_; }
  // The bound port once started (the chosen one when the settings say 0).
  int Port() const { return port_; }
  // Switches what the health service answers for every service.
  void SetServing(bool serving);

 private:
  void StopQueues();

  std::string address_;
  int64_t max_message_bytes_;
  size_t receive_memory_ = 0;  // the gate's budget
  std::shared_ptr<detail::GrpcRuntime> runtime_;
  ServerOptions options_;
  std::unique_ptr<HealthService> health_;  // behind the chain; absent when switched off
  std::vector<::grpc::Service*> services_;
  std::vector<QueueService*> queue_services_;
  bool queues_added_ = false;
  std::unique_ptr<ReceiveGate> gate_;
  std::unique_ptr<ConnectionListener> listener_;
  std::unique_ptr<::grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  std::unique_ptr<detail::EarlyMethods> early_;  // the methods taken on their headers
  std::unique_ptr<::grpc::Server> server_;
  int port_ = 0;
};

// Server.GRPC.Limit when it is 0 or less.
inline constexpr int64_t kDefaultLimitMiB = 100;
// The server's limit of one message, in bytes, for a limit of limit_mib MiB (0 or less: the
// default): gRPC takes an int, so 2048 MiB or more is INT_MAX. Whatever checks a message
// against the limit before sending it uses this value, the one the server enforces.
int MaxMessageBytes(int64_t limit_mib);

// "host:port", or "[host]:port" when host contains a colon.
std::string ListenAddress(const std::string& host, int64_t port);

// Builds the server with the service's services registered (not started). Fails only when
// LocaleDir exists and its bundles cannot be loaded. limiter runs the rate-limit script on the
// Redis ring; empty when there is no ring. `marks`, when given, lets the rate check make the
// token's revocation check in the same round trip (see middleware/grpc/middlewares.h).
Result<std::unique_ptr<GrpcServer>> InitGrpcServer(const Grpc& grpc, grpcmw::ScriptRunner limiter,
                                                   const GrpcSettings& settings,
                                                   ServerOptions options = {},
                                                   grpcmw::RevocationStore marks = {});

// The status a failed call ends with: the one mapping of errors to statuses (see grpcx).
inline ::grpc::Status StatusFromError(const Error& err) { return service::util::grpcx::ToStatus(err); }

}  // namespace velqor::app
