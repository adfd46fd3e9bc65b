// The plan scheduler on a real store and the real job scheduler, driven by a ManualClock: which
// runs happen, what they write, and how the filed jobs follow plan changes.
#include "internal/bll/instruct_cycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <thread>

#include "errors/format.h"
#include "internal/bll/driver_instruct.h"
#include "logger/logger.h"
#include "service/reldb/test_env.h"
#include "service/util/timex/timex.h"
#include "testsupport/log_capture.h"
#include "testsupport/poll.h"

namespace velqor::bll {
namespace {

using testing::HasSubstr;
namespace timex = service::util::timex;
namespace cron = service::cron;
using TimePoint = Clock::TimePoint;

// The scheduler files its jobs in local time, so the zone is pinned for the whole test program. In
// POSIX notation the sign is reversed: CST-8 is eight hours ahead of UTC, with no daylight saving
// to shift a run. tzset makes the C library take up the new value.
struct FixedZone : ::testing::Environment {
  void SetUp() override {
    setenv("TZ", "CST-8", 1);
    tzset();
  }
};
// The variable exists for its initialiser: registration has to happen before RUN_ALL_TESTS, and
// static initialisation does that. GoogleTest owns the object and deletes it.
const auto* const kZone = ::testing::AddGlobalTestEnvironment(new FixedZone);

// Gives 0 when the error carries no response, so a comparison with an expected code fails instead
// of dereferencing null.
int64_t CodeOf(const Error& e) {
  const auto* r = errors::AsResponse(e);
  return r ? r->Code : 0;
}

// Keeps the operation log in memory and serves a project list that can be told to fail. Scheduled
// runs write entries from other threads while the test reads them, so each method takes the lock
// and the readers hand out copies.
class FakePlatform final : public model::PlanPlatform {
 public:
  Error CreateLog(const Context&, const std::string&, const entity::OperationLog& entry) override {
    std::lock_guard lk(mu_);
    entries_.push_back(entry);
    return {};
  }
  Result<std::vector<std::string>> ListProjects(const Context&) override {
    std::lock_guard lk(mu_);
    if (projects_fail_) return errors::New("spm down");
    return projects_;
  }
  std::vector<std::string> Types() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& e : entries_) out.push_back(e.Type);
    return out;
  }
  std::vector<entity::OperationLog> Entries() {
    std::lock_guard lk(mu_);
    return entries_;
  }
  // Drops what earlier steps logged, so that a following check sees just the entries of the step
  // under test.
  void Clear() {
    std::lock_guard lk(mu_);
    entries_.clear();
  }
  void SetProjects(std::vector<std::string> p, bool fail = false) {
    std::lock_guard lk(mu_);
    projects_ = std::move(p);
    projects_fail_ = fail;
  }

 private:
  std::mutex mu_;
  std::vector<entity::OperationLog> entries_;
  std::vector<std::string> projects_;
  bool projects_fail_ = false;
};

// Users u1, table t1 with devices d1 and d2; every other table fails.
class FakeRecords final : public model::PlatformRecords {
 public:
  // Answers for u1 alone among the ids asked for; any other id is simply absent from the result.
  // The request must carry filter.id, since it is read through a const object, where a missing key
  // is not created.
  Result<std::vector<json::Raw>> QueryUser(const Context&, const std::string&, const nlohmann::json& q) override {
    std::vector<json::Raw> out;
    for (const auto& id : q["filter"]["id"]) {
      if (id == "u1") out.push_back({R"({"id":"u1","name":"Ann"})"});
    }
    // A user without an id comes with each answer, so the join has to skip it and log its warning.
    out.push_back({R"({"name":"no id"})"});
    return out;
  }
  Result<json::Raw> GetUser(const Context&, const std::string&, const std::string&) override {
    return errors::New("unused");
  }
  Result<json::Raw> GetTableSchema(const Context&, const std::string&, const std::string& id) override {
    // The error makes the join leave the record's table as it was stored, as {"id":"t2"} for a
    // record of t2.
    if (id != "t1") return errors::New("no such table");
    return json::Raw{R"({"id":"t1","title":"Pumps"})"};
  }
  Result<nlohmann::json> GetTableData(const Context&, const std::string&, const std::string&,
                                      const std::string&) override {
    return errors::New("unused");
  }
  // Returns the known devices in the order of the ids asked for and drops the unknown ones: d2,
  // d1, dx gives d2, d1. Here a table other than t1 yields an empty list, not an error.
  Result<std::vector<nlohmann::json>> QueryTableData(const Context&, const std::string&, const std::string& table,
                                                     const nlohmann::json& q) override {
    std::vector<nlohmann::json> out;
    if (table != "t1") return out;
    for (const auto& id : q["filter"]["id"]) {
      if (id == "d1" || id == "d2") out.push_back({{"id", id}, {"name", "pump " + id.get<std::string>()}});
    }
    return out;
  }
  Result<std::vector<nlohmann::json>> QueryTableDataByTableId(const Context&, const std::string&,
                                                              const std::string&, const nlohmann::json&) override {
    return errors::New("unused");
  }
};

