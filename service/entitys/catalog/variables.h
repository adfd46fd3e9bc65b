// System variables (a named value stored as text and read back by its type), reports and
// alarms. The conventions of events.h hold.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/error.h"
#include "json/json.h"
#include "json/record.h"
#include "service/entitys/catalog/common.h"
#include "service/entitys/catalog/worksheets.h"

namespace velqor::service::entitys {

struct SystemVariable;
struct Report;
struct Warning;
struct SystemVariableSchema;
struct ReportSchema;
struct WarningSchema;

// Row form of a system variable. Its members map to columns except CatalogObj, which is marked
// SkipColumn. I18nProp is optional because its column may be null. CatalogID is a plain string
// although its column is nullable too, so a variable without a catalog can only show up here as
// empty text.
struct SystemVariable {
  std::string Id;
  std::string Name;
  std::string Type;
  // Unique, while Name is not: two variables may share a Name but never a Uid. A lookup that must
  // hit one row has to use Id or Uid.
  std::string Uid;
  // Text whatever the Type is, so it cannot be read alone: the text 12 may stand for the number 12
  // or for a string of two digits. Change Type and Value together.
  std::string Value;
  // May be unset in memory even though the column is NotNull, because the field is marked
  // AutoCreateTime.
  std::optional<json::Time> CreateTime;
  // Stored in column "catalog" but written to JSON as "catalogID", since the JSON key "catalog"
  // belongs to CatalogObj. Queries need the column name, JSON readers the key.
  std::string CatalogID;
  std::optional<std::string> I18nProp;
  // Not stored. It may be null while CatalogID is set, and nothing in this struct keeps the two in
  // step, so changing the object does not change the reference.
  std::shared_ptr<Catalog> CatalogObj;

  static constexpr std::string_view TableName() { return "system_variable"; }

  // Each entry ties a member to its JSON key and then to its column options. C++ has no
  // reflection, so a new member also needs an entry here before code that walks this list can see
  // it.
  VELQOR_FIELDS(SystemVariable,
    VELQOR_F(Id, "id", json::OmitEmpty, json::Column("id"), json::PrimaryKey, json::NotNull, json::Unique, json::Comment("系统变量唯一标识")),
    VELQOR_F(Name, "name", json::OmitEmpty, json::Column("name"), json::NotNull, json::Comment("系统变量名称")),
    VELQOR_F(Type, "type", json::OmitEmpty, json::Column("type"), json::NotNull, json::Comment("系统变量类型")),
    VELQOR_F(Uid, "uid", json::OmitEmpty, json::Column("uid"), json::NotNull, json::Unique, json::Comment("系统变量编号")),
    VELQOR_F(Value, "value", json::OmitEmpty, json::Column("value"), json::NotNull, json::Comment("值")),
    VELQOR_F(CreateTime, "createTime", json::OmitEmpty, json::Column("createTime"), json::NotNull, json::AutoCreateTime, json::Comment("创建时间")),
    VELQOR_F(CatalogID, "catalogID", json::OmitEmpty, json::Column("catalog"), json::Size(24), json::Index{"idx_system_variable_catalog"}, json::Comment("目录ID")),
    VELQOR_F(I18nProp, "i18nProp", json::OmitEmpty, json::Column("i18nProp"), json::Comment("i18nProp")),
    VELQOR_F(CatalogObj, "catalog", json::OmitEmpty, json::SkipColumn))
};

// Row form of a report. References come in pairs: an ID that is stored, and an object marked
// SkipColumn that holds the related data. Set the ID to change what is stored; the object has no
// column.
struct Report {
  std::string Id;
  // Unique over the whole table, not per catalog: a second report with the same name collides even
  // when its CatalogID differs.
  std::string Name;
  std::optional<std::string> Interval;
  // Its key and column are both "interval_num", unlike the camelCase names around it. The twin
  // uses the same key, so a rename has to touch both lists.
  std::optional<int64_t> IntervalNum;
  std::optional<std::string> Type;
  std::optional<std::string> ReportType;
  std::optional<std::string> CanEdit;
  // Plain text of up to 100 characters, unlike the json::Time members. Nothing in the type checks
  // that it is a time, and comparing two values compares characters.
  std::string StartTime;
  std::optional<json::Time> CreateTime;
  std::string CatalogID;
  // Refers to the worksheet through column "tableInfo". Do not confuse it with column "table",
  // which holds TableText.
  std::string TableInfoID;
  // Has an index but no Size(24), unlike the other reference IDs of this struct. The column
  // comment describes it as the ID of a worksheet record.
  std::string TableDataID;
  // Key and column are "table", yet this is the report's own attribute text and not a worksheet. A
  // member called Table would also clash with the type Table that TableInfo uses below.
  std::optional<std::string> TableText;
  std::string CreatorID;
  std::string ModifyUserID;
  std::string ExportUserID;
  std::string PrintUserID;
  std::optional<json::Time> ModifyTime;
  std::optional<json::Time> PrintTime;
  std::optional<json::Time> ExportTime;
  std::optional<std::string> DataList;
  std::optional<std::string> I18nProp;
  std::optional<std::string> FilterStartTime;
  std::shared_ptr<Catalog> CatalogObj;
  std::shared_ptr<Table> TableInfo;
  // Text, where the other related data are typed pointers. ReportSchema carries the same key as an
  // object.
  std::string TableData;
  std::shared_ptr<User> Creator;
  std::shared_ptr<User> ModifyUser;
  std::shared_ptr<User> ExportUser;
  std::shared_ptr<User> PrintUser;

