// Users, departments and roles of a project, which reference one another: a user holds its
// loaded roles and departments, a department and a role their loaded users. The conventions
// of events.h hold.
//
// Secrets: "password" and "passwordSum" of a user twin are stored by ToEntity but never filled
// by FromEntity, so a user form made from a stored user carries neither.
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

namespace velqor::service::entitys {

// User holds vectors of Role and Dept before either is defined, and UserSchema does the same with
// RoleSchema and DeptSchema, hence these declarations. std::vector accepts an incomplete element
// type since C++17, provided the type is complete before a member of the vector is used. A plain
// Role or std::optional<Role> member in User would not compile.
struct User;
struct Dept;
struct Role;
// Each record struct has a Schema twin. The record keeps structured settings as text and times as
// json::Time; the twin holds the settings as typed lists or objects and the times as strings. A
// field that changes shape therefore has to change in both structs and in the two conversions
// between them.
struct UserSchema;
struct DeptSchema;
struct RoleSchema;

// The password-expiry setting held as JSON text in the user's "pwdExpireConfig".
struct PwdExpireConfig {
  // A default-constructed setting is false and 0. The twin can still tell that from no setting at
  // all, because it wraps this struct in std::optional.
  bool HasPwdExpire = false;
  int64_t PwdExpire = 0;

  // These keys belong to the stored text, so {"hasPwdExpire":true,"pwdExpire":90} stands for
  // HasPwdExpire true and PwdExpire 90. Renaming a key here would no longer match texts already
  // stored under the old one. Neither entry carries json::OmitEmpty, so false and 0 are not marked
  // for leaving out.
  VELQOR_FIELDS(PwdExpireConfig, VELQOR_F(HasPwdExpire, "hasPwdExpire"),
                VELQOR_F(PwdExpire, "pwdExpire"))
};

// The user as stored. Optional members keep "not set" apart from false, 0 and empty text. Id,
// Name, Password and PasswordSum are plain strings, so for them a missing value and an empty one
// look the same.
struct User {
  std::string Id;
  std::string Name;
  std::string Password;
  // An SM3 digest according to its column comment. Nothing in the struct ties it to Password, so
  // code that assigns one has to assign the other as well. Its column lacks the NotNull that
  // Password has.
  std::string PasswordSum;
  // Three states: unset, false and true. Test the value and not just the optional, since an
  // optional that holds false still counts as true in a condition; value_or(false) treats unset as
  // no. The same goes for the other optional flags in these structs.
  std::optional<bool> IsSuper;
  std::optional<bool> IsShare;
  // Text here, but a list of GeneralTable in the twin. TableDataSetting below is paired in the
  // same way with a list of DataSetting, so the two texts are not interchangeable.
  std::optional<std::string> TableSetting;
  std::optional<std::string> TableDataSetting;
  std::optional<std::string> Email;
  // Digest kept beside the plain value, as with PhoneSum and IdentificationNumberSum. They are
  // independent members: changing Email without setting a new EmailSum leaves a pair that no
  // longer matches.
  std::optional<std::string> EmailSum;
  std::optional<std::string> Type;
  std::optional<std::string> Openid;
  std::optional<std::string> OpenName;
  std::optional<std::string> NickName;
  std::optional<std::string> Dduserid;
  std::optional<std::string> Phone;
  std::optional<std::string> PhoneSum;
  std::optional<std::string> IdentificationNumber;
  std::optional<std::string> IdentificationNumberSum;
  std::optional<std::string> Industry;
  // Text form of the twin's list of strings; AllPermission further down is stored the same way.
  // Searching this text for a permission name could also hit a longer name that contains it, so
  // decode it before comparing.
  std::optional<std::string> Permission;
  // Optional although the column is NotNull: AutoCreateTime in the field list marks it as a
  // creation time to be supplied automatically. ModifyTime carries AutoUpdateTime instead and may
  // be null.
  std::optional<json::Time> CreateTime;
  std::optional<std::string> Extra;
  std::optional<std::string> Remark;
  std::optional<bool> OnlyNode;
  // Counted in seconds according to its column comment, so one day is 86400. Expires below is the
  // older duration, also in seconds. Both are lengths of time, unlike the json::Time members,
  // which hold points in time.
  std::optional<int64_t> ExpireUse;
  std::optional<int64_t> Expires;
  // The member name differs from its key: both the JSON key and the column are "dashboard". The
  // twin's member is Dashboard and holds an object, so the shared key carries text on this side
  // and an object on the other.
  std::optional<std::string> DashboardText;
  // Not a json::Time in spite of its name. It is the text of a setting that the twin types as an
  // object, so it cannot be compared with CreateTime or handled by the time conversions.
  std::optional<std::string> StartTime;
  std::optional<bool> NoChildDept;
  std::optional<bool> Disabled;
  std::optional<bool> Binddingtalk;
  std::optional<bool> AdminAccess;
  std::optional<bool> NoChildDeptTableData;
  std::optional<std::string> PageSetting;
  std::optional<std::string> Mainmenu;
  std::optional<std::string> ShareUserType;
  std::optional<json::Time> TimeoutTimeUse;
  std::optional<std::string> WarningFilter;
  // A point in time, not a length, as its type shows. The member ending in Admin is a column of
  // its own, so moving one deadline leaves the other where it was. ErrorLoginTimeouttime and its
  // Admin counterpart are split in the same way.
  std::optional<json::Time> NoOpTimeouttime;
  std::optional<json::Time> NoOpTimeouttimeAdmin;
  std::optional<json::Time> PwdTimeouttime;
  // Inside User this member hides the struct of the same name, so the bare name means this text
  // here. PwdExpireConfigSetting next to it is a separate text that the twin types as a free
  // object, not as that struct.
  std::optional<std::string> PwdExpireConfig;
  std::optional<std::string> PwdExpireConfigSetting;
  std::optional<json::Time> ErrorLoginTimeouttime;
  std::optional<json::Time> ErrorLoginTimeouttimeAdmin;
  // The one setting here held as json::Raw and not as optional text, so the has-value test used
  // for its neighbours does not apply to it. In the twin it is an object like the others.
  json::Raw Custom;
  std::optional<std::string> Settings;
  std::optional<bool> Bindwechatee;
  std::optional<std::string> Wechateeuserid;
  std::optional<std::string> TableFieldsSetting;
  std::optional<std::string> TableSizeSetting;
  std::optional<std::string> Status;
  std::optional<bool> IsFirstLogin;
  std::optional<std::string> AllPermission;
  std::optional<json::Time> SleepTimeouttime;
  std::optional<std::string> ExamineType;
  std::optional<std::string> ExamineStatus;
  std::optional<std::string> ExamineObj;
  std::optional<std::string> ExamineFinal;
  std::optional<std::string> HighSetting;
  std::optional<json::Time> SubmitTime;
  std::optional<json::Time> ModifyTime;
  std::optional<std::string> Diff;
  std::optional<std::string> Applicant;
  std::optional<std::string> Reason;
  std::optional<bool> Identity;
  // Text of a list of strings, typed as such in the twin. To add an entry, decode the list, append
  // and encode it again; joining strings onto the text would break it.
  std::optional<std::string> OldPwdList;
  std::optional<std::string> ShowCloseStatus;
  // This member and the three after it are marked SkipColumn: they describe links to other records
  // and have no column in the user table. Being plain vectors, they cannot tell "not loaded" from
  // "none", so an empty list alone does not prove that a user has no roles.
  std::vector<std::string> RolesIds;
  // Held by value and independent of RolesIds; nothing here keeps the two in step. Each Role in
  // turn owns a vector of User, so a user reached through its own role is a second object, and a
  // change to it does not reach the first. Copying a User copies the whole nested tree.
  std::vector<Role> Roles;
  std::vector<std::string> DepartmentIds;
  std::vector<Dept> Department;

