// The connection holder of the core service: users, logs, table schemas and records, devices, messages, roles, settings, backups and the other core records.
// Nothing is dialled until a stub is first asked for; then one connection serves every stub
// and every task for the life of the platform API client.
#pragma once

#include <memory>

#include "apiclient/conn/conn.h"
#include "core/core.grpc.pb.h"

namespace velqor::apiclient::core {

// One stub per service of package `core`, made once per connection.
struct Stubs {
  // Static, so that code templated on the stub set can read the name from the type, without an
  // instance.
  static constexpr char kName[] = "core";
  // The interface types, not the concrete stubs, are held, so a mock can take a stub's place. Each
  // pointer owns its stub: a raw pointer taken from here is valid only as long as this struct
  // lives.
  std::unique_ptr<::core::AppService::StubInterface> appServiceClient;
  std::unique_ptr<::core::UserService::StubInterface> userServiceClient;
  std::unique_ptr<::core::LogService::StubInterface> logServiceClient;
  std::unique_ptr<::core::TableSchemaService::StubInterface> tableSchemaClient;
  std::unique_ptr<::core::TableRecordService::StubInterface> tableRecordClient;
  std::unique_ptr<::core::TableDataService::StubInterface> tableDataClient;
  std::unique_ptr<::core::MessageService::StubInterface> messageClient;
  std::unique_ptr<::core::DataQueryService::StubInterface> dataQueryClient;
  std::unique_ptr<::core::RoleService::StubInterface> roleClient;
  std::unique_ptr<::core::CatalogService::StubInterface> catalogClient;
  std::unique_ptr<::core::DeptService::StubInterface> deptClient;
  std::unique_ptr<::core::SettingService::StubInterface> settingClient;
  // The spelling "Variabl" is part of the name. Make and GetSystemVariableServiceClient use it
  // too, so a rename has to change all three places.
  std::unique_ptr<::core::SystemVariableService::StubInterface> systemVariablServiceClient;
  std::unique_ptr<::core::BackupService::StubInterface> backupServiceClient;
  std::unique_ptr<::core::TaskManagerService::StubInterface> taskManagerServiceClient;
  std::unique_ptr<::core::DashboardService::StubInterface> dashboardClient;

  // Each generated stub keeps its own shared reference to the channel, so the caller may drop its
  // pointer after this returns.
  static std::unique_ptr<Stubs> Make(const std::shared_ptr<grpc::ChannelInterface>& ch);
};

// Adds typed getters and no state to the holder. Each getter gives Stub a pointer to member that
// selects one entry of the set, so a new service needs a member, an assignment in Make and a
// getter here.
class Client : public conn::Holder<Stubs> {
 public:
  using conn::Holder<Stubs>::Holder;

  // The pointer in the result is borrowed and must not be deleted. A getter can fail, so callers
  // test ok() before they use it, as UploadBackup does.
  Result<::core::AppService::StubInterface*> GetAppServiceClient(const Context& ctx) { return Stub(ctx, &Stubs::appServiceClient); }
  Result<::core::UserService::StubInterface*> GetUserServiceClient(const Context& ctx) { return Stub(ctx, &Stubs::userServiceClient); }
  Result<::core::LogService::StubInterface*> GetLogServiceClient(const Context& ctx) { return Stub(ctx, &Stubs::logServiceClient); }
  // Some members lack the "Service" of their getter's name. The result type names the service, so
  // it has to agree with the member selected.
  Result<::core::TableSchemaService::StubInterface*> GetTableSchemaServiceClient(const Context& ctx) { return Stub(ctx, &Stubs::tableSchemaClient); }
  Result<::core::TableRecordService::StubInterface*> GetTableRecordServiceClient(const Context& ctx) { return Stub(ctx, &Stubs::tableRecordClient); }
  Result<::core::TableDataService::StubInterface*> GetTableDataServiceClient(const Context& ctx) { return Stub(ctx, &Stubs::tableDataClient); }
  Result<::core::MessageService::StubInterface*> GetMessageServiceClient(const Context& ctx) { return Stub(ctx, &Stubs::messageClient); }
  Result<::core::DataQueryService::StubInterface*> GetDataQueryServiceClient(const Context& ctx) { return Stub(ctx, &Stubs::dataQueryClient); }
  Result<::core::RoleService::StubInterface*> GetRoleServiceClient(const Context& ctx) { return Stub(ctx, &Stubs::roleClient); }
  Result<::core::CatalogService::StubInterface*> GetCatalogServiceClient(const Context& ctx) { return Stub(ctx, &Stubs::catalogClient); }
  Result<::core::DeptService::StubInterface*> GetDeptServiceClient(const Context& ctx) { return Stub(ctx, &Stubs::deptClient); }
  Result<::core::SettingService::StubInterface*> GetSettingServiceClient(const Context& ctx) { return Stub(ctx, &Stubs::settingClient); }
  Result<::core::SystemVariableService::StubInterface*> GetSystemVariableServiceClient(const Context& ctx) { return Stub(ctx, &Stubs::systemVariablServiceClient); }
  // The upload and download streams call this getter directly, because they drive the stub
  // themselves; the unary backup operations pass its name to VELQOR_CORE_CALL.
  Result<::core::BackupService::StubInterface*> GetBackupServiceClient(const Context& ctx) { return Stub(ctx, &Stubs::backupServiceClient); }
  Result<::core::TaskManagerService::StubInterface*> GetTaskManagerServiceClient(const Context& ctx) { return Stub(ctx, &Stubs::taskManagerServiceClient); }
  Result<::core::DashboardService::StubInterface*> GetDashboardServiceClient(const Context& ctx) { return Stub(ctx, &Stubs::dashboardClient); }
};

}  // namespace velqor::apiclient::core
