// The standard health service "grpc.health.v1.Health" of the server.
//
// Check is a unary call like any other: it runs behind the server's whole chain, so the
// project-id guard, the token check and the rate limit refuse it as they refuse every unary
// call. It answers the status of the named service: "" (the whole server) and each name given
// to AddService (the services the port offers, as a stock probe names them) are known, SERVING
// until SetServing(false); any other name ends the call with NOT_FOUND.
//
// Watch is a stream and, like every stream, passes no middleware. It sends the status at once
// (SERVICE_UNKNOWN for a name that is not known) and again whenever it changes, one write in
// flight, a change during a write sent once that write is done (only the latest status).
// Shutdown switches every status to NOT_SERVING for good, tells the watchers and ends their
// streams, so that the server's stop does not wait for them.
//
// Any thread may call SetServing and Shutdown. The service must outlive the gRPC server.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "health/health.grpc.pb.h"
#include "service/app/grpcserver/unary.h"

namespace velqor::app {

// Check is left to the generic service (taken on its headers, see unary.h).
using HealthBase = ::grpc::health::v1::Health::WithGenericMethod_Check<::grpc::health::v1::Health::CallbackService>;

class HealthService final : public HealthBase, public GrpcMethods {
 public:
  using Status = ::grpc::health::v1::HealthCheckResponse::ServingStatus;

  HealthService();
  ~HealthService() override;

  ::grpc::ServerUnaryReactor* Check(::grpc::CallbackServerContext* sc,
                                  const ::grpc::health::v1::HealthCheckRequest* req,
                                  ::grpc::health::v1::HealthCheckResponse* resp) override;
  ::grpc::ServerWriteReactor<::grpc::health::v1::HealthCheckResponse>* Watch(
      ::grpc::CallbackServerContext* sc, const ::grpc::health::v1::HealthCheckRequest* req) override;

  // Makes `service` known, with the status the whole server has; before the server starts.
  void AddService(const std::string& service);
  // Switches every known service; ignored after Shutdown.
  void SetServing(bool serving);
  void Shutdown();

 private:
  class Watcher;
  friend class Watcher;

  // The status of service, SERVICE_UNKNOWN for a name not known.
  Status StatusOf(const std::string& service) const;  // mu_ held
  void Forget(Watcher* w);

  mutable std::mutex mu_;
  std::map<std::string, Status> statuses_;
  bool shutdown_ = false;
  std::set<Watcher*> watchers_;
};

}  // namespace velqor::app
