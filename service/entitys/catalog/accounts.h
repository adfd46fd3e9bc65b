// Platform accounts and projects (tenants). Their converters fail with ResponseError values
// (status 400 and a code of their own) instead of plain errors. "password" and "sk" of an
// account twin are stored by ToEntity but never filled by FromEntity.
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

// Declared ahead because the two twins refer to each other: SpmUserSchema holds a vector of
// ProjectSchema, which points back through a shared_ptr.
struct SpmUser;
struct Project;
struct SpmUserSchema;
struct ProjectSchema;

// Stored form of an account. The optional members can tell a missing value from an empty one; the
// plain strings, Ak and Sk included, can't.
struct SpmUser {
  std::string Id;
  std::string Name;
  std::string Password;
  std::string Ak;
  std::string Sk;
  // Sixteen bits to match the smallint column; SpmUserSchema carries 64, and its ToEntity rejects
  // what doesn't fit.
  std::optional<int16_t> Type;
  std::optional<std::string> Industry;
  std::optional<std::string> Telephone;
  std::optional<std::string> Company;
  std::optional<std::string> Remarks;
  // Encoded text of a list of integers, written by the twin's ToEntity and decoded again by its
  // FromEntity.
  std::optional<std::string> Privileges;
  std::optional<json::Time> CreateTime;
  std::optional<bool> Status;
  std::optional<std::string> TableFieldsSetting;

  // USER is a reserved word in standard SQL, so hand-written queries have to quote this name.
  static constexpr std::string_view TableName() { return "user"; }

  // Each entry ties a member to a JSON key and to a column of the same name. Stored rows and JSON
  // text depend on these strings, so changing one affects existing data, while renaming only the
  // member doesn't.
  VELQOR_FIELDS(SpmUser,
    VELQOR_F(Id, "id", json::OmitEmpty, json::Column("id"), json::Size(24), json::PrimaryKey, json::NotNull, json::Unique, json::Comment("用户唯一标识")),
    VELQOR_F(Name, "name", json::OmitEmpty, json::Column("name"), json::Size(100), json::NotNull, json::Unique, json::Comment("用户名称")),
    VELQOR_F(Password, "password", json::OmitEmpty, json::Column("password"), json::Size(50), json::NotNull, json::Comment("用户密码")),
    VELQOR_F(Ak, "ak", json::OmitEmpty, json::Column("ak"), json::Comment("ak")),
    VELQOR_F(Sk, "sk", json::OmitEmpty, json::Column("sk"), json::Comment("sk")),
    VELQOR_F(Type, "type", json::OmitEmpty, json::Column("type"), json::Type("smallint"), json::Comment("用户类型")),
    VELQOR_F(Industry, "industry", json::OmitEmpty, json::Column("industry"), json::Comment("行业")),
    VELQOR_F(Telephone, "telephone", json::OmitEmpty, json::Column("telephone"), json::Comment("电话")),
    VELQOR_F(Company, "company", json::OmitEmpty, json::Column("company"), json::Comment("公司")),
    VELQOR_F(Remarks, "remarks", json::OmitEmpty, json::Column("remarks"), json::Comment("备注")),
    VELQOR_F(Privileges, "privileges", json::OmitEmpty, json::Column("privileges"), json::Comment("权限")),
    VELQOR_F(CreateTime, "createTime", json::OmitEmpty, json::Column("createTime"), json::NotNull, json::AutoCreateTime, json::Comment("表创建时间")),
    VELQOR_F(Status, "status", json::OmitEmpty, json::Column("status"), json::Comment("状态")),
    VELQOR_F(TableFieldsSetting, "tableFieldsSetting", json::OmitEmpty, json::Column("tableFieldsSetting"), json::Comment("tableFieldsSetting")))
};

// Stored form of a project. It refers to its account by id alone, where the twin holds a nested
// object.
struct Project {
  std::string Id;
  std::string Name;
  // The account's id, taken from User->Id of the twin. Both the JSON key and the column are
  // "user", not the member's name.
  std::string UserText;
  std::optional<std::string> Industry;
  std::optional<std::string> Remarks;
  std::optional<json::Time> CreateTime;
  std::optional<bool> Default;
  std::optional<bool> Status;
  std::optional<std::string> BgColor;
  std::optional<std::string> ProjectType;
  std::optional<std::string> PlanId;
  std::optional<bool> HasSSO;
  std::optional<std::string> I18nProp;

  static constexpr std::string_view TableName() { return "project"; }

  // Name and UserText carry the same index name, idx_name_user. Unlike an account's name, a
  // project's name isn't marked Unique.
  VELQOR_FIELDS(Project,
    VELQOR_F(Id, "id", json::OmitEmpty, json::Column("id"), json::Size(24), json::PrimaryKey, json::NotNull, json::Unique, json::Comment("项目唯一标识")),
    VELQOR_F(Name, "name", json::OmitEmpty, json::Column("name"), json::Size(100), json::NotNull, json::Index{"idx_name_user"}, json::Comment("项目名称")),
    VELQOR_F(UserText, "user", json::OmitEmpty, json::Column("user"), json::Size(24), json::NotNull, json::Index{"idx_name_user"}, json::Comment("用户标识")),
    VELQOR_F(Industry, "industry", json::OmitEmpty, json::Column("industry"), json::Comment("行业")),
    VELQOR_F(Remarks, "remarks", json::OmitEmpty, json::Column("remarks"), json::Comment("备注")),
    VELQOR_F(CreateTime, "createTime", json::OmitEmpty, json::Column("createTime"), json::NotNull, json::AutoCreateTime, json::Comment("表创建时间")),
    VELQOR_F(Default, "default", json::OmitEmpty, json::Column("default"), json::Comment("状态")),
    VELQOR_F(Status, "status", json::OmitEmpty, json::Column("status"), json::Comment("状态")),
    VELQOR_F(BgColor, "bgColor", json::OmitEmpty, json::Column("bgColor")),
    VELQOR_F(ProjectType, "projectType", json::OmitEmpty, json::Column("projectType")),
    VELQOR_F(PlanId, "planId", json::OmitEmpty, json::Column("planId"), json::Comment("方案id")),
    VELQOR_F(HasSSO, "hasSSO", json::OmitEmpty, json::Column("hasSSO"), json::Comment("是否可免密登录")),
    VELQOR_F(I18nProp, "i18nProp", json::OmitEmpty, json::Column("i18nProp"), json::Comment("i18nProp")))
};

