// A command for a device and a data-point (tag) write, as callers send them, and the parts of a
// table schema and a device record that a tag write reads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/record.h"

namespace velqor::entity {

struct ElectronicSignature {
  std::string Username;
  std::vector<std::string> Authorizer;
  std::string CauseDescription;

  VELQOR_FIELDS(ElectronicSignature, VELQOR_F(Username, "username"),
                VELQOR_F(Authorizer, "authorizer"),
                VELQOR_F(CauseDescription, "causeDescription"))
};

struct Command {
  std::string Table;      // required
  std::string TableData;  // required
  std::string Name;
  std::string TableId;      // owner table of the definition, when defined on another device
  std::string TableDataId;  // owner device of the definition
  std::string Type;         // carried unchanged
  int64_t Retry = 0;        // further tries after a failed one
  // Absent (or null) keeps the definition's own "params"; numbers are doubles.
  std::optional<std::map<std::string, nlohmann::json>> Params;
  std::string ParamsScript;  // carried unchanged; the definition's script is the one run
  std::vector<ElectronicSignature> Signatures;
  std::vector<std::string> Authorizers;

  VELQOR_FIELDS(Command, VELQOR_F(Table, "table"), VELQOR_F(TableData, "tableData"),
                VELQOR_F(Name, "name"), VELQOR_F(TableId, "tableId"),
                VELQOR_F(TableDataId, "tableDataId"), VELQOR_F(Type, "type"),
                VELQOR_F(Retry, "retry"), VELQOR_F(Params, "params"),
                VELQOR_F(ParamsScript, "paramsScript"), VELQOR_F(Signatures, "signatures"),
                VELQOR_F(Authorizers, "authorizers"))
};

struct WriteTag {
  std::string Table;
  std::string TableData;
  std::string ID;           // data-point id
  nlohmann::json Params;    // the value to write, null included

  VELQOR_FIELDS(WriteTag, VELQOR_F(Table, "table"), VELQOR_F(TableData, "tableData"),
                VELQOR_F(ID, "id"), VELQOR_F(Params, "params"))
};

// One command for many devices of one table: the devices named, or selected by a query over
// the table's records, in one of the modes "all", "sync" and "async".
struct BatchRunConfig {
  std::string TableId;
  std::vector<std::string> TableDataIds;
  std::string Query;  // JSON text of a query document; empty selects every record
  std::string Type;
  int64_t DelayTime = 0;  // milliseconds before every try in mode "sync"
  entity::Command Command;
  std::vector<ElectronicSignature> Signatures;  // replace the command's own
  std::vector<std::string> Authorizers;         // replace the command's own

  VELQOR_FIELDS(BatchRunConfig, VELQOR_F(TableId, "tableId"),
                VELQOR_F(TableDataIds, "tableDataIds"), VELQOR_F(Query, "query"),
                VELQOR_F(Type, "type"), VELQOR_F(DelayTime, "delayTime"),
                VELQOR_F(Command, "command"), VELQOR_F(Signatures, "signatures"),
                VELQOR_F(Authorizers, "authorizers"))
};

// The data points of driver settings: each an object with a text "id".
struct TagSettings {
  std::vector<nlohmann::json> Tags;
  VELQOR_FIELDS(TagSettings, VELQOR_F(Tags, "tags"))
};

// What a tag write reads of a table schema.
struct TableStruct {
  std::string ID;
  TagSettings Device;
  VELQOR_FIELDS(TableStruct, VELQOR_F(ID, "id"), VELQOR_F(Device, "device"))
};

struct DeviceSettings {
  TagSettings Device;
  VELQOR_FIELDS(DeviceSettings, VELQOR_F(Device, "device"))
};

// What a tag write reads of a device record.
struct TableDataSchema {
  std::string ID;
  std::string Name;
  DeviceSettings Settings;
  bool Disable = false;
  bool Off = false;
  VELQOR_FIELDS(TableDataSchema, VELQOR_F(ID, "id"), VELQOR_F(Name, "name"),
                VELQOR_F(Settings, "_settings"), VELQOR_F(Disable, "disable"),
                VELQOR_F(Off, "off"))
};

}  // namespace velqor::entity
