// Command records: what the service told drivers and what became of it, kept per project in
// three tables. "driver_instruct" holds one row per command, data-point write or batch run;
// "driver_instruct_relations" links a record to the serial number of each of its executions;
// "driver_instruct_log" holds the status logs of an execution under its serial number. There
// are no foreign keys: deleting a record leaves its relations and logs.
//
// The rows (DriverInstruct, DriverInstructRelation, DriverInstructLog) are what the store
// reads and writes; unset optional members are NULL. The forms (DriverInstructSchema,
// DriverInstructLogSchema) are what the HTTP API and the command relay read and write; Log is
// a driver's status report. Platform records inside a form (user, table) travel as the
// platform wrote them; only their ids are stored. The command and the data-point write are
// read into a Command and a WriteTag (a value of another shape is refused) and stored as their
// JSON text.
//
// Times in forms are RFC 3339 in whole seconds with the zone offset; a form's time is read in
// the shape its text has (year, month, date, date and time, fraction, zone), in local time
// when it names no zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/error.h"
#include "internal/model/entity/command.h"
#include "json/json.h"
#include "json/record.h"

namespace velqor::entity {

inline constexpr std::string_view kDriverInstructTable = "driver_instruct";
inline constexpr std::string_view kDriverInstructRelationTable = "driver_instruct_relations";
inline constexpr std::string_view kDriverInstructLogTable = "driver_instruct_log";

// Conversion faults of DriverInstructSchema.
inline constexpr int64_t kCodeInstructConvert = 130040010;
inline constexpr int64_t kCodeInstructDevice = 130040011;
inline constexpr int64_t kCodeInstructNoRow = 130040012;
inline constexpr std::string_view kInstructDevice = "字段不存在或非字符串格式";
inline constexpr std::string_view kNoData = "数据为空";

// The layout of times written into forms.
inline constexpr std::string_view kFormTimeLayout = "2006-01-02T15:04:05Z07:00";

struct DriverInstruct {
  std::string ID;
  std::string User;
  std::string Table;
  std::optional<std::string> TableData;
  std::optional<std::string> Command;
  std::optional<std::string> Tag;
  std::optional<json::TimePoint> Time;

  std::string_view TableName() const { return kDriverInstructTable; }

  VELQOR_FIELDS(
      DriverInstruct,
      VELQOR_F(ID, "id", json::OmitEmpty, json::Column{"id"}, json::PrimaryKey, json::NotNull,
               json::Size{30}, json::Unique, json::Comment{"唯一标识"}),
      VELQOR_F(User, "user", json::OmitEmpty, json::Column{"user"}, json::NotNull,
               json::Type{"text"}, json::Comment{"用户ID"}),
      VELQOR_F(Table, "table", json::OmitEmpty, json::Column{"table"}, json::Type{"text"},
               json::Comment{"表名"}),
      VELQOR_F(TableData, "tableData", json::OmitEmpty, json::Column{"tableData"},
               json::Type{"text"}, json::Document, json::Comment{"工作表数据ID数组"}),
      VELQOR_F(Command, "command", json::OmitEmpty, json::Column{"command"}, json::Type{"text"},
               json::Document, json::Comment{"指令数据"}),
      VELQOR_F(Tag, "tag", json::OmitEmpty, json::Column{"tag"}, json::Type{"text"}, json::Document,
               json::Comment{"数据点"}),
      VELQOR_F(Time, "time", json::OmitEmpty, json::Column{"time"}, json::NotNull,
               json::Index{"idx_time"}, json::Comment{"创建时间"}))
};

struct DriverInstructRelation {
  std::string ID;
  std::string InstructID;
  std::string SerialNo;

  std::string_view TableName() const { return kDriverInstructRelationTable; }

  VELQOR_FIELDS(
      DriverInstructRelation,
      VELQOR_F(ID, "id", json::OmitEmpty, json::Column{"id"}, json::PrimaryKey, json::NotNull,
               json::Size{30}, json::Unique, json::Comment{"唯一标识"}),
      VELQOR_F(InstructID, "instructid", json::OmitEmpty, json::Column{"instructid"},
               json::NotNull, json::Type{"text"}, json::Index{"idx_instructid"},
               json::Comment{"驱动指令id"}),
      VELQOR_F(SerialNo, "serialNo", json::OmitEmpty, json::Column{"serialNo"}, json::NotNull,
               json::Index{"idx_serialno"}, json::Comment{"流水号"}))
};

struct DriverInstructLog {
  std::string ID;
  std::string Type;
  std::string SerialNo;
  std::string Status;
  std::string Desc;
  std::optional<json::TimePoint> Time;

  std::string_view TableName() const { return kDriverInstructLogTable; }

