// The operation-log entry, which points to almost every other record of the catalogue. The
// command pipeline fills a LogSchema for every command it sends and hands it to the core
// service's log as JSON, so its keys are part of that interface. The conventions of events.h
// hold. "tableDatas" is written by ToEntity as a list of id texts and read by FromEntity
// both as that list (each text becoming {"id": text}) and as a list of objects.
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
#include "service/entitys/catalog/events.h"
#include "service/entitys/catalog/variables.h"

namespace velqor::service::entitys {

struct Log;
struct LogSchema;

// Holds a reference such as the acting user twice: as an id with a column, and as a record without
// one. The names cross over. UserID has the JSON key "userID" but the column "user", while UserObj
// has the JSON key "user" and no column. For user u1 the row stores user = "u1", and the JSON can
// carry "userID":"u1" beside "user":{...}.
struct Log {
  std::string Id;
  std::string RemoteAddr;
  // Optional in memory although the column is NOT NULL: the AutoCreateTime mark has it filled on
  // creation, so a new entry may leave it unset.
  std::optional<json::Time> Time;
  // The optional texts of this struct have columns without NotNull, so an unset text stays
  // distinct from an empty one.
  std::optional<std::string> Message;
  json::Raw Data;
  json::Raw OldData;
  // Ids are plain strings, so an entry without a given reference holds an empty id, not an unset
  // one.
  std::string UserID;
  std::string UseropsID;
  // TableID and TableDataID declare no Size, while the other reference ids are declared with
  // Size(24). A longer id in one of those needs its declaration below changed as well.
  std::string TableID;
  std::string TableDataID;
  // Serves entries that concern several rows. Unlike TableDataID, its column has no index and no
  // attached record stands beside it.
  std::optional<std::string> TableDatas;
  std::string FlowID;
  std::string RoleID;
  std::string ConfirmUserID;
  std::string WarningID;
  std::string DashboardID;
  std::string EventID;
  std::string EventHandlerID;
  std::string ReportID;
  std::string SystemVariableID;
  std::optional<std::string> Ext;
  std::optional<std::string> ExtName;
  std::optional<std::string> UserName;
  std::string Type;
  std::optional<std::string> Diff;
  std::optional<std::string> NeedPermission;
  std::optional<std::string> Extra;
  std::optional<std::string> Signatures;
  std::optional<std::string> Authorizers;
  std::optional<std::string> DataTmpName;
  std::optional<std::string> ObjTmpName;
  std::optional<std::string> Level;
  // The Obj suffix keeps the member apart from its type: a member called User would change what
  // User means inside this struct, where Userops and ConfirmUser need the type too. Nothing here
  // keeps a pointer in step with its id, so code that replaces one has to update the other.
  std::shared_ptr<User> UserObj;
  std::shared_ptr<User> Userops;
  std::shared_ptr<Table> TableObj;
  std::shared_ptr<Flow> FlowObj;
  std::shared_ptr<Role> RoleObj;
  std::shared_ptr<User> ConfirmUser;
  std::shared_ptr<Warning> WarningObj;
  std::shared_ptr<Dashboard> DashboardObj;
  std::shared_ptr<Event> EventObj;
  std::shared_ptr<EventHandler> EventHandlerObj;
  std::shared_ptr<Report> ReportObj;
  std::shared_ptr<SystemVariable> SystemVariableObj;
  // Free JSON where the references above are typed records. It owns the JSON key "tableData", but
  // the column of that name belongs to TableDataID.
  nlohmann::json TableData;
  // From here on the members have no column. They live in memory and in JSON only, so an entry
  // read from its table comes back without them unless something else fills them in.
  std::string DataSettingText;
  std::vector<std::string> DepartmentIds;
  std::vector<Dept> Department;

  // Static, so that code generic over record types can ask for R::TableName() without an instance,
  // as the catalogue's tests do.
  static constexpr std::string_view TableName() { return "log"; }

