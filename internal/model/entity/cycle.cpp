/*
 * Turns the plans that clean or archive command states between their forms: caller input, checked
 * configuration, database row, cron text and operation log. A change is merged into a plan with
 * UpdateNonNil, which drops the Valid mark, and Validate then checks and normalises the result.
 * Validate has to come before toCronExp, which reads the month number it derives, and before
 * ToEntity, which narrows numbers it has bounded. ToEntity and FromEntity mirror each other, with
 * the nested parts held as JSON text in nullable columns. The functions keep no state between
 * calls beyond constant tables, so the Valid mark travels with the plan itself.
 */
#include "internal/model/entity/cycle.h"

#include <array>

#include "errors/format.h"
#include "errors/text.h"
#include "logger/logger.h"
#include "service/util/timex/timex.h"

namespace velqor::entity {

namespace {

namespace timex = service::util::timex;

// Either spelling is accepted, but only in the exact case: "JAN" and "January" match, "Jan" does
// not.
struct Named {
  std::string_view shortName, longName;
};

// The order carries meaning: Validate stores position + 1 as the month number.
constexpr std::array<Named, 12> kMonths = {{{"JAN", "January"},
                                            {"FEB", "February"},
                                            {"MAR", "March"},
                                            {"APR", "April"},
                                            {"MAY", "May"},
                                            {"JUN", "June"},
                                            {"JUL", "July"},
                                            {"AUG", "August"},
                                            {"SEP", "September"},
                                            {"OCT", "October"},
                                            {"NOV", "November"},
                                            {"DEC", "December"}}};

// Sunday must stay first, because the position itself is stored as TimeWeek: Sunday is 0 and
// Saturday is 6.
constexpr std::array<Named, 7> kWeekdays = {{{"SUN", "Sunday"},
                                             {"MON", "Monday"},
                                             {"TUE", "Tuesday"},
                                             {"WED", "Wednesday"},
                                             {"THU", "Thursday"},
                                             {"FRI", "Friday"},
                                             {"SAT", "Saturday"}}};

// The position of name in the table (exact case), or -1.
template <size_t N>
int Lookup(const std::array<Named, N>& table, std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (table[i].shortName == name || table[i].longName == name) return static_cast<int>(i);
  }
  return -1;
}

// JSON text for one column. A failure becomes a 400 response that names the column, so the caller
// can tell which part of the plan was refused.
template <class T>
Result<std::string> Encode(std::string_view field, const T& v) {
  auto text = json::Marshal(v);
  if (!text.ok())
    return errors::Wrap400Response(text.error(), kCodeCycleConvert, std::string(field));
  return *text;
}

// The reverse of Encode. An absent column is no error and leaves out as it was, so the caller's
// earlier value stands.
template <class T>
Error Decode(std::string_view field, const std::optional<std::string>& column, T& out) {
  if (!column) return {};
  if (Error e = json::Unmarshal(*column, out))
    return errors::Wrap400Response(e, kCodeCycleConvert, std::string(field));
  return {};
}

// "hh:mm:ss" with hours 0..23 and minutes and seconds 0..59.
bool ValidHMS(std::string_view s) {
  int h, m, sec;
  // The order of the tests matters: the length is checked before positions 2 and 5 are read, and
  // each number is compared only after its digits have been parsed into it.
  return s.size() == 8 && s[2] == ':' && s[5] == ':' && text::FixedDigits(s, 0, 2, h) &&
         text::FixedDigits(s, 3, 2, m) && text::FixedDigits(s, 6, 2, sec) && h < 24 && m < 60 &&
         sec < 60;
}

// Reads the text as local time. Text that does not parse is logged and gives the zero time, the
// same value the callers return for a bound that was not given.
TimePoint ParseBound(std::string_view text) {
  auto t = timex::ConvertStringToTime(timex::kDateTimeLayout, text, timex::Zone::Local());
  if (!t.ok()) {
    logger::Errorf(kErrTimeParse, text, t.error().Text());
    return TimePoint{};
  }
  return *t;
}

// Goes through the JSON text and back, so the result has the same keys as the marshalled plan. A
// failure in either direction gives a JSON null.
nlohmann::json FullForm(const CycleConfig& c) {
  auto text = json::Marshal(c);
  if (!text.ok()) return nullptr;
  auto j = json::ParseDynamic(*text);
  return j.ok() ? *j : nlohmann::json();
}

}  // namespace

