/*
 * Serves the driver endpoints over HTTP. Each handler of Driver gathers its input from the
 * request, calls the DriverBll interface and writes either the result or the error as the
 * response. DriverBllOver implements that interface by passing calls on to three business objects.
 * Run, BatchRun and WriteTag share ReadUserRequest, which parses the body and identifies the user
 * before anything is executed. Install and HttpProxy run under a context from detached_ instead of
 * the request's own.
 */
#include "internal/api/driver.h"

#include <cctype>

#include "errors/format.h"
#include "logger/logger.h"
#include "service/httpx/httpx.h"

namespace velqor::api {

namespace {

// Splits one interface over three objects: reloads go to reloader_, the catalogue and installs to
// install_, and everything else to commands_. Shared ownership keeps the three alive as long as
// this object. The pointers are used without a null check, so all three must be set.
class DriverBllOver final : public DriverBll {
 public:
  DriverBllOver(std::shared_ptr<bll::DriverCommands> commands,
                std::shared_ptr<bll::DriverReloader> reloader,
                std::shared_ptr<bll::DriverInstall> install)
      : commands_(std::move(commands)),
        reloader_(std::move(reloader)),
        install_(std::move(install)) {}

  Error Reload(const Context& ctx, std::string_view source, const std::string& project_id,
               const std::string& group_id) override {
    return reloader_->Reload(ctx, source, project_id, group_id);
  }
  std::vector<entity::Driver> FindDrivers(const std::string& project_id) override {
    return commands_->FindDrivers(project_id);
  }
  std::vector<model::ServiceInfo> FindDriverService(const std::string& project_id) override {
    return commands_->FindDriverService(project_id);
  }
  model::TableDevices FindDriverMapping(const std::string& project_id) override {
    return commands_->FindDriverMapping(project_id);
  }
  Result<nlohmann::json> Run(const Context& ctx, const std::string& request_type,
                             const std::string& remote_addr, const std::string& project_id,
                             const std::string& user_id, const entity::Command& cmd) override {
    return commands_->Run(ctx, request_type, remote_addr, project_id, user_id, cmd);
  }
  Result<std::string> BatchRun(const Context& ctx, const std::string& request_type,
                               const std::string& remote_addr, const std::string& project_id,
                               const std::string& user_id, const BatchRunConfig& batch) override {
    return commands_->BatchRun(ctx, request_type, remote_addr, project_id, user_id, batch);
  }
  nlohmann::json GetBatchRunLog(const Context& ctx, const std::string& project_id,
                                const std::string& batch_id) override {
    // Starting from an object rather than a default json value makes an empty log come out as {}
    // instead of null.
    nlohmann::json out = nlohmann::json::object();
    for (auto& [key, value] : commands_->GetBatchRunLog(ctx, project_id, batch_id)) {
      out[key] = std::move(value);
    }
    return out;
  }
  Result<nlohmann::json> WriteTag(const Context& ctx, const std::string& request_type,
                                  const std::string& remote_addr, const std::string& project_id,
                                  const std::string& user_id, const std::string& table_id,
                                  const std::string& device_id, const std::string& tag_id,
                                  const nlohmann::json& value) override {
    // Rebuilds the entity that the WriteTag handler took apart into separate arguments. Only these
    // four fields make the trip, so carrying another one means changing the handler, the interface
    // and this method together.
    entity::WriteTag req;
    req.Table = table_id;
    req.TableData = device_id;
    req.ID = tag_id;
    req.Params = value;
    return commands_->WriteTag(ctx, request_type, remote_addr, project_id, user_id, req);
  }
  Result<std::string> Schema(const Context& ctx, const std::string& project_id,
                             const std::string& driver_type) override {
    return commands_->Schema(ctx, project_id, driver_type);
  }
  Result<nlohmann::json> Debug(const Context& ctx, const std::string& project_id,
                               const std::string& group_id, const std::string& data) override {
    return commands_->Debug(ctx, project_id, group_id, data);
  }
  Result<bll::DriverCatalogue> Query(const Context& ctx, const std::string& project_id) override {
    return install_->Query(ctx, project_id);
  }
  Result<bll::InstallInfo> GetInstallInfo(const Context& ctx, const std::string& task_id) override {
    return install_->GetInstallInfo(ctx, task_id);
  }
  Result<std::string> Install(const Context& ctx, const bll::DriverInstallParam& param) override {
    return install_->Install(ctx, param);
  }
  Result<nlohmann::json> HttpProxy(const Context& ctx, const std::string& project_id,
                                   const std::string& group_id, const std::string& type,
                                   const HeaderValues& headers, const std::string& body) override {
    return commands_->HttpProxy(ctx, project_id, group_id, type, headers, body);
  }