// Exchange form of an account: the time is text, and privileges and table settings are structured
// values instead of encoded text. FromEntity writes into the existing object, and members it
// doesn't mention keep their values, so start from a new twin.
struct SpmUserSchema {
  std::string Id;
  std::string Name;
  std::string Password;
  // Neither converter touches it, so a value given here doesn't reach the record.
  std::string Password1;
  std::string Ak;
  std::string Sk;
  // Wider than the column, so ToEntity can report an oversized number instead of storing another
  // one: 40000 fails there, as INT16_MAX is 32767.
  std::optional<int64_t> Type;
  std::optional<std::string> Industry;
  std::optional<std::string> Telephone;
  std::optional<std::string> Company;
  std::optional<std::string> Remarks;
  std::string CreateTime;
  std::optional<bool> Status;
  // Given but empty differs from not given: an empty list is still encoded and stored, a missing
  // one leaves the column unset.
  Given<std::vector<int64_t>> Privileges;
  // ProjectSchema is still incomplete here, which std::vector permits as long as the type is
  // complete before the vector's members are used. The converters neither fill nor store this
  // list.
  std::vector<ProjectSchema> Projects;
  // After a successful FromEntity this is set in either case, to an empty object when the column
  // is absent.
  Given<Object> TableFieldsSetting;

  // A new record from the twin.
  Result<entitys::SpmUser> ToEntity() const;
  // Fills this twin from the record; a missing record fails.
  Error FromEntity(const entitys::SpmUser* e);

  VELQOR_FIELDS(SpmUserSchema,
    VELQOR_F(Id, "id", json::OmitEmpty),
    VELQOR_F(Name, "name", json::OmitEmpty),
    VELQOR_F(Password, "password", json::OmitEmpty),
    VELQOR_F(Password1, "password1", json::OmitEmpty),
    VELQOR_F(Ak, "ak", json::OmitEmpty),
    VELQOR_F(Sk, "sk", json::OmitEmpty),
    VELQOR_F(Type, "type", json::OmitEmpty),
    VELQOR_F(Industry, "industry", json::OmitEmpty),
    VELQOR_F(Telephone, "telephone", json::OmitEmpty),
    VELQOR_F(Company, "company", json::OmitEmpty),
    VELQOR_F(Remarks, "remarks", json::OmitEmpty),
    VELQOR_F(CreateTime, "createTime", json::OmitEmpty),
    VELQOR_F(Status, "status", json::OmitEmpty),
    VELQOR_F(Privileges, "privileges", json::OmitEmpty),
    VELQOR_F(Projects, "projects", json::OmitEmpty),
    VELQOR_F(TableFieldsSetting, "tableFieldsSetting", json::OmitEmpty))
};

struct ProjectSchema {
  std::string Id;
  std::string Name;
  // May be null. ToEntity stores only its Id, and FromEntity puts a new twin here with just the Id
  // filled, so its other empty members say nothing about the account.
  std::shared_ptr<SpmUserSchema> User;
  std::optional<std::string> Industry;
  std::optional<bool> Status;
  std::optional<std::string> Remarks;
  std::optional<std::string> BgColor;
  std::optional<std::string> ProjectType;
  std::optional<std::string> PlanId;
  std::string CreateTime;
  std::optional<bool> Default;
  // Url and Collections are skipped by both converters, so code that needs them has to handle them
  // separately.
  std::string Url;
  Given<std::vector<std::string>> Collections;
  std::optional<bool> HasSSO;
  // FromEntity writes this only when the column is present; an absent column leaves the member as
  // it was.
  Given<Object> I18nProp;

  // A new record from the twin.
  Result<entitys::Project> ToEntity() const;
  // Fills this twin from the record; a missing record fails.
  Error FromEntity(const entitys::Project* e);

  VELQOR_FIELDS(ProjectSchema,
    VELQOR_F(Id, "id", json::OmitEmpty),
    VELQOR_F(Name, "name", json::OmitEmpty),
    VELQOR_F(User, "user", json::OmitEmpty),
    VELQOR_F(Industry, "industry", json::OmitEmpty),
    VELQOR_F(Status, "status", json::OmitEmpty),
    VELQOR_F(Remarks, "remarks", json::OmitEmpty),
    VELQOR_F(BgColor, "bgColor", json::OmitEmpty),
    VELQOR_F(ProjectType, "projectType", json::OmitEmpty),
    VELQOR_F(PlanId, "planId", json::OmitEmpty),
    VELQOR_F(CreateTime, "createTime", json::OmitEmpty),
    VELQOR_F(Default, "default", json::OmitEmpty),
    VELQOR_F(Url, "url", json::OmitEmpty),
    VELQOR_F(Collections, "collections", json::OmitEmpty),
    VELQOR_F(HasSSO, "hasSSO", json::OmitEmpty),
    VELQOR_F(I18nProp, "i18nProp", json::OmitEmpty))
};

}  // namespace velqor::service::entitys
