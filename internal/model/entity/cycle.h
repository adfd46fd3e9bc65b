// Clean and archive plans: what a user edits (CycleInput), the plan as the scheduler holds it
// (CycleConfig), its stored row (CycleEntity, table "driver_instruct_cron"), the condition that
// selects command records (also used by one-time runs, OnetimeConfig) and the operation-log
// entry that every plan change and plan run writes (OperationLog).
//
// Rules kept here, so that every caller gets them:
//   - Validate normalises the time settings in place (day clamped to 1..28, month and weekday
//     names turned into numbers, the fields a cycle type does not use cleared) and refuses a
//     cycle or duration that the 32-bit columns cannot hold, so that a plan that keeps 180 or
//     365 days is stored as given and never silently shortened.
//   - UpdateNonNil merges every editable field that the change sets. Members whose zero value
//     is a legitimate setting (disabled, duration, clean_archive, the condition lists) are
//     optional, so that a change can write false, 0 or an empty list.
//   - ToEntity/FromEntity convert between plan and row; faults carry code 130040010 naming the
//     field, a missing row 130040012.
// Nothing here keeps state or locks; a plan object belongs to one task at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/error.h"
#include "json/json.h"
#include "json/time.h"
#include "json/record.h"
#include "service/entitys/catalog/worksheets.h"

