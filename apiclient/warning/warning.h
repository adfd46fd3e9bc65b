// The connection holder of the warning service ("warning"): warnings and their rules, over one
// connection made on the first stub request (see conn::Holder).
#pragma once

#include <memory>

#include "apiclient/conn/conn.h"
#include "warning/warning.grpc.pb.h"

namespace velqor::apiclient::warning {

struct Stubs {
  static constexpr char kName[] = "warning";
  std::unique_ptr<::warning::WarnService::StubInterface> warnClient;
  std::unique_ptr<::warning::RuleService::StubInterface> ruleClient;

  static std::unique_ptr<Stubs> Make(const std::shared_ptr<grpc::ChannelInterface>& ch) {
    auto s = std::make_unique<Stubs>();
    s->warnClient = ::warning::WarnService::NewStub(ch);
    s->ruleClient = ::warning::RuleService::NewStub(ch);
    return s;
  }
};

class Client : public conn::Holder<Stubs> {
 public:
  using conn::Holder<Stubs>::Holder;

  Result<::warning::WarnService::StubInterface*> GetWarnServiceClient(const Context& ctx) { return Stub(ctx, &Stubs::warnClient); }
  Result<::warning::RuleService::StubInterface*> GetRuleServiceClient(const Context& ctx) { return Stub(ctx, &Stubs::ruleClient); }
};

}  // namespace velqor::apiclient::warning
