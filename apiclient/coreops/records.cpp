// Messages, logs, data queries, roles and permission filters; catalogues, departments,
// settings, applications and system variables; tags, the task manager and dashboards.
#include "apiclient/coreops/operations.h"
#include "apiclient/coreops/rows.h"

namespace velqor::apiclient::coreops {

using namespace rows;

// Performs each operation as one remote call in three parts: a plan that says what to check and
// encode and in which order, a filler that puts the values into the request, and a closing helper
// that turns the reply into the return value and the out result. VELQOR_CORE_CALL runs the first
// two and picks up ctx, projectId and holder() by name from the enclosing method, so those
// parameters cannot be renamed here. Queries and gets of roles, catalogues and departments also
// strip user secrets between the call and the closing helper, and that order must be kept.
Error CoreOperations::CreateMessage(const Context& ctx, const std::string& projectId, const In& createData, Out result) {
  return Plain(VELQOR_CORE_CALL(GetMessageServiceClient, MessageService, Create, ByCreate(createData), CreateFill()), result);
}

// ByQuery carries no check, so no query is refused as absent; it is encoded before the stub is
// fetched. Count yields a Counted where Plain yields a bare Error.
Counted CoreOperations::QueryMessage(const Context& ctx, const std::string& projectId, const In& query, Out result) {
  return Count(VELQOR_CORE_CALL(GetMessageServiceClient, MessageService, Query, ByQuery(query), QueryFill()), result);
}

// Raw gives back the reply's bytes and also serves result, so a caller may pass a null result and
// parse the returned string instead. An empty id ends in kErrIdEmpty before the stub is fetched.
Result<std::string> CoreOperations::GetLog(const Context& ctx, const std::string& projectId, const std::string& id,
                                           Out result) {
  return Raw(VELQOR_CORE_CALL(GetLogServiceClient, LogService, Get, ById(id), IdFill(id)), result);
}

Counted CoreOperations::QueryLog(const Context& ctx, const std::string& projectId, const In& query, Out result) {
  return Count(VELQOR_CORE_CALL(GetLogServiceClient, LogService, Query, ByQuery(query), QueryFill()), result);
}

// The payload travels as create data: an absent one ends in kErrCreateEmpty before the stub is
// fetched, while one that cannot be encoded ends in kErrMarshalCreate after it.
Error CoreOperations::PostLatest(const Context& ctx, const std::string& projectId, const In& createData, Out result) {
  return Plain(VELQOR_CORE_CALL(GetDataQueryServiceClient, DataQueryService, PostLatest, ByCreate(createData), CreateFill()),
               result);
}

// Sends its argument in the query field with no check for absence. PostQuery sends its own in the
// data field and refuses an absent one, so the two are not interchangeable for a caller that may
// have nothing to send.
Error CoreOperations::GetQuery(const Context& ctx, const std::string& projectId, const In& query, Out result) {
  return Plain(VELQOR_CORE_CALL(GetDataQueryServiceClient, DataQueryService, GetQuery, ByQuery(query), QueryFill()), result);
}

Error CoreOperations::PostQuery(const Context& ctx, const std::string& projectId, const In& createData, Out result) {
  return Plain(VELQOR_CORE_CALL(GetDataQueryServiceClient, DataQueryService, PostQuery, ByCreate(createData), CreateFill()),
               result);
}

Error CoreOperations::QueryRole(const Context& ctx, const std::string& projectId, const In& query, Out result) {
  auto r = VELQOR_CORE_CALL(GetRoleServiceClient, RoleService, Query, ByQuery(query), QueryFill());
  // Edits the reply in place, which is why it is held in a local. It has to come before Plain, or
  // result would be filled with the users' secrets still in it.
  StripUserSecrets(r, service::entitys::UserHolder::kRole);
  return Plain(r, result);
}

// The token is checked before the stub is fetched, so an empty one gives kErrNoToken even when no
// stub could be had. GetWarningFilterIDs does these two steps the other way round.
Error CoreOperations::AdminRoleCheck(const Context& ctx, const std::string& projectId, const std::string& token,
                                     Out result) {
  // A named local is needed: the preprocessor shields commas only inside parentheses, so this
  // braced list written straight into VELQOR_CORE_CALL would be split into several macro
  // arguments.
  Plan p{.order = {Step::kChecks, Step::kStub}, .checks = {Empty(token, kErrNoToken)}, .token = &token};
  // EmptyFill sets no field, so the token reaches the call through the plan alone and not through
  // the request.
  return Plain(VELQOR_CORE_CALL(GetRoleServiceClient, RoleService, AdminRoleCheck, p, EmptyFill()), result);
}

Result<std::string> CoreOperations::GetRole(const Context& ctx, const std::string& projectId, const std::string& id,
                                            Out result) {
  auto r = VELQOR_CORE_CALL(GetRoleServiceClient, RoleService, Get, ById(id), IdFill(id));
  // Raw returns the reply's bytes, so stripping after it would leave the secrets in the returned
  // string even if result were cleaned.
  StripUserSecrets(r, service::entitys::UserHolder::kRole);
  return Raw(r, result);
}

Error CoreOperations::FindTableDataDeptByDeptIDs(const Context& ctx, const std::string& projectId, const In& ids,
                                                 Out result) {
  // The ids are encoded as a query would be, after the stub, and sent as the data.
  Plan p{.order = {Step::kStub, Step::kQuery}, .query = &ids};
  // CreateFill would not do here: it reads e.data, which this plan has no step to fill. The
  // encoded ids sit in e.query and are moved from there into the request's data field.
  auto fill = [](::api::CreateRequest& r, Encoded& e) { r.set_data(std::move(e.query)); };
  return Plain(VELQOR_CORE_CALL(GetTableDataServiceClient, TableDataService, FindTableDataDeptByDeptIDs, p, fill), result);
}

// The query is encoded before the table name is looked at. With a query that fails to encode and
// an empty tableName, the caller gets the encoding error and not kErrTableEmpty.
Error CoreOperations::UpdateManyTableData(const Context& ctx, const std::string& projectId,
                                          const std::string& tableName, const In& query, const In& updateData,
                                          Out result) {
  // Only the table is checked: absent changes go as null.
  Plan p{.order = {Step::kQuery, Step::kChecks, Step::kStub, Step::kData},
         .checks = {Empty(tableName, kErrTableEmpty)},
         .query = &query,
         .data = &updateData,
         .data_error = kErrMarshalUpdate};
  // MultiUpdateFill takes both encoded strings, so the plan needs its kQuery and its kData step;
  // dropping either would send that field without the caller's value.
  return Plain(VELQOR_CORE_CALL(GetTableDataServiceClient, TableDataService, UpdateMany, p, MultiUpdateFill(tableName)),
               result);
}

// The stub comes first here, so if it cannot be fetched that error is reported even when the token
// is empty too; kErrNoToken shows up only once there is a stub.
Error CoreOperations::GetWarningFilterIDs(const Context& ctx, const std::string& projectId, const std::string& token,
                                          Out result) {
  Plan p{.order = {Step::kStub, Step::kChecks}, .checks = {Empty(token, kErrNoToken)}, .token = &token};
  return Plain(VELQOR_CORE_CALL(GetTableDataServiceClient, TableDataService, GetWarningFilterIDs, p, EmptyFill()), result);
}

Error CoreOperations::QueryCatalog(const Context& ctx, const std::string& projectId, const In& query, Out result) {
  auto r = VELQOR_CORE_CALL(GetCatalogServiceClient, CatalogService, Query, ByQuery(query), QueryFill());
  // The result of a query is an array of catalogues while GetCatalog gets a single one; the same
  // holder kind serves both shapes.
  StripUserSecrets(r, service::entitys::UserHolder::kCatalog);
  return Plain(r, result);
}

// Users can sit at more than one depth. For a catalogue c1 with a user and a parent c0 with its
// own user, both users lose "password" and "passwordSum" but keep "id" and "name", in result and
// in the returned bytes alike.
Result<std::string> CoreOperations::GetCatalog(const Context& ctx, const std::string& projectId, const std::string& id,
                                               Out result) {
  auto r = VELQOR_CORE_CALL(GetCatalogServiceClient, CatalogService, Get, ById(id), IdFill(id));
  StripUserSecrets(r, service::entitys::UserHolder::kCatalog);
  return Raw(r, result);
}

Error CoreOperations::QueryDept(const Context& ctx, const std::string& projectId, const In& query, Out result) {
  auto r = VELQOR_CORE_CALL(GetDeptServiceClient, DeptService, Query, ByQuery(query), QueryFill());
  // The holder kind names the sort of record in the reply, so it has to follow the service called:
  // kDept goes with DeptService as kRole goes with RoleService.
  StripUserSecrets(r, service::entitys::UserHolder::kDept);
  return Plain(r, result);
}

Result<std::string> CoreOperations::GetDept(const Context& ctx, const std::string& projectId, const std::string& id,
                                            Out result) {
  auto r = VELQOR_CORE_CALL(GetDeptServiceClient, DeptService, Get, ById(id), IdFill(id));
  // The string that Raw returns is made from the stripped reply, so callers that parse it see the
  // same users as those that read result.
  StripUserSecrets(r, service::entitys::UserHolder::kDept);
  return Raw(r, result);
}

// The reply goes straight to Plain with no stripping step; if settings came to carry users, a
// holder kind and a StripUserSecrets call would have to go in between, as in QueryDept.
Error CoreOperations::QuerySetting(const Context& ctx, const std::string& projectId, const In& query, Out result) {
  return Plain(VELQOR_CORE_CALL(GetSettingServiceClient, SettingService, Query, ByQuery(query), QueryFill()), result);
}

Error CoreOperations::QueryApp(const Context& ctx, const std::string& projectId, const In& query, Out result) {
  return Plain(VELQOR_CORE_CALL(GetAppServiceClient, AppService, Query, ByQuery(query), QueryFill()), result);
}

Result<std::string> CoreOperations::GetApp(const Context& ctx, const std::string& projectId, const std::string& id,
                                           Out result) {
  return Raw(VELQOR_CORE_CALL(GetAppServiceClient, AppService, Get, ById(id), IdFill(id)), result);
}

// Returns a bare Error through Plain, so a caller that needs a total gets none here, unlike with
// QueryDashboard.
Error CoreOperations::QuerySystemVariable(const Context& ctx, const std::string& projectId, const In& query,
                                          Out result) {
  return Plain(VELQOR_CORE_CALL(GetSystemVariableServiceClient, SystemVariableService, Query, ByQuery(query), QueryFill()),
               result);
}

Result<std::string> CoreOperations::GetSystemVariable(const Context& ctx, const std::string& projectId,
                                                      const std::string& id, Out result) {
  return Raw(VELQOR_CORE_CALL(GetSystemVariableServiceClient, SystemVariableService, Get, ById(id), IdFill(id)), result);
}

// Uses the same plan and request type as GetSystemVariable. Only the stub method and the closing
// helper differ: Plain reports the error without handing back the bytes.
Error CoreOperations::DeleteSystemVariable(const Context& ctx, const std::string& projectId, const std::string& id,
                                           Out result) {
  return Plain(VELQOR_CORE_CALL(GetSystemVariableServiceClient, SystemVariableService, Delete, ById(id), IdFill(id)),
               result);
}

// The id is checked before the data, so with an empty id and absent data the caller gets
// kErrIdEmpty. The data is encoded last, after the stub, and a failure there is kErrMarshalUpdate.
Error CoreOperations::UpdateSystemVariable(const Context& ctx, const std::string& projectId, const std::string& id,
                                           const In& updateData, Out result) {
  return Plain(VELQOR_CORE_CALL(GetSystemVariableServiceClient, SystemVariableService, Update, ByUpdate(id, updateData),
                                UpdateFill(id)),
               result);
}

// Differs from UpdateSystemVariable only in the stub method. It shares ByUpdate, so absent data is
// reported with kErrUpdateEmpty here as well.
Error CoreOperations::ReplaceSystemVariable(const Context& ctx, const std::string& projectId, const std::string& id,
                                            const In& updateData, Out result) {
  return Plain(VELQOR_CORE_CALL(GetSystemVariableServiceClient, SystemVariableService, Replace, ByUpdate(id, updateData),
                                UpdateFill(id)),
               result);
}

Error CoreOperations::CreateSystemVariable(const Context& ctx, const std::string& projectId, const In& createData,
                                           Out result) {
  return Plain(VELQOR_CORE_CALL(GetSystemVariableServiceClient, SystemVariableService, Create, ByCreate(createData),
                                CreateFill()),
               result);
}

// Both keys are needed, and the table is checked first: with both empty the error is
// kErrTableEmpty, and with only id empty it is kErrTagDeviceEmpty rather than the usual
// kErrIdEmpty.
Result<std::string> CoreOperations::FindTagByID(const Context& ctx, const std::string& projectId,
                                                const std::string& tableId, const std::string& id, Out result) {
  Plan p{.order = {Step::kChecks, Step::kStub},
         .checks = {Empty(tableId, kErrTableEmpty), Empty(id, kErrTagDeviceEmpty)}};
  // DataIdFill puts tableId in the request's table field, the same field that takes a table name
  // in GetTableData.
  return Raw(VELQOR_CORE_CALL(GetTableDataServiceClient, TableDataService, FindTagByID, p, DataIdFill(tableId, id)),
             result);
}

Error CoreOperations::QueryTaskManager(const Context& ctx, const std::string& projectId, const In& query, Out result) {
  return Plain(VELQOR_CORE_CALL(GetTaskManagerServiceClient, TaskManagerService, Query, ByQuery(query), QueryFill()),
               result);
}

Result<std::string> CoreOperations::GetTaskManager(const Context& ctx, const std::string& projectId,
                                                   const std::string& id, Out result) {
  return Raw(VELQOR_CORE_CALL(GetTaskManagerServiceClient, TaskManagerService, Get, ById(id), IdFill(id)), result);
}

// IdFill holds id by reference, which is sound because the filler is used up within this one
// expression, while the parameter is still alive.
Error CoreOperations::DeleteTaskManager(const Context& ctx, const std::string& projectId, const std::string& id,
                                        Out result) {
  return Plain(VELQOR_CORE_CALL(GetTaskManagerServiceClient, TaskManagerService, Delete, ById(id), IdFill(id)), result);
}

Error CoreOperations::UpdateTaskManager(const Context& ctx, const std::string& projectId, const std::string& id,
                                        const In& updateData, Out result) {
  return Plain(VELQOR_CORE_CALL(GetTaskManagerServiceClient, TaskManagerService, Update, ByUpdate(id, updateData),
                                UpdateFill(id)),
               result);
}

// Takes the same checks and request as UpdateTaskManager, so a change to ByUpdate or UpdateFill
// alters both, along with the system variable pair.
Error CoreOperations::ReplaceTaskManager(const Context& ctx, const std::string& projectId, const std::string& id,
                                         const In& updateData, Out result) {
  return Plain(VELQOR_CORE_CALL(GetTaskManagerServiceClient, TaskManagerService, Replace, ByUpdate(id, updateData),
                                UpdateFill(id)),
               result);
}

Error CoreOperations::CreateTaskManager(const Context& ctx, const std::string& projectId, const In& createData,
                                        Out result) {
  return Plain(
      VELQOR_CORE_CALL(GetTaskManagerServiceClient, TaskManagerService, Create, ByCreate(createData), CreateFill()),
      result);
}

// CreateFill moves the encoded data out of the Encoded value, so the string is good for one
// request only.
Error CoreOperations::CreateDashboard(const Context& ctx, const std::string& projectId, const In& createData,
                                      Out result) {
  return Plain(VELQOR_CORE_CALL(GetDashboardServiceClient, DashboardService, Create, ByCreate(createData), CreateFill()),
               result);
}

// The closing helper has to match the return type: Count for this Counted, where QueryTaskManager
// returns Error and uses Plain.
Counted CoreOperations::QueryDashboard(const Context& ctx, const std::string& projectId, const In& query, Out result) {
  return Count(VELQOR_CORE_CALL(GetDashboardServiceClient, DashboardService, Query, ByQuery(query), QueryFill()), result);
}

}  // namespace velqor::apiclient::coreops
