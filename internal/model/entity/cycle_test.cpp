/*
 * Pins down how plans are validated, merged, turned into cron text, stored as rows, encoded as
 * JSON and logged, working on values in memory without a database. Most tests start from Plan,
 * which hands out an unvalidated plan; Validate then fills in the derived month and weekday
 * numbers that toCronExp relies on, so the cron test calls it first. Error and log texts are
 * compared literally, which means that rewording a message or reordering the checks in Validate
 * fails here. The last test replaces the logger's sink, so it installs a fresh one before it ends.
 */
#include "internal/model/entity/cycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "logger/logger.h"
#include "service/util/timex/scoped_tz.h"
#include "service/util/timex/timex.h"
#include "testsupport/log_capture.h"

namespace velqor::entity {
namespace {

using testing::HasSubstr;
namespace timex = service::util::timex;

// Valid stays false, so the first Validate on the result really runs its checks. TaskType, User
// and both times stay unset, and a test that depends on them sets them itself.
CycleConfig Plan(std::string type, int64_t cycle, ExecTimeConfig t, std::string name = "p1") {
  CycleConfig c;
  c.Input.PlanName = std::move(name);
  c.Input.CycleType = std::move(type);
  c.Input.Cycle = cycle;
  c.Input.TimeConfig = std::move(t);
  return c;
}

// Feeds Validate settings that belong to other cycle types too, to show that it clears them in
// place instead of refusing the plan.
TEST(CycleValidate, NormalisesTimeSettingsPerCycleType) {
  struct Case {
    std::string name, type;
    ExecTimeConfig in;
    std::string err;  // empty: valid
    int64_t day = 0;
    std::string month, weekday;
    int time_month = 0, time_week = 0;
  };
  // The inner braces follow ExecTimeConfig's order: Month, TimeMonth, Weekday, TimeWeek, Day, HMS.
  // Names match by exact spelling, either the upper-case short form or the capitalised full one:
  // "MAY" and "May" both pass, while "Jan" and "sunday" are neither and fail. Day 31 becomes 28
  // and day 0 of a month plan becomes 1, whereas week and day plans reset the day to 0. An unknown
  // type is no error here; its day is still clamped (40 to 28) and its month is kept.
  const std::vector<Case> cases = {
      {"year day clamped", "year", {"MAR", 0, "MON", 0, 31, "10:00:00"}, "", 28, "MAR", "", 3},
      {"year long name", "year", {"May", 0, "", 0, 5, "10:00:00"}, "", 5, "May", "", 5},
      {"year short name", "year", {"MAY", 0, "", 0, 5, "10:00:00"}, "", 5, "MAY", "", 5},
      {"year name in other case", "year", {"Jan", 0, "", 0, 5, ""}, "不支持的月份: Jan"},
      {"week on sunday", "week", {"MAR", 0, "SUN", 0, 9, ""}, "", 0, "", "SUN", 0, 0},
      {"week saturday", "week", {"", 0, "Saturday", 0, 0, ""}, "", 0, "", "Saturday", 0, 6},
      {"week lower case", "week", {"", 0, "sunday", 0, 0, ""}, "不支持的星期: sunday"},
      {"month day 0", "month", {"MAR", 0, "MON", 0, 0, ""}, "", 1, "", ""},
      {"month day 31", "month", {"", 0, "", 0, 31, ""}, "", 28, "", ""},
      {"day ignores the rest", "day", {"MAR", 0, "MON", 0, 12, ""}, "", 0, "", ""},
      {"unknown type passes", "hour", {"MAR", 0, "", 0, 40, ""}, "", 28, "MAR", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CycleConfig p = Plan(c.type, 1, c.in);
    Error e = Validate(p);
    if (!c.err.empty()) {
      EXPECT_EQ(e.Text(), c.err);
      EXPECT_FALSE(p.Valid);
      // A refused plan may be left partly normalised, so its settings are not compared.
      continue;
    }
    ASSERT_FALSE(e) << e.Text();
    EXPECT_TRUE(p.Valid);
    const auto& t = p.Input.TimeConfig;
    EXPECT_EQ(t.Day, c.day);
    EXPECT_EQ(t.Month, c.month);
    EXPECT_EQ(t.Weekday, c.weekday);
    // The derived numbers are compared just for the type that uses them, since 0 cannot tell "not
    // set" from a real weekday: 0 is also Sunday.
    if (c.type == "year") {
      EXPECT_EQ(t.TimeMonth, c.time_month);
    }
    if (c.type == "week") {
      EXPECT_EQ(t.TimeWeek, c.time_week);
    }
  }
}

TEST(CycleValidate, RefusesCyclesAndDurationsTheColumnsCannotHold) {
  struct Case {
    std::string name;
    int64_t cycle;
    std::optional<int64_t> duration;
    std::string plan_name;
    std::string err;
  };
  // The first row has two faults, cycle 0 and an empty name, and expects the cycle message, which
  // fixes the order of the checks. The shift is done in int64_t because 1 << 31 does not fit a
  // 32-bit int; it gives 2147483648, one more than the largest value the columns hold. The last
  // row sits exactly on that limit and passes.
  const std::vector<Case> cases = {
      {"cycle 0 before the name", 0, std::nullopt, "", "cycle must be greater than 0"},
      {"negative cycle", -3, std::nullopt, "p", "cycle must be greater than 0"},
      {"cycle past 32 bits", int64_t{1} << 31, std::nullopt, "p",
       "cycle must not be greater than 2147483647"},
      {"no name", 1, std::nullopt, "", "计划名称为空"},
      {"negative duration", 1, -1, "p", "duration must be between 0 and 2147483647"},
      {"duration past 32 bits", 1, int64_t{1} << 31, "p",
       "duration must be between 0 and 2147483647"},
      {"a year of days", 1, 365, "p", ""},
      {"largest cycle", 2147483647, 0, "p", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CycleConfig p = Plan("day", c.cycle, {}, c.plan_name);
    // A nullopt leaves the duration absent, which passes as 0 does; a given -1 is refused.
    p.Input.Duration = c.duration;
    EXPECT_EQ(Validate(p).Text(), c.err);
    EXPECT_EQ(p.Valid, c.err.empty());
  }
}

// Valid works as a cache: while it is true, Validate returns success without looking at the
// fields. Code that changes a plan directly must therefore clear Valid or go through UpdateNonNil,
// or the new values are never checked.
TEST(CycleValidate, AValidatedPlanIsCheckedAgainOnlyAfterAMerge) {
  CycleConfig p = Plan("day", 1, {});
  ASSERT_FALSE(Validate(p));
  p.Input.Cycle = 0;  // not looked at while Valid holds
  EXPECT_FALSE(Validate(p));
  CycleConfig change;
  change.Input.CycleType = "year";
  change.Input.TimeConfig.Month = "Jan";
  // The merge brings in a bad month, but the cycle of 0 written above survives because the
  // change's own 0 counts as not given. The plan now has two faults, and the cycle is reported
  // first.
  UpdateNonNil(p, change);
  EXPECT_FALSE(p.Valid);
  EXPECT_EQ(Validate(p).Text(), "cycle must be greater than 0");
}

// The cron fields run second, minute, hour, day, month, weekday, the reverse of how the time is
// written: 23:59:58 on December 31 becomes "58 59 23 28 12 *", with the day already clamped by
// Validate.
TEST(CycleCron, OnlyYearPlansWithATimeOfDayHaveACronText) {
  struct Case {
    std::string type, hms;
    int64_t day;
    std::string month;
    std::string want;  // cron text, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"year", "10:30:00", 15, "MAR", "00 30 10 15 3 *", true},
      {"year", "23:59:58", 31, "December", "58 59 23 28 12 *", true},
      {"year", "10:30", 15, "MAR", "不支持的时间: 10:30", false},
      {"year", "1a:30:00", 15, "MAR", "不支持的时间: 1a:30:00", false},
      {"year", "24:00:00", 15, "MAR", "不支持的时间: 24:00:00", false},
      {"day", "10:30:00", 0, "", "不支持的周期类型: day", false},
      {"month", "10:30:00", 3, "", "不支持的周期类型: month", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.hms);
    CycleConfig p = Plan(c.type, 1, {c.month, 0, "", 0, c.day, c.hms});
    // Validation succeeds even for "24:00:00" or "10:30", so a bad time of day comes to light only
    // when the cron text is built.
    ASSERT_FALSE(Validate(p));
    auto got = toCronExp(p.Input.TimeConfig, p.Input.CycleType);
    EXPECT_EQ(got.ok(), c.ok);
    EXPECT_EQ(got.ok() ? *got : got.error().Text(), c.want);
    // ToCronExp drops the reason for a failure and returns "", so a caller that needs to report it
    // has to use toCronExp.
    EXPECT_EQ(ToCronExp(p), c.ok ? c.want : "");
  }
}

// The target starts with non-zero values almost everywhere, so that a false, 0 or empty list
// arriving from the change can be told apart from a field that was skipped.
TEST(CycleMerge, EveryEditableFieldIsMergedIncludingFalseZeroAndEmptyLists) {
  CycleConfig target = Plan("day", 3, {"", 0, "", 0, 0, "01:00:00"}, "old");
  target.Input.Id = "id-1";
  target.TaskType = "clean";
  target.Input.Disabled = true;
  target.Input.Duration = 30;
  target.Input.CleanArchive = true;
  target.Input.Cond.Users = std::vector<IdName>{{"u1", "n1", ""}};
  target.Input.Cond.Commands = std::vector<IdName>{{"", "open", ""}};
  target.CreateTime = timex::Date(2026, 1, 2, 3, 4, 5);
  target.User = {"u0", "10.0.0.1"};
  target.Valid = true;

  CycleConfig change;
  // The id and the task type identify the plan, so these two values must not reach the target.
  change.Input.Id = "other";
  change.TaskType = "archive";
  change.Input.PlanName = "new";
  change.Input.CycleType = "week";
  change.Input.TimeConfig = {"", 0, "MON", 0, 0, "02:00:00"};
  change.Input.Disabled = false;
  change.Input.Duration = 0;
  change.Input.CleanArchive = false;
  // A list that is present but empty replaces the target's users; Commands is left absent in the
  // change, so the target's list has to stay.
  change.Input.Cond.Users = std::vector<IdName>{};
  change.Input.Cond.Tables = std::vector<service::entitys::TableSchema>(1);
  change.Input.Cond.Tables->at(0).Id = "t1";
  // The user is merged member by member: the empty name keeps "u0" while the address is replaced.
  change.User = {"", "10.0.0.2"};

  UpdateNonNil(target, change);
  const CycleInput& in = target.Input;
  EXPECT_EQ(in.Id, "id-1");
  EXPECT_EQ(target.TaskType, "clean");
  EXPECT_EQ(target.CreateTime, timex::Date(2026, 1, 2, 3, 4, 5));
  EXPECT_EQ(in.PlanName, "new");
  EXPECT_EQ(in.CycleType, "week");
  EXPECT_EQ(in.Cycle, 3) << "a cycle of 0 is no setting";
  EXPECT_EQ(in.TimeConfig.Weekday, "MON");
  EXPECT_EQ(in.TimeConfig.HMS, "02:00:00");
  EXPECT_EQ(in.Disabled, std::optional<bool>(false));
  EXPECT_EQ(in.Duration, std::optional<int64_t>(0));
  EXPECT_EQ(in.CleanArchive, std::optional<bool>(false));
  ASSERT_TRUE(in.Cond.Users);
  EXPECT_TRUE(in.Cond.Users->empty());
  ASSERT_TRUE(in.Cond.Tables);
  EXPECT_EQ(in.Cond.Tables->at(0).Id, "t1");
  ASSERT_TRUE(in.Cond.Commands) << "a list the change leaves out stays";
  EXPECT_EQ(in.Cond.Commands->at(0).Name, "open");
  EXPECT_EQ(target.User.UserName, "u0");
  EXPECT_EQ(target.User.RemoteAddr, "10.0.0.2");
  EXPECT_FALSE(target.Valid);
}

TEST(CycleRow, PlanAndRowConvertBothWays) {
  CycleConfig p = Plan("year", 2, {"MAR", 0, "", 0, 5, "10:30:00"});
  p.Input.Id = "abc";
  p.TaskType = "clean";
  p.Input.Disabled = false;
  p.Input.Duration = 0;
  p.Input.CleanArchive = true;
  p.Input.Cond.Users = std::vector<IdName>{};
  p.User = {"u1", "1.2.3.4"};
  p.CreateTime = timex::Date(2026, 3, 1, 8, 0, 0);
  p.LastEdit = timex::Date(2026, 3, 2, 8, 0, 0);
  // Validating first sets Valid and turns "MAR" into TimeMonth 3. Without this step, the checks
  // below that a plan read back has Valid false and TimeMonth 0 would prove nothing.
  ASSERT_FALSE(Validate(p));

  auto row = ToEntity(p);
  ASSERT_TRUE(row.ok()) << row.error().Text();
  EXPECT_EQ(row->Duration, std::nullopt) << "duration 0 is stored as NULL";
  EXPECT_EQ(row->TableRecord, std::nullopt);
  EXPECT_EQ(row->Tables, std::nullopt);
  // An empty list is stored as "[]" and an absent one as NULL, so the difference survives the row.
  // Duration does not keep it: 0 and absent both become NULL, and DurationDays reads either as 0.
  EXPECT_EQ(row->Users, std::optional<std::string>("[]"));
  EXPECT_EQ(row->TimeConfig, std::optional<std::string>(R"({"month":"MAR","day":5,"hms":"10:30:00"})"));
  EXPECT_EQ(row->User, std::optional<std::string>(R"({"user":"u1","remoteAddr":"1.2.3.4"})"));

  CycleConfig back;
  ASSERT_FALSE(FromEntity(back, &*row));
  EXPECT_EQ(back.Input.Id, "abc");
  EXPECT_EQ(back.Input.DurationDays(), 0);
  EXPECT_TRUE(back.Input.CleansArchive());
  EXPECT_EQ(back.Input.TimeConfig.Month, "MAR");
  EXPECT_EQ(back.Input.TimeConfig.TimeMonth, 0) << "derived numbers are not stored";
  EXPECT_FALSE(back.Valid);
  EXPECT_EQ(back.User.RemoteAddr, "1.2.3.4");
  EXPECT_EQ(back.CreateTime, p.CreateTime);
  EXPECT_TRUE(back.Input.Cond.Users && back.Input.Cond.Users->empty());

  // A duration of a year survives the row.
  p.Input.Duration = 365;
  row = ToEntity(p);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Duration, std::optional<int32_t>(365));
}

// A row that cannot be read must say which column is at fault, under the column's own name, so
// that the caller can point to it.
TEST(CycleRow, BrokenRowsNameTheirField) {
  CycleConfig out;
  Error missing = FromEntity(out, nullptr);
  ASSERT_TRUE(errors::AsResponse(missing));
  EXPECT_EQ(errors::AsResponse(missing)->Code, 130040012);
  EXPECT_EQ(missing.Text(), "数据为空");

  // Each round breaks a single column and leaves the others NULL, which are skipped, so the
  // reported field can only come from the broken one.
  for (std::string field : {"tables", "users", "commands", "user", "time_config", "table_record"}) {
    SCOPED_TRACE(field);
    CycleEntity row;
    row.ID = "x";
    std::optional<std::string> bad = "{not json";
    if (field == "tables") row.Tables = bad;
    if (field == "users") row.Users = bad;
    if (field == "commands") row.Commands = bad;
    if (field == "user") row.User = bad;
    if (field == "time_config") row.TimeConfig = bad;
    if (field == "table_record") row.TableRecord = bad;
    CycleConfig p;
    Error e = FromEntity(p, &row);
    const auto* re = errors::AsResponse(e);
    ASSERT_TRUE(re) << e.Text();
    EXPECT_EQ(re->Code, 130040010);
    EXPECT_EQ(re->Field, field);
    EXPECT_EQ(re->StatusCode, 400);
  }
}

TEST(CycleJson, KeysOfThePlanAndItsRow) {
  // TimeMonth is set to 3 by hand, so its absence from the JSON shows that it is skipped on
  // purpose and not left out for being zero.
  CycleConfig p = Plan("week", 1, {"", 3, "SUN", 0, 0, "10:00:00"});
  p.TaskType = "archive";
  auto text = json::Marshal(p);
  ASSERT_TRUE(text.ok());
  auto j = nlohmann::json::parse(*text);
  // An unset "disabled" is written as null because the field lacks omit-empty, while unset lists
  // and durations vanish. The condition is inlined, so its keys are looked for at the top level.
  EXPECT_TRUE(j.contains("disabled") && j["disabled"].is_null());
  EXPECT_FALSE(j.contains("tables"));
  EXPECT_FALSE(j.contains("duration"));
  EXPECT_FALSE(j["time_config"].contains("TimeMonth"));
  EXPECT_EQ(j["task_type"], "archive");
  EXPECT_TRUE(j.contains("create_time"));
  EXPECT_EQ(JSONString(p).find("task_type"), std::string::npos) << "the input part alone";

  // The row follows the same split: optional columns without omit-empty appear as null, the others
  // are missing altogether.
  CycleEntity row;
  auto rtext = json::Marshal(row);
  ASSERT_TRUE(rtext.ok());
  auto r = nlohmann::json::parse(*rtext);
  for (const char* k : {"disabled", "time_config", "duration", "user"}) {
    EXPECT_TRUE(r.contains(k) && r[k].is_null()) << k;
  }
  for (const char* k : {"table_record", "tables", "users", "commands", "create_time", "last_edit"}) {
    EXPECT_FALSE(r.contains(k)) << k;
  }
}

// A time never set is the zero time, written as year 1 in UTC whatever the local zone; a
// row without times reads back as a plan whose times were never set.
TEST(CycleJson, TimesNeverSetAreTheZeroTime) {
  // In POSIX notation the sign is reversed: "CST-8" lies eight hours ahead of UTC, hence the
  // "+08:00" expected below.
  service::util::timex::ScopedTZ tz("CST-8");
  const struct {
    const char* name;
    std::function<CycleConfig()> make;
    const char* create_time;
    const char* last_edit;
  } cases[] = {
      {"a new plan", [] { return CycleConfig{}; }, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"a row without times",
       [] {
         CycleEntity row;
         row.ID = "id-1";
         CycleConfig c;
         // EXPECT is needed here, as ASSERT returns without a value and does not compile in a
         // lambda that returns a plan.
         EXPECT_FALSE(FromEntity(c, &row));
         return c;
       },
       "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"a plan edited, never created",
       [] {
         CycleConfig c;
         c.LastEdit = timex::Date(2026, 3, 2, 8, 0, 0);
         return c;
       },
       "0001-01-01T00:00:00Z", "2026-03-02T08:00:00+08:00"},
  };
  for (const auto& c : cases) {
    CycleConfig p = c.make();
    auto text = json::Marshal(p);
    ASSERT_TRUE(text.ok()) << c.name;
    auto j = nlohmann::json::parse(*text);
    EXPECT_EQ(j["create_time"], c.create_time) << c.name;
    EXPECT_EQ(j["last_edit"], c.last_edit) << c.name;
    CycleConfig back;
    // Reading the text back guards the zero time in both directions: year 1 must decode to a time
    // for which IsZero holds, not to an ordinary date.
    ASSERT_FALSE(json::Unmarshal(*text, back)) << c.name;
    EXPECT_EQ(back.CreateTime.IsZero(), p.CreateTime.IsZero()) << c.name;
    EXPECT_EQ(back.LastEdit, p.LastEdit) << c.name;
  }
}

// The counts passed to GenerateLog end up in Diff; the archive count is mentioned only when a
// clean run also covers the archive.
TEST(CycleLog, EntriesOfRuns) {
  CycleConfig clean = Plan("day", 1, {});
  clean.TaskType = "clean";
  clean.User = {"u7", "10.1.1.1"};
  clean.Input.CleanArchive = true;
  OperationLog a = GenerateLog(clean, 5, 2);
  EXPECT_EQ(a.Type, "定时清除指令状态");
  EXPECT_EQ(a.Message, "定时清除指令状态: p1");
  EXPECT_EQ(a.Diff, "定时清除指令状态计划p1执行,清除指令状态5条,清除归档指令状态2条");
  EXPECT_EQ(a.RemoteAddr, "10.1.1.1");
  EXPECT_EQ(a.User.Id, "u7");
  EXPECT_EQ(a.User.Name, "u7");
  EXPECT_TRUE(a.Data.is_null());

  clean.Input.CleanArchive = std::nullopt;
  // The same count of 2 is passed again, but with clean_archive unset it is left out of the text.
  EXPECT_EQ(GenerateLog(clean, 5, 2).Diff, "定时清除指令状态计划p1执行,清除指令状态5条");
  CycleConfig archive = clean;
  archive.TaskType = "archive";
  OperationLog b = GenerateLog(archive, 9, 0);
  EXPECT_EQ(b.Type, "定时归档指令状态");
  EXPECT_EQ(b.Message, "定时归档指令状态: p1");
  EXPECT_EQ(b.Diff, "定时归档指令状态计划p1执行,归档指令状态9条");

  OnetimeConfig once;
  once.User = {"u8", "10.2.2.2"};
  once.CleanArchive = true;
  // A one-time request carries no task type of its own, so the caller passes it; the request has
  // no plan name either, and the message is the bare type.
  OperationLog c = GenerateLog(once, "clean", 4, 1);
  EXPECT_EQ(c.Type, "一次性清除指令状态");
  EXPECT_EQ(c.Message, "一次性清除指令状态");
  EXPECT_EQ(c.Diff, "执行一次性清除指令状态,清除4条,清除同范围归档指令记录1条");
  EXPECT_EQ(c.User.Id, "u8");
  // clean_archive is still true here, yet an archive run ignores it and the archive count of 1.
  OperationLog d = GenerateLog(once, "archive", 4, 1);
  EXPECT_EQ(d.Type, "一次性归档指令状态");
  EXPECT_EQ(d.Diff, "执行一次性归档指令状态,归档4条");

  auto text = json::Marshal(d);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(nlohmann::json::parse(*text)["user"],
            nlohmann::json::parse(R"({"id":"u8","name":"u8","value":""})"));
  EXPECT_EQ(ListText({"a", "b"}), "[a b]");
  EXPECT_EQ(ListText({}), "[]");
}

// Each bound looks at its inclusive key first and falls back to the exclusive one only when the
// first is empty. The result does not tell which key was used.
TEST(CycleRange, BoundsPreferInclusiveKeysAndAnUnreadableOneIsNoTime) {
  auto capture = std::make_shared<testsupport::LogCapture>();
  logger::SetSink(capture, logger::DebugLevel);
  OperationTime t;
  t.Gte = "2026-03-01 10:00:00";
  t.Gt = "2026-02-01 10:00:00";
  t.Lt = "2026-04-01 00:00:00";
  EXPECT_EQ(GetStartTime(t), timex::Date(2026, 3, 1, 10, 0, 0));
  EXPECT_EQ(GetEndTime(t), timex::Date(2026, 4, 1, 0, 0, 0));
  // With neither key given the result is the zero time, the same value as for an unreadable text;
  // only the error log tells the two apart.
  EXPECT_EQ(GetEndTime({}), TimePoint{});

  t.Gte = "2026/03/01";
  EXPECT_EQ(GetStartTime(t), TimePoint{}) << "$gt is not tried after a bad $gte";
  // Only the start of the message is matched, because the part after the colon is the parser's own
  // text.
  EXPECT_EQ(capture->Count(logger::Level::kError, "[2026/03/01] 转换为时间格式错误: "), 1);
  // Puts a new sink in place, so that later tests do not log into this test's capture at debug
  // level.
  logger::SetSink(std::make_shared<testsupport::LogCapture>(), logger::InfoLevel);
}

}  // namespace
}  // namespace velqor::entity