  // "user" is a reserved word in some databases, PostgreSQL among them, so a hand-written query
  // has to quote it there.
  static constexpr std::string_view TableName() { return "user"; }

  // Ties each member to its JSON key and, through json::Column, to its column; the two names are
  // equal for every stored member. A new member needs an entry here as well as its declaration:
  // with json::Column if it is stored, with json::SkipColumn if it is only loaded. Id and Name are
  // Unique, so two users cannot share a name even when their ids differ.
  VELQOR_FIELDS(User,
    VELQOR_F(Id, "id", json::OmitEmpty, json::Column("id"), json::PrimaryKey, json::NotNull, json::Unique, json::Comment("用户唯一标识")),
    VELQOR_F(Name, "name", json::OmitEmpty, json::Column("name"), json::NotNull, json::Unique, json::Comment("用户名称")),
    VELQOR_F(Password, "password", json::OmitEmpty, json::Column("password"), json::NotNull, json::Comment("用户密码")),
    VELQOR_F(PasswordSum, "passwordSum", json::OmitEmpty, json::Column("passwordSum"), json::Comment("用户密码sm3摘要")),
    VELQOR_F(IsSuper, "isSuper", json::OmitEmpty, json::Column("isSuper"), json::Comment("判断用户是否是超级管理员的标志位")),
    VELQOR_F(IsShare, "isShare", json::OmitEmpty, json::Column("isShare"), json::Comment("判断用户是否是分享用户")),
    VELQOR_F(TableSetting, "tableSetting", json::OmitEmpty, json::Column("tableSetting"), json::Comment("管理表")),
    VELQOR_F(TableDataSetting, "tableDataSetting", json::OmitEmpty, json::Column("tableDataSetting"), json::Comment("管理表记录")),
    VELQOR_F(Email, "email", json::OmitEmpty, json::Column("email"), json::Comment("用户邮箱")),
    VELQOR_F(EmailSum, "emailSum", json::OmitEmpty, json::Column("emailSum"), json::Comment("用户邮箱摘要")),
    VELQOR_F(Type, "type", json::OmitEmpty, json::Column("type"), json::Comment("类型")),
    VELQOR_F(Openid, "openid", json::OmitEmpty, json::Column("openid"), json::Comment("用户openid")),
    VELQOR_F(OpenName, "openName", json::OmitEmpty, json::Column("openName"), json::Comment("用户微信名称")),
    VELQOR_F(NickName, "nickName", json::OmitEmpty, json::Column("nickName"), json::Comment("用户微信昵称")),
    VELQOR_F(Dduserid, "dduserid", json::OmitEmpty, json::Column("dduserid"), json::Comment("钉钉用户ID")),
    VELQOR_F(Phone, "phone", json::OmitEmpty, json::Column("phone"), json::Comment("电话信息")),
    VELQOR_F(PhoneSum, "phoneSum", json::OmitEmpty, json::Column("phoneSum"), json::Comment("电话信息摘要")),
    VELQOR_F(IdentificationNumber, "identificationNumber", json::OmitEmpty, json::Column("identificationNumber"), json::Comment("身份证号")),
    VELQOR_F(IdentificationNumberSum, "identificationNumberSum", json::OmitEmpty, json::Column("identificationNumberSum"), json::Comment("身份证号摘要")),
    VELQOR_F(Industry, "industry", json::OmitEmpty, json::Column("industry"), json::Comment("行业配置")),
    VELQOR_F(Permission, "permission", json::OmitEmpty, json::Column("permission"), json::Comment("用户权限")),
    VELQOR_F(CreateTime, "createTime", json::OmitEmpty, json::Column("createTime"), json::NotNull, json::AutoCreateTime, json::Comment("用户创建时间")),
    VELQOR_F(Extra, "extra", json::OmitEmpty, json::Column("extra"), json::Comment("额外属性")),
    VELQOR_F(Remark, "remark", json::OmitEmpty, json::Column("remark"), json::Comment("备注")),
    VELQOR_F(OnlyNode, "onlyNode", json::OmitEmpty, json::Column("onlyNode"), json::Comment("仅管理个人设备")),
    VELQOR_F(ExpireUse, "expireUse", json::OmitEmpty, json::Column("expireUse"), json::Comment("有效时长(秒)")),
    VELQOR_F(Expires, "expires", json::OmitEmpty, json::Column("expires"), json::Comment("旧有效时长(秒)")),
    VELQOR_F(DashboardText, "dashboard", json::OmitEmpty, json::Column("dashboard"), json::Comment("画面id")),
    VELQOR_F(StartTime, "startTime", json::OmitEmpty, json::Column("startTime"), json::Comment("有效期起始时间配置")),
    VELQOR_F(NoChildDept, "noChildDept", json::OmitEmpty, json::Column("noChildDept"), json::Comment("不查看子部门报警数据")),
    VELQOR_F(Disabled, "disabled", json::OmitEmpty, json::Column("disabled"), json::Comment("禁用")),
    VELQOR_F(Binddingtalk, "binddingtalk", json::OmitEmpty, json::Column("binddingtalk"), json::Comment("绑定钉钉")),
    VELQOR_F(AdminAccess, "adminAccess", json::OmitEmpty, json::Column("adminAccess"), json::Comment("adminAccess")),
    VELQOR_F(NoChildDeptTableData, "noChildDeptTableData", json::OmitEmpty, json::Column("noChildDeptTableData"), json::Comment("不查看子部门下的记录数据")),
    VELQOR_F(PageSetting, "pageSetting", json::OmitEmpty, json::Column("pageSetting"), json::Comment("页配置")),
    VELQOR_F(Mainmenu, "mainmenu", json::OmitEmpty, json::Column("mainmenu"), json::Comment("主页菜单配置")),
    VELQOR_F(ShareUserType, "shareUserType", json::OmitEmpty, json::Column("shareUserType"), json::Comment("分享画面类型")),
    VELQOR_F(TimeoutTimeUse, "timeoutTimeUse", json::OmitEmpty, json::Column("timeoutTimeUse"), json::Comment("分享画面超时时间")),
    VELQOR_F(WarningFilter, "warningFilter", json::OmitEmpty, json::Column("warningFilter"), json::Comment("报警分组配置")),
    VELQOR_F(NoOpTimeouttime, "noOpTimeouttime", json::OmitEmpty, json::Column("noOpTimeouttime"), json::Comment("不操作预期超时时间")),
    VELQOR_F(NoOpTimeouttimeAdmin, "noOpTimeouttimeAdmin", json::OmitEmpty, json::Column("noOpTimeouttimeAdmin"), json::Comment("不操作预期超时时间(中台)")),
    VELQOR_F(PwdTimeouttime, "pwdTimeouttime", json::OmitEmpty, json::Column("pwdTimeouttime"), json::Comment("强制修改密码预期超时时间")),
    VELQOR_F(PwdExpireConfig, "pwdExpireConfig", json::OmitEmpty, json::Column("pwdExpireConfig"), json::Comment("强制修改密码时长配置")),
    VELQOR_F(PwdExpireConfigSetting, "pwdExpireConfigSetting", json::OmitEmpty, json::Column("pwdExpireConfigSetting"), json::Comment("强制修改密码时长前端配置")),
    VELQOR_F(ErrorLoginTimeouttime, "errorLoginTimeouttime", json::OmitEmpty, json::Column("errorLoginTimeouttime"), json::Comment("冻结预期超时时间")),
    VELQOR_F(ErrorLoginTimeouttimeAdmin, "errorLoginTimeouttimeAdmin", json::OmitEmpty, json::Column("errorLoginTimeouttimeAdmin"), json::Comment("冻结预期超时时间(中台)")),
    VELQOR_F(Custom, "custom", json::OmitEmpty, json::Column("custom"), json::Comment("custom")),
    VELQOR_F(Settings, "settings", json::OmitEmpty, json::Column("settings"), json::Comment("配置")),
    VELQOR_F(Bindwechatee, "bindwechatee", json::OmitEmpty, json::Column("bindwechatee"), json::Comment("绑定企业微信")),
    VELQOR_F(Wechateeuserid, "wechateeuserid", json::OmitEmpty, json::Column("wechateeuserid"), json::Comment("企业微信用户ID")),
    VELQOR_F(TableFieldsSetting, "tableFieldsSetting", json::OmitEmpty, json::Column("tableFieldsSetting"), json::Comment("tableFieldsSetting")),
    VELQOR_F(TableSizeSetting, "tableSizeSetting", json::OmitEmpty, json::Column("tableSizeSetting"), json::Comment("tableSizeSetting")),
    VELQOR_F(Status, "status", json::OmitEmpty, json::Column("status"), json::Comment("状态")),
    VELQOR_F(IsFirstLogin, "isFirstLogin", json::OmitEmpty, json::Column("isFirstLogin"), json::Comment("是否初次登录")),
    VELQOR_F(AllPermission, "allPermission", json::OmitEmpty, json::Column("allPermission"), json::Comment("全部权限")),
    VELQOR_F(SleepTimeouttime, "sleepTimeouttime", json::OmitEmpty, json::Column("sleepTimeouttime"), json::Comment("sleepTimeouttime")),
    VELQOR_F(ExamineType, "examineType", json::OmitEmpty, json::Column("examineType"), json::Comment("examineType")),
    VELQOR_F(ExamineStatus, "examineStatus", json::OmitEmpty, json::Column("examineStatus"), json::Comment("examineStatus")),
    VELQOR_F(ExamineObj, "examineObj", json::OmitEmpty, json::Column("examineObj"), json::Comment("examineObj")),
    VELQOR_F(ExamineFinal, "examineFinal", json::OmitEmpty, json::Column("examineFinal"), json::Comment("examineFinal")),
    VELQOR_F(HighSetting, "highSetting", json::OmitEmpty, json::Column("highSetting"), json::Comment("安全区配置")),
    VELQOR_F(SubmitTime, "submitTime", json::OmitEmpty, json::Column("submitTime"), json::Comment("submitTime")),
    VELQOR_F(ModifyTime, "modifyTime", json::OmitEmpty, json::Column("modifyTime"), json::AutoUpdateTime, json::Comment("修改时间")),
    VELQOR_F(Diff, "diff", json::OmitEmpty, json::Column("diff"), json::Comment("diff")),
    VELQOR_F(Applicant, "applicant", json::OmitEmpty, json::Column("applicant"), json::Comment("applicant")),
    VELQOR_F(Reason, "reason", json::OmitEmpty, json::Column("reason"), json::Comment("reason")),
    VELQOR_F(Identity, "identity", json::OmitEmpty, json::Column("identity"), json::Comment("identity")),
    VELQOR_F(OldPwdList, "oldPwdList", json::OmitEmpty, json::Column("oldPwdList"), json::Comment("历史密码")),
    VELQOR_F(ShowCloseStatus, "showCloseStatus", json::OmitEmpty, json::Column("showCloseStatus"), json::Comment("showCloseStatus")),
    VELQOR_F(RolesIds, "rolesIds", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(Roles, "roles", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(DepartmentIds, "departmentIds", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(Department, "department", json::OmitEmpty, json::SkipColumn))
};

// A department as stored, with its place in the tree given by the text in Parent. Its members come
// from the user side of the link, so the dept table has no column for them.
struct Dept {
  std::string Id;
  // Unique over the whole table, not per parent: a second "Sales" under another department would
  // clash with the first. FullName has no such constraint and may repeat.
  std::string Name;
  std::optional<std::string> FullName;
  // Inside Dept this name means the stored text and hides the DataSetting type. The twin decodes
  // it to a list of that type.
  std::optional<std::string> DataSetting;
  // A plain string, so a department without a parent can only show it as empty text, never as an
  // unset value. Code that walks up the tree has to stop on empty.
  std::string Parent;
  std::optional<json::Time> CreateTime;
  std::optional<json::Time> ModifyTime;
  // Users linked to this department, by id here and as loaded records in Users. Both are
  // SkipColumn, so assigning them changes no column of the dept row.
  std::vector<std::string> UserIds;
  std::vector<User> Users;
  // The loaded parent, kept as JSON because a struct cannot contain itself by value. It starts as
  // JSON null, so check its type before reading keys from it. Parent stays the stored link, and
  // setting this member does not change it.
  nlohmann::json ParentObj;

  static constexpr std::string_view TableName() { return "dept"; }

  // Only Parent has a column; ParentObj, UserIds and Users are SkipColumn. The key "parent" is
  // text here, while in DeptSchema it is a free JSON value and the text form goes under
  // "parentId". JSON written from one struct is therefore not a drop-in input for the other.
  VELQOR_FIELDS(Dept,
    VELQOR_F(Id, "id", json::OmitEmpty, json::Column("id"), json::PrimaryKey, json::NotNull, json::Unique, json::Comment("部门唯一标识")),
    VELQOR_F(Name, "name", json::OmitEmpty, json::Column("name"), json::NotNull, json::Unique, json::Comment("部门名称")),
    VELQOR_F(FullName, "fullName", json::OmitEmpty, json::Column("fullName"), json::Comment("部门全名")),
    VELQOR_F(DataSetting, "dataSetting", json::OmitEmpty, json::Column("dataSetting"), json::Comment("工作表记录配置")),
    VELQOR_F(Parent, "parent", json::OmitEmpty, json::Column("parent"), json::Comment("父级部门")),
    VELQOR_F(CreateTime, "createTime", json::OmitEmpty, json::Column("createTime"), json::NotNull, json::AutoCreateTime, json::Comment("创建时间")),
    VELQOR_F(ModifyTime, "modifyTime", json::OmitEmpty, json::Column("modifyTime"), json::AutoUpdateTime, json::Comment("修改时间")),
    VELQOR_F(UserIds, "userIds", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(Users, "users", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(ParentObj, "parentObj", json::OmitEmpty, json::SkipColumn))
};

// A role as stored. Apart from Id and Name its own columns are optional, so a role that never had
// a permission list differs from one that holds an empty list.
struct Role {
  std::string Id;
  std::string Name;
  std::optional<std::string> Description;
  // Text of the twin's list of strings, encoded like User's Permission, so one decoding serves
  // both.
  std::optional<std::string> Permission;
  std::optional<json::Time> CreateTime;
  // Uses the key and column "dashboard", as in User, and is likewise an object in the twin.
  std::optional<std::string> DashboardText;
  std::optional<bool> Disabled;
  std::optional<std::string> Mainmenu;
  std::optional<bool> IsBlackList;
  std::optional<std::string> HighSetting;
  std::optional<std::string> I18nProp;
  std::optional<json::Time> SubmitTime;
  std::optional<json::Time> ModifyTime;
  std::optional<std::string> Diff;
  std::optional<std::string> Applicant;
  std::optional<std::string> Reason;
  // The four Examine members have the same types and keys as in User. ExamineObj is the text of an
  // object; the other three are plain text and need no decoding.
  std::optional<std::string> ExamineType;
  std::optional<std::string> ExamineStatus;
  std::optional<std::string> ExamineObj;
  std::optional<std::string> ExamineFinal;
  // The other end of User's RolesIds. The two lists are separate data, so adding a user id here
  // does not add this role to that user's RolesIds.
  std::vector<std::string> UserIds;
  std::vector<User> Users;

  static constexpr std::string_view TableName() { return "role"; }

  // Follows the pattern of User's list: column and key share a name, and only UserIds and Users
  // are SkipColumn. Name is Unique here too, so renaming a role to a name already taken violates
  // that constraint.
  VELQOR_FIELDS(Role,
    VELQOR_F(Id, "id", json::OmitEmpty, json::Column("id"), json::PrimaryKey, json::NotNull, json::Unique, json::Comment("角色唯一标识")),
    VELQOR_F(Name, "name", json::OmitEmpty, json::Column("name"), json::NotNull, json::Unique, json::Comment("角色名称")),
    VELQOR_F(Description, "description", json::OmitEmpty, json::Column("description"), json::Comment("角色描述")),
    VELQOR_F(Permission, "permission", json::OmitEmpty, json::Column("permission"), json::Comment("角色管理的权限")),
    VELQOR_F(CreateTime, "createTime", json::OmitEmpty, json::Column("createTime"), json::NotNull, json::AutoCreateTime, json::Comment("创建时间")),
    VELQOR_F(DashboardText, "dashboard", json::OmitEmpty, json::Column("dashboard"), json::Comment("画面id")),
    VELQOR_F(Disabled, "disabled", json::OmitEmpty, json::Column("disabled"), json::Comment("是否禁用")),
    VELQOR_F(Mainmenu, "mainmenu", json::OmitEmpty, json::Column("mainmenu"), json::Comment("主页菜单配置")),
    VELQOR_F(IsBlackList, "isBlackList", json::OmitEmpty, json::Column("isBlackList"), json::Comment("黑名单权限")),
    VELQOR_F(HighSetting, "highSetting", json::OmitEmpty, json::Column("highSetting"), json::Comment("安全区配置")),
    VELQOR_F(I18nProp, "i18nProp", json::OmitEmpty, json::Column("i18nProp"), json::Comment("i18nProp")),
    VELQOR_F(SubmitTime, "submitTime", json::OmitEmpty, json::Column("submitTime"), json::Comment("submitTime")),
    VELQOR_F(ModifyTime, "modifyTime", json::OmitEmpty, json::Column("modifyTime"), json::AutoUpdateTime, json::Comment("修改时间")),
    VELQOR_F(Diff, "diff", json::OmitEmpty, json::Column("diff"), json::Comment("diff")),
    VELQOR_F(Applicant, "applicant", json::OmitEmpty, json::Column("applicant"), json::Comment("applicant")),
    VELQOR_F(Reason, "reason", json::OmitEmpty, json::Column("reason"), json::Comment("reason")),
    VELQOR_F(ExamineType, "examineType", json::OmitEmpty, json::Column("examineType"), json::Comment("examineType")),
    VELQOR_F(ExamineStatus, "examineStatus", json::OmitEmpty, json::Column("examineStatus"), json::Comment("examineStatus")),
    VELQOR_F(ExamineObj, "examineObj", json::OmitEmpty, json::Column("examineObj"), json::Comment("examineObj")),
    VELQOR_F(ExamineFinal, "examineFinal", json::OmitEmpty, json::Column("examineFinal"), json::Comment("examineFinal")),
    VELQOR_F(UserIds, "userIds", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(Users, "users", json::OmitEmpty, json::SkipColumn))
};

// The form side of a user: settings are typed, times are strings and related records are nested
// twins. Text members such as Email are plain strings here but optional in User, so the twin alone
// cannot tell an unset e-mail from an empty one. Flags and numbers stay optional on both sides.
struct UserSchema {
  std::string Id;
  std::string Name;
  std::string Password;
  std::string PasswordSum;
  // This member, NewPassword and Password2 exist only in the twin: User has no member for them, so
  // they can never reach a column. Their keys are old_password, new_password and password2, and
  // the first two break the camel case of the other keys.
  std::string OldPassword;
  std::string NewPassword;
  std::string Password2;
  std::optional<bool> IsSuper;
  std::optional<bool> IsShare;
  // Wrapped in Given, while the nested Roles below is a bare vector whose emptiness is its only
  // sign of absence. DepartmentIds and Department form the same pair. When both are present,
  // nothing in this struct makes the ids agree with the nested twins.
  Given<std::vector<std::string>> RolesIds;
  std::vector<RoleSchema> Roles;
  Given<std::vector<std::string>> DepartmentIds;
  std::vector<DeptSchema> Department;
  // The typed form of the text in User::TableSetting. Given sits around the whole list, not around
  // its elements, so presence is tracked for the list as one value.
  Given<std::vector<GeneralTable>> TableSetting;
  Given<std::vector<DataSetting>> TableDataSetting;
  std::string Email;
  std::string EmailSum;
  std::string Type;
  std::string Openid;
  std::string OpenName;
  std::string NickName;
  std::string Dduserid;
  std::string Phone;
  std::string PhoneSum;
  std::string IdentificationNumber;
  std::string IdentificationNumberSum;
  Given<std::vector<std::string>> Permission;
  // A time carried as text, paired with a json::Time in User. As text it can hold something that
  // is no time at all, so a conversion to the record has to be able to fail.
  std::string TimeoutTimeUse;
  std::string CreateTime;
  std::optional<bool> AdminAccess;
  Given<Object> PageSetting;
  Given<Object> Extra;
  std::string Industry;
  std::string Remark;
  std::optional<bool> OnlyNode;
  std::optional<int64_t> ExpireUse;
  std::optional<int64_t> Expires;
  Given<Object> Dashboard;
  // An object and not a time string, although its name resembles CreateTime. Its counterpart in
  // User is plain text.
  Given<Object> StartTime;
  std::optional<bool> NoChildDept;
  std::optional<bool> NoChildDeptTableData;
  std::optional<bool> Disabled;
  std::optional<bool> Binddingtalk;
  Given<std::vector<Object>> Mainmenu;
  std::string ShareUserType;
  Given<std::vector<Object>> WarningFilter;
  std::string NoOpTimeouttime;
  std::string NoOpTimeouttimeAdmin;
  std::string PwdTimeouttime;
  // Named with Value at the end so that PwdExpireConfig still means the struct in this class. The
  // JSON key stays "pwdExpireConfig", the same as for the stored text. Unset means no setting,
  // which differs from a setting whose flag is false.
  std::optional<PwdExpireConfig> PwdExpireConfigValue;
  Given<Object> PwdExpireConfigSetting;
  std::string ErrorLoginTimeouttime;
  std::string ErrorLoginTimeouttimeAdmin;
  Given<Object> Custom;
  Given<Object> Settings;
  std::optional<bool> Bindwechatee;
  std::string Wechateeuserid;
  Given<Object> TableFieldsSetting;
  Given<Object> TableSizeSetting;
  std::string Status;
  std::optional<bool> IsFirstLogin;
  Given<std::vector<std::string>> AllPermission;
  std::string SleepTimeouttime;
  std::string ExamineType;
  std::string ExamineStatus;
  // Given as an object although its three neighbours are plain strings; in User all four are text.
  Given<Object> ExamineObj;
  std::string ExamineFinal;
  Given<Object> HighSetting;
  Given<std::vector<std::string>> OldPwdList;
  std::string SubmitTime;
  std::string ModifyTime;
  std::string Diff;
  std::string Applicant;
  std::string Reason;
  std::optional<bool> Identity;
  std::string ShowCloseStatus;

  // A new record from the twin.
  Result<entitys::User> ToEntity() const;
  // Fills this twin from the record; a missing record fails.
  Error FromEntity(const entitys::User* e);

  // No entry has a column, since the twin is never stored itself. Eight lack json::OmitEmpty: the
  // three extra password inputs, SleepTimeouttime and the four Examine members. Adding or dropping
  // that mark changes the shape of the JSON that clients see, even if no value changes. The keys
  // otherwise follow User's, so compare both lists when renaming one.
  VELQOR_FIELDS(UserSchema,
    VELQOR_F(Id, "id", json::OmitEmpty),
    VELQOR_F(Name, "name", json::OmitEmpty),
    VELQOR_F(Password, "password", json::OmitEmpty),
    VELQOR_F(PasswordSum, "passwordSum", json::OmitEmpty),
    VELQOR_F(OldPassword, "old_password"),
    VELQOR_F(NewPassword, "new_password"),
    VELQOR_F(Password2, "password2"),
    VELQOR_F(IsSuper, "isSuper", json::OmitEmpty),
    VELQOR_F(IsShare, "isShare", json::OmitEmpty),
    VELQOR_F(RolesIds, "rolesIds", json::OmitEmpty),
    VELQOR_F(Roles, "roles", json::OmitEmpty),
    VELQOR_F(DepartmentIds, "departmentIds", json::OmitEmpty),
    VELQOR_F(Department, "department", json::OmitEmpty),
    VELQOR_F(TableSetting, "tableSetting", json::OmitEmpty),
    VELQOR_F(TableDataSetting, "tableDataSetting", json::OmitEmpty),
    VELQOR_F(Email, "email", json::OmitEmpty),
    VELQOR_F(EmailSum, "emailSum", json::OmitEmpty),
    VELQOR_F(Type, "type", json::OmitEmpty),
    VELQOR_F(Openid, "openid", json::OmitEmpty),
    VELQOR_F(OpenName, "openName", json::OmitEmpty),
    VELQOR_F(NickName, "nickName", json::OmitEmpty),
    VELQOR_F(Dduserid, "dduserid", json::OmitEmpty),
    VELQOR_F(Phone, "phone", json::OmitEmpty),
    VELQOR_F(PhoneSum, "phoneSum", json::OmitEmpty),
    VELQOR_F(IdentificationNumber, "identificationNumber", json::OmitEmpty),
    VELQOR_F(IdentificationNumberSum, "identificationNumberSum", json::OmitEmpty),
    VELQOR_F(Permission, "permission", json::OmitEmpty),
    VELQOR_F(TimeoutTimeUse, "timeoutTimeUse", json::OmitEmpty),
    VELQOR_F(CreateTime, "createTime", json::OmitEmpty),
    VELQOR_F(AdminAccess, "adminAccess", json::OmitEmpty),
    VELQOR_F(PageSetting, "pageSetting", json::OmitEmpty),
    VELQOR_F(Extra, "extra", json::OmitEmpty),
    VELQOR_F(Industry, "industry", json::OmitEmpty),
    VELQOR_F(Remark, "remark", json::OmitEmpty),
    VELQOR_F(OnlyNode, "onlyNode", json::OmitEmpty),
    VELQOR_F(ExpireUse, "expireUse", json::OmitEmpty),
    VELQOR_F(Expires, "expires", json::OmitEmpty),
    VELQOR_F(Dashboard, "dashboard", json::OmitEmpty),
    VELQOR_F(StartTime, "startTime", json::OmitEmpty),
    VELQOR_F(NoChildDept, "noChildDept", json::OmitEmpty),
    VELQOR_F(NoChildDeptTableData, "noChildDeptTableData", json::OmitEmpty),
    VELQOR_F(Disabled, "disabled", json::OmitEmpty),
    VELQOR_F(Binddingtalk, "binddingtalk", json::OmitEmpty),
    VELQOR_F(Mainmenu, "mainmenu", json::OmitEmpty),
    VELQOR_F(ShareUserType, "shareUserType", json::OmitEmpty),
    VELQOR_F(WarningFilter, "warningFilter", json::OmitEmpty),
    VELQOR_F(NoOpTimeouttime, "noOpTimeouttime", json::OmitEmpty),
    VELQOR_F(NoOpTimeouttimeAdmin, "noOpTimeouttimeAdmin", json::OmitEmpty),
    VELQOR_F(PwdTimeouttime, "pwdTimeouttime", json::OmitEmpty),
    VELQOR_F(PwdExpireConfigValue, "pwdExpireConfig", json::OmitEmpty),
    VELQOR_F(PwdExpireConfigSetting, "pwdExpireConfigSetting", json::OmitEmpty),
    VELQOR_F(ErrorLoginTimeouttime, "errorLoginTimeouttime", json::OmitEmpty),
    VELQOR_F(ErrorLoginTimeouttimeAdmin, "errorLoginTimeouttimeAdmin", json::OmitEmpty),
    VELQOR_F(Custom, "custom", json::OmitEmpty),
    VELQOR_F(Settings, "settings", json::OmitEmpty),
    VELQOR_F(Bindwechatee, "bindwechatee", json::OmitEmpty),
    VELQOR_F(Wechateeuserid, "wechateeuserid", json::OmitEmpty),
    VELQOR_F(TableFieldsSetting, "tableFieldsSetting", json::OmitEmpty),
    VELQOR_F(TableSizeSetting, "tableSizeSetting", json::OmitEmpty),
    VELQOR_F(Status, "status", json::OmitEmpty),
    VELQOR_F(IsFirstLogin, "isFirstLogin", json::OmitEmpty),
    VELQOR_F(AllPermission, "allPermission", json::OmitEmpty),
    VELQOR_F(SleepTimeouttime, "sleepTimeouttime"),
    VELQOR_F(ExamineType, "examineType"),
    VELQOR_F(ExamineStatus, "examineStatus"),
    VELQOR_F(ExamineObj, "examineObj"),
    VELQOR_F(ExamineFinal, "examineFinal"),
    VELQOR_F(HighSetting, "highSetting", json::OmitEmpty),
    VELQOR_F(OldPwdList, "oldPwdList", json::OmitEmpty),
    VELQOR_F(SubmitTime, "submitTime", json::OmitEmpty),
    VELQOR_F(ModifyTime, "modifyTime", json::OmitEmpty),
    VELQOR_F(Diff, "diff", json::OmitEmpty),
    VELQOR_F(Applicant, "applicant", json::OmitEmpty),
    VELQOR_F(Reason, "reason", json::OmitEmpty),
    VELQOR_F(Identity, "identity", json::OmitEmpty),
    VELQOR_F(ShowCloseStatus, "showCloseStatus", json::OmitEmpty))
};

// The form side of a department. Its Users are full user twins, which can hold department twins
// again, so the nesting goes as deep as the loaded data does and ends where a vector is empty.
struct DeptSchema {
  std::string Id;
  std::string Name;
  std::string FullName;
  // Has a name of its own because a member called DataSetting would clash with the type used in
  // its declaration. The JSON key is still "dataSetting".
  Given<std::vector<DataSetting>> DataSettingValue;
  Given<std::vector<std::string>> UserIds;
  std::vector<UserSchema> Users;
  // The parent as an id, with the key "parentId". In the record the member named Parent is the
  // text and ParentObj the loaded value, so the names shift by one between the two structs;
  // copying by matching names would pair the wrong members.
  std::string ParentId;
  // The parent as a free JSON value, null until set. A DeptSchema member by value would be a type
  // containing itself and would not compile.
  nlohmann::json Parent;
  std::string CreateTime;
  std::string ModifyTime;

  // A new record from the twin.
  Result<entitys::Dept> ToEntity() const;
  // Fills this twin from the record; a missing record fails.
  Error FromEntity(const entitys::Dept* e);

  // Every entry is marked json::OmitEmpty, unlike those of the user and role twins, so an unset
  // department field has no entry asking for it to be written.
  VELQOR_FIELDS(DeptSchema,
    VELQOR_F(Id, "id", json::OmitEmpty),
    VELQOR_F(Name, "name", json::OmitEmpty),
    VELQOR_F(FullName, "fullName", json::OmitEmpty),
    VELQOR_F(DataSettingValue, "dataSetting", json::OmitEmpty),
    VELQOR_F(UserIds, "userIds", json::OmitEmpty),
    VELQOR_F(Users, "users", json::OmitEmpty),
    VELQOR_F(ParentId, "parentId", json::OmitEmpty),
    VELQOR_F(Parent, "parent", json::OmitEmpty),
    VELQOR_F(CreateTime, "createTime", json::OmitEmpty),
    VELQOR_F(ModifyTime, "modifyTime", json::OmitEmpty))
};

// The form side of a role. Users holds user twins by value, each with its own Roles list, so
// editing a role found inside a nested user leaves this one unchanged.
struct RoleSchema {
  std::string Id;
  std::string Name;
  std::string Description;
  // Given around the ids, a bare vector for the nested users, as with RolesIds and Roles in
  // UserSchema.
  Given<std::vector<std::string>> UserIds;
  std::vector<UserSchema> Users;
  Given<std::vector<std::string>> Permission;
  std::string CreateTime;
  // An object here, text in Role::DashboardText. Mainmenu differs from it in being a list of
  // objects, so the two need different target types when decoded.
  Given<Object> Dashboard;
  std::optional<bool> Disabled;
  Given<std::vector<Object>> Mainmenu;
  std::optional<bool> IsBlackList;
  Given<Object> HighSetting;
  Given<Object> I18nProp;
  std::string SubmitTime;
  std::string ModifyTime;
  std::string Diff;
  std::string Applicant;
  std::string Reason;
  std::string ExamineType;
  std::string ExamineStatus;
  Given<Object> ExamineObj;
  std::string ExamineFinal;

  // A new record from the twin.
  Result<entitys::Role> ToEntity() const;
  // Fills this twin from the record; a missing record fails.
  Error FromEntity(const entitys::Role* e);

  // The four Examine entries lack json::OmitEmpty, as they do in the user twin; keep both lists
  // alike if clients treat the two forms the same way.
  VELQOR_FIELDS(RoleSchema,
    VELQOR_F(Id, "id", json::OmitEmpty),
    VELQOR_F(Name, "name", json::OmitEmpty),
    VELQOR_F(Description, "description", json::OmitEmpty),
    VELQOR_F(UserIds, "userIds", json::OmitEmpty),
    VELQOR_F(Users, "users", json::OmitEmpty),
    VELQOR_F(Permission, "permission", json::OmitEmpty),
    VELQOR_F(CreateTime, "createTime", json::OmitEmpty),
    VELQOR_F(Dashboard, "dashboard", json::OmitEmpty),
    VELQOR_F(Disabled, "disabled", json::OmitEmpty),
    VELQOR_F(Mainmenu, "mainmenu", json::OmitEmpty),
    VELQOR_F(IsBlackList, "isBlackList", json::OmitEmpty),
    VELQOR_F(HighSetting, "highSetting", json::OmitEmpty),
    VELQOR_F(I18nProp, "i18nProp", json::OmitEmpty),
    VELQOR_F(SubmitTime, "submitTime", json::OmitEmpty),
    VELQOR_F(ModifyTime, "modifyTime", json::OmitEmpty),
    VELQOR_F(Diff, "diff", json::OmitEmpty),
    VELQOR_F(Applicant, "applicant", json::OmitEmpty),
    VELQOR_F(Reason, "reason", json::OmitEmpty),
    VELQOR_F(ExamineType, "examineType"),
    VELQOR_F(ExamineStatus, "examineStatus"),
    VELQOR_F(ExamineObj, "examineObj"),
    VELQOR_F(ExamineFinal, "examineFinal"))
};

}  // namespace velqor::service::entitys