namespace velqor::entity {

inline constexpr std::string_view kCycleTable = "driver_instruct_cron";

inline constexpr std::string_view kTaskClean = "clean";
inline constexpr std::string_view kTaskArchive = "archive";

inline constexpr std::string_view kCycleDay = "day";
inline constexpr std::string_view kCycleWeek = "week";
inline constexpr std::string_view kCycleMonth = "month";
inline constexpr std::string_view kCycleYear = "year";

inline constexpr std::string_view kActionBetween = "between";
inline constexpr std::string_view kActionRetained = "retained";

// The largest cycle and duration the plan table holds (32-bit columns).
inline constexpr int64_t kMaxCycle = 2147483647;
inline constexpr int64_t kMaxDuration = 2147483647;

inline constexpr int64_t kCodeCycleConvert = 130040010;
inline constexpr int64_t kCodeCycleMissingRow = 130040012;

inline constexpr std::string_view kErrCycleNotPositive = "cycle must be greater than 0";
inline constexpr std::string_view kErrCycleTooLarge = "cycle must not be greater than %d";
inline constexpr std::string_view kErrDurationRange = "duration must be between 0 and %d";
inline constexpr std::string_view kErrPlanNameEmpty = "计划名称为空";
inline constexpr std::string_view kErrMonth = "不支持的月份: %s";
inline constexpr std::string_view kErrWeekday = "不支持的星期: %s";
inline constexpr std::string_view kErrCycleType = "不支持的周期类型: %s";
// A year plan's time of day that is no hours:minutes:seconds.
inline constexpr std::string_view kErrHMS = "不支持的时间: %s";
inline constexpr std::string_view kErrDataEmpty = "数据为空";
inline constexpr std::string_view kErrTimeParse = "[%s] 转换为时间格式错误: %s";

using TimePoint = json::TimePoint;

// A member that a change may set to 0, false or an empty list: it remembers whether it was
// given (UpdateNonNil copies only what was), and is written as a plain member is, so that with
// omit-empty an empty value is left out as an absent one is.
template <class T>
struct Setting : std::optional<T> {
  using std::optional<T>::optional;
  using std::optional<T>::operator=;
  Setting& operator=(T v) {
    this->emplace(std::move(v));
    return *this;
  }
};

struct IdName {
  std::string Id;
  std::string Name;
  std::string Value;
  VELQOR_FIELDS(IdName, VELQOR_F(Id, "id"), VELQOR_F(Name, "name"), VELQOR_F(Value, "value"))
};

struct UserInfo {
  std::string UserName;  // the user's id
  std::string RemoteAddr;
  VELQOR_FIELDS(UserInfo, VELQOR_F(UserName, "user"), VELQOR_F(RemoteAddr, "remoteAddr"))
};

// One device record.
struct TableRecordSchema {
  std::string ID;
  std::string Name;
  service::entitys::TableSchema Table;
  VELQOR_FIELDS(TableRecordSchema, VELQOR_F(ID, "id"), VELQOR_F(Name, "name"),
                VELQOR_F(Table, "table"))
};

// Which command records a plan or a one-time run covers. An absent list does not restrict; an
// empty one is written as an absent one is (left out).
struct Condition {
  std::optional<TableRecordSchema> TableRecord;
  Setting<std::vector<service::entitys::TableSchema>> Tables;
  Setting<std::vector<IdName>> Users;
  Setting<std::vector<IdName>> Commands;
  VELQOR_FIELDS(Condition, VELQOR_F(TableRecord, "tableData", json::OmitEmpty),
                VELQOR_F(Tables, "tables", json::OmitEmpty),
                VELQOR_F(Users, "users", json::OmitEmpty),
                VELQOR_F(Commands, "commands", json::OmitEmpty))
};

struct ExecTimeConfig {
  std::string Month;
  int TimeMonth = 0;  // 1..12, set by Validate
  std::string Weekday;
  int TimeWeek = 0;  // 0 (Sunday)..6, set by Validate
  int64_t Day = 0;
  std::string HMS;  // "hh:mm:ss"
  VELQOR_FIELDS(ExecTimeConfig, VELQOR_F(Month, "month", json::OmitEmpty),
                VELQOR_F(TimeMonth, "TimeMonth", json::SkipJSON),
                VELQOR_F(Weekday, "weekday", json::OmitEmpty),
                VELQOR_F(TimeWeek, "TimeWeek", json::SkipJSON),
                VELQOR_F(Day, "day", json::OmitEmpty), VELQOR_F(HMS, "hms"))
};

// The part of a plan that the user edits.
struct CycleInput {
  std::string Id;
  std::optional<bool> Disabled;
  std::string PlanName;
  Condition Cond;
  int64_t Cycle = 0;
  std::string CycleTyle;  // free text, never interpreted
  std::string CycleType;
  ExecTimeConfig TimeConfig;
  Setting<int64_t> Duration;  // days a clean plan keeps
  Setting<bool> CleanArchive;
  VELQOR_FIELDS(CycleInput, VELQOR_F(Id, "id"), VELQOR_F(Disabled, "disabled"),
                VELQOR_F(PlanName, "name"), VELQOR_F(Cond, "condition", json::Inline),
                VELQOR_F(Cycle, "cycle", json::OmitEmpty),
                VELQOR_F(CycleTyle, "cycle_tyle", json::OmitEmpty),
                VELQOR_F(CycleType, "cycle_type", json::OmitEmpty),
                VELQOR_F(TimeConfig, "time_config"),
                VELQOR_F(Duration, "duration", json::OmitEmpty),
                VELQOR_F(CleanArchive, "clean_archive", json::OmitEmpty))

  int64_t DurationDays() const { return Duration.value_or(0); }
  bool CleansArchive() const { return CleanArchive.value_or(false); }
  bool IsDisabled() const { return Disabled.value_or(false); }
};

struct CycleEntity;

// One plan.
struct CycleConfig {
  CycleInput Input;
  bool Valid = false;  // set by Validate, cleared by UpdateNonNil; never stored
  UserInfo User;
  std::string TaskType;
  json::Time LastEdit;  // the zero time until set
  json::Time CreateTime;
  VELQOR_FIELDS(CycleConfig, VELQOR_F(Input, "input", json::Inline),
                VELQOR_F(Valid, "Valid", json::SkipJSON), VELQOR_F(User, "user"),
                VELQOR_F(TaskType, "task_type"), VELQOR_F(LastEdit, "last_edit"),
                VELQOR_F(CreateTime, "create_time"))
};

// The stored row of a plan.
struct CycleEntity {
  std::string ID;
  std::string PlanName;
  std::optional<bool> Disabled;
  std::optional<std::string> TableRecord;
  std::optional<std::string> Tables;
  std::optional<std::string> Users;
  std::optional<std::string> Commands;
  std::string CycleTyle;
  int32_t Cycle = 0;
  std::string CycleType;
  std::optional<std::string> TimeConfig;
  std::optional<int32_t> Duration;
  bool CleanArchive = false;
  std::string TaskType;
  std::optional<std::string> User;
  std::optional<TimePoint> CreateTime;
  std::optional<TimePoint> LastEdit;

