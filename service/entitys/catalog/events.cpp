/*
 * Copies events, event handlers, flows and themes between table records and their JSON twins,
 * member by member, with the conv helpers handling JSON text, times and nested records. ToEntity
 * fills a local record, so a failure returns the error and no half-built record. FromEntity writes
 * straight into the twin it is called on, after refusing a null record. Links are not symmetric:
 * an event's handlers are read from a record but not written to one, and a handler writes only the
 * id of its event.
 */
#include "service/entitys/catalog/events.h"

namespace velqor::service::entitys {

using conv::DecodeInto;
using conv::EncodeInto;
using conv::TextIfSet;
using conv::TextOf;

// ------------------------------------------------------------------ Event

Result<Event> EventSchema::ToEntity() const {
  Event e;
  e.Id = Id;
  e.Name = Name;
  VELQOR_RETURN_IF_ERROR(EncodeInto(Settings, e.Settings, "eventSchema field settings err, %s"));
  e.Type = TextIfSet(Type);
  // The twin's Handlers and HandlersIds are not copied, so both lists are empty in the new record.
  // The stored link is the EventID that a handler's own ToEntity sets.
  return e;
}

Error EventSchema::FromEntity(const entitys::Event* e) {
  if (!e) return errors::New("event is nil");
  Id = e->Id;
  Name = e->Name;
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->Settings, Settings, "event field settings err, %s"));
  Type = TextOf(e->Type);
  VELQOR_RETURN_IF_ERROR(conv::ListFrom(e->Handlers, Handlers, "event field handlers index [%d] err, %s"));
  // The ids go along with loaded handlers: a record without handlers leaves the twin's HandlersIds
  // as it was, even if the record has ids.
  if (!e->Handlers.empty()) HandlersIds = e->HandlersIds;
  return Error();
}

// ------------------------------------------------------------------ EventHandler

Result<EventHandler> EventHandlerSchema::ToEntity() const {
  EventHandler h;
  h.Id = Id;
  h.Handlername = Handlername;
  VELQOR_RETURN_IF_ERROR(
      EncodeInto(Settings, h.Settings, "eventHandlerSchema field Settings err, %s", true));
  h.Type = TextIfSet(Type);
  // Only the nested event's id enters the record; its other members are not converted and EventObj
  // stays null.
  h.EventID = conv::IdOfTwin(Event);
  return h;
}

Error EventHandlerSchema::FromEntity(const entitys::EventHandler* e) {
  if (!e) return errors::New("eventHandler is nil");
  Id = e->Id;
  Handlername = e->Handlername;
  Type = TextOf(e->Type);
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->Settings, Settings, "eventHandler field settings err, %s"));
  // The event comes from the loaded EventObj alone. EventID is not consulted, so a caller that
  // needs the link in the twin must load the event first.
  return conv::NestedFrom(e->EventObj, Event, "eventHandler field event err, %s");
}

// ------------------------------------------------------------------ Flow

Result<Flow> FlowSchema::ToEntity() const {
  // The type needs its namespace here because the member Flow hides it inside this class.
  entitys::Flow f;
  f.Id = Id;
  f.Name = Name;
  VELQOR_RETURN_IF_ERROR(EncodeInto(Flow, f.FlowText, "flowSchema field flow err, %s"));
  f.NotSaveLog = NotSaveLog;
  VELQOR_RETURN_IF_ERROR(EncodeInto(Settings, f.Settings, "flowSchema field settings err, %s", true));
  f.Type = TextIfSet(Type);
  f.Disable = Disable;
  f.IsDelete = IsDelete;
  f.Invalid = Invalid;
  f.HasNoPublish = HasNoPublish;
  // Unlike most records, a flow's four times all come from the twin.
  VELQOR_RETURN_IF_ERROR(conv::TimeInto(CreateTime, f.CreateTime, "flowSchema field createTime err, %s"));
  VELQOR_RETURN_IF_ERROR(conv::TimeInto(ModifyTime, f.ModifyTime, "flowSchema field modifyTime err, %s"));
  VELQOR_RETURN_IF_ERROR(conv::TimeInto(StartTime, f.StartTime, "flowSchema field startTime err, %s"));
  VELQOR_RETURN_IF_ERROR(conv::TimeInto(EndTime, f.EndTime, "flowSchema field endTime err, %s"));
  VELQOR_RETURN_IF_ERROR(EncodeInto(Extra, f.Extra, "flowSchema field extra err, %s"));
  VELQOR_RETURN_IF_ERROR(EncodeInto(PublishFlow, f.PublishFlow, "flowSchema field publishFlow err, %s"));
  f.Status = TextIfSet(Status);
  VELQOR_RETURN_IF_ERROR(EncodeInto(I18nProp, f.I18nProp, "flowSchema field I18nProp err, %s"));
  return f;
}