 private:
  std::shared_ptr<bll::DriverCommands> commands_;
  std::shared_ptr<bll::DriverReloader> reloader_;
  std::shared_ptr<bll::DriverInstall> install_;
};

// Writes the result, or the error unchanged.
template <class T>
void Reply(web::Ctx& c, const Result<T>& r) {
  // The return matters: *r may be read only when the result is ok, and a request gets one
  // response.
  if (!r.ok()) {
    httpx::ResError(c, r.error());
    return;
  }
  httpx::ResJSON(c, 200, *r);
}

// For calls that return just an Error: a set error is written as it is, and an empty one becomes a
// 200 with the fixed status text.
void ReplyStatus(web::Ctx& c, const Error& e) {
  if (e) {
    httpx::ResError(c, e);
    return;
  }
  httpx::ResJSON(c, 200, StatusResult{std::string(kStatusOK)});
}

}  // namespace

// Gives header names one spelling so that they can serve as map keys: "content-TYPE" becomes
// "Content-Type". A name holding any character outside the token set, such as the space in "x-my
// id", is returned unchanged, which is why the whole name is checked before a letter is altered.
std::string CanonicalHeaderKey(std::string_view name) {
  auto token = [](unsigned char ch) {
    return std::isalnum(ch) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(ch)) != std::string_view::npos;
  };
  std::string out(name);
  for (unsigned char ch : out) {
    if (!token(ch)) return out;
  }
  bool upper = true;
  for (char& ch : out) {
    // toupper and tolower are undefined for negative char values, hence the casts to unsigned
    // char.
    ch = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(ch)) : std::tolower(static_cast<unsigned char>(ch)));
    // A hyphen passes through the case change untouched, so testing ch after the rewrite still
    // finds it and the next letter becomes a capital.
    upper = ch == '-';
  }
  return out;
}

// DriverBllOver is local to this source file, so other code obtains one through this function and
// sees only the interface.
std::shared_ptr<DriverBll> NewDriverBll(std::shared_ptr<bll::DriverCommands> commands,
                                        std::shared_ptr<bll::DriverReloader> reloader,
                                        std::shared_ptr<bll::DriverInstall> install) {
  return std::make_shared<DriverBllOver>(std::move(commands), std::move(reloader),
                                         std::move(install));
}

// Fills body and out for the handlers that act on behalf of a user. On false the error response
// has already been written and out may be half filled, so the caller must return at once without
// writing anything. Auth is dereferenced here and must be set.
template <class Body>
bool Driver::ReadUserRequest(web::Ctx& c, std::string_view module, Body& body,
                             UserRequest& out) const {
  out.request_type = RequestType(c);
  if (Error e = httpx::ParseJSON(c, body)) {
    httpx::ResError(c, e);
    return false;
  }
  out.project_id = httpx::GetProjectID(c);
  auto user = UserID(c, *Auth);
  if (!user.ok()) {
    httpx::ResError(c, user.error());
    return false;
  }
  out.user_id = *user;
  out.remote_addr = RemoteIP(c);
  // Built after the project id is known, because the context carries it together with the module
  // name.
  out.ctx = logger::NewPMContext(c.context(), out.project_id, std::string(module));
  return true;
}

void Driver::Reload(web::Ctx& c) const {
  std::string project = httpx::GetProjectID(c);
  Context ctx = logger::NewPMContext(c.context(), project, std::string(kModuleReload));
  // The id from ParamID is passed as the group to reload.
  ReplyStatus(c, DriverBll->Reload(ctx, "", project, ParamID(c)));
}

void Driver::FindDrivers(web::Ctx& c) const {
  // The lookup returns a plain vector with no room for an error, so the answer is 200 even when
  // the list is empty. The next two handlers work the same way.
  httpx::ResJSON(c, 200, DriverBll->FindDrivers(httpx::GetProjectID(c)));
}

void Driver::FindDriverService(web::Ctx& c) const {
  httpx::ResJSON(c, 200, DriverBll->FindDriverService(httpx::GetProjectID(c)));
}

void Driver::FindDriverMapping(web::Ctx& c) const {
  httpx::ResJSON(c, 200, DriverBll->FindDriverMapping(httpx::GetProjectID(c)));
}

void Driver::Run(web::Ctx& c) const {
  entity::Command cmd;
  UserRequest r;
  if (!ReadUserRequest(c, kModuleRun, cmd, r)) return;
  // The command goes on decoded: a large body is not held while it waits on the driver.
  std::string().swap(c.mutable_request().body);
  Reply(c, DriverBll->Run(r.ctx, r.request_type, r.remote_addr, r.project_id, r.user_id, cmd));
}