// Builds the scheduler on a store of the tested dialect, with the clock, platform and record
// source under the test's control. The tests act through bll_, and look at cron_, platform_ and
// the store to see what followed.
class PlanSchedulerTest : public service::reldb::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip or a fatal failure in the base SetUp ends that function but not this one. Returning
    // here leaves the members null, which TearDown allows for.
    if (IsSkipped() || HasFatalFailure()) return;
    Client();
    logger::SetSink(capture_, logger::DebugLevel);
    // The scheduler and the model share this clock, so due times and cut-offs come from one "now".
    // The dates expected in the tests count from this start.
    clock_ = std::make_shared<ManualClock>(timex::Date(2026, 1, 1, 0, 0, 0));
    tasks_ = std::make_shared<TaskGroup>(2);
    platform_ = std::make_shared<FakePlatform>();
    // The model runs its deferred work in tasks_, which is why the tests wait for that group to
    // empty before they count records.
    model_ = std::make_shared<model::InstructCycle>(
        store_.value, platform_, std::make_shared<model::DriverInstructLog>(store_.value), tasks_, clock_);
    cron_ = std::make_shared<cron::Cron>(clock_);
    cron_->Start();
    // bll_ shares model_ and cron_ with the fixture, so a test can store a plan behind its back or
    // inspect the entries it filed.
    bll_ = std::make_unique<InstructCycle>(model_, cron_, std::make_shared<FakeRecords>());
    project_ = NewProject();
  }
  // The order matters: captured lines are printed while the capture is still at hand, the job
  // scheduler is stopped and waited for so that no run adds work, the task group is drained, and
  // only then does the base class take down its part.
  void TearDown() override {
    for (const auto& l : capture_->Lines()) {
      if (HasFailure()) std::cerr << "LOG " << l << "\n";
    }
    // Null when SetUp returned early.
    if (cron_) {
      cron_->Stop();
      cron_->Wait();
    }
    if (tasks_) {
      EXPECT_TRUE(tasks_->Drain(std::chrono::seconds(60)));
    }
    // A fresh sink replaces this test's capture, so lines logged later do not land in it.
    logger::SetSink(std::make_shared<testsupport::LogCapture>(), logger::InfoLevel);
    DialectTest::TearDown();
  }

  // The positional time lists in the tests hold the month name first, the weekday third, the day
  // of the month fifth and the time of day last: {"MAR", 0, "", 0, 5, "10:00:00"} is 5 March at
  // ten. Duration and the clean-archive flag are left unset for the test to fill in.
  entity::CycleConfig Plan(const std::string& name, const std::string& type, int64_t cycle,
                           entity::ExecTimeConfig t) {
    entity::CycleConfig p;
    p.Input.PlanName = name;
    p.Input.CycleType = type;
    p.Input.Cycle = cycle;
    p.Input.TimeConfig = std::move(t);
    return p;
  }

  // A command record stamped at t (so that the live table exists).
  void Record(const std::string& id, TimePoint t) {
    entity::DriverInstruct r;
    r.ID = id;
    r.User = "u1";
    r.Table = "t1";
    r.TableData = R"(["d1"])";
    r.Time = t;
    // A fatal assertion in a helper leaves the helper, not the test, so after a failed save the
    // test goes on and fails again at its counts.
    ASSERT_TRUE(Client().Save(ctx_, project_, entity::kDriverInstructTable, r).ok());
  }
  int64_t LiveRecords() {
    auto n = Client().FindCount(ctx_, project_, entity::kDriverInstructTable, {});
    // A failed count gives -1, which no expected number of records matches.
    return n.ok() ? *n : -1;
  }

  // Moves the clock to t and waits until the job has been due there and its run has ended.
  void RunAt(cron::EntryID id, TimePoint t) {
    // t must be exactly a due time of the job, since the wait below compares it with the entry's
    // previous run. The id must be the current one: a changed plan is filed under a new handle.
    clock_->Set(t);
    ASSERT_TRUE(testsupport::PollUntil([&] {
      cron::Entry e = cron_->GetEntry(id);
      // Prev alone could already match while the job is still at work, so the run must have ended
      // as well.
      return e.Prev == t && !e.Running;
    })) << "the job was not due at that time";
    // The run can leave work behind in the task group; records are counted only after that is
    // done.
    ASSERT_TRUE(testsupport::PollUntil([&] { return tasks_->Pending() == 0; }));
  }
  // Counts the entries of one type since the platform was last cleared, so the result is a running
  // total, not the runs of one step.
  int Runs(std::string_view type) {
    int n = 0;
    for (const auto& t : platform_->Types()) n += t == type;
    return n;
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<testsupport::LogCapture> capture_ = std::make_shared<testsupport::LogCapture>();
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<TaskGroup> tasks_;
  std::shared_ptr<FakePlatform> platform_;
  std::shared_ptr<model::InstructCycle> model_;
  std::shared_ptr<cron::Cron> cron_;
  std::unique_ptr<InstructCycle> bll_;
  std::string project_;
};

