/*
 * Converts system variables, reports and alarms between stored records and their twins. ToEntity
 * builds a new record: nested twins shrink to ids, typed values become text and time strings
 * become times. FromEntity goes the other way and expands loaded relations into nested twins. The
 * first failing step ends a conversion; ToEntity then returns no record, but FromEntity may leave
 * the twin partly filled, so discard it on error. ValueText and ValueOf form a pair keyed on the
 * variable's type name, and a new type needs a branch in both.
 */
#include "service/entitys/catalog/variables.h"

#include <charconv>

#include "errors/format.h"
#include "service/util/numberx/numberx.h"

namespace velqor::service::entitys {

using conv::DecodeInto;
using conv::EncodeInto;
using conv::TextIfSet;
using conv::TextOf;
using conv::TimeInto;

// Texts of a system variable's value that does not fit its type.
inline constexpr std::string_view kNotDate = "传入值不是时间字符串";
inline constexpr std::string_view kNotArray = "传入值不是数组";
inline constexpr std::string_view kNotNumber = "传入值不是数字";
inline constexpr std::string_view kNotObject = "传入值不是对象";
inline constexpr std::string_view kNotString = "传入值不是字符串";
inline constexpr std::string_view kNotBool = "传入值不是布尔类型";
// Texts of an alarm kind that does not encode or decode.
inline constexpr std::string_view kWarningTypeEncode = "序列化报警类型失败:%s";
inline constexpr std::string_view kWarningTypeDecode = "解序列化报警类型失败:%s";

namespace {

// The value's text in the column "value" by the variable's type; nullopt leaves it empty.
Result<std::string> ValueText(const std::string& type, const nlohmann::json& v) {
  // Both types need a JSON string and keep its text unchanged; they differ only in the error
  // message. The text of a date is not parsed here.
  if (type == "date" || type == "string") {
    if (!v.is_string()) return errors::New(std::string(type == "date" ? kNotDate : kNotString));
    return v.get<std::string>();
  }
  if (type == "array" || type == "object") {
    bool fits = type == "array" ? v.is_array() : v.is_object();
    if (!fits) return errors::New(std::string(type == "array" ? kNotArray : kNotObject));
    // A list or object that cannot be encoded leaves the value empty without a failure.
    auto text = json::MarshalDynamic(v);
    return text.ok() ? *text : std::string();
  }
  if (type == "number") {
    // Decides whether the value counts as a number at all, before its text form is chosen.
    auto n = util::numberx::GetFloatNumber(v);
    if (!n.ok()) return errors::New(std::string(kNotNumber));
    // Integers are printed from int64_t because a double holds whole numbers exactly only up to
    // 2^53: 9007199254740993 keeps its last digit here but would end in 2 if it went through *n.
    if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
    return FormatFloat(*n, 'g', -1);
  }
  if (type == "boolean") {
    if (v.is_boolean()) return std::string(v.get<bool>() ? "true" : "false");
    // The integers 1 and 0 also count as booleans and are stored as "true" and "false". Another
    // integer such as 2 falls out of this block to the error, and so does the float 1.0 or the
    // string "true".
    if (v.is_number_integer() || v.is_number_unsigned()) {
      if (v == 1) return std::string("true");
      if (v == 0) return std::string("false");
    }
    return errors::New(std::string(kNotBool));
  }
  // An unknown type name gives empty text and no error.
  return std::string();
}

// The twin's value read back from the column's text; absent when it does not read as the type.
nlohmann::json ValueOf(const std::string& type, const std::string& text) {
  // Empty text reads as null for every type, so a string variable stored as "" comes back as null.
  if (text.empty()) return nullptr;
  if (type == "date" || type == "string") return text;
  if (type == "array" || type == "object") {
    auto v = json::ParseDynamic(text);
    // Unparsable text and text of the wrong kind both give null without an error. ok() has to be
    // tested first, since v is dereferenced right after it.
    if (!v.ok() || (type == "array" ? !v->is_array() : !v->is_object())) return nullptr;
    return *v;
  }
  if (type == "number") {
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    // The whole text must be consumed: "12abc" parses as 12 but stops at "a", so it gives null. A
    // leading space or plus sign fails as well, as std::from_chars accepts neither.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return nullptr;
    // Comes back as a double, so a variable stored as "5" is a JSON float afterwards, not an
    // integer.
    return d;
  }
  if (type == "boolean") {
    // ValueText writes just "true" and "false"; the other spellings accept texts from other
    // writers. Anything else, such as "yes", falls through to null.
    if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
    if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  }
  return nullptr;
}

// The in-memory record data (JSON text) decoded into the twin's object.
Error RecordData(const std::string& text, Given<Object>& out, std::string_view message) {
  // Empty text is no failure and leaves out as it was, so a reused twin keeps its earlier data.
  if (text.empty()) return Error();
  // Decoding goes into a local object first, so a failure leaves out untouched.
  Object o;
  if (Error e = conv::Decode(text, o)) return conv::Fail(message, e);
  out = std::move(o);
  return Error();
}

}  // namespace

// ------------------------------------------------------------------ SystemVariable

Result<SystemVariable> SystemVariableSchema::ToEntity() const {
  SystemVariable v;
  v.Id = Id;
  v.Name = Name;
  v.Type = Type;
  // Without a type there is no rule for checking the value, and a null value has nothing to store;
  // in both cases the record's Value keeps its default and no error arises.
  if (!Type.empty() && !Value.is_null()) {
    VELQOR_ASSIGN_OR_RETURN(v.Value, ValueText(Type, Value));
  }
  v.Uid = Uid;
  v.CatalogID = conv::IdOfTwin(Catalog);
  VELQOR_RETURN_IF_ERROR(EncodeInto(I18nProp, v.I18nProp, "systemVariableSchema field I18nProp err, %s"));
  return v;
}

Error SystemVariableSchema::FromEntity(const entitys::SystemVariable* e) {
  if (!e) return errors::New("systemVariable is nil");
  Id = e->Id;
  Name = e->Name;
  Type = e->Type;
  // Uses the record's own type. A stored text that does not fit it turns into null here and does
  // not fail the conversion.
  Value = ValueOf(e->Type, e->Value);
  Uid = e->Uid;
  CreateTime = conv::FormatTime(e->CreateTime);
  VELQOR_RETURN_IF_ERROR(conv::NestedFrom(e->CatalogObj, Catalog, "systemVariable field catalog err, %s"));
  return DecodeInto(e->I18nProp, I18nProp, "systemVariable field I18nProp err, %s");
}

// ------------------------------------------------------------------ Report

Result<Report> ReportSchema::ToEntity() const {
  Report r;
  r.Id = Id;
  // An unset Name leaves the record's default in place; StartTime is treated the same way below.
  if (Name) r.Name = *Name;
  r.Type = Type;
  r.ReportType = ReportType;
  r.FilterStartTime = FilterStartTime;
  r.CreatorID = conv::IdOfTwin(Creator);
  r.ModifyUserID = conv::IdOfTwin(ModifyUser);
  r.ExportUserID = conv::IdOfTwin(ExportUser);
  r.PrintUserID = conv::IdOfTwin(PrintUser);
  // Uses IdOf where the lines above use IdOfTwin, because the table data is a free object and not
  // a typed twin.
  r.TableDataID = conv::IdOf(TableData);
  VELQOR_RETURN_IF_ERROR(TimeInto(ModifyTime, r.ModifyTime, "reportSchema field modifyTime err, %s"));
  VELQOR_RETURN_IF_ERROR(TimeInto(ExportTime, r.ExportTime, "reportSchema field exportTime err, %s"));
  VELQOR_RETURN_IF_ERROR(TimeInto(PrintTime, r.PrintTime, "reportSchema field printTime err, %s"));
  r.CatalogID = conv::IdOfTwin(Catalog);
  r.TableInfoID = conv::IdOfTwin(TableInfo);
  r.Interval = Interval;
  r.IntervalNum = IntervalNum;
  r.CanEdit = CanEdit;
  VELQOR_RETURN_IF_ERROR(EncodeInto(Table, r.TableText, "reportSchema field table err, %s"));
  VELQOR_RETURN_IF_ERROR(TimeInto(CreateTime, r.CreateTime, "reportSchema field createTime err, %s"));
  if (StartTime) r.StartTime = *StartTime;
  VELQOR_RETURN_IF_ERROR(EncodeInto(DataList, r.DataList, "reportSchema field DataList err, %s"));
  VELQOR_RETURN_IF_ERROR(EncodeInto(I18nProp, r.I18nProp, "reportSchema field I18nProp err, %s"));
  return r;
}

Error ReportSchema::FromEntity(const entitys::Report* e) {
  if (!e) return errors::New("report is nil");
  Id = e->Id;
  Name = e->Name;
  VELQOR_RETURN_IF_ERROR(conv::NestedFrom(e->Creator, Creator, "report field creator err, %s"));
  VELQOR_RETURN_IF_ERROR(conv::NestedFrom(e->ModifyUser, ModifyUser, "report field modifyUser err, %s"));
  VELQOR_RETURN_IF_ERROR(conv::NestedFrom(e->ExportUser, ExportUser, "report field exportUser err, %s"));
  VELQOR_RETURN_IF_ERROR(conv::NestedFrom(e->PrintUser, PrintUser, "report field printUser err, %s"));
  ModifyTime = conv::FormatTime(e->ModifyTime);
  ExportTime = conv::FormatTime(e->ExportTime);
  PrintTime = conv::FormatTime(e->PrintTime);
  VELQOR_RETURN_IF_ERROR(conv::NestedFrom(e->CatalogObj, Catalog, "report field catalog err, %s"));
  VELQOR_RETURN_IF_ERROR(conv::NestedFrom(e->TableInfo, TableInfo, "report field tableInfo err, %s"));
  // The table data arrives as JSON text and not as a record struct, so it goes through RecordData
  // and not NestedFrom.
  VELQOR_RETURN_IF_ERROR(RecordData(e->TableData, TableData, "report field tableData err, %s"));
  Type = e->Type;
  ReportType = e->ReportType;
  FilterStartTime = e->FilterStartTime;
  Interval = e->Interval;
  IntervalNum = e->IntervalNum;
  CanEdit = e->CanEdit;
  CreateTime = conv::FormatTime(e->CreateTime);
  StartTime = e->StartTime;
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->TableText, Table, "report field table err, %s"));
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->DataList, DataList, "report field DataList err, %s"));
  return DecodeInto(e->I18nProp, I18nProp, "report field I18nProp err, %s");
}