  static constexpr std::string_view TableName() { return "report"; }

  // The ID members drop their suffix in the column name. CreatorID, for example, has the JSON key
  // "creatorID" and the column "creator", while the JSON key "creator" belongs to the Creator
  // object, which has no column. The same pattern holds for the catalog, the worksheet, the
  // worksheet record and the other three users.
  VELQOR_FIELDS(Report,
    VELQOR_F(Id, "id", json::OmitEmpty, json::Column("id"), json::PrimaryKey, json::NotNull, json::Unique, json::Comment("报表唯一标识")),
    VELQOR_F(Name, "name", json::OmitEmpty, json::Column("name"), json::NotNull, json::Unique, json::Comment("报表名称")),
    VELQOR_F(Interval, "interval", json::OmitEmpty, json::Column("interval"), json::Size(100), json::Comment("报表周期")),
    VELQOR_F(IntervalNum, "interval_num", json::OmitEmpty, json::Column("interval_num"), json::Comment("周期间隔")),
    VELQOR_F(Type, "type", json::OmitEmpty, json::Column("type"), json::Size(100), json::Comment("统计类型")),
    VELQOR_F(ReportType, "reportType", json::OmitEmpty, json::Column("reportType"), json::Size(100), json::Comment("报表类型")),
    VELQOR_F(CanEdit, "canEdit", json::OmitEmpty, json::Column("canEdit"), json::Size(100), json::Comment("查看可编辑")),
    VELQOR_F(StartTime, "startTime", json::OmitEmpty, json::Column("startTime"), json::Size(100), json::Comment("起始时间")),
    VELQOR_F(CreateTime, "createTime", json::OmitEmpty, json::Column("createTime"), json::NotNull, json::AutoCreateTime, json::Comment("创建时间")),
    VELQOR_F(CatalogID, "catalogID", json::OmitEmpty, json::Column("catalog"), json::Size(24), json::Index{"idx_report_catalog"}, json::Comment("目录ID")),
    VELQOR_F(TableInfoID, "tableInfoID", json::OmitEmpty, json::Column("tableInfo"), json::Size(24), json::Index{"idx_report_tableInfo"}, json::Comment("工作表ID")),
    VELQOR_F(TableDataID, "tableDataID", json::OmitEmpty, json::Column("tableData"), json::Index{"idx_report_tableData"}, json::Comment("工作表记录ID")),
    VELQOR_F(TableText, "table", json::OmitEmpty, json::Column("table"), json::Comment("自定义属性")),
    VELQOR_F(CreatorID, "creatorID", json::OmitEmpty, json::Column("creator"), json::Size(24), json::Index{"idx_report_creator"}, json::Comment("创建者ID")),
    VELQOR_F(ModifyUserID, "modifyUserID", json::OmitEmpty, json::Column("modifyUser"), json::Size(24), json::Index{"idx_report_modifyUser"}, json::Comment("修改者ID")),
    VELQOR_F(ExportUserID, "exportUserID", json::OmitEmpty, json::Column("exportUser"), json::Size(24), json::Index{"idx_report_exportUser"}, json::Comment("导出者ID")),
    VELQOR_F(PrintUserID, "printUserID", json::OmitEmpty, json::Column("printUser"), json::Size(24), json::Index{"idx_report_printUser"}, json::Comment("打印者ID")),
    VELQOR_F(ModifyTime, "modifyTime", json::OmitEmpty, json::Column("modifyTime"), json::Comment("修改时间")),
    VELQOR_F(PrintTime, "printTime", json::OmitEmpty, json::Column("printTime"), json::Comment("打印时间")),
    VELQOR_F(ExportTime, "exportTime", json::OmitEmpty, json::Column("exportTime"), json::Comment("导出时间")),
    VELQOR_F(DataList, "dataList", json::OmitEmpty, json::Column("dataList"), json::Comment("dataList")),
    VELQOR_F(I18nProp, "i18nProp", json::OmitEmpty, json::Column("i18nProp"), json::Comment("i18nProp")),
    VELQOR_F(FilterStartTime, "filterStartTime", json::OmitEmpty, json::Column("filterStartTime"), json::Comment("filterStartTime")),
    VELQOR_F(CatalogObj, "catalog", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(TableInfo, "tableInfo", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(TableData, "tableData", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(Creator, "creator", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(ModifyUser, "modifyUser", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(ExportUser, "exportUser", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(PrintUser, "printUser", json::OmitEmpty, json::SkipColumn))
};

// Row form of an alarm, from being raised through recovery, confirmation and handling. The later
// stages have their own optional times, so an unset time means that stage has not been recorded.
struct Warning {
  std::string Id;
  std::optional<std::string> Level;
  std::optional<std::string> Uid;
  std::optional<std::string> Type;
  // Confirmation state according to its column comment; the handling state is kept apart in
  // Processed. The two are independent columns, so update each one by itself.
  std::optional<std::string> Status;
  std::optional<std::string> Processed;
  std::optional<std::string> Desc;
  std::optional<std::string> Audio;
  std::optional<int64_t> Interval;
  std::optional<std::string> Ruleid;
  std::optional<std::string> Remark;
  // Column "table" holds the worksheet ID here, whereas in Report a column of that name holds free
  // text. It is the one reference in this struct that is NotNull.
  std::string TableID;
  std::string TableDataID;
  // One text column for the alarm data; RecoveryFields keeps the data at recovery separately, so
  // the values that raised the alarm are not overwritten. The twin carries both as lists of
  // objects.
  std::optional<std::string> Fields;
  std::optional<std::string> RecoveryFields;
  // Serves as the creation time: it is NotNull and marked AutoCreateTime, and there is no separate
  // CreateTime. It also takes part in four indexes, so a change to it affects how alarms are
  // searched.
  std::optional<json::Time> Time;
  std::optional<json::Time> RecoveryTime;
  std::optional<json::Time> ConfirmTime;
  std::optional<json::Time> HandleTime;
  std::optional<std::string> Other;
  std::optional<std::string> WarnTag;
  std::optional<int64_t> TimesOfPlay;
  // Says whether handling is needed, not whether it was done, which is what Processed records.
  // Being optional, it keeps "not set" apart from false; Alert works the same way.
  std::optional<bool> Handle;
  std::optional<bool> Alert;
  // This and ConfirmUserID have no Size(24), unlike the user IDs in Report.
  std::string HandleUserID;
  std::string ConfirmUserID;
  std::optional<std::string> WarnMode;
  std::optional<std::string> BroadcastContent;
  std::optional<std::string> BroadcastVoice;
  std::shared_ptr<Table> TableObj;
  std::string TableData;
  std::shared_ptr<User> HandleUser;
  std::shared_ptr<User> ConfirmUser;

  static constexpr std::string_view TableName() { return "warning"; }

  // An Index text lists several index names split by semicolons, and a name repeated on other
  // fields joins those columns in one index. For example, idx_status_processed_time appears on
  // Status, Processed and Time, so it spans all three, with Time marked desc. Rename or remove
  // such a name on every field that carries it, or the index splits or loses a column.
  VELQOR_FIELDS(Warning,
    VELQOR_F(Id, "id", json::OmitEmpty, json::Column("id"), json::PrimaryKey, json::NotNull, json::Unique, json::Comment("报警唯一标识")),
    VELQOR_F(Level, "level", json::OmitEmpty, json::Column("level"), json::Comment("报警等级")),
    VELQOR_F(Uid, "uid", json::OmitEmpty, json::Column("uid"), json::Comment("报警设备编号")),
    VELQOR_F(Type, "type", json::OmitEmpty, json::Column("type"), json::Comment("报警类型")),
    VELQOR_F(Status, "status", json::OmitEmpty, json::Column("status"), json::Index{"idx_status;idx_status_time;idx_status_processed_time"}, json::Comment("报警确认状态")),
    VELQOR_F(Processed, "processed", json::OmitEmpty, json::Column("processed"), json::Index{"idx_processed;idx_processed_time;idx_status_processed_time"}, json::Comment("报警处理状态")),
    VELQOR_F(Desc, "desc", json::OmitEmpty, json::Column("desc"), json::Comment("报警描述")),
    VELQOR_F(Audio, "audio", json::OmitEmpty, json::Column("audio"), json::Comment("报警声音")),
    VELQOR_F(Interval, "interval", json::OmitEmpty, json::Column("interval"), json::Comment("报警间隔")),
    VELQOR_F(Ruleid, "ruleid", json::OmitEmpty, json::Column("ruleid"), json::Comment("报警规则ID")),
    VELQOR_F(Remark, "remark", json::OmitEmpty, json::Column("remark"), json::Comment("报警备注")),
    VELQOR_F(TableID, "tableID", json::OmitEmpty, json::Column("table"), json::NotNull, json::Index{"idx_warning_table"}, json::Comment("工作表ID")),
    VELQOR_F(TableDataID, "tableDataID", json::OmitEmpty, json::Column("tableData"), json::Index{"idx_warning_tableData"}, json::Comment("工作表记录ID")),
    VELQOR_F(Fields, "fields", json::OmitEmpty, json::Column("fields"), json::Comment("报警数据")),
    VELQOR_F(RecoveryFields, "recoveryFields", json::OmitEmpty, json::Column("recoveryFields"), json::Comment("报警恢复时的数据")),
    VELQOR_F(Time, "time", json::OmitEmpty, json::Column("time"), json::NotNull, json::AutoCreateTime, json::Index{"idx_time,desc;idx_status_time,desc;idx_processed_time,desc;idx_status_processed_time,desc"}, json::Comment("创建时间")),
    VELQOR_F(RecoveryTime, "recoveryTime", json::OmitEmpty, json::Column("recoveryTime"), json::Comment("报警恢复时间")),
    VELQOR_F(ConfirmTime, "confirmTime", json::OmitEmpty, json::Column("confirmTime"), json::Comment("报警确认时间")),
    VELQOR_F(HandleTime, "handleTime", json::OmitEmpty, json::Column("handleTime"), json::Comment("报警处理时间")),
    VELQOR_F(Other, "other", json::OmitEmpty, json::Column("other"), json::Comment("其他数据")),
    VELQOR_F(WarnTag, "warnTag", json::OmitEmpty, json::Column("warnTag"), json::Comment("报警数据点信息")),
    VELQOR_F(TimesOfPlay, "timesOfPlay", json::OmitEmpty, json::Column("timesOfPlay"), json::Comment("播放次数配置")),
    VELQOR_F(Handle, "handle", json::OmitEmpty, json::Column("handle"), json::Comment("是否需要处理")),
    VELQOR_F(Alert, "alert", json::OmitEmpty, json::Column("alert"), json::Comment("是否需要提醒")),
    VELQOR_F(HandleUserID, "handleUserID", json::OmitEmpty, json::Column("handleUser"), json::Index{"idx_warning_handleUser"}, json::Comment("处理用户ID")),
    VELQOR_F(ConfirmUserID, "confirmUserID", json::OmitEmpty, json::Column("confirmUser"), json::Index{"idx_warning_confirmUser"}, json::Comment("确认用户ID")),
    VELQOR_F(WarnMode, "warnMode", json::OmitEmpty, json::Column("warnMode"), json::Comment("报警方式")),
    VELQOR_F(BroadcastContent, "broadcastContent", json::OmitEmpty, json::Column("broadcastContent"), json::Comment("播报内容")),
    VELQOR_F(BroadcastVoice, "broadcastVoice", json::OmitEmpty, json::Column("broadcastVoice"), json::Comment("播报声音")),
    VELQOR_F(TableObj, "table", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(TableData, "tableData", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(HandleUser, "handleUser", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(ConfirmUser, "confirmUser", json::OmitEmpty, json::SkipColumn))
};

// JSON form of SystemVariable. It has no catalog ID of its own, so the reference to a catalog can
// travel only inside the nested Catalog object.
struct SystemVariableSchema {
  std::string Id;
  std::string Name;
  std::string Type;
  std::string Uid;
  // The typed value, where the record keeps text. It starts as JSON null, so a variable that was
  // given no value differs from one whose value is an empty string, false or 0.
  nlohmann::json Value;
  // Text here, json::Time in the record. An empty string is the only way for this member to show
  // that there is no time.
  std::string CreateTime;
  // From here on the name Catalog means this member inside the struct, so the record type would
  // have to be written entitys::Catalog.
  std::shared_ptr<CatalogSchema> Catalog;
  Given<Object> I18nProp;

  // A new record from the twin.
  Result<entitys::SystemVariable> ToEntity() const;
  // Fills this twin from the record; a missing record fails.
  Error FromEntity(const entitys::SystemVariable* e);

  // Keys without column options, because the twin is not a table. They match the record's keys,
  // and "catalog" corresponds to CatalogObj rather than CatalogID.
  VELQOR_FIELDS(SystemVariableSchema,
    VELQOR_F(Id, "id", json::OmitEmpty),
    VELQOR_F(Name, "name", json::OmitEmpty),
    VELQOR_F(Type, "type", json::OmitEmpty),
    VELQOR_F(Uid, "uid", json::OmitEmpty),
    VELQOR_F(Value, "value", json::OmitEmpty),
    VELQOR_F(CreateTime, "createTime", json::OmitEmpty),
    VELQOR_F(Catalog, "catalog", json::OmitEmpty),
    VELQOR_F(I18nProp, "i18nProp", json::OmitEmpty))
};

// JSON form of Report. The separate ID members are gone: catalog, worksheet, worksheet record and
// users are carried as nested objects. Times that the record holds as json::Time are text here.
struct ReportSchema {
  std::string Id;
  // Optional here but a plain string in the record. The twin can tell a name that was left out
  // from an empty one; once converted, that difference cannot be kept.
  std::optional<std::string> Name;
  std::optional<std::string> Type;
  std::optional<std::string> ReportType;
  std::shared_ptr<CatalogSchema> Catalog;
  Given<Object> TableData;
  std::shared_ptr<TableSchema> TableInfo;
  // Report has neither a member nor a column for this, so a value set here is not carried by the
  // record.
  std::optional<bool> Focus;
  std::optional<std::string> Interval;
  std::optional<int64_t> IntervalNum;
  std::optional<std::string> CanEdit;
  std::optional<std::string> StartTime;
  std::string CreateTime;
  // Object form of Report::TableText, under the same key "table". The worksheet itself is in
  // TableInfo.
  Given<Object> Table;
  std::shared_ptr<UserSchema> Creator;
  std::shared_ptr<UserSchema> ModifyUser;
  std::shared_ptr<UserSchema> ExportUser;
  std::shared_ptr<UserSchema> PrintUser;
  std::string ModifyTime;
  std::string PrintTime;
  std::string ExportTime;
  // A list of objects here and a single text column in the record, so it has to be encoded and
  // decoded as a whole; one entry cannot be updated alone in the column.
  Given<std::vector<Object>> DataList;
  Given<Object> I18nProp;
  std::optional<std::string> FilterStartTime;

  // A new record from the twin.
  Result<entitys::Report> ToEntity() const;
  // Fills this twin from the record; a missing record fails.
  Error FromEntity(const entitys::Report* e);

  // Apart from "focus", the keys are those of Report. Keep both lists in step: a key renamed on
  // one side only gives the two forms different JSON.
  VELQOR_FIELDS(ReportSchema,
    VELQOR_F(Id, "id", json::OmitEmpty),
    VELQOR_F(Name, "name", json::OmitEmpty),
    VELQOR_F(Type, "type", json::OmitEmpty),
    VELQOR_F(ReportType, "reportType", json::OmitEmpty),
    VELQOR_F(Catalog, "catalog", json::OmitEmpty),
    VELQOR_F(TableData, "tableData", json::OmitEmpty),
    VELQOR_F(TableInfo, "tableInfo", json::OmitEmpty),
    VELQOR_F(Focus, "focus", json::OmitEmpty),
    VELQOR_F(Interval, "interval", json::OmitEmpty),
    VELQOR_F(IntervalNum, "interval_num", json::OmitEmpty),
    VELQOR_F(CanEdit, "canEdit", json::OmitEmpty),
    VELQOR_F(StartTime, "startTime", json::OmitEmpty),
    VELQOR_F(CreateTime, "createTime", json::OmitEmpty),
    VELQOR_F(Table, "table", json::OmitEmpty),
    VELQOR_F(Creator, "creator", json::OmitEmpty),
    VELQOR_F(ModifyUser, "modifyUser", json::OmitEmpty),
    VELQOR_F(ExportUser, "exportUser", json::OmitEmpty),
    VELQOR_F(PrintUser, "printUser", json::OmitEmpty),
    VELQOR_F(ModifyTime, "modifyTime", json::OmitEmpty),
    VELQOR_F(PrintTime, "printTime", json::OmitEmpty),
    VELQOR_F(ExportTime, "exportTime", json::OmitEmpty),
    VELQOR_F(DataList, "dataList", json::OmitEmpty),
    VELQOR_F(I18nProp, "i18nProp", json::OmitEmpty),
    VELQOR_F(FilterStartTime, "filterStartTime", json::OmitEmpty))
};

// JSON form of Warning. Many texts that are optional in the record, such as Level, Uid and Status,
// are plain strings here, so this form cannot tell a missing text from an empty one.
struct WarningSchema {
  std::string Id;
  std::string Level;
  std::string Uid;
  // Any JSON value here, although the record keeps optional text. Code that reads it must check
  // the kind of value before taking it as a string.
  nlohmann::json Type;
  std::string Status;
  std::string Processed;
  std::string Desc;
  std::string Remark;
  std::string Audio;
  // Stays optional, as do TimesOfPlay, Handle and Alert, because 0 and false are real values that
  // must remain distinct from "not set".
  std::optional<int64_t> Interval;
  std::string Ruleid;
  // The worksheet as a nested object. With no tableID in this form, it is the only place the
  // record's required TableID can come from.
  std::shared_ptr<TableSchema> Table;
  Given<Object> TableData;
  Given<std::vector<Object>> Fields;
  Given<std::vector<Object>> RecoveryFields;
  // The member hides nothing that matters here, but the record's type of the same name must be
  // written json::Time, as Warning does.
  std::string Time;
  std::string RecoveryTime;
  std::string ConfirmTime;
  std::string HandleTime;
  Given<Object> Other;
  Given<Object> WarnTag;
  std::optional<int64_t> TimesOfPlay;
  std::optional<bool> Handle;
  std::optional<bool> Alert;
  std::shared_ptr<UserSchema> HandleUser;
  std::shared_ptr<UserSchema> ConfirmUser;
  std::string WarnMode;
  std::string BroadcastContent;
  std::string BroadcastVoice;

  // A new record from the twin.
  Result<entitys::Warning> ToEntity() const;
  // Fills this twin from the record; a missing record fails.
  Error FromEntity(const entitys::Warning* e);

  // The record's four ID keys, "tableID", "tableDataID", "handleUserID" and "confirmUserID", have
  // no entry here; the nested objects under "table", "tableData", "handleUser" and "confirmUser"
  // stand in for them.
  VELQOR_FIELDS(WarningSchema,
    VELQOR_F(Id, "id", json::OmitEmpty),
    VELQOR_F(Level, "level", json::OmitEmpty),
    VELQOR_F(Uid, "uid", json::OmitEmpty),
    VELQOR_F(Type, "type", json::OmitEmpty),
    VELQOR_F(Status, "status", json::OmitEmpty),
    VELQOR_F(Processed, "processed", json::OmitEmpty),
    VELQOR_F(Desc, "desc", json::OmitEmpty),
    VELQOR_F(Remark, "remark", json::OmitEmpty),
    VELQOR_F(Audio, "audio", json::OmitEmpty),
    VELQOR_F(Interval, "interval", json::OmitEmpty),
    VELQOR_F(Ruleid, "ruleid", json::OmitEmpty),
    VELQOR_F(Table, "table", json::OmitEmpty),
    VELQOR_F(TableData, "tableData", json::OmitEmpty),
    VELQOR_F(Fields, "fields", json::OmitEmpty),
    VELQOR_F(RecoveryFields, "recoveryFields", json::OmitEmpty),
    VELQOR_F(Time, "time", json::OmitEmpty),
    VELQOR_F(RecoveryTime, "recoveryTime", json::OmitEmpty),
    VELQOR_F(ConfirmTime, "confirmTime", json::OmitEmpty),
    VELQOR_F(HandleTime, "handleTime", json::OmitEmpty),
    VELQOR_F(Other, "other", json::OmitEmpty),
    VELQOR_F(WarnTag, "warnTag", json::OmitEmpty),
    VELQOR_F(TimesOfPlay, "timesOfPlay", json::OmitEmpty),
    VELQOR_F(Handle, "handle", json::OmitEmpty),
    VELQOR_F(Alert, "alert", json::OmitEmpty),
    VELQOR_F(HandleUser, "handleUser", json::OmitEmpty),
    VELQOR_F(ConfirmUser, "confirmUser", json::OmitEmpty),
    VELQOR_F(WarnMode, "warnMode", json::OmitEmpty),
    VELQOR_F(BroadcastContent, "broadcastContent", json::OmitEmpty),
    VELQOR_F(BroadcastVoice, "broadcastVoice", json::OmitEmpty))
};

}  // namespace velqor::service::entitys
