// Events with their handlers, flow definitions and front-end themes: each a table record
// (columns, table name, the record's own JSON keys) and its JSON twin, the form in which it
// travels between the platform's services.
//
// Conversions: ToEntity builds a new record from the twin; FromEntity fills the twin from a
// record. Members are handled in a fixed order and the first one that fails ends the
// conversion with that member's message (the cause's text inside); a twin that FromEntity
// failed on keeps what was filled before and is to be discarded. Object and list members
// travel as compact JSON text in their columns (keys ascending), times are read in the shape
// their text shows and written as RFC 3339 with whole seconds and the local offset.
// A flow's FromEntity marks it invalid once its end time lies a whole second or more in the
// past (read from the clock given, the real one by default).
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
#include "base/clock.h"

namespace velqor::service::entitys {

struct Event;
struct EventHandler;
struct EventSchema;
struct EventHandlerSchema;

struct Event {
  std::string Id;
  std::string Name;
  std::optional<std::string> Settings;
  std::optional<std::string> Type;
  std::vector<EventHandler> Handlers;
  std::vector<std::string> HandlersIds;

  static constexpr std::string_view TableName() { return "event"; }

  VELQOR_FIELDS(Event,
    VELQOR_F(Id, "id", json::OmitEmpty, json::Column("id"), json::Size(24), json::PrimaryKey, json::NotNull, json::Unique, json::Comment("事件唯一标识")),
    VELQOR_F(Name, "name", json::OmitEmpty, json::Column("name"), json::Size(100), json::NotNull, json::Unique, json::Comment("事件名称")),
    VELQOR_F(Settings, "settings", json::OmitEmpty, json::Column("settings"), json::Comment("事件配置")),
    VELQOR_F(Type, "type", json::OmitEmpty, json::Column("type"), json::Comment("事件类型")),
    VELQOR_F(Handlers, "handlers", json::OmitEmpty, json::SkipColumn),
    VELQOR_F(HandlersIds, "handlersIds", json::OmitEmpty, json::SkipColumn))
};

struct EventHandler {
  std::string Id;
  std::string Handlername;
  std::optional<std::string> Settings;
  std::optional<std::string> Type;
  std::string EventID;
  std::shared_ptr<Event> EventObj;

  static constexpr std::string_view TableName() { return "event_handler"; }

  VELQOR_FIELDS(EventHandler,
    VELQOR_F(Id, "id", json::OmitEmpty, json::Column("id"), json::Size(24), json::PrimaryKey, json::NotNull, json::Unique, json::Comment("事件handle唯一标识")),
    VELQOR_F(Handlername, "handlername", json::OmitEmpty, json::Column("handlername"), json::Size(100), json::NotNull, json::Unique, json::Comment("事件handle名称")),
    VELQOR_F(Settings, "settings", json::OmitEmpty, json::Column("settings"), json::Comment("事件handle配置")),
    VELQOR_F(Type, "type", json::OmitEmpty, json::Column("type"), json::Comment("事件handle类型")),
    VELQOR_F(EventID, "eventID", json::OmitEmpty, json::Column("event"), json::Size(24), json::Index{"idx_event_handler_event"}, json::Comment("事件ID")),
    VELQOR_F(EventObj, "event", json::OmitEmpty, json::SkipColumn))
};

struct Flow {
  std::string Id;
  std::string Name;
  std::optional<std::string> FlowText;
  std::optional<std::string> Settings;
  std::optional<std::string> Type;
  std::optional<bool> Disable;
  std::optional<bool> IsDelete;
  std::optional<bool> Invalid;
  std::optional<bool> NotSaveLog;
  std::optional<json::Time> CreateTime;
  std::optional<json::Time> ModifyTime;
  std::optional<json::Time> StartTime;
  std::optional<json::Time> EndTime;
  std::optional<std::string> Extra;
  std::optional<std::string> PublishFlow;
  std::optional<std::string> Status;
  std::optional<bool> HasNoPublish;
  std::optional<std::string> I18nProp;

  static constexpr std::string_view TableName() { return "flow"; }

