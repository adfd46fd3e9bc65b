/*
 * Converts accounts and projects between their stored records and the twins used for JSON.
 * ToEntity builds a new record, parsing time text and encoding structured settings as text;
 * FromEntity does the reverse into the existing twin. Both stop at the first field that fails and
 * return an error with status 400, a code for the kind of object and, for a failed field, its JSON
 * key. After a failed FromEntity the twin may be partly filled, so its content counts only on
 * success.
 */
#include "service/entitys/catalog/accounts.h"

#include <cstdint>

#include "errors/format.h"

namespace velqor::service::entitys {

using conv::TextOf;

// Codes and texts of the account and project converters.
inline constexpr int64_t kCodeAccountField = 110080020;
// Reported when FromEntity gets a null record; kCodeAccountField covers a single field that fails
// to convert.
inline constexpr int64_t kCodeAccountMissing = 110080021;
inline constexpr std::string_view kMsgAccountMissing = "用户对象为空";
inline constexpr int64_t kCodeProjectField = 110050025;
inline constexpr int64_t kCodeProjectMissing = 110050026;
inline constexpr std::string_view kMsgProjectMissing = "项目对象为空";

namespace {

}  // namespace

// ------------------------------------------------------------------ SpmUser

Result<SpmUser> SpmUserSchema::ToEntity() const {
  SpmUser u;
  u.Id = Id;
  u.Name = Name;
  u.Password = Password;
  u.Ak = Ak;
  u.Sk = Sk;
  if (Type) {
    // The column holds a small integer: a wider code would be stored as another one.
    if (*Type < INT16_MIN || *Type > INT16_MAX) {
      return errors::Wrap400Response(
          errors::Errorf("type %d out of range [%d, %d]", *Type, INT16_MIN, INT16_MAX),
          kCodeAccountField, "type");
    }
    // The check above makes this cast lossless; without it 40000 would be stored as -25536.
    u.Type = static_cast<int16_t>(*Type);
  }
  u.Industry = Industry;
  u.Telephone = Telephone;
  u.Company = Company;
  u.Remarks = Remarks;
  u.Status = Status;
  // An empty text isn't an error: it leaves the record's time unset.
  if (!CreateTime.empty()) {
    auto t = conv::ParseTime(CreateTime);
    if (!t.ok()) return errors::Wrap400Response(t.error(), kCodeAccountField, "createTime");
    u.CreateTime = *t;
  }
  if (Privileges) {
    auto text = conv::Encode(*Privileges);
    if (!text.ok()) return errors::Wrap400Response(text.error(), kCodeAccountField, "privileges");
    u.Privileges = std::move(*text);
  }
  if (TableFieldsSetting) {
    auto text = conv::Encode(*TableFieldsSetting);
    if (!text.ok())
      return errors::Wrap400Response(text.error(), kCodeAccountField, "tableFieldsSetting");
    u.TableFieldsSetting = std::move(*text);
  }
  return u;
}

// Fills this object in place and leaves Password1 and Projects alone, as the record has no
// counterpart for them.
Error SpmUserSchema::FromEntity(const entitys::SpmUser* e) {
  if (!e) {
    return errors::NewResponseWithField(400, "", kCodeAccountMissing, nlohmann::json::object(), "%s",
                                        kMsgAccountMissing);
  }
  // "password" and "sk" stay empty: a form made from a stored account never carries them.
  Id = e->Id;
  Name = e->Name;
  Ak = e->Ak;
  if (e->Type) Type = *e->Type; else Type.reset();
  Industry = e->Industry;
  Telephone = e->Telephone;
  Company = e->Company;
  Remarks = e->Remarks;
  Status = e->Status;
  CreateTime = conv::FormatTime(e->CreateTime);
  if (e->Privileges) {
    std::vector<int64_t> list;
    if (Error err = conv::Decode(*e->Privileges, list))
      return errors::Wrap400Response(err, kCodeAccountField, "privileges");
    Privileges = std::move(list);
  }
  Object settings;
  if (e->TableFieldsSetting) {
    if (Error err = conv::Decode(*e->TableFieldsSetting, settings)) {
      return errors::Wrap400Response(err, kCodeAccountField, "tableFieldsSetting");
    }
  }
  // Assigned even when the column is absent, which gives an empty object. Privileges above is set
  // only when its column is present.
  TableFieldsSetting = std::move(settings);
  return Error();
}

// ------------------------------------------------------------------ Project

Result<Project> ProjectSchema::ToEntity() const {
  Project p;
  p.Id = Id;
  p.Name = Name;
  p.Industry = Industry;
  p.Remarks = Remarks;
  p.Status = Status;
  p.Default = Default;
  p.HasSSO = HasSSO;
  p.BgColor = BgColor;
  p.ProjectType = ProjectType;
  p.PlanId = PlanId;
  if (!CreateTime.empty()) {
    auto t = conv::ParseTime(CreateTime);
    if (!t.ok()) return errors::Wrap400Response(t.error(), kCodeProjectField, "createTime");
    p.CreateTime = *t;
  }
  // Only the id of the nested account is stored. A null User or an empty id leaves UserText empty
  // without an error.
  if (User && !User->Id.empty()) p.UserText = User->Id;
  if (I18nProp) {
    auto text = conv::Encode(*I18nProp);
    if (!text.ok()) return errors::Wrap400Response(text.error(), kCodeProjectField, "i18nProp");
    p.I18nProp = std::move(*text);
  }
  return p;
}

Error ProjectSchema::FromEntity(const entitys::Project* e) {
  if (!e) return errors::New400Response(kCodeProjectMissing, "%s", kMsgProjectMissing);
  Id = e->Id;
  Name = e->Name;
  Industry = e->Industry;
  Remarks = e->Remarks;
  Default = e->Default;
  HasSSO = e->HasSSO;
  BgColor = e->BgColor;
  ProjectType = e->ProjectType;
  PlanId = e->PlanId;
  CreateTime = conv::FormatTime(e->CreateTime);
  Status = e->Status;
  // A new twin replaces the pointer, so other holders of the previous User don't see it change.
  // Only the id is known here; the account itself isn't loaded.
  User = std::make_shared<SpmUserSchema>();
  User->Id = e->UserText;
  if (e->I18nProp) {
    Object o;
    if (Error err = conv::Decode(*e->I18nProp, o))
      return errors::Wrap400Response(err, kCodeProjectField, "i18nProp");
    I18nProp = std::move(o);
  }
  return Error();
}

}  // namespace velqor::service::entitys