  // Each line gives the member, its JSON key and its column options. One member can name several
  // indexes, separated by ";", and an index named on two members covers both: idx_user_time joins
  // Time and UserID, idx_type_time joins Time and Type, with the time descending. Renaming such an
  // index on one member alone would split it in two.
  VELQOR_FIELDS(Log,
    VELQOR_F(Id, "id", json::OmitEmpty, json::Column("id"), json::PrimaryKey, json::NotNull, json::Unique, json::Comment("日志唯一标识")),
    VELQOR_F(RemoteAddr, "remoteAddr", json::OmitEmpty, json::Column("remoteAddr"), json::NotNull, json::Comment("访问地址")),
    VELQOR_F(Time, "time", json::OmitEmpty, json::Column("time"), json::NotNull, json::AutoCreateTime, json::Index{"idx_time,desc;idx_user_time,desc;idx_type_time,desc"}, json::Comment("日志创建时间")),
    VELQOR_F(Message, "message", json::OmitEmpty, json::Column("message"), json::Comment("操作信息")),
    VELQOR_F(Data, "data", json::OmitEmpty, json::Column("data"), json::Comment("操作数据")),
    VELQOR_F(OldData, "oldData", json::OmitEmpty, json::Column("oldData"), json::Comment("原有操作数据")),
    VELQOR_F(UserID, "userID", json::OmitEmpty, json::Column("user"), json::Size(24), json::Index{"idx_user;idx_user_time"}, json::Comment("用户ID")),
    VELQOR_F(UseropsID, "useropsID", json::OmitEmpty, json::Column("userops"), json::Size(24), json::Index{"idx_log_userops"}, json::Comment("操作用户ID")),
    VELQOR_F(TableID, "tableID", json::OmitEmpty, json::Column("table"), json::Index{"idx_log_table"}, json::Comment("工作表ID")),
    VELQOR_F(TableDataID, "tableDataID", json::OmitEmpty, json::Column("tableData"), json::Index{"idx_log_tableData"}, json::Comment("工作表记录ID")),
    VELQOR_F(TableDatas, "tableDatas", json::OmitEmpty, json::Column("tableDatas"), json::Comment("批量工作表记录ID")),
    VELQOR_F(FlowID, "flowID", json::OmitEmpty, json::Column("flow"), json::Size(24), json::Index{"idx_log_flow"}, json::Comment("流程ID")),
    VELQOR_F(RoleID, "roleID", json::OmitEmpty, json::Column("role"), json::Size(24), json::Index{"idx_log_role"}, json::Comment("角色ID")),
    VELQOR_F(ConfirmUserID, "confirmUserID", json::OmitEmpty, json::Column("confirmUser"), json::Size(24), json::Index{"idx_log_confirmUser"}, json::Comment("确认者ID")),
    VELQOR_F(WarningID, "warningID", json::OmitEmpty, json::Column("warning"), json::Size(24), json::Index{"idx_log_warning"}, json::Comment("报警ID")),
    VELQOR_F(DashboardID, "dashboardID", json::OmitEmpty, json::Column("dashboard"), json::Size(24), json::Index{"idx_log_dashboard"}, json::Comment("画面ID")),
    VELQOR_F(EventID, "eventID", json::OmitEmpty, json::Column("event"), json::Size(24), json::Index{"idx_log_event"}, json::Comment("事件ID")),
    VELQOR_F(EventHandlerID, "eventHandlerID", json::OmitEmpty, json::Column("eventHandler"), json::Size(24), json::Index{"idx_log_eventHandler"}, json::Comment("事件handle的ID")),
    VELQOR_F(ReportID, "reportID", json::OmitEmpty, json::Column("report"), json::Size(24), json::Index{"idx_log_report"}, json::Comment("报表ID")),
    VELQOR_F(SystemVariableID, "systemVariableID", json::OmitEmpty, json::Column("systemVariable"), json::Size(24), json::Index{"idx_log_systemVariable"}, json::Comment("系统变量ID")),
    VELQOR_F(Ext, "ext", json::OmitEmpty, json::Column("ext"), json::Comment("工作表记录对象")),
    VELQOR_F(ExtName, "extName", json::OmitEmpty, json::Column("extName"), json::Comment("工作表表名")),
    VELQOR_F(UserName, "userName", json::OmitEmpty, json::Column("userName"), json::Comment("操作用户名")),
    VELQOR_F(Type, "type", json::OmitEmpty, json::Column("type"), json::NotNull, json::Index{"idx_type;idx_type_time"}, json::Comment("日志类型")),
    VELQOR_F(Diff, "diff", json::OmitEmpty, json::Column("diff"), json::Comment("日志语义化")),
    VELQOR_F(NeedPermission, "needPermission", json::OmitEmpty, json::Column("needPermission"), json::Comment("查看需要的权限")),
    VELQOR_F(Extra, "extra", json::OmitEmpty, json::Column("extra"), json::Comment("额外属性")),
    VELQOR_F(Signatures, "signatures", json::OmitEmpty, json::Column("signatures"), json::Comment("电子签名配置")),
    VELQOR_F(Authorizers, "authorizers", json::OmitEmpty, json::Column("authorizers"), json::Comment("授权")),
    VELQOR_F(DataTmpName, "dataTmpName", json::OmitEmpty, json::Column("dataTmpName"), json::Comment("临时内容名称")),
    VELQOR_F(ObjTmpName, "objTmpName", json::OmitEmpty, json::Column("objTmpName"), json::Comment("临时对象名称")),
    VELQOR_F(Level, "level", json::OmitEmpty, json::Column("level"), json::Comment("级别")),
    VELQOR_F(UserObj, "user", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(Userops, "userops", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(TableObj, "table", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(FlowObj, "flow", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(RoleObj, "role", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(ConfirmUser, "confirmUser", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(WarningObj, "warning", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(DashboardObj, "dashboard", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(EventObj, "event", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(EventHandlerObj, "eventHandler", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(ReportObj, "report", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(SystemVariableObj, "systemVariable", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(TableData, "tableData", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(DataSettingText, "dataSetting", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(DepartmentIds, "departmentIds", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(Department, "department", json::OmitEmpty, json::SkipColumn))
};

// The JSON side of an entry. A reference appears only as a nested twin, under the key that Log
// gives to its attached record. There is no "userID" key here, so JSON that holds just
// "userID":"u1" leaves User null.
struct LogSchema {
  std::string Id;
  std::string RemoteAddr;
  // Text here but json::Time in the record, so a malformed time is accepted by this member and can
  // only show up when it is converted.
  std::string Time;
  std::string Message;
  Given<Object> Data;
  Given<Object> OldData;
  // Copies of a LogSchema share the twins behind these pointers: a change made through one copy is
  // seen by the others.
  std::shared_ptr<TableSchema> Table;
  std::shared_ptr<UserSchema> User;
  std::shared_ptr<UserSchema> Userops;
  Given<Object> TableData;
  // Only the id of an object reaches the record. {"id":"r1","name":"x"} is stored as "r1" and
  // comes back as {"id":"r1"}, so the name is lost on the way.
  Given<std::vector<Object>> TableDatas;
  // Named apart from its type DataSetting; the JSON key is still "dataSetting". The record holds
  // the same setting as plain text.
  std::optional<DataSetting> DataSettingValue;
  std::shared_ptr<FlowSchema> Flow;
  std::shared_ptr<RoleSchema> Role;
  std::shared_ptr<UserSchema> ConfirmUser;
  std::shared_ptr<WarningSchema> Warning;
  std::shared_ptr<DashboardSchema> Dashboard;
  std::shared_ptr<EventSchema> Event;
  std::shared_ptr<EventHandlerSchema> EventHandler;
  std::shared_ptr<ReportSchema> Report;
  std::shared_ptr<SystemVariableSchema> SystemVariable;
  std::string Type;
  std::string Diff;
  std::string NeedPermission;
  std::string ExtName;
  std::string UserName;
  Given<std::vector<std::string>> DepartmentIds;
  std::vector<DeptSchema> Department;
  Given<Object> Ext;
  Given<Object> Extra;
  // Free JSON of whatever shape, where Ext and Extra are objects and Authorizers a list of texts.
  // Log keeps all four as optional text.
  nlohmann::json Signatures;
  Given<std::vector<std::string>> Authorizers;
  std::string DataTmpName;
  std::string ObjTmpName;
  std::string Level;

  // A new record from the twin.
  Result<entitys::Log> ToEntity() const;
  // Fills this twin from the record; a missing record fails.
  Error FromEntity(const entitys::Log* e);

  // Keys only, since this type has no table. Members can be renamed as long as the keys stay.
  // OmitEmpty on each member limits the output to what was filled in, so a reader of the JSON
  // cannot tell an empty text from one that was not set.
  VELQOR_FIELDS(LogSchema,
    VELQOR_F(Id, "id", json::OmitEmpty),
    VELQOR_F(RemoteAddr, "remoteAddr", json::OmitEmpty),
    VELQOR_F(Time, "time", json::OmitEmpty),
    VELQOR_F(Message, "message", json::OmitEmpty),
    VELQOR_F(Data, "data", json::OmitEmpty),
    VELQOR_F(OldData, "oldData", json::OmitEmpty),
    VELQOR_F(Table, "table", json::OmitEmpty),
    VELQOR_F(User, "user", json::OmitEmpty),
    VELQOR_F(Userops, "userops", json::OmitEmpty),
    VELQOR_F(TableData, "tableData", json::OmitEmpty),
    VELQOR_F(TableDatas, "tableDatas", json::OmitEmpty),
    VELQOR_F(DataSettingValue, "dataSetting", json::OmitEmpty),
    VELQOR_F(Flow, "flow", json::OmitEmpty),
    VELQOR_F(Role, "role", json::OmitEmpty),
    VELQOR_F(ConfirmUser, "confirmUser", json::OmitEmpty),
    VELQOR_F(Warning, "warning", json::OmitEmpty),
    VELQOR_F(Dashboard, "dashboard", json::OmitEmpty),
    VELQOR_F(Event, "event", json::OmitEmpty),
    VELQOR_F(EventHandler, "eventHandler", json::OmitEmpty),
    VELQOR_F(Report, "report", json::OmitEmpty),
    VELQOR_F(SystemVariable, "systemVariable", json::OmitEmpty),
    VELQOR_F(Type, "type", json::OmitEmpty),
    VELQOR_F(Diff, "diff", json::OmitEmpty),
    VELQOR_F(NeedPermission, "needPermission", json::OmitEmpty),
    VELQOR_F(ExtName, "extName", json::OmitEmpty),
    VELQOR_F(UserName, "userName", json::OmitEmpty),
    VELQOR_F(DepartmentIds, "departmentIds", json::OmitEmpty),
    VELQOR_F(Department, "department", json::OmitEmpty),
    VELQOR_F(Ext, "ext", json::OmitEmpty),
    VELQOR_F(Extra, "extra", json::OmitEmpty),
    VELQOR_F(Signatures, "signatures", json::OmitEmpty),
    VELQOR_F(Authorizers, "authorizers", json::OmitEmpty),
    VELQOR_F(DataTmpName, "dataTmpName", json::OmitEmpty),
    VELQOR_F(ObjTmpName, "objTmpName", json::OmitEmpty),
    VELQOR_F(Level, "level", json::OmitEmpty))
};

}  // namespace velqor::service::entitys
