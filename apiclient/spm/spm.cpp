/*
 * Builds the project, user and setting stubs over the one channel passed in, so their calls share
 * its connection.
 */
#include "apiclient/spm/spm.h"

namespace velqor::apiclient::spm {

std::unique_ptr<Stubs> Stubs::Make(const std::shared_ptr<grpc::ChannelInterface>& ch) {
  auto s = std::make_unique<Stubs>();
  s->projectClient = ::spm::ProjectService::NewStub(ch);
  s->userClient = ::spm::UserService::NewStub(ch);
  s->settingClient = ::spm::SettingService::NewStub(ch);
  return s;
}

}  // namespace velqor::apiclient::spm
