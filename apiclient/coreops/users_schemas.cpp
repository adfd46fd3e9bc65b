// Users, logs and statistics; table schemas, devices and command definitions.
#include "apiclient/coreops/operations.h"
#include "apiclient/coreops/rows.h"

namespace velqor::apiclient::coreops {

using namespace rows;

// The two checks on the way in and the stripping on the way out frame one remote call. projectId
// and ctx take part only through the macro, which is why neither appears by name in the body.
Error CoreOperations::GetCurrentUserInfo(const Context& ctx, const std::string& projectId, const std::string& token,
                                         Out result) {
  // The order list puts the checks ahead of the stub step, and the one check pairs an empty token
  // with kErrTokenEmpty. The plan stores the address of the caller's token, not a copy, so the
  // string has to stay alive for as long as p is used.
  Plan p{.order = {Step::kChecks, Step::kStub}, .checks = {Empty(token, kErrTokenEmpty)}, .token = &token};
  // The token travels only as the call's authorization; the request's own field stays empty.
  auto r = VELQOR_CORE_CALL(GetUserServiceClient, UserService, GetCurrentUserInfo, p, EmptyFill());
  // Stripping edits the reply in place and has to come before the next line, which hands that
  // reply to result. The other user operations keep the same order.
  StripUserSecrets(r);
  return Plain(r, result);
}

Error CoreOperations::QueryUser(const Context& ctx, const std::string& projectId, const In& query, Out result) {
  auto r = VELQOR_CORE_CALL(GetUserServiceClient, UserService, Query, ByQuery(query), QueryFill());
  StripUserSecrets(r);
  return Plain(r, result);
}

Result<std::string> CoreOperations::GetUser(const Context& ctx, const std::string& projectId, const std::string& id,
                                            Out result) {
  // Raw returns the reply as a string besides taking result, so stripping first covers both ways
  // out.
  auto r = VELQOR_CORE_CALL(GetUserServiceClient, UserService, Get, ById(id), IdFill(id));
  StripUserSecrets(r);
  return Raw(r, result);
}

Error CoreOperations::DeleteUser(const Context& ctx, const std::string& projectId, const std::string& id, Out result) {
  // A delete is treated like a read here: whatever the service sends back goes to result, so it is
  // stripped too.
  auto r = VELQOR_CORE_CALL(GetUserServiceClient, UserService, Delete, ById(id), IdFill(id));
  StripUserSecrets(r);
  return Plain(r, result);
}

Error CoreOperations::UpdateUser(const Context& ctx, const std::string& projectId, const std::string& id,
                                 const In& updateData, Out result) {
  // The id goes in twice, to the plan and to the filler, while updateData goes to the plan alone.
  // ReplaceUser has the same shape and differs only in the remote method it names.
  auto r = VELQOR_CORE_CALL(GetUserServiceClient, UserService, Update, ByUpdate(id, updateData), UpdateFill(id));
  StripUserSecrets(r);
  return Plain(r, result);
}

Error CoreOperations::ReplaceUser(const Context& ctx, const std::string& projectId, const std::string& id,
                                  const In& updateData, Out result) {
  auto r = VELQOR_CORE_CALL(GetUserServiceClient, UserService, Replace, ByUpdate(id, updateData), UpdateFill(id));
  StripUserSecrets(r);
  return Plain(r, result);
}

Error CoreOperations::CreateUser(const Context& ctx, const std::string& projectId, const In& createData, Out result) {
  auto r = VELQOR_CORE_CALL(GetUserServiceClient, UserService, Create, ByCreate(createData), CreateFill());
  StripUserSecrets(r);
  return Plain(r, result);
}

Error CoreOperations::CreateLog(const Context& ctx, const std::string& projectId, const In& createData, Out result) {
  return Plain(VELQOR_CORE_CALL(GetLogServiceClient, LogService, Create, ByCreate(createData), CreateFill()), result);
}

Error CoreOperations::StatsQuery(const Context& ctx, const std::string& projectId, const In& query, Out result) {
  // The statistics query is served by the table schema service, not by the user or log service.
  return Plain(VELQOR_CORE_CALL(GetTableSchemaServiceClient, TableSchemaService, StatsQuery, ByQuery(query), QueryFill()),
               result);
}

Error CoreOperations::QueryTableSchema(const Context& ctx, const std::string& projectId, const In& query, Out result) {
  auto r = VELQOR_CORE_CALL(GetTableSchemaServiceClient, TableSchemaService, Query, ByQuery(query), QueryFill());
  // The reply holds schemas, not plain users, so the holder kind has to be passed for the users
  // inside them to be stripped.
  StripUserSecrets(r, service::entitys::UserHolder::kTableSchema);
  return Plain(r, result);
}

// Escapes text for use as a query parameter value, byte by byte, so multi-byte characters become
// several escapes. For example, {"a": 1} becomes %7B%22a%22%3A+1%7D, and empty text stays empty.
std::string QueryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // This is the smallest possible result; an escaped byte takes three characters, so the string
  // may still grow.
  out.reserve(s.size());
  // The byte must be unsigned: where char is signed, values from 0x80 up would turn negative and
  // index kHex out of bounds. As it is, 0xE4 gives 14 and 4, hence %E4.
  for (unsigned char c : s) {
    // Spelled-out ranges keep the choice independent of the locale, which isalnum would not.
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      // A literal plus sign falls to the branch below and becomes %2B, so it stays distinct from a
      // space.
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

// The returned closure refers to the caller's strings without copying them, so it must be used
// while they are alive. Both users build it inside the call expression itself.
auto DeviceFill(const std::string& driver, const std::string& group) {
  return [&](::core::GetDeviceRequest& r, Encoded&) {
    r.set_driver(driver);
    r.set_group(group);
  };
}

// Only the group is checked; the driver goes into the request as given, even when empty.
Plan DevicePlan(const std::string& groupId, Shape shape) {
  return Plan{.order = {Step::kChecks, Step::kStub}, .checks = {Empty(groupId, kErrGroupEmpty)}, .shape = shape};
}

}  // namespace

Error CoreOperations::QueryTableSchemaDeviceByDriverAndGroup(const Context& ctx, const std::string& projectId,
                                                             const std::string& driverId, const std::string& groupId,
                                                             Out result) {
  // The same shape goes to the plan and to Plain, so a change to one needs the same change to the
  // other.
  return Plain(VELQOR_CORE_CALL(GetTableSchemaServiceClient, TableSchemaService, QueryDeviceByDriverAndGroup,
                                DevicePlan(groupId, Shape::kDevicesA), DeviceFill(driverId, groupId)),
               result, Shape::kDevicesA);
}

Error CoreOperations::QueryOnlyTableSchemaDeviceByDriverAndGroup(const Context& ctx, const std::string& projectId,
                                                                 const std::string& driverId,
                                                                 const std::string& groupId, Out result) {
  // The request is filled exactly as in the operation above, but the remote method differs and the
  // reply is handled as kDevicesB.
  return Plain(VELQOR_CORE_CALL(GetTableSchemaServiceClient, TableSchemaService, QueryTableDeviceByDriverAndGroup,
                                DevicePlan(groupId, Shape::kDevicesB), DeviceFill(driverId, groupId)),
               result, Shape::kDevicesB);
}

Error CoreOperations::FindDevice(const Context& ctx, const std::string& projectId, const std::string& driverId,
                                 const std::string& groupId, const std::string& tableId, const std::string& deviceId,
                                 Out result) {
  // Group and device each have their own error. Driver and table are not checked and are sent as
  // they are.
  Plan p{.order = {Step::kChecks, Step::kStub},
         .checks = {Empty(groupId, kErrGroupEmpty), Empty(deviceId, kErrDeviceEmpty)},
         .shape = Shape::kDevicesB};
  auto fill = [&](::core::GetDataDeviceRequest& r, Encoded&) {
    r.set_driver(driverId);
    r.set_group(groupId);
    r.set_table(tableId);
    r.set_id(deviceId);
  };
  return Plain(VELQOR_CORE_CALL(GetTableSchemaServiceClient, TableSchemaService, FindDevice, p, fill), result,
               Shape::kDevicesB);
}

Error CoreOperations::QueryEmulator(const Context& ctx, const std::string& projectId, Out result) {
  // There is no input to check, so the plan has the stub step alone.
  Plan p{.order = {Step::kStub}};
  return Plain(VELQOR_CORE_CALL(GetTableSchemaServiceClient, TableSchemaService, QueryEmulator, p, EmptyFill()), result);
}

Result<std::string> CoreOperations::GetTableSchema(const Context& ctx, const std::string& projectId,
                                                   const std::string& id, Out result) {
  auto r = VELQOR_CORE_CALL(GetTableSchemaServiceClient, TableSchemaService, Get, ById(id), IdFill(id));
  StripUserSecrets(r, service::entitys::UserHolder::kTableSchema);
  return Raw(r, result);
}

Error CoreOperations::DeleteTableSchema(const Context& ctx, const std::string& projectId, const std::string& id,
                                        Out result) {
  return Plain(VELQOR_CORE_CALL(GetTableSchemaServiceClient, TableSchemaService, Delete, ById(id), IdFill(id)), result);
}

Error CoreOperations::UpdateTableSchema(const Context& ctx, const std::string& projectId, const std::string& id,
                                        const In& updateData, Out result) {
  return Plain(VELQOR_CORE_CALL(GetTableSchemaServiceClient, TableSchemaService, Update, ByUpdate(id, updateData),
                                UpdateFill(id)),
               result);
}

Error CoreOperations::ReplaceTableSchema(const Context& ctx, const std::string& projectId, const std::string& id,
                                         const In& updateData, Out result) {
  return Plain(VELQOR_CORE_CALL(GetTableSchemaServiceClient, TableSchemaService, Replace, ByUpdate(id, updateData),
                                UpdateFill(id)),
               result);
}

Error CoreOperations::CreateTableSchema(const Context& ctx, const std::string& projectId, const In& createData,
                                        Out result) {
  return Plain(
      VELQOR_CORE_CALL(GetTableSchemaServiceClient, TableSchemaService, Create, ByCreate(createData), CreateFill()),
      result);
}

Error CoreOperations::FindTableCommandById(const Context& ctx, const std::string& projectId, const std::string& id,
                                           Out result) {
  return Plain(VELQOR_CORE_CALL(GetTableSchemaServiceClient, TableSchemaService, FindCommandByID, ById(id), IdFill(id)),
               result);
}

Error CoreOperations::FindTableDataCommandById(const Context& ctx, const std::string& projectId,
                                               const std::string& tableId, const std::string& id, Out result) {
  // One check for both ids.
  Plan p{.order = {Step::kChecks, Step::kStub}, .checks = {Check{tableId.empty() || id.empty(), kErrTableOrIdEmpty}}};
  // The command is looked up through the table data service, which needs the table as well as the
  // id; FindTableCommandById asks the schema service with the id only.
  return Plain(VELQOR_CORE_CALL(GetTableDataServiceClient, TableDataService, FindCommandByID, p, DataIdFill(tableId, id)),
               result);
}

// Reads schemas over HTTP in place of the gRPC stub, so the steps the call macro covers elsewhere
// are written out here: encode, get a client, attach metadata, send, strip, decode.
Error CoreOperations::RestQueryTableSchema(const Context& ctx, const std::string& projectId, const In& query,
                                           Out result) {
  std::string path = "/core/t/schema";
  // Without a query the path stays bare, with no empty query parameter.
  if (query.present()) {
    auto text = query.Encode();
    // An encoding failure ends the call before a client is fetched or anything is sent.
    if (!text.ok()) return api::NewMsg(kErrQueryEncodeV, text.error().Text());
    // Escaping keeps characters such as & and # in the encoded query from ending the parameter
    // early. A query encoded as {"a":1} gives /core/t/schema?query=%7B%22a%22%3A1%7D.
    path += "?query=" + QueryEscape(*text);
  }
  // The holder's own error, unchanged.
  VELQOR_ASSIGN_OR_RETURN(auto rest, holder().GetRestClient(ctx));
  api::Transport tr;
  tr.ReqHeader = CallMetadata(projectId);
  conn::HttpRequest req;
  req.method = "GET";
  req.path = std::move(path);
  req.body = "{}";
  req.SetHeader("Content-Type", "application/json");
  // Both tr and req are moved from here and must not be read afterwards.
  VELQOR_ASSIGN_OR_RETURN(auto resp, rest->Do(api::NewClientContext(ctx, std::move(tr)), std::move(req)));
  // With no result wanted, or nothing in the body, the call succeeds and leaves result as it was.
  if (!result.present() || resp.body.empty()) return {};
  // The same schemas as over gRPC: their users leave without their secrets.
  service::entitys::StripUserSecretsText(resp.body, service::entitys::UserHolder::kTableSchema);
  // A body that cannot be decoded makes the whole call fail with the decoder's error.
  return result.Decode(resp.body);
}

}  // namespace velqor::apiclient::coreops
