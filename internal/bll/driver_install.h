// Driver installation through the operation service: the catalogue of driver packages, the
// install of a package for a stored driver instance, and the progress of an install task.
// Requests, codes and limits are those of operation.h; every failure has HTTP status 400.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "errors/error.h"
#include "internal/bll/driver_instance.h"
#include "internal/bll/operation.h"
#include "json/record.h"

namespace velqor::bll {

// Signing, transport, bad body and refusal are the codes passed along with each request to the
// operation service; the last two codes belong to checks made before an install request is sent.
inline constexpr int64_t kCodeInstallSigning = 130010045;
inline constexpr int64_t kCodeInstallBadBody = 130010046;
inline constexpr int64_t kCodeInstallRefused = 130010047;
inline constexpr int64_t kCodeInstallTransport = 130010048;
inline constexpr int64_t kCodeInstallNoInstanceID = 130010049;
// Covers both a failed lookup of the instance and an instance that does not exist; the message
// tells them apart.
inline constexpr int64_t kCodeInstallInstance = 130010056;

inline constexpr std::string_view kInstallNoInstanceID = "实例id为空";

// One element of the list that the driver request returns; Query decodes the answer straight into
// a vector of these.
struct DriverInfo {
  std::string Name;
  std::string DriverId;
  std::string DriverType;
  std::string Description;
  std::string Version;
  std::string LocalVersion;
  std::string Url;
  std::string GroupName;
  VELQOR_FIELDS(DriverInfo, VELQOR_F(Name, "name"), VELQOR_F(DriverId, "driverId"),
                VELQOR_F(DriverType, "driverType"), VELQOR_F(Description, "description"),
                VELQOR_F(Version, "version"), VELQOR_F(LocalVersion, "localVersion"),
                VELQOR_F(Url, "url"), VELQOR_F(GroupName, "groupName", json::SkipJSON))
};

// Serialized as the body of the install request. InstanceId must be set and, together with
// ProjectId, selects the stored row.
struct DriverInstallParam {
  std::string Id;
  std::string ProjectId;
  std::string URL;
  std::string InstanceId;
  std::string GroupId;
  VELQOR_FIELDS(DriverInstallParam, VELQOR_F(Id, "id"), VELQOR_F(ProjectId, "projectId"),
                VELQOR_F(URL, "url"), VELQOR_F(InstanceId, "instanceId"),
                VELQOR_F(GroupId, "groupId"))
};

// The three stage types share a pattern: progress is written even at zero, while err is left out
// when empty.
struct DownloadStage {
  double Progress = 0;
  std::string URL;
  std::string Err;
  VELQOR_FIELDS(DownloadStage, VELQOR_F(Progress, "progress"), VELQOR_F(URL, "url"),
                VELQOR_F(Err, "err", json::OmitEmpty))
};
struct InstallStage {
  double Progress = 0;
  std::string Name;
  std::string Err;
  VELQOR_FIELDS(InstallStage, VELQOR_F(Progress, "progress"), VELQOR_F(Name, "name"),
                VELQOR_F(Err, "err", json::OmitEmpty))
};
// Differs from InstallStage by OutInfo, which has no OmitEmpty and so is written even when empty.
struct RunStage {
  double Progress = 0;
  std::string Name;
  std::string OutInfo;
  std::string Err;
  VELQOR_FIELDS(RunStage, VELQOR_F(Progress, "progress"), VELQOR_F(Name, "name"),
                VELQOR_F(OutInfo, "outInfo"), VELQOR_F(Err, "err", json::OmitEmpty))
};
// The stages are optional so that a stage the service has not reported can be told from one
// reported at progress 0.
struct InstallInfo {
  std::string ID;
  std::string Err;
  std::optional<DownloadStage> Download;
  std::optional<InstallStage> Install;
  std::optional<RunStage> Run;
  VELQOR_FIELDS(InstallInfo, VELQOR_F(ID, "id"), VELQOR_F(Err, "err", json::OmitEmpty),
                VELQOR_F(Download, "download", json::OmitEmpty),
                VELQOR_F(Install, "install", json::OmitEmpty),
                VELQOR_F(Run, "run", json::OmitEmpty))
};

// The answer to an install request, from which Install hands back the bare id.
struct IDResult {
  std::string ID;
  VELQOR_FIELDS(IDResult, VELQOR_F(ID, "id"))
};

// Query sets count from the size of items, so it is the length of this list and not a total across
// pages.
struct DriverCatalogue {
  int64_t count = 0;
  std::vector<DriverInfo> items;
};

// Holds no state between calls beyond its two shared collaborators. Both are dereferenced without
// a check, so neither may be null.
class DriverInstall {
 public:
  DriverInstall(std::shared_ptr<DriverInstanceBase> instances,
                std::shared_ptr<OperationClient> operation)
      : instances_(std::move(instances)), operation_(std::move(operation)) {}

  // The packages the operation service offers the project.
  Result<DriverCatalogue> Query(const Context& ctx, const std::string& project_id);
  // Sends one request per call and does not wait for the task, so a caller following an install
  // has to call it repeatedly with the id from Install.
  Result<InstallInfo> GetInstallInfo(const Context& ctx, const std::string& task_id);
  // Installs the package for the stored instance param.InstanceId of param.ProjectId (its
  // group id replaces any given); the install task's id.
  Result<std::string> Install(const Context& ctx, DriverInstallParam param);

 private:
  // Used by Install to read the instance's row; the other two methods do without it.
  std::shared_ptr<DriverInstanceBase> instances_;
  std::shared_ptr<OperationClient> operation_;
};

}  // namespace velqor::bll