  VELQOR_FIELDS(Flow,
    VELQOR_F(Id, "id", json::OmitEmpty, json::Column("id"), json::Size(30), json::PrimaryKey, json::NotNull, json::Unique, json::Comment("流程唯一标识")),
    VELQOR_F(Name, "name", json::OmitEmpty, json::Column("name"), json::Size(100), json::NotNull, json::Unique, json::Comment("流程名称")),
    VELQOR_F(FlowText, "flow", json::OmitEmpty, json::Column("flow"), json::Comment("流程图形配置")),
    VELQOR_F(Settings, "settings", json::OmitEmpty, json::Column("settings"), json::Comment("流程配置")),
    VELQOR_F(Type, "type", json::OmitEmpty, json::Column("type"), json::Comment("流程类型")),
    VELQOR_F(Disable, "disable", json::OmitEmpty, json::Column("disable"), json::Comment("是否禁用")),
    VELQOR_F(IsDelete, "isDelete", json::OmitEmpty, json::Column("isDelete"), json::Comment("是否删除")),
    VELQOR_F(Invalid, "invalid", json::OmitEmpty, json::Column("invalid"), json::Comment("是否失效")),
    VELQOR_F(NotSaveLog, "notSaveLog", json::OmitEmpty, json::Column("notSaveLog"), json::Comment("是否存日志")),
    VELQOR_F(CreateTime, "createTime", json::OmitEmpty, json::Column("createTime"), json::NotNull, json::AutoCreateTime, json::Comment("创建时间")),
    VELQOR_F(ModifyTime, "modifyTime", json::OmitEmpty, json::Column("modifyTime"), json::AutoUpdateTime, json::Comment("修改时间")),
    VELQOR_F(StartTime, "startTime", json::OmitEmpty, json::Column("startTime"), json::Comment("开始时间")),
    VELQOR_F(EndTime, "endTime", json::OmitEmpty, json::Column("endTime"), json::Comment("结束时间")),
    VELQOR_F(Extra, "extra", json::OmitEmpty, json::Column("extra"), json::Comment("额外属性")),
    VELQOR_F(PublishFlow, "publishFlow", json::OmitEmpty, json::Column("publishFlow"), json::Comment("发布流程")),
    VELQOR_F(Status, "status", json::OmitEmpty, json::Column("status"), json::Comment("发布状态")),
    VELQOR_F(HasNoPublish, "hasNoPublish", json::OmitEmpty, json::Column("hasNoPublish"), json::Comment("是否发版过")),
    VELQOR_F(I18nProp, "i18nProp", json::OmitEmpty, json::Column("i18nProp"), json::Comment("i18nProp")))
};

struct Theme {
  std::string Id;
  std::string Name;
  std::string Config;
  std::optional<std::string> ThemeType;
  std::optional<std::string> I18nProp;

  static constexpr std::string_view TableName() { return "theme"; }

  VELQOR_FIELDS(Theme,
    VELQOR_F(Id, "id", json::OmitEmpty, json::Column("id"), json::PrimaryKey, json::NotNull, json::Unique, json::Comment("主题唯一标识")),
    VELQOR_F(Name, "name", json::OmitEmpty, json::Column("name"), json::NotNull, json::Unique, json::Comment("主题名称")),
    VELQOR_F(Config, "config", json::OmitEmpty, json::Column("config"), json::Comment("配置")),
    VELQOR_F(ThemeType, "themeType", json::OmitEmpty, json::Column("themeType"), json::Comment("主题类型")),
    VELQOR_F(I18nProp, "i18nProp", json::OmitEmpty, json::Column("i18nProp"), json::Comment("i18nProp")))
};

struct EventSchema {
  std::string Id;
  std::string Name;
  Given<Object> Settings;
  std::string Type;
  std::vector<EventHandlerSchema> Handlers;
  Given<std::vector<std::string>> HandlersIds;

  // A new record from the twin.
  Result<entitys::Event> ToEntity() const;
  // Fills this twin from the record; a missing record fails.
  Error FromEntity(const entitys::Event* e);

