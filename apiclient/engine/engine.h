// The connection holder of the flow engine ("flow-engine"): the engine's job service and the
// plug-in service, over one connection made on the first stub request (see conn::Holder).
#pragma once

#include <memory>

#include "apiclient/conn/conn.h"
#include "engine/engine.grpc.pb.h"

namespace velqor::apiclient::engine {

struct Stubs {
  static constexpr char kName[] = "flow-engine";
  std::unique_ptr<::engine::EngineService::StubInterface> engineServiceClient;
  std::unique_ptr<::engine::PluginService::StubInterface> pluginServiceClient;

  static std::unique_ptr<Stubs> Make(const std::shared_ptr<grpc::ChannelInterface>& ch) {
    auto s = std::make_unique<Stubs>();
    s->engineServiceClient = ::engine::EngineService::NewStub(ch);
    s->pluginServiceClient = ::engine::PluginService::NewStub(ch);
    return s;
  }
};

class Client : public conn::Holder<Stubs> {
 public:
  using conn::Holder<Stubs>::Holder;

  // Named as the platform names it: it gives the engine's job service, not the data service.
  Result<::engine::EngineService::StubInterface*> GetDataServiceClient(const Context& ctx) { return Stub(ctx, &Stubs::engineServiceClient); }
  Result<::engine::PluginService::StubInterface*> GetPluginServiceClient(const Context& ctx) { return Stub(ctx, &Stubs::pluginServiceClient); }
};

}  // namespace velqor::apiclient::engine