// The job comes due on 5 March of each year, and the year is judged inside the run: with filing
// year 2026 and cycle 3, the years 2026 and 2029 write an entry, while 2027, 2028 and 2030 pass
// without one.
TEST_P(PlanSchedulerTest, AYearPlanWithCycleThreeRunsInItsYearsOnly) {
  // The plan has no duration, so the first run's cut-off is its own time and this record goes with
  // it.
  Record("old", timex::Date(2020, 1, 1, 0, 0, 0));
  entity::CycleConfig p = Plan("yearly", "year", 3, {"MAR", 0, "", 0, 5, "10:00:00"});
  auto id = bll_->CreateConfig(ctx_, project_, "clean", &p, {"u1", "1.1.1.1"});
  ASSERT_TRUE(id.ok()) << id.error().Text();
  auto job = bll_->FiledJob(project_, "clean", "yearly");
  ASSERT_TRUE(job);
  EXPECT_EQ(cron_->GetEntry(job->Job).Next, timex::Date(2026, 3, 5, 10, 0, 0));

  // The second number is the total of entries so far, so a year that repeats the number before it
  // is a year without a run.
  const std::vector<std::pair<int, int>> years = {{2026, 1}, {2027, 1}, {2028, 1}, {2029, 2}, {2030, 2}};
  for (auto [year, runs] : years) {
    SCOPED_TRACE(year);
    RunAt(job->Job, timex::Date(year, 3, 5, 10, 0, 0));
    EXPECT_EQ(Runs("定时清除指令状态"), runs);
  }
  auto entries = platform_->Entries();
  ASSERT_FALSE(entries.empty());
  // The last entry is that of 2029, when nothing was left to clean, hence the count of 0.
  EXPECT_EQ(entries.back().Diff, "定时清除指令状态计划yearly执行,清除指令状态0条");
  EXPECT_EQ(LiveRecords(), 0) << "the 2026 run cleaned the old record";
}

TEST_P(PlanSchedulerTest, ADisabledPlanWritesNothingUntilItIsEnabledAgain) {
  Record("r1", timex::Date(2025, 12, 1, 0, 0, 0));
  entity::CycleConfig p = Plan("daily", "day", 1, {"", 0, "", 0, 0, "02:00:00"});
  p.Input.Duration = 7;
  ASSERT_TRUE(bll_->CreateConfig(ctx_, project_, "clean", &p, {}).ok());
  // The change leaves out duration, cycle type and time, so the checks below show which values
  // come from the stored plan.
  entity::CycleConfig off;
  off.Input.PlanName = "daily";
  off.Input.Cycle = 1;
  off.Input.Disabled = true;
  auto changed = bll_->UpdateConfig(ctx_, project_, "daily", "clean", &off, {"u2", ""});
  ASSERT_TRUE(changed.ok()) << changed.error().Text();
  EXPECT_EQ(changed->Input.DurationDays(), 0) << "the answer is the change as validated";
  auto stored = bll_->GetByName(ctx_, project_, "daily", "clean");
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->Input.DurationDays(), 7) << "the merge keeps what the change leaves out";
  // Looked up after the change, because updating a plan files a new job and the earlier handle is
  // no longer valid.
  auto job = bll_->FiledJob(project_, "clean", "daily");
  ASSERT_TRUE(job);

  // The job still comes due while the plan is disabled, as RunAt insists; the run itself stops at
  // the flag. Its cut-off would have been 25 December 2025, so the record of 1 December would
  // otherwise be gone.
  RunAt(job->Job, timex::Date(2026, 1, 1, 2, 0, 0));
  EXPECT_EQ(Runs("定时清除指令状态"), 0);
  EXPECT_EQ(LiveRecords(), 1);

  // An explicit false has to get through the merge as a value; were it taken for a field left out,
  // the plan would stay disabled.
  entity::CycleConfig on = off;
  on.Input.Disabled = false;
  ASSERT_TRUE(bll_->UpdateConfig(ctx_, project_, "daily", "clean", &on, {}).ok());
  job = bll_->FiledJob(project_, "clean", "daily");
  ASSERT_TRUE(job);
  // Seven days before this run is 26 December 2025 at two o'clock, and the record is from 1
  // December.
  RunAt(job->Job, timex::Date(2026, 1, 2, 2, 0, 0));
  EXPECT_EQ(Runs("定时清除指令状态"), 1);
  EXPECT_EQ(LiveRecords(), 0) << "older than seven days";
}

