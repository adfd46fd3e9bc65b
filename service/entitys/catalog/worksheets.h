// Catalogues, dashboards, sites and worksheet definitions. A catalogue points to its site and
// user, a dashboard to its site, user, worksheet and catalogue, a site to its dashboard and
// theme, a worksheet to its catalogue and creator. The conventions of events.h hold;
// ToEntity of a catalogue or a dashboard cannot fail (a member that cannot be encoded is
// left out), and a worksheet whose creator does not convert gets an empty creator.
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
#include "service/entitys/catalog/users.h"

namespace velqor::service::entitys {

// Describes catalogues, dashboards, sites and worksheets twice, as a stored record and as a Schema
// twin that carries the same data as nested JSON. FromEntity fills a twin from a record and
// ToEntity builds a record from a twin. Apart from a catalogue's parent and a dashboard's table
// data, a record holds a relation as an id with a column plus a pointer without one, while the
// twin holds just the nested twin. Several settings kept as text in the record are structured
// values in the twin. The types refer to each other in rings, such as site to dashboard and back,
// hence the declarations ahead of use.
struct Catalog;
struct Dashboard;
struct Site;
struct Table;
// The twins form the same rings as the records. A shared_ptr member accepts a type that is only
// declared so far; holding a twin by value would need its full definition, which no order of these
// structs could provide.
struct CatalogSchema;
struct DashboardSchema;
struct SiteSchema;
struct TableSchema;

// The operations of a worksheet's data interface, one text each.
struct DataServiceOp {
  // These are plain strings, so an operation that was never set and one set to an empty text look
  // the same. The struct must be fully defined before TableSchema, which holds it by value inside
  // a std::optional; a forward declaration would not be enough there.
  std::string Create, CreateMany, Delete, DeleteMany, Update, UpdateMany, Replace, Get, GetMany,
      Count;

  // No entry asks for json::OmitEmpty, unlike the field lists of the four records below. There are
  // no column options either, because a record stores this whole group as one text in
  // Table::DataSource.
  VELQOR_FIELDS(DataServiceOp, VELQOR_F(Create, "create"), VELQOR_F(CreateMany, "createMany"),
                VELQOR_F(Delete, "delete"), VELQOR_F(DeleteMany, "deleteMany"),
                VELQOR_F(Update, "update"), VELQOR_F(UpdateMany, "updateMany"),
                VELQOR_F(Replace, "replace"), VELQOR_F(Get, "get"), VELQOR_F(GetMany, "getMany"),
                VELQOR_F(Count, "count"))
};

// The stored form of a catalogue. Id and Name are plain strings with NotNull columns, while
// members that may be absent are std::optional, so a missing value stays distinct from an empty
// one.
struct Catalog {
  std::string Id;
  std::string Name;
  std::optional<std::string> Type;
  // Three names meet here: the id has the JSON key "userID" and the column "user", while the JSON
  // key "user" belongs to UserObj. A query therefore filters on "user", and JSON readers find the
  // id under "userID". SiteID and SiteObj follow the same pattern.
  std::string UserID;
  // Plain text in the record under the JSON key "parent". The twin uses that same key for a JSON
  // value and has "parentId" for a text, so JSON of the two forms is not interchangeable.
  std::string Parent;
  // A fractional position can fall between two neighbours: 1.5 sorts between 1 and 2 without
  // renumbering either. Unset is distinct from position 0.
  std::optional<double> Order;
  std::optional<json::Time> CreateTime;
  std::string SiteID;
  std::optional<std::string> I18nProp;
  // Has no column, so setting the pointer alone does not change the stored link; that lives in
  // UserID. The pointer may be null while the id is set, so test it before use.
  std::shared_ptr<User> UserObj;
  // Free-form JSON rather than a shared_ptr to Catalog. It starts as JSON null, and calling at()
  // with a key on null throws, so check is_object() before reading members.
  nlohmann::json ParentObj;
  std::shared_ptr<Site> SiteObj;

