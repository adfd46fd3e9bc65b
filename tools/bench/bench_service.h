// The service end the benchmarks measure: the service's own gRPC server with the driver
// provider over a fresh registry, on a free loopback port, with no instance store and no
// reloads (every stream of project "bench" is accepted).
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "internal/bll/driver.h"
#include "internal/grpc/provider/driver_provider.h"
#include "logger/logger.h"
#include "service/app/grpcserver/grpc_server.h"

namespace velqor::bench {

// Log lines of the service go to standard error, errors only.
class QuietSink final : public logger::Sink {
 public:
  void Write(logger::Level, std::string_view msg,
             const std::vector<std::pair<std::string, nlohmann::json>>&) override {
    std::fprintf(stderr, "log: %.*s\n", static_cast<int>(msg.size()), msg.data());
  }
};

// The service's own gRPC server serving the provider on a free loopback port; a server that
// cannot start ends the benchmark.
inline std::unique_ptr<app::GrpcServer> StartProviderServer(provider::DriverProvider* p) {
  struct Router final : app::GrpcIRouter {
    explicit Router(provider::DriverProvider* p) : p(p) {}
    Error Register(app::GrpcServer& s) override {
      s.RegisterService(p);
      return {};
    }
    provider::DriverProvider* p;
  };
  app::GrpcSettings settings;
  settings.Grpc.Host = "127.0.0.1";
  // The default bound (at most 4096 connections) would stop the fleets short of 10,000 drivers.
  settings.Grpc.MaxConnections = 20000;
  // Every fleet connects from the loopback address, as the drivers of one gateway host do;
  // held to a quarter of the bound, only 5,000 of them would stay.
  settings.Grpc.ExemptClients = {"127.0.0.1"};
  auto s = app::InitGrpcServer(app::Grpc{std::make_shared<Router>(p), {}}, {}, settings);
  if (!s.ok() || (*s)->Start()) {
    std::fprintf(stderr, "cannot start the server\n");
    std::exit(1);
  }
  return std::move(*s);
}

struct Service {
  std::shared_ptr<model::ProjectService> registry = std::make_shared<model::ProjectService>();
  std::shared_ptr<bll::Driver> bll =
      std::make_shared<bll::Driver>(registry, std::make_shared<model::ProjectDriverError>());
  std::unique_ptr<provider::DriverProvider> provider;
  std::unique_ptr<app::GrpcServer> server;
  std::string address;

  explicit Service(provider::DriverProviderOptions opts = {})
      : provider(std::make_unique<provider::DriverProvider>(bll, nullptr, nullptr, std::move(opts))),
        server(StartProviderServer(provider.get())) {
    address = "127.0.0.1:" + std::to_string(server->Port());
  }
  ~Service() {
    server->Stop(std::chrono::seconds(2));
    provider.reset();
  }

  // Drivers with all seven streams registered.
  std::vector<std::string> Ready() {
    std::vector<std::string> out;
    for (const auto& [id, svc] : registry->Get("bench")->ServiceMap()) {
      if (svc->GetSchemaStreamServer() && svc->GetStartStreamServer() &&
          svc->GetRunStreamServer() && svc->GetWriteTagStreamServer() &&
          svc->GetBatchRunStreamServer() && svc->GetDebugStreamServer() &&
          svc->GetHttpProxyStreamServer()) {
        out.push_back(id);
      }
    }
    return out;
  }
};

}  // namespace velqor::bench
