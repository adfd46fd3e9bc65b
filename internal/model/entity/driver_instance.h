// A driver instance: one configured deployment of a driver type, kept per project in the table
// "driver_instance", and its API form. The process that runs an instance connects with the
// instance id as its service id; instances sharing a group id form an instance group.
//
// DriverInstance is the row: optional members are NULL when unset. DriverInstanceSchema is what
// the HTTP API and the gRPC service read and write: every key but "tables" is left out when
// empty (an empty object too), "tables" is always written (null without a list); "debug" has
// three states (absent, false, true); "device", "template" and "autoReload" are JSON objects
// and a document giving them any other value does not decode. ToEntity/FromEntity convert
// between the two; conversion faults carry code 130030018 and the field's name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/error.h"
#include "json/json.h"
#include "json/record.h"

namespace velqor::entity {

inline constexpr std::string_view kDriverInstanceTable = "driver_instance";
inline constexpr int64_t kCodeInstanceConvert = 130030018;

// A member that is a JSON object or absent. Decoding any other value is a type fault, as for a
// map member: a stored "autoReload": true would break every later reload of the group. Null
// stays apart from {}, so that a change can still write an empty object; both count as empty
// for omit-empty.
struct JsonObject {
  nlohmann::json value;  // null or an object

  bool present() const { return !value.is_null(); }
  bool empty() const { return value.is_null() || value.empty(); }
};

struct DriverInstance {
  std::string ID;
  std::string Name;
  std::string GroupId;
  std::string DriverType;
  std::optional<bool> Debug;
  std::optional<bool> IsDriverTemplate;
  std::string RunMode;
  std::optional<std::string> UserId;
  std::optional<bool> Disable;
  std::optional<std::string> Device;
  std::optional<std::string> Template;
  // Nullable: a "node" instance may have no distribution.
  std::optional<std::string> Distributed;
  std::string AutoReload;
  std::optional<json::TimePoint> CreateTime;

  std::string_view TableName() const { return kDriverInstanceTable; }

  VELQOR_FIELDS(
      DriverInstance,
      VELQOR_F(ID, "id", json::Column{"id"}, json::PrimaryKey, json::NotNull, json::Size{64},
               json::Unique, json::Comment{"驱动实例唯一标识"}),
      VELQOR_F(Name, "name", json::Column{"name"}, json::NotNull, json::Size{255}, json::Unique,
               json::Comment{"驱动实例名称"}),
      VELQOR_F(GroupId, "groupId", json::Column{"groupId"}, json::NotNull, json::Size{64},
               json::Comment{"驱动实例组唯一标识"}),
      VELQOR_F(DriverType, "driverType", json::Column{"driverType"}, json::NotNull,
               json::Size{64}, json::Comment{"驱动类型"}),
      VELQOR_F(Debug, "debug", json::Column{"debug"}, json::Comment{"驱动调试"}),
      VELQOR_F(IsDriverTemplate, "IsDriverTemplate", json::Column{"IsDriverTemplate"},
               json::Comment{"是否是驱动模板"}),
      VELQOR_F(RunMode, "runMode", json::Column{"runMode"}, json::NotNull, json::Size{32},
               json::Comment{"运行模式(one:单实例,cluster:集群,node:集群节点)"}),
      VELQOR_F(UserId, "userId", json::Column{"userId"}, json::Size{24}, json::Comment{"用户id"}),
      VELQOR_F(Disable, "disable", json::Column{"disable"}, json::Comment{"禁用状态"}),
      VELQOR_F(Device, "device", json::Column{"device"}, json::Type{"text"}, json::Document,
               json::Comment{"设备配置"}),
      VELQOR_F(Template, "template", json::Column{"template"}, json::Type{"text"}, json::Document,
               json::Comment{"模板配置"}),
      VELQOR_F(Distributed, "distributed", json::Column{"distributed"}, json::Size{64},
               json::Comment{"驱动实例分布"}),
      VELQOR_F(AutoReload, "autoReload", json::Column{"autoReload"}, json::Type{"text"},
               json::Document, json::Comment{"自动重载"}),
      VELQOR_F(CreateTime, "createTime", json::Column{"createTime"}, json::NotNull,
               json::AutoCreateTime, json::Comment{"驱动实例创建时间"}))
};

struct DriverInstanceSchema {
  std::string ID;
  std::string Name;
  std::string GroupId;
  std::string DriverType;
  std::optional<bool> Debug;
  std::string RunMode;
  std::string State;
  std::string Version;
  // The platform's user record as the core service wrote it ("id" first); from a row only
  // {"id": ...}.
  json::Raw User;
  bool Disable = false;
  bool IsDriverTemplate = false;
  JsonObject Device;
  JsonObject Template;
  std::string CreateTime;
  std::string Url;
  JsonObject AutoReload;
  std::string Distributed;
  std::optional<std::vector<nlohmann::json>> Tables;

  VELQOR_FIELDS(DriverInstanceSchema, VELQOR_F(ID, "id", json::OmitEmpty),
                VELQOR_F(Name, "name", json::OmitEmpty),
                VELQOR_F(GroupId, "groupId", json::OmitEmpty),
                VELQOR_F(DriverType, "driverType", json::OmitEmpty),
                VELQOR_F(Debug, "debug", json::OmitEmpty),
                VELQOR_F(RunMode, "runMode", json::OmitEmpty),
                VELQOR_F(State, "state", json::OmitEmpty),
                VELQOR_F(Version, "version", json::OmitEmpty),
                VELQOR_F(User, "user", json::OmitEmpty),
                VELQOR_F(Disable, "disable", json::OmitEmpty),
                VELQOR_F(IsDriverTemplate, "isDriverTemplate", json::OmitEmpty),
                VELQOR_F(Device, "device", json::OmitEmpty),
                VELQOR_F(Template, "template", json::OmitEmpty),
                VELQOR_F(CreateTime, "createTime", json::OmitEmpty),
                VELQOR_F(Url, "url", json::OmitEmpty),
                VELQOR_F(AutoReload, "autoReload", json::OmitEmpty),
                VELQOR_F(Distributed, "distributed", json::OmitEmpty),
                VELQOR_F(Tables, "tables"))
};

// The user record {"id": id}.
json::Raw UserWithID(std::string_view id);
// The "id" of a user record; empty when the record is absent or has none.
std::string UserID(const json::Raw& user);

Result<DriverInstance> ToEntity(const DriverInstanceSchema& s);
Result<DriverInstanceSchema> FromEntity(const DriverInstance& row);

}  // namespace velqor::entity

namespace velqor::json {
template <>
struct Codec<entity::JsonObject> {
  static void Encode(Encoder& e, const entity::JsonObject& v) { e.Dynamic(v.value); }
  static void Decode(Reader& r, entity::JsonObject& v, DecodeState& st) {
    char c = r.Peek();
    if (c == 'n') {
      r.ReadNull();
      v.value = nullptr;
      return;
    }
    if (c != '{') return detail::Mismatch(r, st, "map[string]interface {}");
    r.ReadDynamic(v.value);
  }
  static bool Empty(const entity::JsonObject& v) { return v.empty(); }
};
}  // namespace velqor::json
