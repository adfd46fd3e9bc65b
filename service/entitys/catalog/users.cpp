/*
 * Converts users, departments and roles between their JSON twins and their table records. Each
 * ToEntity builds a new record and returns it or the first error, while each FromEntity overwrites
 * the twin in place. Nested values cross as JSON text, and times as formatted text. The directions
 * are not mirror images: creation and modification times and the lists of related records are only
 * read from a record, and passwords are only written to one.
 */
#include "service/entitys/catalog/users.h"

namespace velqor::service::entitys {

using conv::DecodeInto;
using conv::DecodeRaw;
using conv::EncodeInto;
using conv::EncodeRaw;
using conv::TextIfSet;
using conv::TextOf;
using conv::TimeInto;

namespace {

// Decoded when set, an empty object when not.
Error DecodeOrEmpty(const std::optional<std::string>& column, Given<Object>& v,
                    std::string_view message) {
  // Tests for a missing column, not for an empty one: a column set to "" still goes to DecodeInto.
  if (!column) {
    v = Object{};
    return Error();
  }
  return DecodeInto(column, v, message);
}

}  // namespace

// ------------------------------------------------------------------ User

Result<User> UserSchema::ToEntity() const {
  // Returned only at the end, so when a step fails the half-built record is dropped and the caller
  // gets just the error. Department, Roles, their id lists, CreateTime and ModifyTime are not
  // taken over; changing them on the twin has no effect on this record.
  User u;
  u.Id = Id;
  u.Name = Name;
  // Both password members are copied as they stand, empty included. FromEntity leaves them out, so
  // a stored user turned into a twin and back has them empty, and writing every column of that
  // record would blank the stored values.
  u.Password = Password;
  u.PasswordSum = PasswordSum;
  u.Email = TextIfSet(Email);
  u.EmailSum = TextIfSet(EmailSum);
  u.Openid = TextIfSet(Openid);
  u.OpenName = TextIfSet(OpenName);
  u.NickName = TextIfSet(NickName);
  u.Dduserid = TextIfSet(Dduserid);
  u.Wechateeuserid = TextIfSet(Wechateeuserid);
  u.Phone = TextIfSet(Phone);
  u.PhoneSum = TextIfSet(PhoneSum);
  u.IdentificationNumber = TextIfSet(IdentificationNumber);
  u.IdentificationNumberSum = TextIfSet(IdentificationNumberSum);
  u.Type = TextIfSet(Type);
  u.Remark = TextIfSet(Remark);
  // The message is a format whose %s takes the underlying error, so a new one needs that
  // placeholder to keep the cause visible.
  VELQOR_RETURN_IF_ERROR(TimeInto(TimeoutTimeUse, u.TimeoutTimeUse, "userSchema field timeoutTimeUse err, %s"));
  VELQOR_RETURN_IF_ERROR(TimeInto(NoOpTimeouttime, u.NoOpTimeouttime, "userSchema field noOpTimeouttime err, %s"));
  VELQOR_RETURN_IF_ERROR(TimeInto(NoOpTimeouttimeAdmin, u.NoOpTimeouttimeAdmin,
                                  "userSchema field noOpTimeouttimeAdmin err, %s"));
  VELQOR_RETURN_IF_ERROR(TimeInto(PwdTimeouttime, u.PwdTimeouttime, "userSchema field pwdTimeouttime err, %s"));
  VELQOR_RETURN_IF_ERROR(TimeInto(ErrorLoginTimeouttime, u.ErrorLoginTimeouttime,
                                  "userSchema field ErrorLoginTimeouttime err, %s"));
  VELQOR_RETURN_IF_ERROR(TimeInto(ErrorLoginTimeouttimeAdmin, u.ErrorLoginTimeouttimeAdmin,
                                  "userSchema field ErrorLoginTimeouttimeAdmin err, %s"));
  VELQOR_RETURN_IF_ERROR(TimeInto(SleepTimeouttime, u.SleepTimeouttime, "userSchema field SleepTimeouttime err, %s"));
  u.ExamineType = TextIfSet(ExamineType);
  u.ExamineStatus = TextIfSet(ExamineStatus);
  u.ExamineFinal = TextIfSet(ExamineFinal);
  VELQOR_RETURN_IF_ERROR(EncodeInto(ExamineObj, u.ExamineObj, "userSchema field ExamineObj err, %s"));
  VELQOR_RETURN_IF_ERROR(EncodeInto(HighSetting, u.HighSetting, "userSchema field HighSetting err, %s"));
  u.Industry = TextIfSet(Industry);
  u.ShareUserType = TextIfSet(ShareUserType);
  VELQOR_RETURN_IF_ERROR(EncodeInto(PageSetting, u.PageSetting, "userSchema field pageSetting err, %s"));
  VELQOR_RETURN_IF_ERROR(EncodeInto(Extra, u.Extra, "userSchema field extra err, %s"));
  VELQOR_RETURN_IF_ERROR(EncodeInto(Dashboard, u.DashboardText, "userSchema field dashboard err, %s"));
  VELQOR_RETURN_IF_ERROR(EncodeInto(StartTime, u.StartTime, "userSchema field startTime err, %s"));
  VELQOR_RETURN_IF_ERROR(EncodeInto(Mainmenu, u.Mainmenu, "userSchema field mainmenu err, %s"));
  VELQOR_RETURN_IF_ERROR(EncodeInto(Permission, u.Permission, "userSchema field permission err, %s", true));
  VELQOR_RETURN_IF_ERROR(EncodeInto(AllPermission, u.AllPermission, "userSchema field AllPermission err, %s", true));
  VELQOR_RETURN_IF_ERROR(EncodeInto(WarningFilter, u.WarningFilter, "userSchema field warningFilter err, %s"));
  u.Status = TextIfSet(Status);
  u.IsFirstLogin = IsFirstLogin;
  u.Identity = Identity;
  u.IsSuper = IsSuper;
  u.IsShare = IsShare;
  u.OnlyNode = OnlyNode;
  u.NoChildDept = NoChildDept;
  u.NoChildDeptTableData = NoChildDeptTableData;
  u.Disabled = Disabled;
  u.Binddingtalk = Binddingtalk;
  u.Bindwechatee = Bindwechatee;
  u.AdminAccess = AdminAccess;
  // An unset value skips the block and leaves the column as a new User has it. After a successful
  // FromEntity the value is set, so a user stored without this column gains one with the encoded
  // default once its twin is converted back.
  if (PwdExpireConfigValue) {
    auto text = conv::Encode(*PwdExpireConfigValue);
    if (!text.ok()) return conv::Fail("userSchema field pwdExpireConfig err, %s", text.error());
    u.PwdExpireConfig = std::move(*text);
  }
  VELQOR_RETURN_IF_ERROR(EncodeInto(PwdExpireConfigSetting, u.PwdExpireConfigSetting,
                                    "userSchema field PwdExpireConfigSetting err, %s"));
  VELQOR_RETURN_IF_ERROR(EncodeInto(TableSetting, u.TableSetting, "userSchema field TableSetting err, %s"));
  VELQOR_RETURN_IF_ERROR(EncodeInto(TableDataSetting, u.TableDataSetting, "userSchema field TableDataSetting err, %s"));
  u.Expires = Expires;
  u.ExpireUse = ExpireUse;
  VELQOR_RETURN_IF_ERROR(EncodeRaw(Custom, u.Custom, "userSchema field Custom err, %s"));
  // These three report the encoder's error as it is.
  VELQOR_RETURN_IF_ERROR(EncodeInto(Settings, u.Settings, ""));
  VELQOR_RETURN_IF_ERROR(EncodeInto(TableFieldsSetting, u.TableFieldsSetting, ""));
  VELQOR_RETURN_IF_ERROR(EncodeInto(TableSizeSetting, u.TableSizeSetting, ""));
  VELQOR_RETURN_IF_ERROR(EncodeInto(OldPwdList, u.OldPwdList, "userSchema field OldPwdList err, %s", true));
  VELQOR_RETURN_IF_ERROR(TimeInto(SubmitTime, u.SubmitTime, "userSchema field SubmitTime err, %s"));
  u.Diff = TextIfSet(Diff);
  u.Applicant = TextIfSet(Applicant);
  u.Reason = TextIfSet(Reason);
  u.ShowCloseStatus = TextIfSet(ShowCloseStatus);
  return u;
}

Error UserSchema::FromEntity(const entitys::User* e) {
  // Checked before the first assignment, so a null record leaves the twin untouched.
  if (!e) return errors::New("user is nil");
  Id = e->Id;
  Name = e->Name;
  // Has to come before the decode of e->PwdExpireConfig below, which writes through
  // *PwdExpireConfigValue and needs a value there. It also gives a user without that column the
  // defaults of PwdExpireConfig and clears what a reused twin held.
  PwdExpireConfigValue = PwdExpireConfig{};
  // "password" and "passwordSum" stay empty: a form made from a stored user never carries them.
  Email = TextOf(e->Email);
  EmailSum = TextOf(e->EmailSum);
  Openid = TextOf(e->Openid);
  OpenName = TextOf(e->OpenName);
  NickName = TextOf(e->NickName);
  Dduserid = TextOf(e->Dduserid);
  Wechateeuserid = TextOf(e->Wechateeuserid);
  Phone = TextOf(e->Phone);
  PhoneSum = TextOf(e->PhoneSum);
  IdentificationNumber = TextOf(e->IdentificationNumber);
  IdentificationNumberSum = TextOf(e->IdentificationNumberSum);
  Type = TextOf(e->Type);
  Industry = TextOf(e->Industry);
  ShareUserType = TextOf(e->ShareUserType);
  Remark = TextOf(e->Remark);
  TimeoutTimeUse = conv::FormatTime(e->TimeoutTimeUse);
  // Goes this way only, like ModifyTime below; ToEntity reads neither.
  CreateTime = conv::FormatTime(e->CreateTime);
  NoOpTimeouttime = conv::FormatTime(e->NoOpTimeouttime);
  NoOpTimeouttimeAdmin = conv::FormatTime(e->NoOpTimeouttimeAdmin);
  PwdTimeouttime = conv::FormatTime(e->PwdTimeouttime);
  ErrorLoginTimeouttime = conv::FormatTime(e->ErrorLoginTimeouttime);
  ErrorLoginTimeouttimeAdmin = conv::FormatTime(e->ErrorLoginTimeouttimeAdmin);
  SleepTimeouttime = conv::FormatTime(e->SleepTimeouttime);
  ExamineType = TextOf(e->ExamineType);
  ExamineStatus = TextOf(e->ExamineStatus);
  ExamineFinal = TextOf(e->ExamineFinal);
  // The JSON columns are decoded one at a time and the first bad one ends the call. If HighSetting
  // fails, the texts, times and ExamineObj are already new while PageSetting and the members after
  // it still hold their former values. Discard a twin whose FromEntity failed.
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->ExamineObj, ExamineObj, "user field ExamineObj err, %s"));
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->HighSetting, HighSetting, "user field HighSetting err, %s"));
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->PageSetting, PageSetting, "user field pageSetting err, %s"));
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->Extra, Extra, "user field extra err, %s"));
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->DashboardText, Dashboard, "user field dashboard err, %s"));
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->StartTime, StartTime, "user field startTime err, %s"));
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->Mainmenu, Mainmenu, "user field mainmenu err, %s"));
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->Permission, Permission, "user field permission err, %s"));
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->AllPermission, AllPermission, "user field AllPermission err, %s"));
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->WarningFilter, WarningFilter, "user field warningFilter err, %s"));
  Status = TextOf(e->Status);
  IsFirstLogin = e->IsFirstLogin;
  Identity = e->Identity;
  IsSuper = e->IsSuper;
  IsShare = e->IsShare;
  OnlyNode = e->OnlyNode;
  NoChildDept = e->NoChildDept;
  NoChildDeptTableData = e->NoChildDeptTableData;
  Disabled = e->Disabled;
  Binddingtalk = e->Binddingtalk;
  Bindwechatee = e->Bindwechatee;
  AdminAccess = e->AdminAccess;
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->TableSetting, TableSetting, "user field TableSetting err, %s", true));
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->TableDataSetting, TableDataSetting, "user field TableDataSetting err, %s", true));
  // The test is on the attached records, not on the ids. With DepartmentIds ["d1"] and an empty
  // Department list, neither member is assigned, so the id does not arrive and a reused twin keeps
  // its earlier lists. Use a new twin for each record.
  if (!e->Department.empty()) {
    // The format takes the index of the entry that failed and then its error, so a reworded
    // message has to keep %d before %s.
    VELQOR_RETURN_IF_ERROR(conv::ListFrom(e->Department, Department, "user field department index [%d] err, %s"));
    DepartmentIds = e->DepartmentIds;
  }
  // Tested apart from the departments: a user loaded with roles alone gets Roles and RolesIds and
  // no department lists.
  if (!e->Roles.empty()) {
    VELQOR_RETURN_IF_ERROR(conv::ListFrom(e->Roles, Roles, "user field roles index [%d] err, %s"));
    RolesIds = e->RolesIds;
  }
  // An unset column keeps the default assigned at the top; a set one is decoded into that same
  // object.
  if (e->PwdExpireConfig) {
    if (Error err = conv::Decode(*e->PwdExpireConfig, *PwdExpireConfigValue)) {
      return conv::Fail("user field pwdExpireConfig err, %s", err);
    }
  }
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->PwdExpireConfigSetting, PwdExpireConfigSetting,
                                    "user field PwdExpireConfigSetting err, %s"));
  ExpireUse = e->ExpireUse;
  Expires = e->Expires;
  VELQOR_RETURN_IF_ERROR(DecodeRaw(e->Custom, Custom, "user field Custom err, %s"));
  // Settings, TableSizeSetting and TableFieldsSetting become an empty object when their column is
  // missing, so code that reads the twin after a successful call need not handle their absence.
  // The other object columns get no such default here.
  VELQOR_RETURN_IF_ERROR(DecodeOrEmpty(e->Settings, Settings, "user field settings err, %s"));
  VELQOR_RETURN_IF_ERROR(DecodeOrEmpty(e->TableSizeSetting, TableSizeSetting, "user field TableSizeSetting err, %s"));
  VELQOR_RETURN_IF_ERROR(
      DecodeOrEmpty(e->TableFieldsSetting, TableFieldsSetting, "user field TableFieldsSetting err, %s"));
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->OldPwdList, OldPwdList, "user field OldPwdList err, %s"));
  ModifyTime = conv::FormatTime(e->ModifyTime);
  SubmitTime = conv::FormatTime(e->SubmitTime);
  Diff = TextOf(e->Diff);
  Applicant = TextOf(e->Applicant);
  Reason = TextOf(e->Reason);
  ShowCloseStatus = TextOf(e->ShowCloseStatus);
  return Error();
}

