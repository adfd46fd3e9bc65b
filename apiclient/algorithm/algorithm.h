// The connection holder of the algorithm service ("algorithm"). Unlike the other holders it
// connects at once: NewClient makes its HTTP client, then its gRPC connection, and fails
// (stopping the platform API client's creation) when either cannot be made.
#pragma once

#include <memory>

#include "algorithm/algorithm.grpc.pb.h"
#include "apiclient/conn/conn.h"
#include "base/started.h"

namespace velqor::apiclient::algorithm {

struct Stubs {
  static constexpr char kName[] = "algorithm";
  std::unique_ptr<::algorithm::AlgorithmService::StubInterface> AlgorithmClient;

  static std::unique_ptr<Stubs> Make(const std::shared_ptr<grpc::ChannelInterface>& ch) {
    auto s = std::make_unique<Stubs>();
    s->AlgorithmClient = ::algorithm::AlgorithmService::NewStub(ch);
    return s;
  }
};

class Client : public conn::Holder<Stubs> {
 public:
  using conn::Holder<Stubs>::Holder;

  Result<::algorithm::AlgorithmService::StubInterface*> GetAlgorithmServiceClient(const Context& ctx) {
    return Stub(ctx, &Stubs::AlgorithmClient);
  }
};

// The connected holder and its release; the holder's "rest error: %s" or "grpc.Dial error: %s"
// when it cannot connect (no connection is tried after a failed HTTP client).
inline Result<Started<std::shared_ptr<Client>>> NewClient(const config::Config& cfg, std::shared_ptr<conn::Registry> registry,
                                                          conn::DialOption opt, conn::HttpMiddleware mw) {
  auto c = std::make_shared<Client>(std::move(registry), cfg, std::vector<conn::DialOption>{std::move(opt)},
                                    std::vector<conn::HttpMiddleware>{std::move(mw)});
  VELQOR_RETURN_IF_ERROR(c->createRestConn(Context::Background()));
  if (Error e = c->createConn(Context::Background())) {
    c->Release();  // the HTTP client made above
    return e;
  }
  return Started<std::shared_ptr<Client>>{c, [c] { c->Release(); }};
}

}  // namespace velqor::apiclient::algorithm