TEST_P(PlanSchedulerTest, JobsFollowRenamesDeletionsAndTaskTypes) {
  entity::ExecTimeConfig t{"", 0, "MON", 0, 0, "03:00:00"};
  entity::CycleConfig clean = Plan("p", "week", 1, t);
  entity::CycleConfig archive = Plan("p", "week", 2, t);
  ASSERT_TRUE(bll_->CreateConfig(ctx_, project_, "clean", &clean, {}).ok());
  ASSERT_TRUE(bll_->CreateConfig(ctx_, project_, "archive", &archive, {}).ok());
  EXPECT_EQ(bll_->JobCount(), 2u) << "a clean and an archive plan of one name";
  EXPECT_EQ(cron_->Entries().size(), 2u);
  // Type and time differ from the stored plan, so the refusal rests on the name alone.
  entity::CycleConfig again = Plan("p", "day", 1, {"", 0, "", 0, 0, "01:00:00"});
  EXPECT_EQ(CodeOf(bll_->CreateConfig(ctx_, project_, "clean", &again, {}).error()), 130060009);

  // Changes name and cycle together and leaves type and time out, so one call shows the move of
  // the job as well as the merge.
  entity::CycleConfig rename;
  rename.Input.PlanName = "q";
  rename.Input.Cycle = 4;
  ASSERT_TRUE(bll_->UpdateConfig(ctx_, project_, "p", "clean", &rename, {}).ok());
  EXPECT_FALSE(bll_->FiledJob(project_, "clean", "p"));
  auto moved = bll_->FiledJob(project_, "clean", "q");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->Config.Input.Cycle, 4);
  EXPECT_EQ(bll_->JobCount(), 2u);
  EXPECT_EQ(cron_->Entries().size(), 2u) << "the job under the old name left the scheduler";
  auto stored = bll_->GetByName(ctx_, project_, "q", "clean");
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->Input.Cycle, 4);
  EXPECT_EQ((*stored)->Input.TimeConfig.Weekday, "MON");

  // Renaming onto a taken name of the same task type is refused.
  entity::CycleConfig other = Plan("r", "day", 1, {"", 0, "", 0, 0, "01:00:00"});
  ASSERT_TRUE(bll_->CreateConfig(ctx_, project_, "clean", &other, {}).ok());
  rename.Input.PlanName = "r";
  EXPECT_EQ(CodeOf(bll_->UpdateConfig(ctx_, project_, "q", "clean", &rename, {}).error()), 130060009);
  // The change carries the name r, which is taken, yet the answer is that the plan is unknown: a
  // missing plan is reported ahead of a name clash.
  EXPECT_EQ(CodeOf(bll_->UpdateConfig(ctx_, project_, "none", "clean", &other, {}).error()), 130060008);

  // A name without a plan is no error and is not counted, so three names give 2.
  auto n = bll_->DeleteConfigs(ctx_, project_, "clean", {"q", "r", "missing"}, {});
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(bll_->JobCount(), 1u) << "deleted plans leave no entries";
  // The archive plan p has outlived both the rename and the deletions of clean plans, as jobs are
  // keyed by task type too.
  ASSERT_TRUE(bll_->FiledJob(project_, "archive", "p"));
  EXPECT_EQ(cron_->Entries().size(), 1u);
}

TEST_P(PlanSchedulerTest, PlansTheSchedulerCannotFileLeaveNoRowBehind) {
  struct Case {
    std::string name;
    entity::CycleConfig plan;
    int64_t code;
    std::string text;
  };
  // The first three plans pass validation and fail when the job is filed, each with its own text.
  // The last, with a cycle of 0, is refused by validation itself.
  const std::vector<Case> cases = {
      {"hour plan", Plan("h", "hour", 1, {"", 0, "", 0, 0, "10:00:00"}), 130060011, "不支持的周期类型: hour"},
      {"bad time of day", Plan("t", "day", 1, {"", 0, "", 0, 0, "10:61:00"}), 130060012,
       "设置定时任务失败: invalid time of day: 10:61:00"},
      {"short year time", Plan("y", "year", 1, {"MAR", 0, "", 0, 1, "10:00"}), 130060012,
       "设置定时任务失败: 不支持的时间: 10:00"},
      {"no cycle", Plan("c", "day", 0, {}), 130060007, "定时任务配置不合规:cycle must be greater than 0"},
  };
  // Copied per round, because CreateConfig takes a pointer to a plan it may change.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    platform_->Clear();
    Error e = bll_->CreateConfig(ctx_, project_, "clean", &c.plan, {}).error();
    EXPECT_EQ(CodeOf(e), c.code);
    EXPECT_EQ(errors::AsResponse(e) ? errors::AsResponse(e)->Message : "", c.text);
    auto row = bll_->GetByName(ctx_, project_, c.plan.Input.PlanName, "clean");
    ASSERT_TRUE(row.ok());
    EXPECT_FALSE(row->has_value());
    // A plan that fails at filing has already been stored and is then taken back, which leaves an
    // entry for the addition followed by one for the deletion. The plan refused by validation is
    // not expected to leave that pair.
    if (c.code != 130060007) {
      EXPECT_THAT(platform_->Types(), testing::ElementsAre("添加指令状态清除配置", "删除指令状态清除配置"));
    }
  }
  EXPECT_EQ(bll_->JobCount(), 0u);
}