// ------------------------------------------------------------------ Dept

Result<Dept> DeptSchema::ToEntity() const {
  // Users, UserIds, CreateTime and ModifyTime are not taken over, so membership set on the twin
  // does not reach the record.
  Dept d;
  d.Id = Id;
  d.Name = Name;
  d.FullName = TextIfSet(FullName);
  // Parent is the only source of the parent here. ParentId is not read, so setting that member
  // alone has no effect.
  d.Parent = conv::ParentIdOf(Parent);
  // An object is kept whole beside its id: {"id":"d1","name":"A"} puts both members into
  // ParentObj. With the plain text "d1" ParentObj is not assigned, and FromEntity on that record
  // then gives no Parent.
  if (Parent.is_object()) d.ParentObj = Parent;
  VELQOR_RETURN_IF_ERROR(EncodeInto(DataSettingValue, d.DataSetting, "deptSchema field dataSetting err, %s"));
  return d;
}

Error DeptSchema::FromEntity(const entitys::Dept* e) {
  if (!e) return errors::New("dept is nil");
  Id = e->Id;
  Name = e->Name;
  FullName = TextOf(e->FullName);
  // Depends on the attached object, not on the id column. With e->Parent "d1" and a null
  // ParentObj, neither ParentId nor Parent is assigned, so a caller that needs the id has to
  // attach the parent or read the id from the record.
  if (!e->ParentObj.is_null()) {
    ParentId = e->Parent;
    Parent = e->ParentObj;
  }
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->DataSetting, DataSettingValue, "dept field dataSetting err, %s"));
  // The same rule as for a user's departments: UserIds is taken only together with attached Users.
  if (!e->Users.empty()) {
    VELQOR_RETURN_IF_ERROR(conv::ListFrom(e->Users, Users, "dept field user index [%d] err, %s"));
    UserIds = e->UserIds;
  }
  CreateTime = conv::FormatTime(e->CreateTime);
  ModifyTime = conv::FormatTime(e->ModifyTime);
  return Error();
}