const std::vector<std::string>& CycleColumns() {
  static const std::vector<std::string> kColumns = {
      "id",         "name",     "disabled",      "table_record", "tables",    "users",
      "commands",   "cycle_tyle", "cycle",       "cycle_type",   "time_config", "duration",
      "clean_archive", "task_type", "user",      "createTime",   "lastEdit"};
  return kColumns;
}

// Normalises the time settings in place for the given cycle type and clears the name fields that
// type does not use. Day is first held to 1..28, days that every month has. For a yearly plan, Day
// 31 and Month "MAR" become Day 28 and TimeMonth 3. An unknown cycle type passes with only the day
// adjusted, and HMS is not checked here but in toCronExp.
Error Validate(ExecTimeConfig& t, std::string_view cycle_type) {
  if (t.Day <= 0) t.Day = 1;
  if (t.Day > 28) t.Day = 28;
  if (cycle_type == kCycleYear) {
    int m = Lookup(kMonths, t.Month);
    if (m < 0) return errors::Errorf(kErrMonth, t.Month);
    // Table positions start at 0 and months at 1: "MAR" is found at 2 and stored as 3.
    t.TimeMonth = m + 1;
    t.Weekday.clear();
  } else if (cycle_type == kCycleWeek) {
    int w = Lookup(kWeekdays, t.Weekday);
    if (w < 0) return errors::Errorf(kErrWeekday, t.Weekday);
    t.TimeWeek = w;
    t.Month.clear();
    // Replaces the 1..28 value set above, since a weekly plan has no day of the month.
    t.Day = 0;
  } else if (cycle_type == kCycleDay) {
    t.Day = 0;
    t.Month.clear();
    t.Weekday.clear();
  } else if (cycle_type == kCycleMonth) {
    t.Month.clear();
    t.Weekday.clear();
  }
  return {};
}

// Does nothing for a plan already marked Valid, so code that changes a checked plan directly must
// reset the mark, as UpdateNonNil does. On an error the mark stays false, though the time settings
// may already be partly normalised.
Error Validate(CycleConfig& c) {
  if (c.Valid) return {};
  CycleInput& in = c.Input;
  if (in.Cycle <= 0) return errors::New(std::string(kErrCycleNotPositive));
  if (in.Cycle > kMaxCycle) return errors::Errorf(kErrCycleTooLarge, kMaxCycle);
  // An absent duration passes, and so does 0; ToEntity later stores neither.
  if (in.Duration && (*in.Duration < 0 || *in.Duration > kMaxDuration)) {
    return errors::Errorf(kErrDurationRange, kMaxDuration);
  }
  if (in.PlanName.empty()) return errors::New(std::string(kErrPlanNameEmpty));
  VELQOR_RETURN_IF_ERROR(Validate(in.TimeConfig, in.CycleType));
  c.Valid = true;
  return {};
}

// Six fields with the seconds first: "01:30:00" on day 5 of month 3 gives "00 30 01 5 3 *". Only
// yearly plans have such a form; other types are an error. Day and TimeMonth are used as they
// stand.
Result<std::string> toCronExp(const ExecTimeConfig& t, std::string_view cycle_type) {
  if (cycle_type != kCycleYear) return errors::Errorf(kErrCycleType, cycle_type);
  if (!ValidHMS(t.HMS)) return errors::Errorf(kErrHMS, t.HMS);
  return Sprintf("%s %s %s %d %d *", t.HMS.substr(6, 2), t.HMS.substr(3, 2),
                         t.HMS.substr(0, 2), t.Day, t.TimeMonth);
}

// An empty string means that the plan has no cron form, whether because of its cycle type or a
// malformed time.
std::string ToCronExp(const CycleConfig& c) {
  auto r = toCronExp(c.Input.TimeConfig, c.Input.CycleType);
  return r.ok() ? *r : std::string();
}

// Empty text and day 0 mean "not given", so a change cannot blank a field. When a yearly plan
// becomes weekly, the old month survives the merge and is cleared by the next Validate.
void UpdateNonNil(ExecTimeConfig& target, const ExecTimeConfig& change) {
  if (!change.HMS.empty()) target.HMS = change.HMS;
  if (!change.Month.empty()) target.Month = change.Month;
  if (!change.Weekday.empty()) target.Weekday = change.Weekday;
  if (change.Day != 0) target.Day = change.Day;
}

void UpdateNonNil(UserInfo& target, const UserInfo& change) {
  if (!change.UserName.empty()) target.UserName = change.UserName;
  if (!change.RemoteAddr.empty()) target.RemoteAddr = change.RemoteAddr;
}

