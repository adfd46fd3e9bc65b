// Driver events: what driver processes reported of their devices, kept per project in the
// table "driver_event". The event data of any JSON kind is stored as text beside the name of
// its kind, so that a read gives back a value of the kind that was stored.
//
// DriverEvent is the row; DriverEventSchema is the form of the HTTP API and of the event
// handler (every key left out when empty). The table and the device travel as the platform's
// records or as {"id": ...} alone; only their ids are stored.
//
// Kinds and their stored texts: a text as itself ("string"), a list or object as its JSON
// ("array", "object"), true/false ("bool"). Every JSON number is a 64-bit float ("float64"),
// stored with six digits after the point ("5" gives "5.000000") when that text reads back as
// the same number, else in the shortest text that does (3.14159265, 1e-07); reads accept
// both. "int" and "float32" rows are read as well. Null, an empty text and a list or object
// that cannot be encoded store neither data nor kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "errors/error.h"
#include "json/json.h"
#include "json/record.h"

namespace velqor::entity {

inline constexpr std::string_view kDriverEventTable = "driver_event";

inline constexpr int64_t kCodeEventNoRow = 130020008;
inline constexpr int64_t kCodeEventConvert = 130020010;
inline constexpr int64_t kCodeEventDevice = 130020011;
inline constexpr int64_t kCodeEventKind = 130020012;
inline constexpr std::string_view kEventDevice = "参数中id不存在或非字符串格式";

struct DriverEvent {
  std::string ID;
  std::string Event;
  std::string Table;
  std::string TableData;
  std::optional<std::string> Data;
  std::optional<std::string> DataType;
  std::optional<json::TimePoint> Time;

  std::string_view TableName() const { return kDriverEventTable; }

  VELQOR_FIELDS(
      DriverEvent,
      VELQOR_F(ID, "id", json::OmitEmpty, json::Column{"id"}, json::PrimaryKey, json::NotNull,
               json::Size{30}, json::Unique, json::Comment{"唯一标识"}),
      VELQOR_F(Event, "event", json::OmitEmpty, json::Column{"event"}, json::NotNull,
               json::Type{"text"}, json::Comment{"事件ID"}),
      VELQOR_F(Table, "table", json::OmitEmpty, json::Column{"table"}, json::NotNull,
               json::Type{"text"}, json::Comment{"表id"}),
      VELQOR_F(TableData, "tableData", json::OmitEmpty, json::Column{"tableData"}, json::NotNull,
               json::Type{"text"}, json::Comment{"记录ID"}),
      VELQOR_F(Data, "data", json::OmitEmpty, json::Column{"data"}, json::Type{"text"},
               json::Document, json::Comment{"事件数据"}),
      VELQOR_F(DataType, "dataType", json::OmitEmpty, json::Column{"dataType"},
               json::Type{"text"}, json::Comment{"事件数据类型"}),
      VELQOR_F(Time, "time", json::OmitEmpty, json::Column{"time"}, json::NotNull,
               json::Comment{"创建时间"}))
};

struct DriverEventSchema {
  std::string ID;
  std::string Event;
  json::Raw Table;
  nlohmann::json TableData;
  nlohmann::json Data;
  std::string Time;

  VELQOR_FIELDS(DriverEventSchema, VELQOR_F(ID, "id", json::OmitEmpty),
                VELQOR_F(Event, "event", json::OmitEmpty),
                VELQOR_F(Table, "table", json::OmitEmpty),
                VELQOR_F(TableData, "tableData", json::OmitEmpty),
                VELQOR_F(Data, "data", json::OmitEmpty), VELQOR_F(Time, "time", json::OmitEmpty))
};

// The stored text and kind of an event's data; both absent when nothing is stored.
struct StoredData {
  std::optional<std::string> data;
  std::optional<std::string> kind;
};
StoredData StoreEventData(const nlohmann::json& v);
// The value of a stored text of that kind. Faults: 130020010 with field "tableData" for a text
// that does not read as its kind, 130020012 with field "tableData" for an unknown kind.
Result<nlohmann::json> ReadEventData(const std::string& data, const std::string& kind);

// Form to row. Faults: 130020010 field "time"; 130020011 field "tableData" for a device
// without a text "id".
Result<DriverEvent> ToEntity(const DriverEventSchema& s);
// Row to form; null: 130020008 "数据为空"; stored data as ReadEventData says.
Result<DriverEventSchema> FromEntity(const DriverEvent* row);

}  // namespace velqor::entity