  VELQOR_FIELDS(EventSchema,
    VELQOR_F(Id, "id", json::OmitEmpty),
    VELQOR_F(Name, "name", json::OmitEmpty),
    VELQOR_F(Settings, "settings", json::OmitEmpty),
    VELQOR_F(Type, "type", json::OmitEmpty),
    VELQOR_F(Handlers, "handlers", json::OmitEmpty),
    VELQOR_F(HandlersIds, "handlersIds", json::OmitEmpty))
};

struct EventHandlerSchema {
  std::string Id;
  std::string Handlername;
  Given<Object> Settings;
  std::string Type;
  std::shared_ptr<EventSchema> Event;

  // A new record from the twin.
  Result<entitys::EventHandler> ToEntity() const;
  // Fills this twin from the record; a missing record fails.
  Error FromEntity(const entitys::EventHandler* e);

  VELQOR_FIELDS(EventHandlerSchema,
    VELQOR_F(Id, "id", json::OmitEmpty),
    VELQOR_F(Handlername, "handlername", json::OmitEmpty),
    VELQOR_F(Settings, "settings", json::OmitEmpty),
    VELQOR_F(Type, "type", json::OmitEmpty),
    VELQOR_F(Event, "event", json::OmitEmpty))
};

struct FlowSchema {
  std::string Id;
  std::string Name;
  Given<Object> Flow;
  Given<Object> Settings;
  std::string Type;
  std::optional<bool> Disable;
  std::optional<bool> IsDelete;
  std::optional<bool> Invalid;
  std::optional<bool> NotSaveLog;
  std::string CreateTime;
  std::string ModifyTime;
  std::string StartTime;
  std::string EndTime;
  Given<Object> Extra;
  Given<std::vector<Object>> PublishFlow;
  std::string Status;
  std::optional<bool> HasNoPublish;
  Given<Object> I18nProp;

  // A new record from the twin.
  Result<entitys::Flow> ToEntity() const;
  // Fills this twin from the record; a missing record fails.
  Error FromEntity(const entitys::Flow* e);
  // As FromEntity, with "now" read from the clock for the expiry of the end time.
  Error FromEntity(const entitys::Flow* e, const Clock& clock);

  VELQOR_FIELDS(FlowSchema,
    VELQOR_F(Id, "id", json::OmitEmpty),
    VELQOR_F(Name, "name", json::OmitEmpty),
    VELQOR_F(Flow, "flow", json::OmitEmpty),
    VELQOR_F(Settings, "settings", json::OmitEmpty),
    VELQOR_F(Type, "type", json::OmitEmpty),
    VELQOR_F(Disable, "disable", json::OmitEmpty),
    VELQOR_F(IsDelete, "isDelete", json::OmitEmpty),
    VELQOR_F(Invalid, "invalid", json::OmitEmpty),
    VELQOR_F(NotSaveLog, "notSaveLog", json::OmitEmpty),
    VELQOR_F(CreateTime, "createTime", json::OmitEmpty),
    VELQOR_F(ModifyTime, "modifyTime", json::OmitEmpty),
    VELQOR_F(StartTime, "startTime", json::OmitEmpty),
    VELQOR_F(EndTime, "endTime", json::OmitEmpty),
    VELQOR_F(Extra, "extra", json::OmitEmpty),
    VELQOR_F(PublishFlow, "publishFlow", json::OmitEmpty),
    VELQOR_F(Status, "status", json::OmitEmpty),
    VELQOR_F(HasNoPublish, "hasNoPublish", json::OmitEmpty),
    VELQOR_F(I18nProp, "i18nProp", json::OmitEmpty))
};

struct ThemeSchema {
  std::string Id;
  std::string Name;
  Given<Object> Config;
  std::string ThemeType;
  Given<Object> I18nProp;

  // A new record from the twin.
  Result<entitys::Theme> ToEntity() const;
  // Fills this twin from the record; a missing record fails.
  Error FromEntity(const entitys::Theme* e);

  VELQOR_FIELDS(ThemeSchema,
    VELQOR_F(Id, "id", json::OmitEmpty),
    VELQOR_F(Name, "name", json::OmitEmpty),
    VELQOR_F(Config, "config", json::OmitEmpty),
    VELQOR_F(ThemeType, "themeType", json::OmitEmpty),
    VELQOR_F(I18nProp, "i18nProp", json::OmitEmpty))
};

}  // namespace velqor::service::entitys