// ------------------------------------------------------------------ Warning

Result<Warning> WarningSchema::ToEntity() const {
  Warning w;
  w.Id = Id;
  w.Level = TextIfSet(Level);
  w.Uid = TextIfSet(Uid);
  // A string is stored bare, anything else as JSON: "offline" becomes offline, while a list
  // becomes ["offline","high"]. Null leaves the record's Type unset. FromEntity relies on this
  // difference to tell the two apart.
  if (Type.is_string()) {
    w.Type = Type.get<std::string>();
  } else if (!Type.is_null()) {
    auto text = json::MarshalDynamic(Type);
    // Unlike ValueText, which stores empty text when encoding fails, this reports the failure.
    if (!text.ok()) return errors::Errorf(kWarningTypeEncode, text.error().Text());
    w.Type = std::move(*text);
  }
  w.Status = TextIfSet(Status);
  w.Processed = TextIfSet(Processed);
  w.Desc = TextIfSet(Desc);
  w.Remark = TextIfSet(Remark);
  w.Audio = TextIfSet(Audio);
  w.WarnMode = TextIfSet(WarnMode);
  w.BroadcastContent = TextIfSet(BroadcastContent);
  w.BroadcastVoice = TextIfSet(BroadcastVoice);
  w.Ruleid = TextIfSet(Ruleid);
  VELQOR_RETURN_IF_ERROR(TimeInto(RecoveryTime, w.RecoveryTime, "warningSchema field recoveryTime err, %s"));
  VELQOR_RETURN_IF_ERROR(TimeInto(ConfirmTime, w.ConfirmTime, "warningSchema field confirmTime err, %s"));
  VELQOR_RETURN_IF_ERROR(TimeInto(HandleTime, w.HandleTime, "warningSchema field handleTime err, %s"));
  w.Interval = Interval;
  w.Handle = Handle;
  w.Alert = Alert;
  VELQOR_RETURN_IF_ERROR(EncodeInto(Other, w.Other, "warningSchema field other err, %s"));
  VELQOR_RETURN_IF_ERROR(EncodeInto(WarnTag, w.WarnTag, "warningSchema field warnTag err, %s"));
  w.TimesOfPlay = TimesOfPlay;
  VELQOR_RETURN_IF_ERROR(EncodeInto(Fields, w.Fields, "warningSchema field fields err, %s"));
  VELQOR_RETURN_IF_ERROR(EncodeInto(RecoveryFields, w.RecoveryFields, "warningSchema field recoveryFields err, %s"));
  w.TableID = conv::IdOfTwin(Table);
  w.TableDataID = conv::IdOf(TableData);
  w.ConfirmUserID = conv::IdOfTwin(ConfirmUser);
  w.HandleUserID = conv::IdOfTwin(HandleUser);
  return w;
}

