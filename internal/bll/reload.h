// What a connecting driver's start stream asks of the driver instances and of the
// distribution of configuration: the group of the instance the process runs, and a reload of
// that group when the process connects and after it disconnects; and what a driver's request
// for one device's configuration asks of it.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "errors/error.h"

namespace velqor::bll {

// The source a reload started by a driver stream names.
inline constexpr std::string_view kReloadSourceGrpc = "grpc";

// A reload of a group none of whose instances is connected fails with this code: nothing to
// distribute.
inline constexpr int64_t kCodeNoRunningInstance = 130010014;
inline bool NoRunningInstance(const Error& err) {
  const errors::ResponseError* r = errors::AsResponse(err);
  return r && r->Code == kCodeNoRunningInstance;
}

// The part of a stored driver instance the start stream reads.
struct InstanceRef {
  std::string ID;
  std::string GroupId;
};

class DriverInstanceReader {
 public:
  virtual ~DriverInstanceReader() = default;
  // The instance with the id in the project. An id without stored instance gives an empty
  // instance and no error; a store failure is an error.
  virtual Result<InstanceRef> Get(const Context& ctx, const std::string& project_id,
                                  const std::string& id) = 0;
};

class DriverReloader {
 public:
  virtual ~DriverReloader() = default;
  // Distributes the group's configuration among its running instances and sends each its
  // start configuration. May wait for answers of the drivers; runs on the caller's task.
  virtual Error Reload(const Context& ctx, std::string_view source, const std::string& project_id,
                       const std::string& group_id) = 0;
};

// What a driver's request for the configuration of one device asks of the distribution.
class DeviceFinder {
 public:
  virtual ~DeviceFinder() = default;
  // The JSON of the device's configuration for the instance service_id of the driver type; the
  // instance then serves the device.
  virtual Result<std::string> FindDeviceConfig(const Context& ctx, const std::string& project_id,
                                               const std::string& driver_type,
                                               const std::string& service_id,
                                               const std::string& table_id,
                                               const std::string& device_id) = 0;
};

}  // namespace velqor::bll