void Driver::BatchRun(web::Ctx& c) const {
  BatchRunConfig batch;
  UserRequest r;
  if (!ReadUserRequest(c, kModuleBatchRun, batch, r)) return;
  Reply(c, DriverBll->BatchRun(r.ctx, r.request_type, r.remote_addr, r.project_id, r.user_id,
                               batch));
}

void Driver::GetBatchRunLog(web::Ctx& c) const {
  httpx::ResJSON(c, 200, DriverBll->GetBatchRunLog(c.context(), httpx::GetProjectID(c), ParamID(c)));
}

void Driver::WriteTag(web::Ctx& c) const {
  entity::WriteTag tag;
  UserRequest r;
  if (!ReadUserRequest(c, kModuleWriteTag, tag, r)) return;
  // Released after parsing, as in Run; from here on the values come from tag alone.
  std::string().swap(c.mutable_request().body);
  Reply(c, DriverBll->WriteTag(r.ctx, r.request_type, r.remote_addr, r.project_id, r.user_id,
                               tag.Table, tag.TableData, tag.ID, tag.Params));
}

void Driver::Schema(web::Ctx& c) const {
  std::string project = httpx::GetProjectID(c);
  Context ctx = logger::NewPMContext(c.context(), project, std::string(kModuleSchema));
  // The schema is already finished text, so it is sent through Data as the body itself with its
  // own content type, not passed to ResJSON as a value. For this reason Reply isn't used and the
  // error case is handled here.
  auto schema = DriverBll->Schema(ctx, project, ParamID(c));
  if (!schema.ok()) {
    httpx::ResError(c, schema.error());
    return;
  }
  c.Set(httpx::kResBodyKey, *schema);
  c.Data(200, kSchemaContentType, *schema);
  c.Abort();
}

void Driver::Debug(web::Ctx& c) const {
  // The server has read the whole body before any handler runs, so reading it cannot fail here.
  const std::string& data = c.request().body;
  std::string project = httpx::GetProjectID(c);
  Context ctx = logger::NewPMContext(c.context(), project, std::string(kModuleDebug));
  Reply(c, DriverBll->Debug(ctx, project, ParamID(c), data));
}

void Driver::Query(web::Ctx& c) const {
  auto catalogue = DriverBll->Query(c.context(), httpx::GetProjectID(c));
  if (!catalogue.ok()) {
    httpx::ResError(c, catalogue.error());
    return;
  }
  // The total is simply the number of items in this answer; no paging is applied here.
  ResList(c, static_cast<int64_t>(catalogue->items.size()), catalogue->items);
}

void Driver::GetInstallInfo(web::Ctx& c) const {
  Reply(c, DriverBll->GetInstallInfo(c.context(), ParamID(c)));
}

void Driver::Install(web::Ctx& c) const {
  bll::DriverInstallParam param;
  if (Error e = httpx::ParseJSON(c, param)) {
    httpx::ResError(c, e);
    return;
  }
  // The install is for the project the request is allowed into, whatever the body names.
  param.ProjectId = httpx::GetProjectID(c);
  // The work gets a context from detached_ rather than c.context(). Calling cancel() right after
  // Install, before the result is examined, covers both the error and the success path. A return
  // added between Start and cancel() would have to call it too.
  auto [ctx, cancel] = detached_.Start();
  auto id = DriverBll->Install(ctx, param);
  cancel();
  if (!id.ok()) {
    httpx::ResError(c, id.error());
    return;
  }
  httpx::ResJSON(c, 200, bll::IDResult{*id});
}

void Driver::HttpProxy(web::Ctx& c) const {
  const std::string& body = c.request().body;  // read whole by the server, as for Debug
  std::string project = httpx::GetProjectID(c);
  HeaderValues headers;
  // Names that differ only in case share one entry: if the request lists "x-a" with 1 and then
  // "X-A" with 2, headers["X-A"] holds 1 and 2 in that order. Repeated headers therefore keep all
  // their values.
  for (const auto& [name, value] : c.request().headers) headers[CanonicalHeaderKey(name)].push_back(value);
  auto [ctx, cancel] = detached_.Start();
  auto result = DriverBll->HttpProxy(ctx, project, c.Query("groupId"), c.Query("type"), headers, body);
  // As in Install, the context is ended before the outcome is looked at, and Reply then needs only
  // the result.
  cancel();
  Reply(c, result);
}

}  // namespace velqor::api
