// The connection holder of the live-video service ("live"), over one connection made on the
// first stub request (see conn::Holder).
#pragma once

#include <memory>

#include "apiclient/conn/conn.h"
#include "live/live.grpc.pb.h"

namespace velqor::apiclient::live {

struct Stubs {
  static constexpr char kName[] = "live";
  std::unique_ptr<::live::LiveService::StubInterface> liveServiceClient;

  static std::unique_ptr<Stubs> Make(const std::shared_ptr<grpc::ChannelInterface>& ch) {
    auto s = std::make_unique<Stubs>();
    s->liveServiceClient = ::live::LiveService::NewStub(ch);
    return s;
  }
};

class Client : public conn::Holder<Stubs> {
 public:
  using conn::Holder<Stubs>::Holder;

  Result<::live::LiveService::StubInterface*> GetLiveServiceClient(const Context& ctx) { return Stub(ctx, &Stubs::liveServiceClient); }
};

}  // namespace velqor::apiclient::live
