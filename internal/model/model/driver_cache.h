// Which driver instances serve a device: project -> table -> device -> instance ids, in the
// order they were added. Filled by the distribution of configuration, read to pick the
// instance (the first listed) that receives a request. Only the writers (Get, which the
// distribution calls for what the core service lists) create levels; the look-ups a request
// makes (Find, Instances, Mapping) create nothing, so that a caller naming projects or tables
// cannot grow the cache. Levels are never removed, so the references handed out stay valid for
// the cache's life.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace velqor::model {

inline constexpr std::string_view kDeviceOnInstance = "设备已经运行在该实例";
inline constexpr std::string_view kDeviceOnOtherInstance = "设备已分配给其他实例";
// Set of an instance that the device already lists (a plain error, no code).
const Error& ErrDeviceOnInstance();
// SetUnlessGiven of a device that lists another instance (a plain error, no code).
const Error& ErrDeviceOnOtherInstance();

using DeviceInstances = std::map<std::string, std::vector<std::string>>;
using TableDevices = std::map<std::string, DeviceInstances>;

// The devices of one table.
class DriverCacheDevice {
 public:
  // A copy of the device's instances; empty for an unknown or cleared device.
  std::vector<std::string> Get(const std::string& device_id) const;
  DeviceInstances GetAll() const;
  // Appends the instance; when the device lists it already, changes nothing and returns
  // ErrDeviceOnInstance.
  Error Set(const std::string& device_id, const std::string& instance_id);
  // Set, but only while the device lists no other instance (ErrDeviceOnOtherInstance then):
  // an instance asking for a device must not take one the distribution gave elsewhere.
  Error SetUnlessGiven(const std::string& device_id, const std::string& instance_id);
  // Leaves the device with an empty list (the entry stays).
  void Clear(const std::string& device_id);

 private:
  mutable std::mutex lock_;
  DeviceInstances data_;
};

// The tables of one project.
class DriverCacheTable {
 public:
  // The table's level, created when absent: for writers only.
  DriverCacheDevice& Get(const std::string& table_id);
  // The table's level; null when it has none. Creates nothing.
  const DriverCacheDevice* Find(const std::string& table_id) const;
  // A deep copy of the project's mapping (the form the mapping view shows).
  TableDevices GetAll() const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::unique_ptr<DriverCacheDevice>> data_;
};

class DriverCache {
 public:
  // The project's level, created when absent: for writers only.
  DriverCacheTable& Get(const std::string& project_id);
  // The project's level; null when it has none. Creates nothing.
  const DriverCacheTable* Find(const std::string& project_id) const;
  // A copy of the device's instances; empty when any level is missing. Creates nothing.
  std::vector<std::string> Instances(const std::string& project_id, const std::string& table_id,
                                     const std::string& device_id) const;
  // The project's mapping (DriverCacheTable::GetAll); empty for a project with no level.
  TableDevices Mapping(const std::string& project_id) const;
  // Projects with a level.
  size_t Size() const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::unique_ptr<DriverCacheTable>> data_;
};

}  // namespace velqor::model