// ------------------------------------------------------------------ Role

Result<Role> RoleSchema::ToEntity() const {
  // Leaves out Users, UserIds, CreateTime and ModifyTime, as the department's conversion does.
  Role r;
  r.Id = Id;
  r.Name = Name;
  r.Description = TextIfSet(Description);
  // Steps run in this order and only the first failure is reported: a role with a bad Permission
  // and a bad SubmitTime yields the permission error alone.
  VELQOR_RETURN_IF_ERROR(EncodeInto(Permission, r.Permission, "roleSchema field permission err, %s"));
  VELQOR_RETURN_IF_ERROR(EncodeInto(Dashboard, r.DashboardText, "roleSchema field dashboard err, %s"));
  VELQOR_RETURN_IF_ERROR(EncodeInto(HighSetting, r.HighSetting, "roleSchema field HighSetting err, %s"));
  r.Disabled = Disabled;
  r.IsBlackList = IsBlackList;
  VELQOR_RETURN_IF_ERROR(EncodeInto(Mainmenu, r.Mainmenu, "roleSchema field mainmenu err, %s"));
  VELQOR_RETURN_IF_ERROR(EncodeInto(I18nProp, r.I18nProp, "roleSchema field I18nProp err, %s"));
  VELQOR_RETURN_IF_ERROR(TimeInto(SubmitTime, r.SubmitTime, "roleSchema field SubmitTime err, %s"));
  r.Diff = TextIfSet(Diff);
  r.Applicant = TextIfSet(Applicant);
  r.Reason = TextIfSet(Reason);
  r.ExamineType = TextIfSet(ExamineType);
  r.ExamineStatus = TextIfSet(ExamineStatus);
  r.ExamineFinal = TextIfSet(ExamineFinal);
  VELQOR_RETURN_IF_ERROR(EncodeInto(ExamineObj, r.ExamineObj, "roleSchema field ExamineObj err, %s"));
  return r;
}

