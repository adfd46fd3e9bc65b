// For the provider's tests and benchmarks: the provider behind the service's real gRPC server,
// as the service serves it, on a loopback port the system picks.
#pragma once

#include <memory>
#include <utility>

#include "errors/error.h"
#include "internal/grpc/provider/driver_provider.h"
#include "service/app/grpcserver/grpc_server.h"

namespace velqor::provider {

// A started server with `provider` registered, on 127.0.0.1 at the server's Port(). The
// provider must outlive the server.
inline Result<std::unique_ptr<app::GrpcServer>> StartProviderServer(DriverProvider* provider) {
  struct Router final : app::GrpcIRouter {
    explicit Router(DriverProvider* p) : p(p) {}
    Error Register(app::GrpcServer& s) override {
      s.RegisterService(p);
      return {};
    }
    DriverProvider* p;
  };
  app::GrpcSettings settings;
  settings.Grpc.Host = "127.0.0.1";
  settings.Grpc.Port = 0;
  auto server = app::InitGrpcServer(app::Grpc{std::make_shared<Router>(provider), {}}, {}, settings);
  if (!server.ok()) return server.error();
  if (Error err = (*server)->Start()) return err;
  return std::move(*server);
}

}  // namespace velqor::provider