  // The view refers to a string literal, which lives for the whole program, so callers may keep
  // it.
  static constexpr std::string_view TableName() { return "catalog"; }

  // Each entry ties a member to its JSON key and, unless it has json::SkipColumn, to its column. A
  // new member needs its own entry here to get either. Index names are built from the table and
  // the column, not from the member: UserID with column "user" gives idx_catalog_user.
  VELQOR_FIELDS(Catalog,
    VELQOR_F(Id, "id", json::OmitEmpty, json::Column("id"), json::PrimaryKey, json::NotNull, json::Unique, json::Comment("目录唯一标识")),
    VELQOR_F(Name, "name", json::OmitEmpty, json::Column("name"), json::NotNull, json::Comment("目录名称")),
    VELQOR_F(Type, "type", json::OmitEmpty, json::Column("type"), json::Comment("类型")),
    VELQOR_F(UserID, "userID", json::OmitEmpty, json::Column("user"), json::Size(24), json::Index{"idx_catalog_user"}, json::Comment("用户ID")),
    VELQOR_F(Parent, "parent", json::OmitEmpty, json::Column("parent"), json::Comment("父级部门")),
    VELQOR_F(Order, "order", json::OmitEmpty, json::Column("order"), json::Comment("排序")),
    VELQOR_F(CreateTime, "createTime", json::OmitEmpty, json::Column("createTime"), json::NotNull, json::AutoCreateTime, json::Comment("创建时间")),
    VELQOR_F(SiteID, "siteID", json::OmitEmpty, json::Column("site"), json::Size(24), json::Index{"idx_catalog_site"}, json::Comment("站点ID")),
    VELQOR_F(I18nProp, "i18nProp", json::OmitEmpty, json::Column("i18nProp"), json::Comment("i18nProp")),
    VELQOR_F(UserObj, "user", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(ParentObj, "parentObj", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(SiteObj, "site", json::OmitEmpty, json::SkipColumn))
};

// The stored form of a dashboard. It links to four other records through id members and carries
// matching pointers for them; the ids are what the columns hold.
struct Dashboard {
  std::string Id;
  std::string Name;
  std::optional<std::string> Cover;
  std::optional<std::string> NeedPermission;
  std::optional<std::string> Remark;
  std::optional<std::string> DraftStatus;
  std::optional<std::string> Draft;
  // Held as text here but as a JSON value in the twin, so a conversion has to encode or parse it.
  // Draft, by contrast, is text in both forms.
  std::optional<std::string> Data;
  std::optional<std::string> DashboardModel;
  // Three states: unset, false and true. Test has_value() or compare with a value, since using the
  // optional itself as a condition yields true even when it holds false.
  std::optional<bool> Focus;
  std::optional<bool> IsDelete;
  std::optional<bool> NotShowCode;
  std::optional<json::Time> CreateTime;
  std::optional<json::Time> ModifyTime;
  std::string SiteID;
  std::string UserID;
  std::string TableID;
  // The id of one worksheet record, stored in the column "tableData". The JSON key "tableData"
  // belongs to the TableData member instead, so the same word means an id in the database and a
  // JSON value in the record's JSON.
  std::string TableDataID;
  std::string CatalogID;
  std::optional<std::string> Settings;
  std::optional<bool> Autosave;
  std::optional<std::string> ApplyStyle;
  std::optional<std::string> Resource;
  std::optional<std::string> I18nProp;
  std::optional<std::string> UsePlace;
  std::optional<std::string> ViewType;
  std::optional<int64_t> MinRefreshCycle;
  // The pointers share ownership. Site can point to a dashboard in turn, so do not link the same
  // two objects both ways: each would keep the other alive and neither would be freed. A separate
  // Site object without the link back avoids this.
  std::shared_ptr<Site> SiteObj;
  std::shared_ptr<User> UserObj;
  std::shared_ptr<Table> TableObj;
  std::shared_ptr<Catalog> CatalogObj;
  // Without a column and without a fixed type, because the fields of a worksheet record depend on
  // the worksheet. It is JSON null until filled; the stored link is TableDataID.
  nlohmann::json TableData;
  // Has no column, so it does not persist with the dashboard. It has a JSON key in the record,
  // whereas the twin marks its own copy json::SkipJSON.
  std::string VerifyValue;

  static constexpr std::string_view TableName() { return "dashboard"; }

  // The columns "table" and "user" are reserved words in standard SQL, so a hand-written query has
  // to quote them. TableID and TableDataID are indexed like the other links but set no
  // json::Size(24); keep that difference in mind when adding a link by copying an entry.
  VELQOR_FIELDS(Dashboard,
    VELQOR_F(Id, "id", json::OmitEmpty, json::Column("id"), json::PrimaryKey, json::NotNull, json::Unique, json::Comment("画面标识")),
    VELQOR_F(Name, "name", json::OmitEmpty, json::Column("name"), json::NotNull, json::Comment("画面名称")),
    VELQOR_F(Cover, "cover", json::OmitEmpty, json::Column("cover"), json::Comment("画面图标")),
    VELQOR_F(NeedPermission, "needPermission", json::OmitEmpty, json::Column("needPermission"), json::Comment("需要的权限")),
    VELQOR_F(Remark, "remark", json::OmitEmpty, json::Column("remark"), json::Comment("备注")),
    VELQOR_F(DraftStatus, "draftStatus", json::OmitEmpty, json::Column("draftStatus"), json::Comment("画面草稿状态")),
    VELQOR_F(Draft, "draft", json::OmitEmpty, json::Column("draft"), json::Comment("画面草稿内容")),
    VELQOR_F(Data, "data", json::OmitEmpty, json::Column("data"), json::Comment("画面数据")),
    VELQOR_F(DashboardModel, "dashboardModel", json::OmitEmpty, json::Column("dashboardModel"), json::Comment("dashboardModel")),
    VELQOR_F(Focus, "focus", json::OmitEmpty, json::Column("focus"), json::Comment("关注")),
    VELQOR_F(IsDelete, "isDelete", json::OmitEmpty, json::Column("isDelete"), json::Comment("回收")),
    VELQOR_F(NotShowCode, "notShowCode", json::OmitEmpty, json::Column("notShowCode"), json::Comment("不显示验证码")),
    VELQOR_F(CreateTime, "createTime", json::OmitEmpty, json::Column("createTime"), json::NotNull, json::AutoCreateTime, json::Comment("创建时间")),
    VELQOR_F(ModifyTime, "modifyTime", json::OmitEmpty, json::Column("modifyTime"), json::AutoUpdateTime, json::Comment("修改时间")),
    VELQOR_F(SiteID, "siteID", json::OmitEmpty, json::Column("site"), json::Size(24), json::Index{"idx_dashboard_site"}, json::Comment("站点ID")),
    VELQOR_F(UserID, "userID", json::OmitEmpty, json::Column("user"), json::Size(24), json::Index{"idx_dashboard_user"}, json::Comment("用户ID")),
    VELQOR_F(TableID, "tableID", json::OmitEmpty, json::Column("table"), json::Index{"idx_dashboard_table"}, json::Comment("工作表ID")),
    VELQOR_F(TableDataID, "tableDataID", json::OmitEmpty, json::Column("tableData"), json::Index{"idx_dashboard_tableData"}, json::Comment("工作表记录ID")),
    VELQOR_F(CatalogID, "catalogID", json::OmitEmpty, json::Column("catalog"), json::Size(24), json::Index{"idx_dashboard_catalog"}, json::Comment("目录ID")),
    VELQOR_F(Settings, "settings", json::OmitEmpty, json::Column("settings"), json::Comment("自定义内容")),
    VELQOR_F(Autosave, "autosave", json::OmitEmpty, json::Column("autosave"), json::Comment("字段保存")),
    VELQOR_F(ApplyStyle, "applyStyle", json::OmitEmpty, json::Column("applyStyle"), json::Comment("应用样式")),
    VELQOR_F(Resource, "resource", json::OmitEmpty, json::Column("resource"), json::Comment("资源")),
    VELQOR_F(I18nProp, "i18nProp", json::OmitEmpty, json::Column("i18nProp"), json::Comment("i18nProp")),
    VELQOR_F(UsePlace, "usePlace", json::OmitEmpty, json::Column("usePlace"), json::Comment("usePlace")),
    VELQOR_F(ViewType, "viewType", json::OmitEmpty, json::Column("viewType"), json::Comment("viewType")),
    VELQOR_F(MinRefreshCycle, "minRefreshCycle", json::OmitEmpty, json::Column("minRefreshCycle"), json::Comment("minRefreshCycle")),
    VELQOR_F(SiteObj, "site", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(UserObj, "user", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(TableObj, "table", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(CatalogObj, "catalog", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(TableData, "tableData", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(VerifyValue, "verifyValue", json::OmitEmpty, json::SkipColumn))
};

// The stored form of a site. Its Name is json::Unique, which the names of catalogues and
// dashboards are not, so a second site with the same name conflicts with that constraint.
struct Site {
  std::string Id;
  std::string Name;
  std::optional<std::string> Terminal;
  std::optional<std::string> TerminalType;
  std::optional<std::string> TerminalSize;
  // The JSON key is "dashboardId" with a small d at the end, while ThemeID uses "themeID". The
  // keys are matched as written, so unifying the spelling would change the JSON that clients see.
  std::string DashboardId;
  std::string ThemeID;
  std::optional<json::Time> CreateTime;
  // One text that holds the whole route list; the twin presents it as a vector of objects.
  // HomeRoute, Settings, TerminalSize and I18nProp are likewise texts here and single objects in
  // the twin.
  std::optional<std::string> Routes;
  std::optional<std::string> HomeRoute;
  std::optional<bool> IsDefault;
  std::optional<std::string> Settings;
  std::optional<std::string> I18nProp;
  std::optional<int64_t> MinRefreshCycle;
  // Points back into the ring, as a Dashboard has a SiteObj. Anything that walks these pointers
  // needs a stopping point, or a site and dashboard that refer to each other would be visited
  // without end.
  std::shared_ptr<Dashboard> DashboardObj;
  // Theme is declared by an included header, not among the declarations above, so removing that
  // include breaks this member.
  std::shared_ptr<Theme> ThemeObj;

  static constexpr std::string_view TableName() { return "site"; }

  // The columns "dashboard" and "theme" hold ids, while the JSON keys "dashboard" and "theme"
  // belong to the two pointer members at the end of the list, which have no column.
  VELQOR_FIELDS(Site,
    VELQOR_F(Id, "id", json::OmitEmpty, json::Column("id"), json::PrimaryKey, json::NotNull, json::Unique, json::Comment("站点唯一标识")),
    VELQOR_F(Name, "name", json::OmitEmpty, json::Column("name"), json::NotNull, json::Unique, json::Comment("站点名称")),
    VELQOR_F(Terminal, "terminal", json::OmitEmpty, json::Column("terminal"), json::Comment("适配终端")),
    VELQOR_F(TerminalType, "terminalType", json::OmitEmpty, json::Column("terminalType"), json::Comment("终端型号")),
    VELQOR_F(TerminalSize, "terminalSize", json::OmitEmpty, json::Column("terminalSize"), json::Comment("终端尺寸")),
    VELQOR_F(DashboardId, "dashboardId", json::OmitEmpty, json::Column("dashboard"), json::Size(24), json::Index{"idx_site_dashboard"}, json::Comment("画面ID")),
    VELQOR_F(ThemeID, "themeID", json::OmitEmpty, json::Column("theme"), json::Size(24), json::Index{"idx_site_theme"}, json::Comment("主题ID")),
    VELQOR_F(CreateTime, "createTime", json::OmitEmpty, json::Column("createTime"), json::NotNull, json::AutoCreateTime, json::Comment("创建时间")),
    VELQOR_F(Routes, "routes", json::OmitEmpty, json::Column("routes"), json::Comment("路由配置")),
    VELQOR_F(HomeRoute, "homeRoute", json::OmitEmpty, json::Column("homeRoute"), json::Comment("主路径")),
    VELQOR_F(IsDefault, "isDefault", json::OmitEmpty, json::Column("isDefault"), json::Comment("是否默认")),
    VELQOR_F(Settings, "settings", json::OmitEmpty, json::Column("settings"), json::Comment("参数配置")),
    VELQOR_F(I18nProp, "i18nProp", json::OmitEmpty, json::Column("i18nProp"), json::Comment("i18nProp")),
    VELQOR_F(MinRefreshCycle, "minRefreshCycle", json::OmitEmpty, json::Column("minRefreshCycle"), json::Comment("minRefreshCycle")),
    VELQOR_F(DashboardObj, "dashboard", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(ThemeObj, "theme", json::OmitEmpty, json::SkipColumn))
};

// The stored form of a worksheet definition: its field set-up, permissions and interface texts,
// not the rows entered in it.
struct Table {
  std::string Id;
  std::string Title;
  // Structured settings are stored as text and given a structure only in the twin. Code that edits
  // this member directly must write text that FromEntity can still read back.
  std::optional<std::string> Schema;
  std::optional<std::string> Permission;
  std::optional<json::Time> CreateTime;
  std::string CreatorID;
  // One text here, a list of strings in the twin. An unset optional means no value, which is not
  // the same as a text for an empty list.
  std::optional<std::string> Function;
  std::string CatalogID;
  std::optional<std::string> DefaultProperties;
  std::optional<double> Order;
  std::optional<std::string> ShowField;
  std::optional<std::string> Icon;
  std::optional<std::string> Draft;
  std::optional<std::string> DataSource;
  std::optional<std::string> I18nProp;
  std::optional<std::string> LanguageType;
  std::optional<std::string> Activeview;
  // Named without the Obj ending of the other pointers, because no type called Creator exists to
  // clash with. CatalogObj needs the ending: a member named Catalog would change what that name
  // means inside the struct.
  std::shared_ptr<User> Creator;
  std::shared_ptr<Catalog> CatalogObj;

  // TABLE is a reserved word in standard SQL, so a hand-written statement must quote this name, as
  // it must the column "order".
  static constexpr std::string_view TableName() { return "table"; }

  // The creator link takes three names: CreatorID has the JSON key "creatorID" and the column
  // "creator", while the JSON key "creator" belongs to the Creator pointer.
  VELQOR_FIELDS(Table,
    VELQOR_F(Id, "id", json::OmitEmpty, json::Column("id"), json::PrimaryKey, json::NotNull, json::Unique, json::Comment("工作表唯一标识")),
    VELQOR_F(Title, "title", json::OmitEmpty, json::Column("title"), json::NotNull, json::Comment("工作表标题")),
    VELQOR_F(Schema, "schema", json::OmitEmpty, json::Column("schema"), json::Comment("字段配置")),
    VELQOR_F(Permission, "permission", json::OmitEmpty, json::Column("permission"), json::Comment("权限配置")),
    VELQOR_F(CreateTime, "createTime", json::OmitEmpty, json::Column("createTime"), json::NotNull, json::AutoCreateTime, json::Comment("创建时间")),
    VELQOR_F(CreatorID, "creatorID", json::OmitEmpty, json::Column("creator"), json::Size(24), json::Index{"idx_table_creator"}, json::Comment("创建者ID")),
    VELQOR_F(Function, "function", json::OmitEmpty, json::Column("function"), json::Comment("功能")),
    VELQOR_F(CatalogID, "catalogID", json::OmitEmpty, json::Column("catalog"), json::Size(24), json::Index{"idx_table_catalog"}, json::Comment("目录ID")),
    VELQOR_F(DefaultProperties, "defaultProperties", json::OmitEmpty, json::Column("defaultProperties"), json::Comment("内置字段配置")),
    VELQOR_F(Order, "order", json::OmitEmpty, json::Column("order"), json::Comment("排序")),
    VELQOR_F(ShowField, "showField", json::OmitEmpty, json::Column("showField"), json::Comment("显示字段")),
    VELQOR_F(Icon, "icon", json::OmitEmpty, json::Column("icon"), json::Comment("图标")),
    VELQOR_F(Draft, "draft", json::OmitEmpty, json::Column("draft"), json::Comment("draft")),
    VELQOR_F(DataSource, "dataSource", json::OmitEmpty, json::Column("dataSource"), json::Comment("数据接口配置")),
    VELQOR_F(I18nProp, "i18nProp", json::OmitEmpty, json::Column("i18nProp"), json::Comment("i18nProp")),
    VELQOR_F(LanguageType, "languageType", json::OmitEmpty, json::Column("languageType"), json::Comment("语言选择")),
    VELQOR_F(Activeview, "activeview", json::OmitEmpty, json::Column("activeview"), json::Comment("activeview")),
    VELQOR_F(Creator, "creator", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(CatalogObj, "catalog", json::OmitEmpty, json::SkipColumn))
};

// The exchange form of a catalogue. Its fields have JSON keys but no columns, so storage changes
// belong in the Catalog record.
struct CatalogSchema {
  std::string Id;
  std::string Name;
  std::string Type;
  // Replaces both UserID and UserObj of the record: there is no separate id member, so the user's
  // id can only travel inside this nested twin. A null pointer means no user is given.
  std::shared_ptr<UserSchema> User;
  std::string ParentId;
  nlohmann::json Parent;
  std::optional<double> Order;
  // Text in the twin, json::Time in the record, so a conversion must format it in one direction
  // and parse it in the other.
  std::string CreateTime;
  std::shared_ptr<SiteSchema> Site;
  Given<Object> I18nProp;

  // A new record from the twin; it cannot fail.
  entitys::Catalog ToEntity() const;
  // Fills this twin from the record; a missing record fails.
  Error FromEntity(const entitys::Catalog* e);

  VELQOR_FIELDS(CatalogSchema,
    VELQOR_F(Id, "id", json::OmitEmpty),
    VELQOR_F(Name, "name", json::OmitEmpty),
    VELQOR_F(Type, "type", json::OmitEmpty),
    VELQOR_F(User, "user", json::OmitEmpty),
    VELQOR_F(ParentId, "parentId", json::OmitEmpty),
    VELQOR_F(Parent, "parent", json::OmitEmpty),
    VELQOR_F(Order, "order", json::OmitEmpty),
    VELQOR_F(CreateTime, "createTime", json::OmitEmpty),
    VELQOR_F(Site, "site", json::OmitEmpty),
    VELQOR_F(I18nProp, "i18nProp", json::OmitEmpty))
};

// The exchange form of a dashboard. Its members Site, User, Table and Catalog hide the record
// types of the same names inside the struct, which is why a record type needs the entitys:: prefix
// here. ToEntity returns a plain record, so it has no way to report a failure from the nested site
// or worksheet, whose own conversions return a Result.
struct DashboardSchema {
  std::string Id;
  std::string Name;
  // A plain string where the record has an optional, so an absent cover and an empty one cannot be
  // told apart once in the twin. The other plain texts that are optional in the record lose the
  // same distinction.
  std::string Cover;
  std::string NeedPermission;
  std::string Remark;
  std::string DraftStatus;
  std::string Draft;
  // Any JSON value is accepted, not only an object, in contrast to Settings. The default is null,
  // so check the kind before reading a key.
  nlohmann::json Data;
  std::string DashboardModel;
  std::optional<bool> Focus;
  std::optional<bool> IsDelete;
  std::optional<bool> NotShowCode;
  std::string CreateTime;
  std::string ModifyTime;
  std::shared_ptr<SiteSchema> Site;
  std::shared_ptr<UserSchema> User;
  // Stands for both TableData and TableDataID of the record, since the twin has no member for the
  // id alone.
  Given<Object> TableData;
  std::shared_ptr<TableSchema> Table;
  std::shared_ptr<CatalogSchema> Catalog;
  Given<Object> Settings;
  std::optional<bool> Autosave;
  // Stays optional, unlike Resource and the other plain texts, so that unset and empty remain
  // distinct in the twin.
  std::optional<std::string> ApplyStyle;
  std::string Resource;
  Given<Object> I18nProp;
  Given<Object> UsePlace;
  std::string ViewType;
  std::optional<int64_t> MinRefreshCycle;
  // Marked json::SkipJSON in the list below, so it does not travel in the twin's JSON; code that
  // needs it must set or read the member directly.
  std::string VerifyValue;

  // A new record from the twin; it cannot fail.
  entitys::Dashboard ToEntity() const;
  // Fills this twin from the record; a missing record fails.
  Error FromEntity(const entitys::Dashboard* e);

  VELQOR_FIELDS(DashboardSchema,
    VELQOR_F(Id, "id", json::OmitEmpty),
    VELQOR_F(Name, "name", json::OmitEmpty),
    VELQOR_F(Cover, "cover", json::OmitEmpty),
    VELQOR_F(NeedPermission, "needPermission", json::OmitEmpty),
    VELQOR_F(Remark, "remark", json::OmitEmpty),
    VELQOR_F(DraftStatus, "draftStatus", json::OmitEmpty),
    VELQOR_F(Draft, "draft", json::OmitEmpty),
    VELQOR_F(Data, "data", json::OmitEmpty),
    VELQOR_F(DashboardModel, "dashboardModel", json::OmitEmpty),
    VELQOR_F(Focus, "focus", json::OmitEmpty),
    VELQOR_F(IsDelete, "isDelete", json::OmitEmpty),
    VELQOR_F(NotShowCode, "notShowCode", json::OmitEmpty),
    VELQOR_F(CreateTime, "createTime", json::OmitEmpty),
    VELQOR_F(ModifyTime, "modifyTime", json::OmitEmpty),
    VELQOR_F(Site, "site", json::OmitEmpty),
    VELQOR_F(User, "user", json::OmitEmpty),
    VELQOR_F(TableData, "tableData", json::OmitEmpty),
    VELQOR_F(Table, "table", json::OmitEmpty),
    VELQOR_F(Catalog, "catalog", json::OmitEmpty),
    VELQOR_F(Settings, "settings", json::OmitEmpty),
    VELQOR_F(Autosave, "autosave", json::OmitEmpty),
    VELQOR_F(ApplyStyle, "applyStyle", json::OmitEmpty),
    VELQOR_F(Resource, "resource", json::OmitEmpty),
    VELQOR_F(I18nProp, "i18nProp", json::OmitEmpty),
    VELQOR_F(UsePlace, "usePlace", json::OmitEmpty),
    VELQOR_F(ViewType, "viewType", json::OmitEmpty),
    VELQOR_F(MinRefreshCycle, "minRefreshCycle", json::OmitEmpty),
    VELQOR_F(VerifyValue, "verifyValue", json::SkipJSON))
};

// The exchange form of a site. Its conversion returns a Result, unlike those of a catalogue or
// dashboard, so a caller must check for an error before using the record.
struct SiteSchema {
  std::string Id;
  std::string Name;
  std::string Terminal;
  std::string TerminalType;
  Given<Object> TerminalSize;
  std::shared_ptr<DashboardSchema> Dashboard;
  std::shared_ptr<ThemeSchema> Theme;
  std::string CreateTime;
  // A list of objects, where HomeRoute is a single one; the record keeps each as one text.
  Given<std::vector<Object>> Routes;
  Given<Object> HomeRoute;
  std::optional<bool> IsDefault;
  Given<Object> Settings;
  Given<Object> I18nProp;
  std::optional<int64_t> MinRefreshCycle;

  // A new record from the twin.
  Result<entitys::Site> ToEntity() const;
  // Fills this twin from the record; a missing record fails.
  Error FromEntity(const entitys::Site* e);

  VELQOR_FIELDS(SiteSchema,
    VELQOR_F(Id, "id", json::OmitEmpty),
    VELQOR_F(Name, "name", json::OmitEmpty),
    VELQOR_F(Terminal, "terminal", json::OmitEmpty),
    VELQOR_F(TerminalType, "terminalType", json::OmitEmpty),
    VELQOR_F(TerminalSize, "terminalSize", json::OmitEmpty),
    VELQOR_F(Dashboard, "dashboard", json::OmitEmpty),
    VELQOR_F(Theme, "theme", json::OmitEmpty),
    VELQOR_F(CreateTime, "createTime", json::OmitEmpty),
    VELQOR_F(Routes, "routes", json::OmitEmpty),
    VELQOR_F(HomeRoute, "homeRoute", json::OmitEmpty),
    VELQOR_F(IsDefault, "isDefault", json::OmitEmpty),
    VELQOR_F(Settings, "settings", json::OmitEmpty),
    VELQOR_F(I18nProp, "i18nProp", json::OmitEmpty),
    VELQOR_F(MinRefreshCycle, "minRefreshCycle", json::OmitEmpty))
};

// The exchange form of a worksheet definition, and the twin with the most structured settings: a
// conversion to the record must encode each of them to text, and returns a Result for when that
// fails.
struct TableSchema {
  std::string Id;
  std::string Title;
  Given<Object> Schema;
  Given<Object> Permission;
  std::string CreateTime;
  std::shared_ptr<UserSchema> Creator;
  Given<std::vector<std::string>> Function;
  std::shared_ptr<CatalogSchema> Catalog;
  Given<Object> DefaultProperties;
  std::optional<double> Order;
  std::string ShowField;
  std::string Icon;
  // An object here, although the Draft of a dashboard twin is plain text; code shared between the
  // two cannot treat them alike.
  Given<Object> Draft;
  Given<Object> I18nProp;
  Given<Object> LanguageType;
  // Absent as a whole when the optional is empty. Once present, its operations are plain strings,
  // so a missing single operation shows up only as an empty text.
  std::optional<DataServiceOp> DataSource;
  Given<Object> Activeview;

  // A new record from the twin.
  Result<entitys::Table> ToEntity() const;
  // Fills this twin from the record; a missing record fails.
  Error FromEntity(const entitys::Table* e);

  VELQOR_FIELDS(TableSchema,
    VELQOR_F(Id, "id", json::OmitEmpty),
    VELQOR_F(Title, "title", json::OmitEmpty),
    VELQOR_F(Schema, "schema", json::OmitEmpty),
    VELQOR_F(Permission, "permission", json::OmitEmpty),
    VELQOR_F(CreateTime, "createTime", json::OmitEmpty),
    VELQOR_F(Creator, "creator", json::OmitEmpty),
    VELQOR_F(Function, "function", json::OmitEmpty),
    VELQOR_F(Catalog, "catalog", json::OmitEmpty),
    VELQOR_F(DefaultProperties, "defaultProperties", json::OmitEmpty),
    VELQOR_F(Order, "order", json::OmitEmpty),
    VELQOR_F(ShowField, "showField", json::OmitEmpty),
    VELQOR_F(Icon, "icon", json::OmitEmpty),
    VELQOR_F(Draft, "draft", json::OmitEmpty),
    VELQOR_F(I18nProp, "i18nProp", json::OmitEmpty),
    VELQOR_F(LanguageType, "languageType", json::OmitEmpty),
    VELQOR_F(DataSource, "dataSource", json::OmitEmpty),
    VELQOR_F(Activeview, "activeview", json::OmitEmpty))
};

}  // namespace velqor::service::entitys
