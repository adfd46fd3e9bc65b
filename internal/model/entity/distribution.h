// The records of the distribution of configuration: the tables (device models) and devices
// that the core service binds to an instance group and driver type, as it delivers them and as
// the start configuration carries them on to the drivers; and an instance's automatic-reload
// setting.
//
// Absent maps and lists read and write null, as the core service writes them. Numbers inside
// the free-form maps decode as doubles, so two decoded values compare equal exactly when the
// documents held the same value.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/model/entity/driver_instance.h"
#include "errors/error.h"
#include "json/json.h"
#include "json/record.h"

namespace velqor::entity {

using Object = std::map<std::string, nlohmann::json>;
using Objects = std::optional<std::vector<Object>>;

// The driver settings of a table, of a device or of an instance group. Tags name themselves by
// their key "id", commands by their key "name".
struct DeviceSchema {
  std::string Driver;
  std::string GroupId;
  std::optional<Object> Settings;
  Objects Tags;
  Objects Commands;
  Objects Events;

  VELQOR_FIELDS(DeviceSchema, VELQOR_F(Driver, "driver"), VELQOR_F(GroupId, "groupId"),
                VELQOR_F(Settings, "settings"), VELQOR_F(Tags, "tags"),
                VELQOR_F(Commands, "commands"), VELQOR_F(Events, "events"))
};

// One device (a record of a table).
struct TableDataSchemaConfig {
  std::string ID;
  std::string Name;
  DeviceSchema Device;
  bool Disable = false;
  bool Off = false;

  VELQOR_FIELDS(TableDataSchemaConfig, VELQOR_F(ID, "id"), VELQOR_F(Name, "name"),
                VELQOR_F(Device, "device"), VELQOR_F(Disable, "disable"), VELQOR_F(Off, "off"))
};

// One table of a group with the devices bound to the group.
struct TableSchema {
  std::string ID;
  DeviceSchema Device;
  std::optional<std::vector<TableDataSchemaConfig>> Devices;

  VELQOR_FIELDS(TableSchema, VELQOR_F(ID, "id"), VELQOR_F(Device, "device"),
                VELQOR_F(Devices, "devices"))
};

// The "autoReload" map of a group's main instance.
struct DriverInstanceAutoReload {
  bool Enable = false;
  std::string CronExpression;

  VELQOR_FIELDS(DriverInstanceAutoReload, VELQOR_F(Enable, "enable"),
                VELQOR_F(CronExpression, "cronExpression"))
};

// A table of one reload, encoded once and shared by every start configuration that carries
// it, so that handing the same tables to many instances costs no second encoding and no copy.
// It points to the reload's own table, which outlives the configurations. A table that cannot
// be encoded keeps the fault, and so does every configuration that carries it.
struct SharedTable {
  const TableSchema* table;
  std::string text;  // the table's JSON
  Error err;

  explicit SharedTable(const TableSchema& t) : table(&t) {
    Result<std::string> encoded = json::Marshal(t);
    if (encoded.ok()) {
      text = std::move(encoded).value();
    } else {
      err = encoded.error();
    }
  }
};

// What one instance is sent over its start stream: its instance record as the group listing
// reads it, with the group's device settings as "device" and the tables handed to it. Keys,
// their order and their omission are those of DriverInstanceSchema, but "tables" is always a
// list. Tables are shared between the configurations of one reload, never copied.
struct StartConfig {
  std::string ID;
  std::string Name;
  std::string GroupId;
  std::string DriverType;
  std::optional<bool> Debug;
  std::string RunMode;
  bool Disable = false;
  JsonObject Device;
  JsonObject AutoReload;
  std::string Distributed;
  std::vector<std::shared_ptr<const SharedTable>> Tables;

  VELQOR_FIELDS(StartConfig, VELQOR_F(ID, "id", json::OmitEmpty),
                VELQOR_F(Name, "name", json::OmitEmpty),
                VELQOR_F(GroupId, "groupId", json::OmitEmpty),
                VELQOR_F(DriverType, "driverType", json::OmitEmpty),
                VELQOR_F(Debug, "debug", json::OmitEmpty),
                VELQOR_F(RunMode, "runMode", json::OmitEmpty),
                VELQOR_F(Disable, "disable", json::OmitEmpty),
                VELQOR_F(Device, "device", json::OmitEmpty),
                VELQOR_F(AutoReload, "autoReload", json::OmitEmpty),
                VELQOR_F(Distributed, "distributed", json::OmitEmpty),
                VELQOR_F(Tables, "tables"))
};

// The start configuration of a listed instance, with no tables yet.
inline StartConfig StartConfigOf(const DriverInstanceSchema& s, const JsonObject& device) {
  StartConfig c;
  c.ID = s.ID;
  c.Name = s.Name;
  c.GroupId = s.GroupId;
  c.DriverType = s.DriverType;
  c.Debug = s.Debug;
  c.RunMode = s.RunMode;
  c.Disable = s.Disable;
  c.Device = device;
  c.AutoReload = s.AutoReload;
  c.Distributed = s.Distributed;
  return c;
}

}  // namespace velqor::entity

namespace velqor::json {
template <>
struct Codec<entity::SharedTable> {
  static void Encode(Encoder& e, const entity::SharedTable& t) {
    if (t.err) {
      if (!e.err) e.err = t.err;
      return;
    }
    e.Raw(t.text);
  }
};
}  // namespace velqor::json
