// The handlers of the driver family: connected drivers, commands, tag writes, batch runs,
// reloads, schemas, debug and HTTP-proxy requests, and the operation service's driver packages.
//
// Each handler reads the request, calls one operation of DriverBll and writes its result or its
// error unchanged. Run, BatchRun and WriteTag decode the body before they look at the token, so
// a bad body is a 400 whatever the token; they need a valid token for the user id. Install and
// HttpProxy run on a detached context (request.h), so an install goes on after its client has
// gone, yet ends within the service's timeout and at shutdown.
//
// The handler object holds only its collaborators; any number of requests run at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "errors/error.h"
#include "internal/api/request.h"
#include "internal/bll/driver_commands.h"
#include "internal/bll/driver_install.h"
#include "internal/bll/reload.h"
#include "internal/model/entity/command.h"
#include "internal/model/entity/driver.h"
#include "internal/model/model/driver_cache.h"
#include "internal/model/model/driver_service.h"
#include "json/record.h"
#include "service/pkg/auth/auth.h"
#include "service/web/web.h"

namespace velqor::api {

inline constexpr std::string_view kModuleReload = "驱动重载";
inline constexpr std::string_view kModuleRun = "执行指令";
inline constexpr std::string_view kModuleBatchRun = "批量执行指令";
inline constexpr std::string_view kModuleWriteTag = "写数据点";
inline constexpr std::string_view kModuleSchema = "Schema";
inline constexpr std::string_view kModuleDebug = "调试";

inline constexpr std::string_view kSchemaContentType = "application/javascript; charset=UTF-8";

using entity::BatchRunConfig;

// Request headers as the driver receives them: each name in its canonical form with its
// values in order.
using HeaderValues = std::map<std::string, std::vector<std::string>>;

// The canonical form of a header name, as drivers see it: "content-type" is "Content-Type".
// A name with a byte that is no token character stays as it is.
std::string CanonicalHeaderKey(std::string_view name);

// What the driver handlers call: one operation per handler.
class DriverBll {
 public:
  virtual ~DriverBll() = default;

  // An empty source: the reload was asked for over HTTP.
  virtual Error Reload(const Context& ctx, std::string_view source, const std::string& project_id,
                       const std::string& group_id) = 0;
  virtual std::vector<entity::Driver> FindDrivers(const std::string& project_id) = 0;
  virtual std::vector<model::ServiceInfo> FindDriverService(const std::string& project_id) = 0;
  virtual model::TableDevices FindDriverMapping(const std::string& project_id) = 0;
  virtual Result<nlohmann::json> Run(const Context& ctx, const std::string& request_type,
                                     const std::string& remote_addr, const std::string& project_id,
                                     const std::string& user_id, const entity::Command& cmd) = 0;
  // The batch id.
  virtual Result<std::string> BatchRun(const Context& ctx, const std::string& request_type,
                                       const std::string& remote_addr,
                                       const std::string& project_id, const std::string& user_id,
                                       const BatchRunConfig& batch) = 0;
  // The results held under the batch id for the project, an empty object when none are.
  virtual nlohmann::json GetBatchRunLog(const Context& ctx, const std::string& project_id,
                                        const std::string& batch_id) = 0;
  virtual Result<nlohmann::json> WriteTag(const Context& ctx, const std::string& request_type,
                                          const std::string& remote_addr,
                                          const std::string& project_id, const std::string& user_id,
                                          const std::string& table_id, const std::string& device_id,
                                          const std::string& tag_id, const nlohmann::json& value) = 0;
  // The driver type's configuration schema (a script text).
  virtual Result<std::string> Schema(const Context& ctx, const std::string& project_id,
                                     const std::string& driver_type) = 0;
  virtual Result<nlohmann::json> Debug(const Context& ctx, const std::string& project_id,
                                       const std::string& group_id, const std::string& data) = 0;
  virtual Result<bll::DriverCatalogue> Query(const Context& ctx, const std::string& project_id) = 0;
  virtual Result<bll::InstallInfo> GetInstallInfo(const Context& ctx, const std::string& task_id) = 0;
  // The install task's id.
  virtual Result<std::string> Install(const Context& ctx, const bll::DriverInstallParam& param) = 0;
  virtual Result<nlohmann::json> HttpProxy(const Context& ctx, const std::string& project_id,
                                           const std::string& group_id, const std::string& type,
                                           const HeaderValues& headers, const std::string& body) = 0;
};

// DriverBll over the business objects: reloads from `reloader`, the driver packages from
// `install`, everything else (commands, tag writes, batches, schemas, debug and proxy
// requests, the connected-driver views) from `commands`.
std::shared_ptr<DriverBll> NewDriverBll(std::shared_ptr<bll::DriverCommands> commands,
                                        std::shared_ptr<bll::DriverReloader> reloader,
                                        std::shared_ptr<bll::DriverInstall> install);

// The handler object of the driver family.
class Driver {
 public:
  Driver(std::shared_ptr<service::auth::Auther> auth, std::shared_ptr<DriverBll> bll,
         DetachedCalls detached)
      : Auth(std::move(auth)), DriverBll(std::move(bll)), detached_(std::move(detached)) {}

  void Reload(web::Ctx& c) const;
  void FindDrivers(web::Ctx& c) const;
  void FindDriverService(web::Ctx& c) const;
  void FindDriverMapping(web::Ctx& c) const;
  void Run(web::Ctx& c) const;
  void BatchRun(web::Ctx& c) const;
  void GetBatchRunLog(web::Ctx& c) const;
  void WriteTag(web::Ctx& c) const;
  void Schema(web::Ctx& c) const;
  void Debug(web::Ctx& c) const;
  void Query(web::Ctx& c) const;
  void GetInstallInfo(web::Ctx& c) const;
  void Install(web::Ctx& c) const;
  void HttpProxy(web::Ctx& c) const;

  std::shared_ptr<service::auth::Auther> Auth;
  std::shared_ptr<api::DriverBll> DriverBll;

 private:
  // What Run, BatchRun and WriteTag read, in this order: the request type, the body, the
  // project, the user id from the token, the client address. False when an error was written.
  struct UserRequest {
    std::string request_type;
    std::string project_id;
    std::string user_id;
    std::string remote_addr;
    Context ctx;
  };
  template <class Body>
  bool ReadUserRequest(web::Ctx& c, std::string_view module, Body& body, UserRequest& out) const;

  DetachedCalls detached_;
};

}  // namespace velqor::api