// Cycle 0 means "not given", but Duration and the conditions count as given whenever present: a
// duration of 0 or an empty list replaces the old one. The target's Id is kept.
void UpdateNonNil(CycleInput& target, const CycleInput& change) {
  if (!change.PlanName.empty()) target.PlanName = change.PlanName;
  if (!change.CycleType.empty()) target.CycleType = change.CycleType;
  if (!change.CycleTyle.empty()) target.CycleTyle = change.CycleTyle;
  if (change.Cycle != 0) target.Cycle = change.Cycle;
  if (change.Disabled) target.Disabled = change.Disabled;
  if (change.Duration) target.Duration = change.Duration;
  if (change.CleanArchive) target.CleanArchive = change.CleanArchive;
  if (change.Cond.TableRecord) target.Cond.TableRecord = change.Cond.TableRecord;
  if (change.Cond.Tables) target.Cond.Tables = change.Cond.Tables;
  if (change.Cond.Users) target.Cond.Users = change.Cond.Users;
  if (change.Cond.Commands) target.Cond.Commands = change.Cond.Commands;
  UpdateNonNil(target.TimeConfig, change.TimeConfig);
}

void UpdateNonNil(CycleConfig& target, const CycleConfig& change) {
  UpdateNonNil(target.Input, change.Input);
  UpdateNonNil(target.User, change.User);
  // The merged values have not been checked together, so the next Validate must not return early.
  target.Valid = false;
}

// Conditions that are absent leave their columns unset, while user and time_config are always
// written. The first part that cannot be encoded ends the conversion with its error.
Result<CycleEntity> ToEntity(const CycleConfig& c) {
  const CycleInput& in = c.Input;
  CycleEntity e;
  e.ID = in.Id;
  e.PlanName = in.PlanName;
  e.Disabled = in.Disabled;
  e.CycleTyle = in.CycleTyle;
  e.CycleType = in.CycleType;
  // Validate keeps both within the 32-bit columns.
  e.Cycle = static_cast<int32_t>(in.Cycle);
  e.CleanArchive = in.CleansArchive();
  e.TaskType = c.TaskType;
  if (in.Cond.TableRecord) {
    VELQOR_ASSIGN_OR_RETURN(e.TableRecord, Encode("table_record", *in.Cond.TableRecord));
  }
  if (in.Cond.Tables) {
    VELQOR_ASSIGN_OR_RETURN(e.Tables, Encode("tables", *in.Cond.Tables));
  }
  if (in.Cond.Users) {
    VELQOR_ASSIGN_OR_RETURN(e.Users, Encode("users", *in.Cond.Users));
  }
  if (in.Cond.Commands) {
    VELQOR_ASSIGN_OR_RETURN(e.Commands, Encode("commands", *in.Cond.Commands));
  }
  VELQOR_ASSIGN_OR_RETURN(e.User, Encode("user", c.User));
  VELQOR_ASSIGN_OR_RETURN(e.TimeConfig, Encode("time_config", in.TimeConfig));
  // Only a positive number of days is stored, so a duration of 0 reads back through FromEntity as
  // no duration set.
  if (in.DurationDays() > 0) e.Duration = static_cast<int32_t>(in.DurationDays());
  // The columns are NOT NULL and no stored time holds the zero time: a plan whose times were
  // never set keeps storing the start of 1970, as it always has.
  e.CreateTime = c.CreateTime.Instant();
  e.LastEdit = c.LastEdit.Instant();
  return e;
}

// Unset columns leave the target's own values in place, so a reused target can keep parts of an
// earlier plan. An error midway leaves the target partly filled. Valid is not touched.
Error FromEntity(CycleConfig& target, const CycleEntity* row) {
  if (!row) return errors::New400Response(kCodeCycleMissingRow, kErrDataEmpty);
  CycleInput& in = target.Input;
  in.Id = row->ID;
  in.PlanName = row->PlanName;
  in.Disabled = row->Disabled;
  in.CycleTyle = row->CycleTyle;
  in.CycleType = row->CycleType;
  in.Cycle = row->Cycle;
  in.CleanArchive = row->CleanArchive;
  target.TaskType = row->TaskType;
  if (row->TableRecord) {
    // Decoded into a local first, so that a failed decode does not leave a half-read condition in
    // the plan; the other conditions do the same.
    TableRecordSchema device;
    VELQOR_RETURN_IF_ERROR(Decode("table_record", row->TableRecord, device));
    in.Cond.TableRecord = std::move(device);
  }
  if (row->Tables) {
    std::vector<service::entitys::TableSchema> tables;
    VELQOR_RETURN_IF_ERROR(Decode("tables", row->Tables, tables));
    in.Cond.Tables = std::move(tables);
  }
  if (row->Users) {
    std::vector<IdName> users;
    VELQOR_RETURN_IF_ERROR(Decode("users", row->Users, users));
    in.Cond.Users = std::move(users);
  }
  if (row->Commands) {
    std::vector<IdName> commands;
    VELQOR_RETURN_IF_ERROR(Decode("commands", row->Commands, commands));
    in.Cond.Commands = std::move(commands);
  }
  VELQOR_RETURN_IF_ERROR(Decode("user", row->User, target.User));
  VELQOR_RETURN_IF_ERROR(Decode("time_config", row->TimeConfig, in.TimeConfig));
  if (row->Duration) in.Duration = *row->Duration;
  if (row->LastEdit) target.LastEdit = *row->LastEdit;
  if (row->CreateTime) target.CreateTime = *row->CreateTime;
  return {};
}

