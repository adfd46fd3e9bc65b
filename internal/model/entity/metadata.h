// Identity of a connected driver process, the record the registry files it under: project,
// driver type, driver name and service id. Reading it from a stream's call metadata belongs to
// internal/grpc/metadata; the model only keeps and compares it.
#pragma once

#include <string>

#include "json/record.h"

namespace velqor::entity {

struct MetaData {
  std::string ProjectId;
  std::string DriverId;
  std::string DriverName;
  std::string ServiceId;

  friend bool operator==(const MetaData&, const MetaData&) = default;

  VELQOR_FIELDS(MetaData, VELQOR_F(ProjectId, "projectId"), VELQOR_F(DriverId, "driverId"),
                VELQOR_F(DriverName, "driverName"), VELQOR_F(ServiceId, "serviceId"))
};

}  // namespace velqor::entity