  std::string_view TableName() const { return kCycleTable; }

  VELQOR_FIELDS(
      CycleEntity,
      VELQOR_F(ID, "id", json::Column{"id"}, json::PrimaryKey, json::NotNull, json::Size{64},
               json::Unique, json::Comment{"用户唯一标识"}),
      VELQOR_F(PlanName, "name", json::Column{"name"}, json::NotNull, json::Size{255},
               json::Comment{"计划名称"}),
      VELQOR_F(Disabled, "disabled", json::Column{"disabled"}, json::Comment{"是否禁用"}),
      VELQOR_F(TableRecord, "table_record", json::OmitEmpty, json::Column{"table_record"},
               json::Type{"text"}, json::Document, json::Comment{"指令设备"}),
      VELQOR_F(Tables, "tables", json::OmitEmpty, json::Column{"tables"}, json::Type{"text"},
               json::Document, json::Comment{"指令模型"}),
      VELQOR_F(Users, "users", json::OmitEmpty, json::Column{"users"}, json::Type{"text"},
               json::Document, json::Comment{"指令用户"}),
      VELQOR_F(Commands, "commands", json::OmitEmpty, json::Column{"commands"},
               json::Type{"text"}, json::Document, json::Comment{"指令名称"}),
      VELQOR_F(CycleTyle, "cycle_tyle", json::Column{"cycle_tyle"}, json::Type{"text"},
               json::Comment{"制令范围"}),
      // 32-bit: a tinyint would keep at most 127 days.
      VELQOR_F(Cycle, "cycle", json::Column{"cycle"}, json::Type{"integer"},
               json::Comment{"周期"}),
      VELQOR_F(CycleType, "cycle_type", json::Column{"cycle_type"}, json::Size{32},
               json::Comment{"周期类型"}),
      VELQOR_F(TimeConfig, "time_config", json::Column{"time_config"}, json::Type{"text"},
               json::Document, json::Comment{"时间配置"}),
      VELQOR_F(Duration, "duration", json::Column{"duration"}, json::Type{"integer"},
               json::Comment{"保留天数"}),
      VELQOR_F(CleanArchive, "clean_archive", json::Column{"clean_archive"},
               json::Comment{"清除时是否同时清除同类型归档信息"}),
      VELQOR_F(TaskType, "task_type", json::Column{"task_type"}, json::NotNull, json::Size{32},
               json::Comment{"配置类型"}),
      VELQOR_F(User, "user", json::Column{"user"}, json::Type{"text"}, json::Document,
               json::Comment{"用户信息"}),
      VELQOR_F(CreateTime, "create_time", json::OmitEmpty, json::Column{"createTime"},
               json::NotNull, json::Comment{"创建时间"}),
      VELQOR_F(LastEdit, "last_edit", json::OmitEmpty, json::Column{"lastEdit"}, json::NotNull,
               json::Comment{"修改时间"}))
};

// Every column of the plan table, in table order.
const std::vector<std::string>& CycleColumns();

// The range of a one-time run: local times "YYYY-MM-DD hh:mm:ss", empty when not given.
struct OperationTime {
  std::string Lt, Gt, Lte, Gte;
  VELQOR_FIELDS(OperationTime, VELQOR_F(Lt, "$lt"), VELQOR_F(Gt, "$gt"), VELQOR_F(Lte, "$lte"),
                VELQOR_F(Gte, "$gte"))
};

// A one-time clean or archive request.
struct OnetimeConfig {
  std::string ActionType;
  int64_t Duration = 0;
  Condition Cond;
  OperationTime Time;
  UserInfo User;
  bool CleanArchive = false;
  VELQOR_FIELDS(OnetimeConfig, VELQOR_F(ActionType, "actionType"),
                VELQOR_F(Duration, "duration"), VELQOR_F(Cond, "condition", json::Inline),
                VELQOR_F(Time, "time"), VELQOR_F(User, "user"),
                VELQOR_F(CleanArchive, "clean_archive"))
};

// One entry of the platform's operation log.
struct OperationLog {
  std::string Type;
  std::string Message;
  nlohmann::json Data;  // null when absent
  std::string Diff;
  std::string RemoteAddr;
  IdName User;
  VELQOR_FIELDS(OperationLog, VELQOR_F(Type, "type"), VELQOR_F(Message, "message"),
                VELQOR_F(Data, "data"), VELQOR_F(Diff, "diff"),
                VELQOR_F(RemoteAddr, "remoteAddr"), VELQOR_F(User, "user"))
};

// Validation and normalisation (see the top of the file). Errors carry no code.
Error Validate(CycleConfig& c);
Error Validate(ExecTimeConfig& t, std::string_view cycle_type);

// The six-field cron text (with seconds) of a year plan; other cycle types and a time of day
// that is no "hh:mm:ss" fail. The plan must have been validated (TimeMonth set).
Result<std::string> toCronExp(const ExecTimeConfig& t, std::string_view cycle_type);
// The same for a plan, "" when it has none.
std::string ToCronExp(const CycleConfig& c);

// Copies each field that the change sets into the target (see CycleInput for what "set"
// means); never the id, the task type or the times. Clears Valid.
void UpdateNonNil(CycleConfig& target, const CycleConfig& change);
void UpdateNonNil(CycleInput& target, const CycleInput& change);
void UpdateNonNil(ExecTimeConfig& target, const ExecTimeConfig& change);
void UpdateNonNil(UserInfo& target, const UserInfo& change);

// Plan to row and back.
Result<CycleEntity> ToEntity(const CycleConfig& c);
// Fills target from the row; NULL columns leave target's field as it was. A null row fails.
Error FromEntity(CycleConfig& target, const CycleEntity* row);

// Operation-log entries of a scheduled run and of a one-time run.
OperationLog GenerateLog(const CycleConfig& c, int64_t handled, int64_t deleted_archive);
OperationLog GenerateLog(const OnetimeConfig& c, std::string_view task_type, int64_t handled,
                         int64_t deleted_archive);

// The bounds of a one-time range as local times; the zero time (TimePoint{}) when not given
// or not readable (logged).
TimePoint GetStartTime(const OperationTime& t);
TimePoint GetEndTime(const OperationTime& t);

// JSON of the editable part alone; "" when encoding fails.
std::string JSONString(const CycleInput& c);
std::string JSONString(const CycleConfig& c);
std::string JSONString(const ExecTimeConfig& t);
inline std::string ToTimeString(const ExecTimeConfig& t) { return t.HMS; }

// The plan in its full JSON form, for the "data" of operation-log entries.
nlohmann::json PlanData(const CycleConfig& c);

// "%+v" of a list of texts: "[a b]".
std::string ListText(const std::vector<std::string>& names);

}  // namespace velqor::entity

namespace velqor::json {

template <class T>
struct Codec<entity::Setting<T>, void> {
  static void Encode(Encoder& e, const entity::Setting<T>& v) {
    if (v) {
      EncodeValue(e, *v);
    } else {
      e.Null();
    }
  }
  static void Decode(Reader& r, entity::Setting<T>& v, DecodeState& st) {
    if (r.Peek() == 'n') {
      r.ReadNull();
      v.reset();
      return;
    }
    if (!v) v.emplace();
    DecodeValue(r, *v, st);
  }
  static bool Empty(const entity::Setting<T>& v) { return !v || IsEmptyValue(*v); }
};

}  // namespace velqor::json