// Any task type other than kTaskClean is worded as archiving. The deleted_archive count appears
// only when a cleaning plan also cleans the archive.
OperationLog GenerateLog(const CycleConfig& c, int64_t handled, int64_t deleted_archive) {
  OperationLog log;
  const std::string& name = c.Input.PlanName;
  if (c.TaskType == kTaskClean) {
    log.Type = "定时清除指令状态";
    log.Message = "定时清除指令状态: " + name;
    log.Diff = Sprintf("定时清除指令状态计划%s执行,清除指令状态%d条", name, handled);
    if (c.Input.CleansArchive()) log.Diff += Sprintf(",清除归档指令状态%d条", deleted_archive);
  } else {
    log.Type = "定时归档指令状态";
    log.Message = "定时归档指令状态: " + name;
    log.Diff = Sprintf("定时归档指令状态计划%s执行,归档指令状态%d条", name, handled);
  }
  log.RemoteAddr = c.User.RemoteAddr;
  log.User = IdName{c.User.UserName, c.User.UserName, ""};
  return log;
}

// The task type is an argument here instead of being read from the configuration, and with no plan
// name to add, the message equals the type.
OperationLog GenerateLog(const OnetimeConfig& c, std::string_view task_type, int64_t handled,
                         int64_t deleted_archive) {
  OperationLog log;
  if (task_type == kTaskClean) {
    log.Type = "一次性清除指令状态";
    log.Diff = Sprintf("执行一次性清除指令状态,清除%d条", handled);
    if (c.CleanArchive) log.Diff += Sprintf(",清除同范围归档指令记录%d条", deleted_archive);
  } else {
    log.Type = "一次性归档指令状态";
    log.Diff = Sprintf("执行一次性归档指令状态,归档%d条", handled);
  }
  log.Message = log.Type;
  log.RemoteAddr = c.User.RemoteAddr;
  log.User = IdName{c.User.UserName, c.User.UserName, ""};
  return log;
}

// Gte wins when both bounds are given, even if its text does not parse. The result does not tell
// whether the bound is inclusive, and the zero time stands for no lower bound.
TimePoint GetStartTime(const OperationTime& t) {
  if (!t.Gte.empty()) return ParseBound(t.Gte);
  if (!t.Gt.empty()) return ParseBound(t.Gt);
  return TimePoint{};
}

// The same rule for the upper end: Lte goes before Lt, and the zero time stands for none.
TimePoint GetEndTime(const OperationTime& t) {
  if (!t.Lte.empty()) return ParseBound(t.Lte);
  if (!t.Lt.empty()) return ParseBound(t.Lt);
  return TimePoint{};
}

std::string JSONString(const CycleInput& c) {
  auto text = json::Marshal(c);
  return text.ok() ? *text : std::string();
}

// Covers the caller's input only: the user, the task type and the stored times are left out. As
// with the input's own overload, a failure gives an empty string.
std::string JSONString(const CycleConfig& c) { return JSONString(c.Input); }

std::string JSONString(const ExecTimeConfig& t) {
  auto text = json::Marshal(t);
  return text.ok() ? *text : std::string();
}

// Two names "a" and "b" give "[a b]", and no names give "[]". Names are not quoted, so one
// containing a space cannot be told from two.
std::string ListText(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ' ';
    out += names[i];
  }
  return out + "]";
}

// Used by the plan store for the "data" of its entries.
nlohmann::json PlanData(const CycleConfig& c) { return FullForm(c); }

}  // namespace velqor::entity