  VELQOR_FIELDS(
      DriverInstructLog,
      VELQOR_F(ID, "id", json::OmitEmpty, json::Column{"id"}, json::PrimaryKey, json::NotNull,
               json::Size{30}, json::Unique, json::Comment{"唯一标识"}),
      VELQOR_F(Type, "type", json::OmitEmpty, json::Column{"type"}, json::NotNull,
               json::Type{"text"}, json::Comment{"类型"}),
      VELQOR_F(SerialNo, "serialNo", json::OmitEmpty, json::Column{"serialNo"}, json::NotNull,
               json::Index{"idx_serialno"}, json::Comment{"流水号"}),
      VELQOR_F(Status, "status", json::OmitEmpty, json::Column{"status"}, json::NotNull,
               json::Type{"text"}, json::Comment{"状态"}),
      VELQOR_F(Desc, "desc", json::OmitEmpty, json::Column{"desc"}, json::Type{"text"},
               json::Comment{"描述"}),
      VELQOR_F(Time, "time", json::OmitEmpty, json::Column{"time"}, json::NotNull,
               json::Index{"idx_time"}, json::Comment{"创建时间"}))
};

struct DriverInstructLogSchema {
  std::string ID;
  std::string Type;
  std::string SerialNo;
  std::string Status;
  std::string Desc;
  std::string Time;

  VELQOR_FIELDS(DriverInstructLogSchema, VELQOR_F(ID, "id", json::OmitEmpty),
                VELQOR_F(Type, "type", json::OmitEmpty),
                VELQOR_F(SerialNo, "serialNo", json::OmitEmpty),
                VELQOR_F(Status, "status", json::OmitEmpty),
                VELQOR_F(Desc, "desc", json::OmitEmpty), VELQOR_F(Time, "time", json::OmitEmpty))
};

struct DriverInstructSchema {
  std::string ID;
  // The sender: the platform's user record, or {"id": ...} alone. Absent: not written.
  json::Raw User;
  // The table: the platform's table schema, or {"id": ...} alone. Always written (null when
  // absent).
  json::Raw Table;
  // The devices, each an object with at least "id". Absent and empty lists are not written.
  std::optional<std::vector<nlohmann::json>> TableData;
  // The command and the data-point write. Absent: not written.
  std::optional<entity::Command> Command;
  std::optional<entity::WriteTag> Tag;
  // Status logs; never stored, filled by the listing.
  std::vector<DriverInstructLogSchema> Logs;
  std::string Time;

  VELQOR_FIELDS(DriverInstructSchema, VELQOR_F(ID, "id", json::OmitEmpty),
                VELQOR_F(User, "user", json::OmitEmpty), VELQOR_F(Table, "table"),
                VELQOR_F(TableData, "tableData", json::OmitEmpty),
                VELQOR_F(Command, "command", json::OmitEmpty),
                VELQOR_F(Tag, "tag", json::OmitEmpty), VELQOR_F(Logs, "logs", json::OmitEmpty),
                VELQOR_F(Time, "time", json::OmitEmpty))
};

// A driver's status report of one execution (the gRPC call CommandLog). Every key is written;
// "time" is milliseconds since 1970 UTC, null when absent.
struct Log {
  std::string SerialNo;
  std::string Status;
  std::optional<int64_t> UnixTime;
  std::string Desc;

  VELQOR_FIELDS(Log, VELQOR_F(SerialNo, "serialNo"), VELQOR_F(Status, "status"),
                VELQOR_F(UnixTime, "time"), VELQOR_F(Desc, "desc"))
};

// The record {"id": id} of a platform record known only by its id.
json::Raw RecordWithID(std::string_view id);
// The "id" of a platform record; empty when the record is absent, not an object or has no
// text id.
std::string RecordID(const json::Raw& record);

// The time written as forms carry it (RFC 3339, whole seconds, local zone offset).
std::string FormTime(json::TimePoint t);
// A form's time text read in the shape it has, in local time when it names no zone.
Result<json::TimePoint> ParseFormTime(std::string_view text);

// Form to row. Faults: 130040010 with the field ("time", "command", "tag"); 130040011 with
// field "tableData" for a device without a text "id". An empty device list is stored as "[]".
Result<DriverInstruct> ToEntity(const DriverInstructSchema& s);
// Row to form; null: 130040012. A stored text that does not read back (a command or tag not
// of its record's shape included) fails with 130040010 and its field.
Result<DriverInstructSchema> FromEntity(const DriverInstruct* row);
// The device ids of a stored device list (JSON array of texts).
Result<std::vector<std::string>> DeviceIDs(const std::string& stored);

// Status-log form to row; a time that does not read leaves the row without time (which the
// table then refuses). Never fails.
DriverInstructLog ToEntity(const DriverInstructLogSchema& s);
// Row to form; a null row gives an empty form.
DriverInstructLogSchema FromEntity(const DriverInstructLog* row);

}  // namespace velqor::entity