// A change the job scheduler cannot file is refused before anything is written: the row and
// the filed job stay as they were, so a restart files the plan as it was.
TEST_P(PlanSchedulerTest, AChangeThatCannotBeScheduledIsStoredNowhere) {
  entity::CycleConfig p = Plan("nightly", "day", 1, {"", 0, "", 0, 0, "02:00:00"});
  ASSERT_TRUE(bll_->CreateConfig(ctx_, project_, "clean", &p, {"u1", ""}).ok());
  // Kept to compare handles later: the same handle after a refused change shows that the job was
  // never removed and filed again.
  auto before = bll_->FiledJob(project_, "clean", "nightly");
  ASSERT_TRUE(before);
  struct Case {
    std::string name;
    entity::CycleConfig change;
    int64_t code;
  };
  // An empty cycle type keeps the stored "day", so the first and last cases fail on the time of
  // day alone. The last also names a new plan, which must not appear in the store either.
  const std::vector<Case> cases = {
      {"hour 25", Plan("nightly", "", 1, {"", 0, "", 0, 0, "25:00:00"}), 130060012},
      {"unknown cycle type", Plan("nightly", "hour", 1, {}), 130060011},
      {"year without its time", Plan("nightly", "year", 1, {"MAR", 0, "", 0, 1, "10:00"}), 130060012},
      {"renamed and unschedulable", Plan("renamed", "", 1, {"", 0, "", 0, 0, "24:00:01"}), 130060012},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the entry written by the creation or by an earlier case, so the list must be empty
    // after the refusal.
    platform_->Clear();
    auto r = bll_->UpdateConfig(ctx_, project_, "nightly", "clean", &c.change, {"u2", ""});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(CodeOf(r.error()), c.code) << r.error().Text();
    auto row = bll_->GetByName(ctx_, project_, "nightly", "clean");
    ASSERT_TRUE(row.ok() && row->has_value());
    EXPECT_EQ((*row)->Input.TimeConfig.HMS, "02:00:00");
    EXPECT_EQ((*row)->Input.CycleType, "day");
    auto renamed = bll_->GetByName(ctx_, project_, "renamed", "clean");
    ASSERT_TRUE(renamed.ok());
    EXPECT_FALSE(renamed->has_value());
    auto job = bll_->FiledJob(project_, "clean", "nightly");
    ASSERT_TRUE(job);
    EXPECT_EQ(job->Job, before->Job);
    EXPECT_EQ(cron_->Entries().size(), 1u);
    EXPECT_TRUE(platform_->Types().empty()) << "no change entry";
  }
  // A change that files writes both.
  entity::CycleConfig later = Plan("nightly", "", 1, {"", 0, "", 0, 0, "03:00:00"});
  ASSERT_TRUE(bll_->UpdateConfig(ctx_, project_, "nightly", "clean", &later, {"u2", ""}).ok());
  auto row = bll_->GetByName(ctx_, project_, "nightly", "clean");
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->Input.TimeConfig.HMS, "03:00:00");
  EXPECT_EQ((*row)->User.UserName, "u1") << "the change names no user: the creator stays";
  auto job = bll_->FiledJob(project_, "clean", "nightly");
  ASSERT_TRUE(job);
  // A successful change files a new job, so the handle differs while the number of entries stays
  // at one.
  EXPECT_NE(job->Job, before->Job);
  EXPECT_EQ(job->Config.Input.TimeConfig.HMS, "03:00:00");
  EXPECT_EQ(cron_->Entries().size(), 1u);
}

// Creates of one name that meet, with a rename of another plan onto it among them, leave one
// plan of that name; the others are told the name is taken.
TEST_P(PlanSchedulerTest, ConcurrentCreatesOfOneNameStoreOnePlan) {
  constexpr int kRounds = 5, kCallers = 6;
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = "race" + std::to_string(round);
    // Names are new in each round: the rename may win and use this plan up, or lose and leave it
    // in place.
    entity::CycleConfig other = Plan("other" + std::to_string(round), "day", 1, {"", 0, "", 0, 0, "01:00:00"});
    ASSERT_TRUE(bll_->CreateConfig(ctx_, project_, "clean", &other, {}).ok());
    std::atomic<int> ready{0}, created{0}, taken{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        // Each caller reports in and then spins until all six have, so the calls start as close
        // together as the threads allow and really compete for the name.
        ++ready;
        while (ready.load() < kCallers) std::this_thread::yield();
        entity::CycleConfig p = Plan(name, "day", 1, {"", 0, "", 0, 0, "02:00:00"});
        // Caller 0 renames the existing plan while the other five create one. Any of the six may
        // win; the counts below hold whichever it is.
        Error e = i == 0 ? bll_->UpdateConfig(ctx_, project_, other.Input.PlanName, "clean", &p, {}).error()
                         : bll_->CreateConfig(ctx_, project_, "clean", &p, {}).error();
        if (!e) {
          ++created;
        } else if (CodeOf(e) == 130060009) {
          ++taken;
        } else {
          // Any other error fails the test without ending the thread, so the totals are still
          // compared after the join.
          ADD_FAILURE() << e.Text();
        }
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(created.load(), 1) << name;
    EXPECT_EQ(taken.load(), kCallers - 1) << name;
    service::reldb::QueryOption q;
    // Listing by name counts the rows themselves; GetByName gives at most one plan and would hide
    // a duplicate.
    q.Filter["name"] = name;
    auto rows = bll_->QueryConfigs(ctx_, project_, "clean", q);
    ASSERT_TRUE(rows.ok()) << rows.error().Text();
    EXPECT_EQ(rows->items.size(), 1u) << name;
  }
}

