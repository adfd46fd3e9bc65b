/*
 * Converts log entries between the table record and the JSON twin, including their links to users,
 * flows, tables and other records. ToEntity reduces most nested twins to id columns, while
 * FromEntity rebuilds them from the related records loaded with the entry. The two users are the
 * exception, since a bare id is enough for them. Table rows are also stored as ids only, so their
 * other members do not survive a round trip. Conversion stops at the first failing member, and
 * FromEntity may then have filled part of the twin.
 */
#include "service/entitys/catalog/log.h"

namespace velqor::service::entitys {

using conv::DecodeInto;
using conv::DecodeRaw;
using conv::EncodeInto;
using conv::EncodeRaw;
using conv::TextIfSet;
using conv::TextOf;

namespace {

// The user of a log entry: the loaded user converted, else a form that holds only the id.
Error LogUser(const std::shared_ptr<User>& loaded, const std::string& id,
              std::shared_ptr<UserSchema>& out, std::string_view message) {
  // A loaded record wins over the id. With neither, the twin is left untouched and the call still
  // succeeds.
  if (loaded) return conv::NestedFrom(loaded, out, message);
  if (!id.empty()) {
    out = std::make_shared<UserSchema>();
    out->Id = id;
  }
  return Error();
}

// "tableDatas" as stored: ToEntity writes a list of id texts, older writers a list of
// objects; both read back, a text as {"id": text}.
Error ReadTableDatas(const std::string& text, Given<std::vector<Object>>& out) {
  nlohmann::json items;
  VELQOR_RETURN_IF_ERROR(conv::Decode(text, items));
  // A stored JSON null counts as no list: it succeeds without touching the output, whereas an
  // empty array gives a list that is present but empty.
  if (items.is_null()) return Error();
  if (!items.is_array()) return errors::New("json: cannot unmarshal " + std::string(items.type_name()) +
                                            " into Go value of type []map[string]interface {}");
  // Items gather in a local list, so the output changes only once all of them have been accepted.
  std::vector<Object> list;
  for (const auto& item : items) {
    if (item.is_string()) {
      // Both shapes may be mixed: ["a1",{"id":"b2","n":5}] reads as
      // [{"id":"a1"},{"id":"b2","n":5}].
      list.push_back(Object{{"id", item}});
    } else if (item.is_object()) {
      list.push_back(*conv::ObjectOf(item));
    } else {
      // One item of another kind, such as a number or a null, fails the whole list instead of
      // being skipped.
      return errors::New("json: cannot unmarshal " + std::string(item.type_name()) +
                         " into Go value of type map[string]interface {}");
    }
  }
  out = std::move(list);
  return Error();
}

}  // namespace

Result<Log> LogSchema::ToEntity() const {
  Log l;
  l.Id = Id;
  l.RemoteAddr = RemoteAddr;
  // The time parser's own error, not wrapped.
  VELQOR_RETURN_IF_ERROR(conv::TimeInto(Time, l.Time, ""));
  l.Message = TextIfSet(Message);
  l.Type = Type;
  l.Diff = TextIfSet(Diff);
  l.NeedPermission = TextIfSet(NeedPermission);
  l.ExtName = TextIfSet(ExtName);
  l.DataTmpName = TextIfSet(DataTmpName);
  l.ObjTmpName = TextIfSet(ObjTmpName);
  l.Level = TextIfSet(Level);
  l.UserName = TextIfSet(UserName);
  VELQOR_RETURN_IF_ERROR(EncodeRaw(Data, l.Data, "logSchema field data err, %s"));
  VELQOR_RETURN_IF_ERROR(EncodeRaw(OldData, l.OldData, "logSchema field oldData err, %s"));
  VELQOR_RETURN_IF_ERROR(EncodeInto(Extra, l.Extra, "logSchema field extra err, %s", true));
  // A null value leaves the column unset, which FromEntity takes as nothing to decode.
  if (!Signatures.is_null()) {
    auto text = json::MarshalDynamic(Signatures);
    if (!text.ok()) return conv::Fail("logSchema field signature err, %s", text.error());
    l.Signatures = std::move(*text);
  }
  VELQOR_RETURN_IF_ERROR(EncodeInto(Ext, l.Ext, "logSchema field ext err, %s"));
  // From here to the system variable only ids are taken from the nested twins; the record's loaded
  // objects, such as UserObj, stay unset.
  l.UserID = conv::IdOfTwin(User);
  l.UseropsID = conv::IdOfTwin(Userops);
  l.FlowID = conv::IdOfTwin(Flow);
  l.RoleID = conv::IdOfTwin(Role);
  l.ConfirmUserID = conv::IdOfTwin(ConfirmUser);
  l.WarningID = conv::IdOfTwin(Warning);
  l.DashboardID = conv::IdOfTwin(Dashboard);
  l.TableID = conv::IdOfTwin(Table);
  l.EventID = conv::IdOfTwin(Event);
  l.EventHandlerID = conv::IdOfTwin(EventHandler);
  l.ReportID = conv::IdOfTwin(Report);
  l.SystemVariableID = conv::IdOfTwin(SystemVariable);
  // Departments are converted in full, unlike the links above. The index counts from zero, so a
  // failure in the second department is reported with 1.
  for (size_t i = 0; i < Department.size(); ++i) {
    auto d = Department[i].ToEntity();
    if (!d.ok()) return conv::FailAt("logSchema field department index [%d] err, %s", i, d.error());
    l.Department.push_back(std::move(*d));
  }
  // Taken as given and not derived from Department, so the caller keeps the two lists in step.
  if (DepartmentIds) l.DepartmentIds = *DepartmentIds;
  l.TableDataID = conv::IdOf(TableData);
  // Rows without an id, or with a null one, are dropped: [{"id":"a1","n":5},{"n":6}] is stored as
  // ["a1"], and FromEntity reads that back as [{"id":"a1"}]. A given list in which no row has an
  // id still stores an empty list, not an unset column.
  if (TableDatas) {
    std::vector<std::string> ids;
    for (const Object& o : *TableDatas) {
      auto it = o.find("id");
      if (it == o.end() || it->second.is_null()) continue;
      ids.push_back(ToString(it->second));
    }
    auto text = conv::Encode(ids);
    if (!text.ok()) return conv::Fail("logSchema field TableDatas err, %s", text.error());
    l.TableDatas = std::move(*text);
  }
  if (DataSettingValue) {
    auto text = conv::Encode(*DataSettingValue);
    if (!text.ok()) return conv::Fail("logSchema field dataSetting err, %s", text.error());
    l.DataSettingText = std::move(*text);
  }
  VELQOR_RETURN_IF_ERROR(EncodeInto(Authorizers, l.Authorizers, "logSchema field Authorizers err, %s"));
  return l;
}

Error LogSchema::FromEntity(const entitys::Log* e) {
  if (!e) return errors::New("log is nil");
  Id = e->Id;
  RemoteAddr = e->RemoteAddr;
  Type = e->Type;
  // Set before anything can fail and needed further down, where the stored text is decoded into
  // this object through a dereference.
  DataSettingValue = DataSetting{};
  Message = TextOf(e->Message);
  Diff = TextOf(e->Diff);
  NeedPermission = TextOf(e->NeedPermission);
  ExtName = TextOf(e->ExtName);
  DataTmpName = TextOf(e->DataTmpName);
  ObjTmpName = TextOf(e->ObjTmpName);
  Level = TextOf(e->Level);
  UserName = TextOf(e->UserName);
  VELQOR_RETURN_IF_ERROR(DecodeRaw(e->Data, Data, "log field data err, %s"));
  VELQOR_RETURN_IF_ERROR(DecodeRaw(e->OldData, OldData, "log field oldData err, %s"));
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->Extra, Extra, "log field extra err, %s"));
  if (e->Signatures) {
    nlohmann::json sig;
    if (Error err = conv::Decode(*e->Signatures, sig)) return conv::Fail("log field signature err, %s", err);
    Signatures = std::move(sig);
  }
  // Works for an entry loaded without its users: a UserID of "u7" alone gives a user twin whose
  // only filled member is that id.
  VELQOR_RETURN_IF_ERROR(LogUser(e->UserObj, e->UserID, User, "log field user err, %s"));
  VELQOR_RETURN_IF_ERROR(LogUser(e->Userops, e->UseropsID, Userops, "log field UserOps err, %s"));
  // For this and the following links the id columns are not read. A link whose record was not
  // loaded with the entry therefore has no id taken over from its column.
  VELQOR_RETURN_IF_ERROR(conv::NestedFrom(e->FlowObj, Flow, "log field flow err, %s"));
  VELQOR_RETURN_IF_ERROR(conv::NestedFrom(e->RoleObj, Role, "log field Role err, %s"));
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->Ext, Ext, "log field ext err, %s"));
  // The confirming user goes through NestedFrom, not LogUser, so ConfirmUserID alone produces no
  // id-only form.
  VELQOR_RETURN_IF_ERROR(conv::NestedFrom(e->ConfirmUser, ConfirmUser, "log field confirmUser err, %s"));
  VELQOR_RETURN_IF_ERROR(conv::NestedFrom(e->WarningObj, Warning, "log field warning err, %s"));
  VELQOR_RETURN_IF_ERROR(conv::NestedFrom(e->DashboardObj, Dashboard, "log field dashboard err, %s"));
  VELQOR_RETURN_IF_ERROR(conv::NestedFrom(e->TableObj, Table, "log field table err, %s"));
  VELQOR_RETURN_IF_ERROR(conv::NestedFrom(e->EventObj, Event, "log field event err, %s"));
  VELQOR_RETURN_IF_ERROR(conv::NestedFrom(e->EventHandlerObj, EventHandler, "log field eventHandler err, %s"));
  VELQOR_RETURN_IF_ERROR(conv::NestedFrom(e->ReportObj, Report, "log field report err, %s"));
  VELQOR_RETURN_IF_ERROR(conv::NestedFrom(e->SystemVariableObj, SystemVariable, "log field SystemVariable err, %s"));
  Time = conv::FormatTime(e->Time);
  // Without ids in the record the twin's member is not assigned, so it does not turn into a given
  // empty list.
  if (!e->DepartmentIds.empty()) DepartmentIds = e->DepartmentIds;
  VELQOR_RETURN_IF_ERROR(conv::ListFrom(e->Department, Department, "log field department index [%d] err, %s"));
  TableData = conv::ObjectOf(e->TableData);
  if (e->TableDatas) {
    if (Error err = ReadTableDatas(*e->TableDatas, TableDatas)) return conv::Fail("log field TableDatas err, %s", err);
  }
  // Empty text keeps the default setting assigned at the start. Converting such a twin back then
  // writes the encoded default rather than empty text.
  if (!e->DataSettingText.empty()) {
    if (Error err = conv::Decode(e->DataSettingText, *DataSettingValue)) {
      return conv::Fail("log field dataSetting err, %s", err);
    }
  }
  return DecodeInto(e->Authorizers, Authorizers, "log field Authorizers err, %s");
}

}  // namespace velqor::service::entitys
