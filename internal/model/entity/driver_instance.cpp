/*
 * Converts a driver instance between its API form and its database row, where the object members
 * are kept as JSON text and the user as an id alone. ToEntity and FromEntity stop at the first
 * member that does not convert and name it in the fault. State, version, url and tables have no
 * place in the row, so a round trip loses them.
 */
#include "internal/model/entity/driver_instance.h"

#include "errors/format.h"
#include "service/util/timex/timex.h"

namespace velqor::entity {

namespace {

namespace timex = service::util::timex;

constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";

// A JSON object member stored as its text.
Result<std::optional<std::string>> StoredText(const JsonObject& v, std::string field) {
  // Only null counts as absent here; an empty object is stored as "{}", so a change can clear a
  // setting.
  if (!v.present()) return std::optional<std::string>();
  auto text = json::MarshalDynamic(v.value);
  if (!text.ok())
    return errors::Wrap400Response(text.error(), kCodeInstanceConvert, std::move(field));
  return std::optional<std::string>(std::move(text).value());
}

// Decoded as a member of the API form is: a stored text that is no object fails.
Result<JsonObject> StoredObject(const std::string& text, std::string field) {
  JsonObject v;
  if (Error e = json::Unmarshal(text, v))
    return errors::Wrap400Response(e, kCodeInstanceConvert, std::move(field));
  return v;
}

}  // namespace

json::Raw UserWithID(std::string_view id) {
  nlohmann::json user = {{"id", std::string(id)}};
  auto text = json::MarshalDynamic(user);
  // An id that cannot be encoded gives an empty record instead of a fault.
  return json::Raw{text.ok() ? *text : std::string()};
}

std::string UserID(const json::Raw& user) {
  if (user.text.empty()) return "";
  auto v = json::ParseDynamic(user.text);
  // An unreadable user record counts as one without an id, so a bad user never fails the
  // conversion.
  if (!v.ok() || !v->is_object()) return "";
  auto it = v->find("id");
  return it != v->end() && it->is_string() ? it->get<std::string>() : "";
}

Result<DriverInstance> ToEntity(const DriverInstanceSchema& s) {
  DriverInstance row;
  row.ID = s.ID;
  row.Name = s.Name;
  row.GroupId = s.GroupId;
  row.DriverType = s.DriverType;
  row.RunMode = s.RunMode;
  // A user given without a text id stores an empty text, not NULL; FromEntity leaves the user out
  // in both cases.
  if (!s.User.empty()) row.UserId = UserID(s.User);
  if (!s.Distributed.empty()) row.Distributed = s.Distributed;
  row.Debug = s.Debug;
  row.Disable = s.Disable;
  row.IsDriverTemplate = s.IsDriverTemplate;
  VELQOR_ASSIGN_OR_RETURN(row.Device, StoredText(s.Device, "device"));
  VELQOR_ASSIGN_OR_RETURN(row.Template, StoredText(s.Template, "template"));
  VELQOR_ASSIGN_OR_RETURN(auto reload, StoredText(s.AutoReload, "autoReload"));
  // This column is a plain text, not an optional, so an absent object stays an empty text, which
  // FromEntity reads as absent.
  if (reload) row.AutoReload = std::move(*reload);
  if (!s.CreateTime.empty()) {
    auto t = timex::ConvertStringToTime(timex::FormatTimeFormat(s.CreateTime), s.CreateTime,
                                        timex::Zone::Local());
    if (!t.ok()) return errors::Wrap400Response(t.error(), kCodeInstanceConvert, "createTime");
    row.CreateTime = *t;
  }
  return row;
}

Result<DriverInstanceSchema> FromEntity(const DriverInstance& row) {
  DriverInstanceSchema s;
  s.ID = row.ID;
  s.Name = row.Name;
  s.GroupId = row.GroupId;
  s.DriverType = row.DriverType;
  s.RunMode = row.RunMode;
  s.Debug = row.Debug;
  // The form has no third state for these two flags: NULL in the row reads as false, and ToEntity
  // then writes false back.
  if (row.Disable) s.Disable = *row.Disable;
  if (row.IsDriverTemplate) s.IsDriverTemplate = *row.IsDriverTemplate;
  if (row.Distributed) s.Distributed = *row.Distributed;
  // An empty text is not a JSON document and would fail to decode, so it is treated like NULL.
  if (row.Device && !row.Device->empty()) {
    VELQOR_ASSIGN_OR_RETURN(s.Device, StoredObject(*row.Device, "device"));
  }
  if (row.Template && !row.Template->empty()) {
    VELQOR_ASSIGN_OR_RETURN(s.Template, StoredObject(*row.Template, "template"));
  }
  if (!row.AutoReload.empty()) {
    VELQOR_ASSIGN_OR_RETURN(s.AutoReload, StoredObject(row.AutoReload, "autoReload"));
  }
  if (row.UserId && !row.UserId->empty()) s.User = UserWithID(*row.UserId);
  if (row.CreateTime) s.CreateTime = timex::Format(*row.CreateTime, kRFC3339);
  return s;
}

}  // namespace velqor::entity