// A clean that keeps more days than lie between now and the earliest time deletes nothing:
// neither the scheduled run nor the one-time run (days * 24 h overflows above 106,751 days).
TEST_P(PlanSchedulerTest, ARetentionBeyondTheRangeOfTimesKeepsEverything) {
  Record("a", timex::Date(2025, 6, 1, 0, 0, 0));
  Record("b", timex::Date(2025, 12, 30, 0, 0, 0));
  auto archived = [&] {
    auto n = Client().FindCount(ctx_, project_, model::kArchiveInstructTable, {});
    return n.ok() ? *n : -1;
  };
  // One record placed directly in the archive tables with its relation and status log, joined by
  // the shared serial number, so the archive cleaning has something it could wrongly delete.
  entity::DriverInstruct old;
  old.ID = "archived";
  old.User = "u1";
  old.Time = timex::Date(2024, 1, 1, 0, 0, 0);
  ASSERT_TRUE(Client().Save(ctx_, project_, model::kArchiveInstructTable, old).ok());
  entity::DriverInstructRelation relation{"archived-rel", "archived", "archived-serial"};
  ASSERT_TRUE(Client().Save(ctx_, project_, model::kArchiveRelationTable, relation).ok());
  entity::DriverInstructLog status;
  status.ID = "archived-log";
  status.Type = "驱动";
  status.SerialNo = "archived-serial";
  status.Status = "成功";
  status.Time = old.Time;
  ASSERT_TRUE(Client().Save(ctx_, project_, model::kArchiveLogTable, status).ok());

  entity::CycleConfig p = Plan("forever", "day", 1, {"", 0, "", 0, 0, "02:00:00"});
  // 150000 days is about 1.3e19 nanoseconds, beyond the 9.2e18 of a signed 64-bit count. Wrapped
  // around, it would become roughly -63,500 days, put the cut-off some 174 years ahead and delete
  // every record.
  p.Input.Duration = 150000;
  p.Input.CleanArchive = true;
  ASSERT_TRUE(bll_->CreateConfig(ctx_, project_, "clean", &p, {"u1", ""}).ok());
  auto job = bll_->FiledJob(project_, "clean", "forever");
  ASSERT_TRUE(job);
  RunAt(job->Job, timex::Date(2026, 1, 1, 2, 0, 0));
  auto entries = platform_->Entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().Diff, "定时清除指令状态计划forever执行,清除指令状态0条,清除归档指令状态0条");
  EXPECT_EQ(LiveRecords(), 2);
  EXPECT_EQ(archived(), 1);

  struct Case {
    int64_t days;
    int64_t found;
  };
  // 20000 days fits and reaches back to 1971, before all the records; 106751 and 106752 lie on
  // either side of the overflow. The case of 7 days must stay last, since it deletes and the
  // others count on untouched tables. Its cut-off of 25 December takes record a and the archived
  // one, and leaves b.
  const std::vector<Case> cases = {
      {20000, 0}, {106751, 0}, {106752, 0}, {999999, 0}, {std::numeric_limits<int64_t>::max(), 0}, {7, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    entity::OnetimeConfig keep;
    keep.ActionType = "retained";
    keep.Duration = c.days;
    keep.CleanArchive = true;
    auto r = bll_->ExecOnetime(ctx_, project_, "clean", keep);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->found, c.found);
    EXPECT_EQ(r->deletedArchive, c.found);
    // ExecOnetime answers with the number found while removal may still be under way, so the
    // counts wait for the task group.
    ASSERT_TRUE(testsupport::PollUntil([&] { return tasks_->Pending() == 0; }));
    EXPECT_EQ(LiveRecords(), 2 - c.found);
    EXPECT_EQ(archived(), 1 - c.found);
  }
}

TEST_P(PlanSchedulerTest, StartRefilesEveryStoredPlanWhole) {
  entity::CycleConfig p = Plan("keep", "month", 1, {"", 0, "", 0, 31, "04:00:00"});
  p.Input.Duration = 30;
  p.Input.Cond.Commands = std::vector<entity::IdName>{{"", "open", ""}};
  p.TaskType = "clean";
  ASSERT_FALSE(entity::Validate(p));
  // Stored through the model, past bll_, so the rows exist with no job filed for them, as after a
  // restart.
  ASSERT_TRUE(model_->InsertCycleConfig(ctx_, project_, &p, "clean", {}).ok());
  entity::CycleConfig a = Plan("keep", "day", 1, {"", 0, "", 0, 0, "04:00:00"});
  a.TaskType = "archive";
  ASSERT_TRUE(model_->InsertCycleConfig(ctx_, project_, &a, "archive", {}).ok());

  platform_->SetProjects({project_});
  ASSERT_FALSE(bll_->Start());
  EXPECT_EQ(bll_->JobCount(), 2u);
  auto job = bll_->FiledJob(project_, "clean", "keep");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->Config.Input.DurationDays(), 30);
  // The job's own plan copy has to carry the duration and the conditions too; filed without them,
  // the plan would clean more than it was set to.
  ASSERT_TRUE(job->Config.Input.Cond.Commands);
  EXPECT_EQ(job->Config.Input.Cond.Commands->at(0).Name, "open");
  // A monthly plan for day 31 comes due on the 28th, even in January, which has 31 days.
  EXPECT_EQ(cron_->GetEntry(job->Job).Next, timex::Date(2026, 1, 28, 4, 0, 0));

  // With the project list unreadable, Start returns the platform's error unchanged and logs its
  // own line once.
  platform_->SetProjects({}, true);
  Error e = bll_->Start();
  EXPECT_EQ(e.Text(), "spm down");
  EXPECT_EQ(capture_->Count(logger::Level::kError, "恢复所有任务: 查询项目列表错误"), 1);
}