Error WarningSchema::FromEntity(const entitys::Warning* e) {
  if (!e) return errors::New("warning is nil");
  Id = e->Id;
  Level = TextOf(e->Level);
  Uid = TextOf(e->Uid);
  if (e->Type) {
    // The first character decides: "[" means a list of strings, anything else a single kind. A
    // single kind must therefore not begin with "[", or it would be decoded as a list.
    if (!e->Type->empty() && e->Type->front() == '[') {
      std::vector<std::string> kinds;
      if (Error err = conv::Decode(*e->Type, kinds)) return errors::Errorf(kWarningTypeDecode, err.Text());
      Type = kinds;
    } else {
      Type = *e->Type;
    }
  }
  Status = TextOf(e->Status);
  Processed = TextOf(e->Processed);
  Desc = TextOf(e->Desc);
  Remark = TextOf(e->Remark);
  Audio = TextOf(e->Audio);
  WarnMode = TextOf(e->WarnMode);
  BroadcastVoice = TextOf(e->BroadcastVoice);
  BroadcastContent = TextOf(e->BroadcastContent);
  Ruleid = TextOf(e->Ruleid);
  ConfirmTime = conv::FormatTime(e->ConfirmTime);
  RecoveryTime = conv::FormatTime(e->RecoveryTime);
  HandleTime = conv::FormatTime(e->HandleTime);
  // Goes one way only: ToEntity does not copy Time into the record.
  Time = conv::FormatTime(e->Time);
  Interval = e->Interval;
  Alert = e->Alert;
  Handle = e->Handle;
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->Other, Other, "warning field other err, %s"));
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->WarnTag, WarnTag, "warning field warnTag err, %s"));
  TimesOfPlay = e->TimesOfPlay;
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->Fields, Fields, "warning field fields err, %s"));
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->RecoveryFields, RecoveryFields, "warning field recoveryFields err, %s"));
  VELQOR_RETURN_IF_ERROR(conv::NestedFrom(e->TableObj, Table, "warning field table err, %s"));
  VELQOR_RETURN_IF_ERROR(RecordData(e->TableData, TableData, "warning field tableData err, %s"));
  VELQOR_RETURN_IF_ERROR(conv::NestedFrom(e->ConfirmUser, ConfirmUser, "warning field confirmUser err, %s"));
  // The last step's result is the result of the whole conversion, so a step added after it needs
  // this return turned into a checked call.
  return conv::NestedFrom(e->HandleUser, HandleUser, "warning field handleUser err, %s");
}

}  // namespace velqor::service::entitys