Error RoleSchema::FromEntity(const entitys::Role* e) {
  if (!e) return errors::New("role is nil");
  Id = e->Id;
  Name = e->Name;
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->Permission, Permission, "role field permission err, %s"));
  Description = TextOf(e->Description);
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->DashboardText, Dashboard, "role field dashboard err, %s"));
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->HighSetting, HighSetting, "role field HighSetting err, %s"));
  Disabled = e->Disabled;
  IsBlackList = e->IsBlackList;
  CreateTime = conv::FormatTime(e->CreateTime);
  // A role whose Users were not loaded keeps the twin's lists as they were, even when e->UserIds
  // is filled.
  if (!e->Users.empty()) {
    VELQOR_RETURN_IF_ERROR(conv::ListFrom(e->Users, Users, "role field user index [%d] err, %s"));
    UserIds = e->UserIds;
  }
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->Mainmenu, Mainmenu, "role field mainmenu err, %s"));
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->I18nProp, I18nProp, "role field I18nProp err, %s"));
  ModifyTime = conv::FormatTime(e->ModifyTime);
  SubmitTime = conv::FormatTime(e->SubmitTime);
  Diff = TextOf(e->Diff);
  Applicant = TextOf(e->Applicant);
  Reason = TextOf(e->Reason);
  ExamineType = TextOf(e->ExamineType);
  ExamineStatus = TextOf(e->ExamineStatus);
  ExamineFinal = TextOf(e->ExamineFinal);
  // The last step hands its own result back, which is the empty Error on success. A step added
  // below would not be reached, so new ones belong above it.
  return DecodeInto(e->ExamineObj, ExamineObj, "role field ExamineObj err, %s");
}

}  // namespace velqor::service::entitys