TEST_P(PlanSchedulerTest, OneTimeRunsPickTheirRange) {
  Record("a", timex::Date(2025, 6, 1, 0, 0, 0));
  Record("b", timex::Date(2025, 12, 30, 0, 0, 0));
  entity::OnetimeConfig retained;
  retained.ActionType = "retained";
  // A retained clean without a duration has no cut-off to work out and is refused.
  EXPECT_EQ(CodeOf(bll_->ExecOnetime(ctx_, project_, "clean", retained).error()), 130050001);
  entity::OnetimeConfig unknown;
  unknown.ActionType = "all";
  EXPECT_EQ(bll_->ExecOnetime(ctx_, project_, "clean", unknown).error().Text(), "未知的操作类型: all");
  // An archive is always "between"; with no times it fails.
  EXPECT_EQ(bll_->ExecOnetime(ctx_, project_, "archive", retained).error().Text(),
            "起始时间和终止时间不能同时为空");

  retained.Duration = 7;  // keeps the last week before 2026-01-01: b stays
  retained.User = {"u9", "9.9.9.9"};
  auto r = bll_->ExecOnetime(ctx_, project_, "clean", retained);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->found, 1);
  // The next request counts records again, so the first deletion has to be finished before it.
  ASSERT_TRUE(testsupport::PollUntil([&] { return tasks_->Pending() == 0; }));
  EXPECT_EQ(LiveRecords(), 1);

  entity::OnetimeConfig since;
  since.ActionType = "between";
  // Record b is stamped at exactly this time and is found, so the bound is inclusive.
  since.Time.Gte = "2025-12-30 00:00:00";
  r = bll_->ExecOnetime(ctx_, project_, "archive", since);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->found, 1) << "only $gte: every record up to that time";
  ASSERT_TRUE(testsupport::PollUntil([&] { return tasks_->Pending() == 0; }));
  EXPECT_EQ(LiveRecords(), 0);
  auto entries = platform_->Entries();
  // Two entries for the two requests that ran; the three refused before them wrote none.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Diff, "执行一次性清除指令状态,清除1条");
  EXPECT_EQ(entries[0].User.Id, "u9");
  EXPECT_EQ(entries[1].Diff, "执行一次性归档指令状态,归档1条");
  // The live table is empty by now, so this read can come only from the archive.
  auto archived = bll_->Get(ctx_, project_, "b");
  ASSERT_TRUE(archived.ok());
  EXPECT_EQ(archived->ID, "b");
}

TEST_P(PlanSchedulerTest, ArchivedRecordsComeBackWithUsersTablesDevicesAndLogs) {
  // Takes one row or a vector of rows, as Save accepts both.
  auto save = [&](std::string_view table, const auto& row) {
    auto n = Client().Save(ctx_, project_, table, row);
    ASSERT_TRUE(n.ok()) << n.error().Text();
  };
  TimePoint t0 = timex::Date(2025, 5, 1, 8, 0, 0);
  entity::DriverInstruct r1;
  r1.ID = "r1";
  r1.User = "u1";
  r1.Table = "t1";
  // d2 stands before d1 to show that the answer keeps the record's order; dx is unknown to the
  // platform and drops out.
  r1.TableData = R"(["d2","d1","dx"])";
  r1.Time = t0;
  // r2 names a user and a table the record source does not know and gets no relation below, so one
  // record covers all the fallbacks: both references stay as stored and its logs are empty.
  entity::DriverInstruct r2 = r1;
  r2.ID = "r2";
  r2.User = "u2";
  r2.Table = "t2";
  r2.TableData = R"(["d9"])";
  r2.Time = t0 + std::chrono::minutes(1);
  save(entity::kDriverInstructTable, std::vector{r1, r2});
  save(entity::kDriverInstructRelationTable,
       std::vector<entity::DriverInstructRelation>{{"x1", "r1", "s1a"}, {"x2", "r1", "s1b"}});
  auto log = [&](std::string id, std::string serial, int seconds) {
    entity::DriverInstructLog l;
    l.ID = std::move(id);
    l.Type = "command";
    l.SerialNo = std::move(serial);
    l.Status = "ok";
    l.Time = t0 + std::chrono::seconds(seconds);
    return l;
  };
  // Saved out of order on purpose. The answer groups by execution first: s1a gives a at 10 s and b
  // at 20 s, then s1b gives c, although c at 5 s is the earliest of all.
  save(entity::kDriverInstructLogTable,
       std::vector{log("b", "s1a", 20), log("a", "s1a", 10), log("c", "s1b", 5)});
  // The cut-off lies an hour after t0, past both records, so both are archived before the query.
  ASSERT_TRUE(model_->HandleLogs(ctx_, project_, "archive", t0 + std::chrono::hours(1), {}, {}).ok());
  ASSERT_TRUE(testsupport::PollUntil([&] { return tasks_->Pending() == 0; }));

  service::reldb::QueryOption q;
  q.Filter["time"] = {{"$lte", "2030-01-01 00:00:00"}};
  q.Sort = {{"time", 1}};
  q.WithCount = true;
  auto got = bll_->Query(ctx_, project_, q);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->count, 2);
  ASSERT_EQ(got->items.size(), 2u);
  const auto& a = got->items[0];
  EXPECT_EQ(a.User.text, R"({"id":"u1","name":"Ann"})");
  EXPECT_EQ(a.Table.text, R"({"id":"t1","title":"Pumps"})");
  ASSERT_TRUE(a.TableData);
  ASSERT_EQ(a.TableData->size(), 2u) << "dx is not found";
  EXPECT_EQ(a.TableData->at(0)["id"], "d2");
  EXPECT_EQ(a.TableData->at(1)["id"], "d1");
  std::vector<std::string> logIds;
  for (const auto& l : a.Logs) logIds.push_back(l.ID);
  EXPECT_THAT(logIds, testing::ElementsAre("a", "b", "c")) << "per execution, each in time order";
  const auto& b = got->items[1];
  EXPECT_EQ(b.User.text, R"({"id":"u2"})") << "an unknown user stays as stored";
  EXPECT_EQ(b.Table.text, R"({"id":"t2"})") << "a table that cannot be read stays as stored";
  EXPECT_TRUE(b.Logs.empty());
  EXPECT_EQ(capture_->Count(logger::Level::kError, "查询指令清除归档配置: 表=t2. 查询表错误"), 1);
  EXPECT_EQ(capture_->Count(logger::Level::kWarn, "查询指令清除归档配置: 用户ID为空"), 1);
  EXPECT_EQ(capture_->Count(logger::Level::kWarn, "查询指令清除归档配置: 无流水号"), 1);

  // Only the operand changes from the query that worked; the slashes make it unreadable as a time.
  q.Filter["time"] = {{"$lte", "2030/01/01"}};
  EXPECT_EQ(CodeOf(bll_->Query(ctx_, project_, q).error()), 130040017);
}