// Both overloads share one expiry rule, so the resulting Invalid can depend on the moment of the
// conversion.
Error FlowSchema::FromEntity(const entitys::Flow* e) { return FromEntity(e, *Clock::Real()); }

Error FlowSchema::FromEntity(const entitys::Flow* e, const Clock& clock) {
  if (!e) return errors::New("flow is nil");
  Id = e->Id;
  Name = e->Name;
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->FlowText, Flow, "flow field flow err, %s"));
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->Settings, Settings, "flow field settings err, %s"));
  Type = TextOf(e->Type);
  Disable = e->Disable;
  NotSaveLog = e->NotSaveLog;
  IsDelete = e->IsDelete;
  // The stored flag is copied before the expiry test below; in the other order this line would
  // undo the test's result.
  Invalid = e->Invalid;
  HasNoPublish = e->HasNoPublish;
  CreateTime = conv::FormatTime(e->CreateTime);
  ModifyTime = conv::FormatTime(e->ModifyTime);
  StartTime = conv::FormatTime(e->StartTime);
  EndTime = conv::FormatTime(e->EndTime);
  // With an end of 12:00:05.200, a clock at 12:00:05.900 compares 5 with 5 and the flow stays as
  // stored; at 12:00:06.000 it compares 5 with 6 and Invalid becomes true. The test never clears a
  // stored true, and a flow without an end time does not expire. The record itself is not changed,
  // but a later ToEntity of this twin carries the flag into a new one.
  if (e->EndTime) {
    using std::chrono::floor;
    using std::chrono::seconds;
    // Whole seconds on both sides: an end time within the current second has not passed.
    if (floor<seconds>(e->EndTime->Instant()) < floor<seconds>(clock.Now())) Invalid = true;
  }
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->Extra, Extra, "flow field extra err, %s"));
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->PublishFlow, PublishFlow, "flow field publishFlow err, %s"));
  Status = TextOf(e->Status);
  return DecodeInto(e->I18nProp, I18nProp, "flow field I18nProp err, %s");
}

// ------------------------------------------------------------------ Theme

Result<Theme> ThemeSchema::ToEntity() const {
  Theme t;
  t.Id = Id;
  t.Name = Name;
  if (Config) {
    // "config" is not optional: without an object it holds an empty text.
    auto text = conv::Encode(*Config);
    if (!text.ok()) return conv::Fail("themeSchema field config err, %s", text.error());
    t.Config = std::move(*text);
  }
  t.ThemeType = TextIfSet(ThemeType);
  VELQOR_RETURN_IF_ERROR(EncodeInto(I18nProp, t.I18nProp, "themeSchema field I18nProp err, %s"));
  return t;
}

Error ThemeSchema::FromEntity(const entitys::Theme* e) {
  if (!e) return errors::New("theme is nil");
  Id = e->Id;
  Name = e->Name;
  // Empty text is how ToEntity stores a theme without a config, so it is not decoded, and the
  // twin's Config is left as it was.
  if (!e->Config.empty()) {
    Object config;
    // Decoding goes through a local object, so text that fails to decode does not disturb Config.
    if (Error err = conv::Decode(e->Config, config)) return conv::Fail("theme field config err, %s", err);
    Config = std::move(config);
  }
  ThemeType = TextOf(e->ThemeType);
  return DecodeInto(e->I18nProp, I18nProp, "theme field I18nProp err, %s");
}

}  // namespace velqor::service::entitys
