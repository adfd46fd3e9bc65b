// The calls of other services (ChangeCommand, BatchCommand, HttpProxy) and the record update
// that drivers send (UpdateTableData).
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/metadata/metadata.h"
#include "errors/format.h"
#include "json/json.h"
#include "logger/logger.h"
#include "internal/grpc/provider/driver_provider.h"
#include "service/middleware/grpc/token.h"

namespace velqor::provider {

namespace {

// What a driver sends to update one record of a table.
struct DriverTableData {
  // Together with ID this names the record. Both are checked against what the calling instance
  // serves before the update goes out.
  std::string TableID;
  std::string ID;
  // Passed on as it was received; its shape is not examined here.
  nlohmann::json Data;
  VELQOR_FIELDS(DriverTableData, VELQOR_F(TableID, "table"), VELQOR_F(ID, "id"),
                VELQOR_F(Data, "data"))
};

// Carries out record updates through the API client. UpdateTableData in the provider reaches it
// only through the TableDataUpdater interface.
class CoreTableData final : public TableDataUpdater {
 public:
  explicit CoreTableData(std::shared_ptr<apiclient::Client> client) : client_(std::move(client)) {}
  Result<nlohmann::json> UpdateTableData(const Context& ctx, const std::string& project_id,
                                         const std::string& table_id, const std::string& id,
                                         const nlohmann::json& data) override {
    // Starts as an empty object because a default json value is null: if the client leaves it
    // untouched, the caller gets {} and not null.
    nlohmann::json answer = nlohmann::json::object();
    VELQOR_RETURN_IF_ERROR(client_->UpdateTableData(ctx, project_id, table_id, id, data, &answer));
    return answer;
  }