// The live listing and the archive listing join records alike: the same records, listed
// before and after they are archived, come back in the same shape, a record none of whose
// devices the platform has without "tableData" in both.
TEST_P(PlanSchedulerTest, LiveAndArchivedRecordsListInOneShape) {
  TimePoint t0 = timex::Date(2025, 5, 1, 8, 0, 0);
  // The minute gives each record its own time, so that sorting by time fixes the order the
  // expected list relies on.
  auto row = [&](std::string id, std::optional<std::string> devices, int minute) {
    entity::DriverInstruct r;
    r.ID = std::move(id);
    r.User = "u1";
    r.Table = "t1";
    r.TableData = std::move(devices);
    r.Time = t0 + std::chrono::minutes(minute);
    return r;
  };
  const std::vector<entity::DriverInstruct> rows = {
      row("found", R"(["d1","dx"])", 0),  // d1 found, so t1's devices are joined
      row("none-found", R"(["dx"])", 1),
      row("empty", "[]", 2),
      row("absent", std::nullopt, 3),
  };
  ASSERT_TRUE(Client().Save(ctx_, project_, entity::kDriverInstructTable, rows).ok());

  service::reldb::QueryOption q;
  // id is not asked for, yet it appears in the expected lines, because the query adds it to the
  // projection.
  q.Project = {{"user", 1}, {"table", 1}, {"tableData", 1}};
  q.Sort = {{"time", 1}};
  // Turns a listing into comparable text. A failed query becomes its error text as the sole
  // element, so the comparison prints the reason.
  auto listed = [](const Result<model::Listing<entity::DriverInstructSchema>>& got) {
    std::vector<std::string> out;
    if (!got.ok()) return std::vector<std::string>{got.error().Text()};
    for (const auto& f : got->items) out.push_back(json::Marshal(f).value());
    return out;
  };
  // The live side is built on the same store with an equal record source, so any difference
  // between the two lists comes from the queries.
  DriverInstruct live(std::make_shared<model::DriverInstruct>(store_.value, std::make_shared<FakeRecords>()),
                      std::make_shared<model::DriverInstructLog>(store_.value));
  // Has to be read before HandleLogs, which moves the records out of the live table.
  const std::vector<std::string> before = listed(live.Query(ctx_, project_, q));

  ASSERT_TRUE(model_->HandleLogs(ctx_, project_, "archive", t0 + std::chrono::hours(1), {}, {}).ok());
  ASSERT_TRUE(testsupport::PollUntil([&] { return tasks_->Pending() == 0; }));
  const std::vector<std::string> after = listed(bll_->Query(ctx_, project_, q));

  const std::string joined = R"("user":{"id":"u1","name":"Ann"},"table":{"id":"t1","title":"Pumps"})";
  // An unknown device, an empty list and no list at all end alike, without the tableData key;
  // where one device is found, the unknown one beside it is dropped.
  const std::vector<std::string> want = {
      R"({"id":"found",)" + joined + R"(,"tableData":[{"id":"d1","name":"pump d1"}]})",
      R"({"id":"none-found",)" + joined + "}",
      R"({"id":"empty",)" + joined + "}",
      R"({"id":"absent",)" + joined + "}",
  };
  EXPECT_EQ(before, want) << "live";
  EXPECT_EQ(after, want) << "archive";
}

// The parameter picks the store dialect the fixture runs on, and DialectName turns it into the
// suffix of the test names. Another dialect is added by a further instantiation or value.
INSTANTIATE_TEST_SUITE_P(Sqlite, PlanSchedulerTest, ::testing::Values("sqlite3"),
                         service::reldb::testing::DialectName);

}  // namespace
}  // namespace velqor::bll
