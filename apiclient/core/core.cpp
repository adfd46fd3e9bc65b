/*
 * Builds the core service's stubs over one channel, so that calls made through different stubs
 * travel over the same connection.
 */
#include "apiclient/core/core.h"

namespace velqor::apiclient::core {

// NewStub wraps the channel and sends nothing, so making the whole set here costs no round trip. A
// stub added to the struct has to be assigned here as well: a pointer left out stays null, and
// neither the compiler nor this function reports it.
std::unique_ptr<Stubs> Stubs::Make(const std::shared_ptr<grpc::ChannelInterface>& ch) {
  auto s = std::make_unique<Stubs>();
  s->appServiceClient = ::core::AppService::NewStub(ch);
  s->userServiceClient = ::core::UserService::NewStub(ch);
  s->logServiceClient = ::core::LogService::NewStub(ch);
  s->tableSchemaClient = ::core::TableSchemaService::NewStub(ch);
  s->tableRecordClient = ::core::TableRecordService::NewStub(ch);
  s->tableDataClient = ::core::TableDataService::NewStub(ch);
  s->messageClient = ::core::MessageService::NewStub(ch);
  s->dataQueryClient = ::core::DataQueryService::NewStub(ch);
  s->roleClient = ::core::RoleService::NewStub(ch);
  s->catalogClient = ::core::CatalogService::NewStub(ch);
  s->deptClient = ::core::DeptService::NewStub(ch);
  s->settingClient = ::core::SettingService::NewStub(ch);
  s->systemVariablServiceClient = ::core::SystemVariableService::NewStub(ch);
  s->backupServiceClient = ::core::BackupService::NewStub(ch);
  s->taskManagerServiceClient = ::core::TaskManagerService::NewStub(ch);
  s->dashboardClient = ::core::DashboardService::NewStub(ch);
  return s;
}

}  // namespace velqor::apiclient::core
