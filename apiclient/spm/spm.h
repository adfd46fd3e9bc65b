// The connection holder of the spm service: tenant tokens, projects and platform-wide settings.
// Nothing is dialled until a stub is first asked for; then one connection serves every stub
// and every task for the life of the platform API client.
#pragma once

#include <memory>

#include "apiclient/conn/conn.h"
#include "spm/spm.grpc.pb.h"

namespace velqor::apiclient::spm {

// One stub per service of package `spm`, made once per connection.
struct Stubs {
  static constexpr char kName[] = "spm";
  std::unique_ptr<::spm::ProjectService::StubInterface> projectClient;
  std::unique_ptr<::spm::UserService::StubInterface> userClient;
  std::unique_ptr<::spm::SettingService::StubInterface> settingClient;

  static std::unique_ptr<Stubs> Make(const std::shared_ptr<grpc::ChannelInterface>& ch);
};

class Client : public conn::Holder<Stubs> {
 public:
  using conn::Holder<Stubs>::Holder;

  Result<::spm::ProjectService::StubInterface*> GetProjectServiceClient(const Context& ctx) { return Stub(ctx, &Stubs::projectClient); }
  Result<::spm::UserService::StubInterface*> GetUserServiceClient(const Context& ctx) { return Stub(ctx, &Stubs::userClient); }
  Result<::spm::SettingService::StubInterface*> GetSettingServiceClient(const Context& ctx) { return Stub(ctx, &Stubs::settingClient); }
};

}  // namespace velqor::apiclient::spm