 private:
  // Shared ownership keeps the client alive for as long as this updater exists.
  std::shared_ptr<apiclient::Client> client_;
};

// Fills the response of a successful call. The value is encoded before any field is set, so an
// encoding failure returns kBadResult and leaves the response as it was. The empty Error at the
// end means success.
template <class T>
Error Answer(::api::Response& resp, const T& value) {
  Result<std::string> text = json::Marshal(value);
  if (!text.ok()) return errors::Errorf(kBadResult, text.error().Text());
  resp.set_status(true);
  resp.set_code(200);
  resp.set_info("");
  resp.set_result(std::move(*text));
  return {};
}

// Makes the handler for a method whose dependencies were not configured. The generic parameters
// let one handler fit every request and response type. It captures a view, not a copy, so the name
// must outlive the call; the callers here pass string literals.
auto Unoffered(std::string_view method) {
  return [method](const Context&, const auto&, auto&) -> Error { return ErrNotImplemented(method); };
}

}  // namespace

// The class is local to this file, so this function is how other code obtains one.
std::shared_ptr<TableDataUpdater> NewCoreTableData(std::shared_ptr<apiclient::Client> client) {
  return std::make_shared<CoreTableData>(std::move(client));
}

// Finds out who is calling from the token and project in the metadata. The token is resolved to a
// user before the project is looked at, so a rejected token is reported ahead of a missing
// project. It dereferences options_.auth, which is why the methods that lead here first check that
// it is set.
Result<DriverProvider::Caller> DriverProvider::CheckCaller(const Context& ctx) const {
  VELQOR_ASSIGN_OR_RETURN(apiclient::metadata::MetaData md, apiclient::metadata::GetMetaData(ctx));
  if (md.Token.empty()) return middleware::grpc::Unauthenticated(kNoCallToken);
  VELQOR_ASSIGN_OR_RETURN(std::string user, middleware::grpc::CallUser(ctx, *options_.auth, md.Token));
  if (md.ProjectId.empty()) return middleware::grpc::Unauthenticated(kNoCallProject);
  return Caller{md.ProjectId, std::move(user)};
}

// The caller is checked before the body is decoded, so an unauthenticated call fails as such even
// when its data is malformed.
Error DriverProvider::DoChangeCommand(const Context& call, const ::api::UpdateRequest& req,
                                      ::api::Response& resp) {
  VELQOR_ASSIGN_OR_RETURN(Caller caller, CheckCaller(call));
  entity::Command cmd;
  if (Error e = json::Unmarshal(req.data(), cmd)) return errors::Errorf(kBadRequestData, e.Text());
  // Built after decoding because the table and record come from the command. Run receives this
  // context, not the bare call, so the project, module, table and record travel with it.
  Context ctx = logger::NewTDContext(
      logger::NewPMContext(call, caller.project_id, std::string(kCommandModule)), cmd.Table,
      cmd.TableData);
  // The project and user arguments are those CheckCaller found.
  VELQOR_ASSIGN_OR_RETURN(nlohmann::json result,
                          options_.commands->Run(ctx, std::string(kRequestTypeService), "",
                                                 caller.project_id, caller.user_id, cmd));
  return Answer(resp, result);
}

// Follows the same order as DoChangeCommand, but the log context names only a table, and the
// answer is the id BatchRun returns. That id goes through json::Marshal too, so the result field
// holds JSON text.
Error DriverProvider::DoBatchCommand(const Context& call, const ::api::CreateRequest& req,
                                     ::api::Response& resp) {
  VELQOR_ASSIGN_OR_RETURN(Caller caller, CheckCaller(call));
  entity::BatchRunConfig config;
  if (Error e = json::Unmarshal(req.data(), config)) return errors::Errorf(kBadRequestData, e.Text());
  Context ctx = logger::NewTableContext(
      logger::NewPMContext(call, caller.project_id, std::string(kBatchModule)), config.TableId);
  VELQOR_ASSIGN_OR_RETURN(std::string id,
                          options_.commands->BatchRun(ctx, std::string(kRequestTypeService), "",
                                                      caller.project_id, caller.user_id, config));
  return Answer(resp, id);
}

Error DriverProvider::DoHttpProxy(const Context& call, const ::driver::ClientHttpProxyRequest& req,
                                  ::api::Response& resp) {
  VELQOR_ASSIGN_OR_RETURN(Caller caller, CheckCaller(call));
  // Keeps two cases apart: an empty headers field leaves this unset, while "{}" gives a map that
  // is present but has no entries.
  std::optional<std::map<std::string, std::vector<std::string>>> headers;
  if (!req.headers().empty()) {
    // Each header name maps to a list of values, as in {"Accept":["a","b"]}. Decoding goes into a
    // local map, so `headers` is set only once the whole text has been read.
    std::map<std::string, std::vector<std::string>> decoded;
    if (Error e = json::Unmarshal(req.headers(), decoded)) return errors::Errorf(kBadHeaders, e.Text());
    headers = std::move(decoded);
  }
  Context ctx = logger::NewPMContext(call, caller.project_id, std::string(kProxyModule));
  // The project comes from the caller's metadata, not from the request.
  VELQOR_ASSIGN_OR_RETURN(nlohmann::json result,
                          options_.commands->HttpProxy(ctx, caller.project_id, req.groupid(),
                                                       req.type(), headers, req.data()));
  return Answer(resp, result);
}

::grpc::ServerUnaryReactor* DriverProvider::UpdateTableData(::grpc::CallbackServerContext* c,
                                                            const ::driver::Request* req,
                                                            ::driver::Response* resp) {
  // Only the updater is required here; unlike the three methods below, this one does not use the
  // command service or options_.auth.
  if (!options_.tables) return Unary(c, req, resp, Unoffered("UpdateTableData"));
  return Unary(c, req, resp,
               [this](const Context& ctx, const ::driver::Request& q, ::driver::Response& r) -> Error {
                 DriverTableData update;
                 // Decoding comes first because the check on the record needs the table and id
                 // from the body.
                 VELQOR_RETURN_IF_ERROR(json::Unmarshal(q.data(), update));
                 // The call passes no token check: only a driver connected in the project may
                 // change its records, as for its reports, and only those of the devices the
                 // distribution gave it.
                 VELQOR_ASSIGN_OR_RETURN(std::string instance, CheckConnected(ctx, q.project()));
                 // Must stay ahead of the update: CheckConnected proves only that the instance is
                 // connected in the project, not that this record is one of its own. A record
                 // outside its share is answered with ErrServiceNotFound and nothing is changed.
                 if (!Serves(q.project(), instance, update.TableID, update.ID)) {
                   return model::ErrServiceNotFound();
                 }
                 VELQOR_ASSIGN_OR_RETURN(
                     nlohmann::json answer,
                     options_.tables->UpdateTableData(ctx, q.project(), update.TableID, update.ID,
                                                      update.Data));
                 // Answer cannot be used, as it fills an ::api::Response and this is a
                 // ::driver::Response. The order is the same, though: encode first, then set the
                 // fields.
                 VELQOR_ASSIGN_OR_RETURN(std::string text, json::Marshal(answer));
                 r.set_status(true);
                 r.set_code(200);
                 r.set_result(std::move(text));
                 return {};
               });
}

::grpc::ServerUnaryReactor* DriverProvider::BatchCommand(::grpc::CallbackServerContext* c,
                                                         const ::api::CreateRequest* req,
                                                         ::api::Response* resp) {
  // Both are needed: commands runs the batch, and CheckCaller dereferences auth. If either is
  // missing the call ends with ErrNotImplemented before any of its data is read.
  if (!options_.commands || !options_.auth) return Unary(c, req, resp, Unoffered("BatchCommand"));
  return Unary(c, req, resp, [this](const Context& ctx, const ::api::CreateRequest& q,
                                    ::api::Response& r) { return DoBatchCommand(ctx, q, r); });
}

::grpc::ServerUnaryReactor* DriverProvider::ChangeCommand(::grpc::CallbackServerContext* c,
                                                          const ::api::UpdateRequest* req,
                                                          ::api::Response* resp) {
  if (!options_.commands || !options_.auth) return Unary(c, req, resp, Unoffered("ChangeCommand"));
  // The handler captures `this`, so the provider must outlive the calls it is serving.
  return Unary(c, req, resp, [this](const Context& ctx, const ::api::UpdateRequest& q,
                                    ::api::Response& r) { return DoChangeCommand(ctx, q, r); });
}

::grpc::ServerUnaryReactor* DriverProvider::HttpProxy(::grpc::CallbackServerContext* c,
                                                      const ::driver::ClientHttpProxyRequest* req,
                                                      ::api::Response* resp) {
  // The guard matches the one in ChangeCommand, since DoHttpProxy also goes through CheckCaller
  // and options_.commands.
  if (!options_.commands || !options_.auth) return Unary(c, req, resp, Unoffered("HttpProxy"));
  return Unary(c, req, resp, [this](const Context& ctx, const ::driver::ClientHttpProxyRequest& q,
                                    ::api::Response& r) { return DoHttpProxy(ctx, q, r); });
}

}  // namespace velqor::provider
