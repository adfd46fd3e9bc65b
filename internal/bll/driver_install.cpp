/*
 * Turns catalogue, progress and install calls into requests to the operation service, all sharing
 * one set of error codes. Listing and progress are single GETs whose answers are decoded directly.
 * An install first reads the stored instance, because the group id it sends comes from that row;
 * an empty instance id, a failed lookup or a row without an id stops it before any request goes
 * out. The id it returns is the one to ask for progress with.
 */
#include "internal/bll/driver_install.h"

#include "errors/format.h"

namespace velqor::bll {

namespace {

constexpr OperationCodes kInstallCodes{kCodeInstallSigning, kCodeInstallTransport,
                                       kCodeInstallBadBody, kCodeInstallRefused};

}  // namespace

Result<DriverCatalogue> DriverInstall::Query(const Context& ctx, const std::string& project_id) {
  OperationClient::Request req{"GET", "driver", {{"projectId", project_id}}, std::nullopt};
  VELQOR_ASSIGN_OR_RETURN(auto items, operation_->Call<std::vector<DriverInfo>>(ctx, req, kInstallCodes));
  DriverCatalogue out;
  out.count = static_cast<int64_t>(items.size());
  out.items = std::move(items);
  return out;
}

Result<InstallInfo> DriverInstall::GetInstallInfo(const Context& ctx, const std::string& task_id) {
  OperationClient::Request req{"GET", "installInfo/" + PathSegment(task_id), {}, std::nullopt};
  return operation_->Call<InstallInfo>(ctx, req, kInstallCodes);
}

// Takes param by value, so filling in the group id leaves the caller's copy untouched.
Result<std::string> DriverInstall::Install(const Context& ctx, DriverInstallParam param) {
  if (param.InstanceId.empty()) {
    return errors::New400Response(kCodeInstallNoInstanceID, "%s", kInstallNoInstanceID);
  }
  auto row = instances_->Model().Get(ctx, param.ProjectId, param.InstanceId);
  if (!row.ok()) {
    return errors::Wrap400Response(row.error(), kCodeInstallInstance);
  }
  // An unknown instance has no group to install into.
  if (row->ID.empty()) return errors::New400Response(kCodeInstallInstance, "%s", kNoInstance);
  param.GroupId = row->GroupId;
  VELQOR_ASSIGN_OR_RETURN(std::string body, json::Marshal(param));
  OperationClient::Request req{"POST", "driver/install", {}, std::move(body)};
  VELQOR_ASSIGN_OR_RETURN(IDResult id, operation_->Call<IDResult>(ctx, req, kInstallCodes));
  return id.ID;
}

}  // namespace velqor::bll
