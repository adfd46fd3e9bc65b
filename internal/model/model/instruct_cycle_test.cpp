// The plan store and the archive on a real store. Plans and the archive transfer run on every
// backend (the 32-bit columns and the batch transaction are backend matters); the rest of the
// archive operations on SQLite.
#include "internal/model/model/instruct_cycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <mutex>

#include "base/ids.h"
#include "errors/format.h"
#include "logger/logger.h"
#include "service/reldb/test_env.h"
#include "service/util/timex/timex.h"
#include "testsupport/log_capture.h"
#include "testsupport/poll.h"

namespace velqor::model {
namespace {

using service::reldb::QueryOption;
using testing::HasSubstr;
namespace timex = service::util::timex;

// Makes local time the same on every machine. In a POSIX TZ string the sign is reversed, so
// "CST-8" is eight hours ahead of UTC; tzset makes the C library read the new value.
struct FixedZone : ::testing::Environment {
  void SetUp() override {
    setenv("TZ", "CST-8", 1);
    tzset();
  }
};
// Registered during static initialisation, so it is in place before the tests run. GoogleTest
// takes ownership of the environment, which is why nothing deletes it here.
const auto* const kZone = ::testing::AddGlobalTestEnvironment(new FixedZone);

// Gives 0 when the error carries no response, so comparing with a non-zero code also fails if the
// call unexpectedly succeeded.
int64_t CodeOf(const Error& e) {
  const auto* r = errors::AsResponse(e);
  return r ? r->Code : 0;
}

// The operation log as the platform would receive it; fails while `fail` is set.
class FakePlanPlatform final : public PlanPlatform {
 public:
  Error CreateLog(const Context&, const std::string& project_id,
                  const entity::OperationLog& entry) override {
    std::lock_guard lk(mu);
    // Returns before recording, so a failed call leaves no entry for Take to find.
    if (fail) return errors::New("log service down");
    entries.push_back({project_id, entry});
    return {};
  }
  Result<std::vector<std::string>> ListProjects(const Context&) override { return projects; }

  // Hands over the entries and leaves the list empty, so each call shows just what was logged
  // since the one before. Tests also call it to discard the entries of their set-up steps.
  std::vector<std::pair<std::string, entity::OperationLog>> Take() {
    std::lock_guard lk(mu);
    return std::exchange(entries, {});
  }

  std::mutex mu;
  bool fail = false;
  std::vector<std::pair<std::string, entity::OperationLog>> entries;
  std::vector<std::string> projects;
};

class CycleStoreTest : public service::reldb::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function. Without this
    // check the set-up would go on with no usable store.
    if (IsSkipped() || HasFatalFailure()) return;
    // Called for its effect, before store_.value is handed to the objects below.
    Client();
    logger::SetSink(capture_, logger::DebugLevel);
    platform_ = std::make_shared<FakePlanPlatform>();
    tasks_ = std::make_shared<TaskGroup>(2);
    logs_ = std::make_shared<DriverInstructLog>(store_.value);
    cycle_ = std::make_unique<InstructCycle>(store_.value, platform_, logs_, tasks_);
    project_ = NewProject();
  }
  void TearDown() override {
    // tasks_ is null when SetUp stopped early. Otherwise the batches still running must finish
    // before the base class tears down the store they work on.
    if (tasks_) {
      EXPECT_TRUE(tasks_->Drain(std::chrono::seconds(60)));
    }
    // Puts a fresh capture in place of this test's own, so later log lines no longer reach
    // capture_.
    logger::SetSink(std::make_shared<testsupport::LogCapture>(), logger::InfoLevel);
    DialectTest::TearDown();
  }

  // Several values are chosen for what the tests check: Disabled starts as true so that the insert
  // can be seen to turn it off, and 300 and 365 are too large for an 8-bit column.
  entity::CycleConfig CleanPlan(const std::string& name) {
    entity::CycleConfig p;
    p.Input.PlanName = name;
    p.Input.CycleType = "day";
    p.Input.Cycle = 300;
    p.Input.TimeConfig.HMS = "10:30:00";
    p.Input.Duration = 365;
    p.Input.CleanArchive = true;
    p.Input.Disabled = true;
    p.Input.Cond.Commands = std::vector<entity::IdName>{{"", "open", ""}};
    p.TaskType = "clean";
    return p;
  }

  // Seeds n command records of user "u<i%2>", each with one execution and `logs` status logs;
  // record i is i seconds after 2024-01-01 00:00:00 and its ids are "r<i>", "rel<i>", "s<i>".
  void Seed(int n, int logs = 1, int from = 0) {
    std::vector<entity::DriverInstruct> records;
    std::vector<entity::DriverInstructRelation> relations;
    std::vector<entity::DriverInstructLog> statusLogs;
    for (int i = from; i < from + n; ++i) {
      std::string k = std::to_string(i);
      entity::DriverInstruct r;
      r.ID = "r" + k;
      r.User = "u" + std::to_string(i % 2);
      // The remainders make overlapping groups to select from: multiples of 3 are in t0 and
      // multiples of 5 have device d1. The others have d10, whose name begins with d1, so a match
      // on part of the text would select too many records.
      r.Table = i % 3 == 0 ? "t0" : "t1";
      r.TableData = i % 5 == 0 ? R"(["d1"])" : R"(["d10"])";
      r.Command = R"({"name":"open"})";
      r.Time = Base() + std::chrono::seconds(i);
      records.push_back(r);
      relations.push_back({"rel" + k, r.ID, "s" + k});
      for (int j = 0; j < logs; ++j) {
        entity::DriverInstructLog l;
        l.ID = "l" + k + "_" + std::to_string(j);
        l.Type = "command";
        l.SerialNo = "s" + k;
        l.Status = "ok";
        l.Time = *r.Time + std::chrono::milliseconds(j);
        statusLogs.push_back(l);
      }
    }
    SaveAll(entity::kDriverInstructTable, records);
    SaveAll(entity::kDriverInstructRelationTable, relations);
    SaveAll(entity::kDriverInstructLogTable, statusLogs);
  }
  template <class Row>
  void SaveAll(std::string_view table, const std::vector<Row>& rows) {
    // Slices of 500 rows keep a single save small. A failed ASSERT leaves only this helper: the
    // test is marked as failed but its caller carries on.
    for (size_t at = 0; at < rows.size(); at += 500) {
      std::vector<Row> part(rows.begin() + at, rows.begin() + std::min(rows.size(), at + 500));
      auto n = Client().Save(ctx_, project_, table, part);
      ASSERT_TRUE(n.ok()) << n.error().Text();
    }
  }
  static entity::TimePoint Base() { return timex::Date(2024, 1, 1, 0, 0, 0); }

  int64_t Rows(std::string_view table) {
    QueryOption q;
    auto n = Client().FindCount(ctx_, project_, table, q);
    return n.ok() ? *n : 0;  // a table not made yet has no rows
  }
  // Reads rows in the shape of a command record, so it suits the live and the archived record
  // tables. Sorting by ascending time gives seeded records back in the order of their numbers,
  // which lets tests compare whole lists.
  std::vector<std::string> Ids(std::string_view table) {
    std::vector<entity::DriverInstruct> rows;
    QueryOption q;
    q.Sort = {{"time", 1}};
    auto n = Client().FindFilter(ctx_, project_, table, q, rows);
    EXPECT_TRUE(n.ok()) << n.error().Text();
    std::vector<std::string> out;
    for (auto& r : rows) out.push_back(r.ID);
    return out;
  }
  // HandleLogs can answer while batches are still to run, so tests wait here before they count
  // rows or log lines. False means that tasks were still pending after 120 seconds.
  bool Idle() {
    return testsupport::PollUntil([&] { return tasks_->Pending() == 0; }, std::chrono::seconds(120));
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<testsupport::LogCapture> capture_ = std::make_shared<testsupport::LogCapture>();
  std::shared_ptr<FakePlanPlatform> platform_;
  std::shared_ptr<TaskGroup> tasks_;
  std::shared_ptr<DriverInstructLog> logs_;
  std::unique_ptr<InstructCycle> cycle_;
  std::string project_;
};

using CyclePlanTest = CycleStoreTest;
using ArchiveAllTest = CycleStoreTest;
using ArchiveSqliteTest = CycleStoreTest;

// The insert writes the new id, the enabled state, the user and the creation time back into the
// caller's plan, so the checks read p after the call.
TEST_P(CyclePlanTest, InsertStampsThePlanKeepsLongCyclesAndWritesTheEntry) {
  entity::CycleConfig p = CleanPlan("p1");
  auto id = cycle_->InsertCycleConfig(ctx_, project_, &p, "clean", {"u1", "10.0.0.9"});
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_TRUE(ids::IsObjectIDHex(*id));
  EXPECT_EQ(p.Input.Id, *id);
  EXPECT_EQ(p.Input.Disabled, std::optional<bool>(false)) << "new plans are enabled";
  EXPECT_EQ(p.User.UserName, "u1");
  EXPECT_NE(p.CreateTime, entity::TimePoint{});

  auto entries = platform_->Take();
  ASSERT_EQ(entries.size(), 1u);
  const auto& e = entries[0].second;
  EXPECT_EQ(entries[0].first, project_);
  EXPECT_EQ(e.Type, "添加指令状态清除配置");
  EXPECT_EQ(e.Message, "添加指令状态清除配置");
  // Compared with p as it stands after the insert: the entry holds the stamped plan, not the one
  // passed in.
  EXPECT_EQ(e.Diff, "添加指令状态清除配置: " + entity::JSONString(p));
  EXPECT_EQ(e.Data["name"], "p1");
  EXPECT_EQ(e.Data["task_type"], "clean");
  EXPECT_EQ(e.RemoteAddr, "10.0.0.9");
  // The operator pair is split: its first part becomes the user id and its second the remote
  // address, while the user name stays empty.
  EXPECT_EQ(e.User.Id, "u1");
  EXPECT_EQ(e.User.Name, "");

  // 300 and 365 do not fit a tinyint; they come back as given.
  auto got = cycle_->QueryCycleConfigByName(ctx_, project_, "p1", "clean");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Input.Cycle, 300);
  EXPECT_EQ((*got)->Input.DurationDays(), 365);
  EXPECT_EQ((*got)->Input.Cond.Commands->at(0).Name, "open");

  auto other = cycle_->QueryCycleConfigByName(ctx_, project_, "p1", "archive");
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->has_value()) << "names are per task type";

  auto byId = cycle_->QueryCycleConfigById(ctx_, project_, *id);
  ASSERT_TRUE(byId.ok()) << byId.error().Text();
  EXPECT_EQ(byId->PlanName, "p1");
  // An unknown id is not an error: the answer is a row with an empty ID. The lookup by name
  // answers an empty optional instead.
  auto none = cycle_->QueryCycleConfigById(ctx_, project_, "nope");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->ID, "");
}

TEST_P(CyclePlanTest, UpdateWritesTheWholeRowFalseAndNullIncluded) {
  entity::CycleConfig p = CleanPlan("p1");
  ASSERT_TRUE(cycle_->InsertCycleConfig(ctx_, project_, &p, "clean", {"u1", ""}).ok());
  auto created = cycle_->QueryCycleConfigByName(ctx_, project_, "p1", "clean");
  ASSERT_TRUE(created.ok() && created->has_value());
  // Discards the insert's entry, so that the single entry expected below can only come from the
  // update.
  platform_->Take();

  // Starts from the stored plan and changes fields to false, zero and null, values that an update
  // writing only set fields would skip.
  entity::CycleConfig merged = **created;
  merged.Input.PlanName = "p2";
  merged.Input.CleanArchive = false;
  merged.Input.Duration = 0;
  merged.Input.Disabled = false;
  merged.Input.Cond.Commands = std::nullopt;
  auto row = entity::ToEntity(merged);
  ASSERT_TRUE(row.ok());
  // With no creation time in the row, the stored one has to survive; the check below compares it
  // with the time read before the update.
  row->CreateTime = std::nullopt;
  // The plan is found by its old name p1, while the row carries the new name p2, so this is a
  // rename too.
  auto updated = cycle_->UpdateCycleConfig(ctx_, project_, "p1", &*row, "clean", {"u2", "1.1.1.1"});
  ASSERT_TRUE(updated.ok()) << updated.error().Text();
  EXPECT_TRUE(*updated);

  auto gone = cycle_->QueryCycleConfigByName(ctx_, project_, "p1", "clean");
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
  auto back = cycle_->QueryCycleConfigByName(ctx_, project_, "p2", "clean");
  ASSERT_TRUE(back.ok()) << back.error().Text();
  ASSERT_TRUE(back->has_value());
  EXPECT_FALSE((*back)->Input.CleansArchive());
  // The zero duration written above reads back as no value.
  EXPECT_EQ((*back)->Input.Duration, std::nullopt);
  EXPECT_FALSE((*back)->Input.Cond.Commands);
  EXPECT_EQ((*back)->Input.Id, p.Input.Id);
  // Compared in whole seconds, so a difference in the fraction of a second does not matter.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>((*back)->CreateTime.Instant().time_since_epoch()),
            std::chrono::duration_cast<std::chrono::seconds>(created->value().CreateTime.Instant().time_since_epoch()))
      << "the creation time stays";

  auto entries = platform_->Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].second.Type, "更新指令状态清除配置");
  EXPECT_THAT(entries[0].second.Diff, HasSubstr("更新指令状态清除配置: {\"id\":"));
  EXPECT_EQ(entries[0].second.Data["name"], "p2");
  // A null row is refused with its own error code.
  EXPECT_EQ(CodeOf(cycle_->UpdateCycleConfig(ctx_, project_, "p2", nullptr, "clean", {}).error()), 130060006);
}

// Runs each plan test once for every dialect the helper lists, and names the runs after the
// dialect.
INSTANTIATE_TEST_SUITE_P(All, CyclePlanTest,
                         ::testing::ValuesIn(service::reldb::testing::AllDialects()),
                         service::reldb::testing::DialectName);

TEST_P(ArchiveSqliteTest, ListingDeletionAndTheLogEntries) {
  for (auto name : {"a", "b", "c"}) {
    entity::CycleConfig p = CleanPlan(name);
    ASSERT_TRUE(cycle_->InsertCycleConfig(ctx_, project_, &p, "clean", {}).ok());
  }
  // Shares the name "a" with a clean plan, to show later that listing and deletion keep the task
  // types apart.
  entity::CycleConfig arch = CleanPlan("a");
  arch.TaskType = "archive";
  ASSERT_TRUE(cycle_->InsertCycleConfig(ctx_, project_, &arch, "archive", {}).ok());
  platform_->Take();

  QueryOption q;
  q.WithCount = true;
  auto listed = cycle_->QueryCycleConfig(ctx_, project_, "clean", q);
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  EXPECT_EQ(listed->count, 3);
  ASSERT_EQ(listed->items.size(), 3u);
  const auto& row = listed->items[0];
  EXPECT_EQ(row.Commands, std::nullopt) << "not in the listing projection";
  EXPECT_EQ(row.Duration, std::nullopt);
  EXPECT_EQ(row.User, std::nullopt);
  EXPECT_EQ(row.CreateTime, std::nullopt);
  EXPECT_EQ(row.Cycle, 300);
  // An empty task type does not filter: three clean plans and one archive plan give 4.
  auto both = cycle_->QueryCycleConfig(ctx_, project_, "", q);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->count, 4);

  QueryOption bad;
  // Time filters arrive as text. One that cannot be read as a time is refused with a code rather
  // than matching nothing, while the readable one below selects all three plans.
  bad.Filter["createTime"] = {{"$gt", "not a time"}};
  EXPECT_EQ(CodeOf(cycle_->QueryCycleConfig(ctx_, project_, "clean", bad).error()), 120050006);
  QueryOption since;
  since.Filter["createTime"] = {{"$gt", "2000-01-01 00:00:00"}};
  since.WithCount = true;
  auto recent = cycle_->QueryCycleConfig(ctx_, project_, "clean", since);
  ASSERT_TRUE(recent.ok()) << recent.error().Text();
  EXPECT_EQ(recent->count, 3);

  // An empty list of names deletes nothing and is not an error; it must not be taken as a missing
  // filter that matches every plan.
  auto none = cycle_->DeleteCycleConfigByNames(ctx_, project_, {}, "clean", {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);
  EXPECT_TRUE(platform_->Take().empty()) << "an empty list writes no entry";

  // "zz" does not exist, so the count is 2, yet the log entry lists all three names as they were
  // requested.
  auto n = cycle_->DeleteCycleConfigByNames(ctx_, project_, {"a", "b", "zz"}, "clean", {"u3", "2.2.2.2"});
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, 2);
  auto entries = platform_->Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].second.Type, "删除指令状态清除配置");
  EXPECT_EQ(entries[0].second.Diff, "删除指令状态清除配置: [a b zz]");
  // Unlike the entries for an insert or an update, the one for a deletion carries no data object.
  EXPECT_TRUE(entries[0].second.Data.is_null());
  auto kept = cycle_->QueryCycleConfigByName(ctx_, project_, "a", "archive");
  ASSERT_TRUE(kept.ok());
  EXPECT_TRUE(kept->has_value()) << "the archive plan of the same name stays";

  // A lost log entry does not undo the change.
  platform_->fail = true;
  entity::CycleConfig d = CleanPlan("d");
  EXPECT_TRUE(cycle_->InsertCycleConfig(ctx_, project_, &d, "clean", {}).ok());
  // Called directly, InsertLog reports the failure with a code. The insert above meets the same
  // failing platform and still succeeds; the lost entry shows up as a warning in the log.
  EXPECT_EQ(CodeOf(cycle_->InsertLog(project_, {})), 130060005);
  EXPECT_GE(capture_->Count(logger::Level::kWarn, "日志失败: log service down"), 1);
}

// Records of a megabyte beside small ones, more together than one statement carries (MySQL's
// packet), are all archived on every store. A run whose first batch can move nothing (its
// record is in the archive already) answers that failure, not the count it would have moved.
TEST_P(ArchiveAllTest, LargeRecordsAreArchivedAndARunThatMovesNothingFails) {
  // 1 << 20 is 1,048,576 characters. Twenty such records make over 20 MB, and all 40 records fit
  // in one batch of 1000, so limiting a batch by record count alone does not keep its statements
  // small.
  const std::string big(1 << 20, 'p');
  for (int i = 0; i < 40; ++i) {
    entity::DriverInstruct r;
    r.ID = "big" + std::to_string(i);
    r.User = "u";
    r.Command = i < 20 ? R"({"name":"open","text":")" + big + R"("})" : std::string(R"({"name":"open"})");
    r.Time = Base() + std::chrono::seconds(i);
    auto n = Client().Save(ctx_, project_, entity::kDriverInstructTable, r);
    ASSERT_TRUE(n.ok()) << i << ": " << n.error().Text();
  }
  // One hour after the first record, well past the last one at 39 seconds. The zero time passed as
  // the other bound leaves the range open at the start.
  entity::TimePoint upper = Base() + std::chrono::hours(1);
  auto n = cycle_->HandleLogs(ctx_, project_, "archive", upper, entity::TimePoint{}, {});
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, 40);
  ASSERT_TRUE(Idle());
  EXPECT_EQ(Rows(kArchiveInstructTable), 40);
  EXPECT_EQ(Rows(entity::kDriverInstructTable), 0);

  // The first run emptied the live tables, so r0 is now the only live record and the next run has
  // a single batch.
  Seed(1);
  // Has the same ID as the seeded record but sits in the archive already, so moving r0 there must
  // collide.
  entity::DriverInstruct twin;
  twin.ID = "r0";
  twin.User = "u";
  twin.Time = Base();
  ASSERT_TRUE(Client().Save(ctx_, project_, kArchiveInstructTable, twin).ok());
  n = cycle_->HandleLogs(ctx_, project_, "archive", upper, entity::TimePoint{}, {});
  // The first batch's failure reaches the caller. A failure in a later batch does not, as the next
  // test shows.
  EXPECT_FALSE(n.ok()) << "answered " << (n.ok() ? *n : 0);
  ASSERT_TRUE(Idle());
  EXPECT_EQ(Ids(entity::kDriverInstructTable), std::vector<std::string>{"r0"}) << "the record stays live";
}

// 2,500 records: the second batch meets a status log already in the archive and fails; its
// transaction leaves all of it live, and the third batch never runs. Once the obstacle is
// gone, a second run of the same range moves the remaining 1000 and 500.
TEST_P(ArchiveAllTest, BatchesOfAThousandOldestFirstEachWhollyOrNotAtAll) {
  // The batches are r0 to r999, r1000 to r1999 and r2000 to r2499. The obstacle takes the ID of
  // the one log of r1500, so it is the second batch that collides.
  Seed(2500);
  entity::DriverInstructLog obstacle;
  obstacle.ID = "l1500_0";
  obstacle.Type = "command";
  obstacle.SerialNo = "other";
  obstacle.Status = "ok";
  obstacle.Time = Base();
  ASSERT_TRUE(Client().Save(ctx_, project_, kArchiveLogTable, obstacle).ok());

  entity::TimePoint upper = Base() + std::chrono::hours(1);
  auto n = cycle_->HandleLogs(ctx_, project_, "archive", upper, entity::TimePoint{}, {});
  ASSERT_TRUE(n.ok()) << n.error().Text();
  // The answer is the number of records in the range, given although only the first 1000 end up
  // archived; the failure is visible only in the log.
  EXPECT_EQ(*n, 2500);
  ASSERT_TRUE(Idle());
  // 2500 records at 1000 a batch round up to 3 runs.
  EXPECT_EQ(capture_->Count(logger::Level::kInfo, "每次清除或归档1000条记录，一共2500条记录，需执行3次"), 1);
  EXPECT_EQ(capture_->Count(logger::Level::kError, "保存指令日志信息出错: "), 1);
  EXPECT_EQ(capture_->Count(logger::Level::kInfo, "指令状态归档成功"), 0) << "the task ended";

  std::vector<std::string> archived = Ids(kArchiveInstructTable);
  ASSERT_EQ(archived.size(), 1000u);
  EXPECT_EQ(archived.front(), "r0");
  EXPECT_EQ(archived.back(), "r999");
  EXPECT_EQ(Rows(kArchiveRelationTable), 1000);
  // The 1000 logs of the first batch plus the obstacle. No log of the failed batch may be left
  // behind here.
  EXPECT_EQ(Rows(kArchiveLogTable), 1001);
  std::vector<std::string> live = Ids(entity::kDriverInstructTable);
  ASSERT_EQ(live.size(), 1500u) << "the failed batch is whole in the live tables";
  EXPECT_EQ(live.front(), "r1000");
  EXPECT_EQ(Rows(entity::kDriverInstructRelationTable), 1500);
  EXPECT_EQ(Rows(entity::kDriverInstructLogTable), 1500);

  // Serial number "other" belongs to the obstacle alone, since seeded logs carry "s" and a number.
  QueryOption obstacleOnly;
  obstacleOnly.Filter["serialNo"] = "other";
  ASSERT_TRUE(Client().DeleteFilter(ctx_, project_, kArchiveLogTable, obstacleOnly).ok());
  // The bounds are passed the other way round from the first run, and the selection is the same:
  // their order does not matter. The 1500 records still live go in batches of 1000 and 500.
  n = cycle_->HandleLogs(ctx_, project_, "archive", entity::TimePoint{}, upper, {});
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, 1500);
  ASSERT_TRUE(Idle());
  EXPECT_EQ(capture_->Count(logger::Level::kInfo, "指令状态归档成功, 数量: 1500"), 1);
  EXPECT_EQ(capture_->Count(logger::Level::kInfo, "指令状态清除成功, 数量: 1500"), 1);
  EXPECT_EQ(Ids(kArchiveInstructTable).size(), 2500u);
  EXPECT_EQ(Rows(kArchiveRelationTable), 2500);
  EXPECT_EQ(Rows(kArchiveLogTable), 2500);
  EXPECT_EQ(Rows(entity::kDriverInstructTable), 0);
  EXPECT_EQ(Rows(entity::kDriverInstructRelationTable), 0);
  EXPECT_EQ(Rows(entity::kDriverInstructLogTable), 0);
}

// What a driver or the relay writes for a record while its batch is being moved (after the
// batch read it, before its transaction) stays live: the move deletes only what it copied,
// while a clean deletes the late rows with their record.
TEST_P(ArchiveAllTest, RowsWrittenDuringABatchAreNeitherLostNorCopied) {
  // The clean first: on SQLite every project shares the tables, and the move leaves rows.
  for (const std::string task : {"clean", "archive"}) {
    SCOPED_TRACE(task);
    project_ = NewProject();
    Seed(3, 2);
    // Counts how often the hook runs. Three records make one batch, so one call is expected, and
    // the check inside keeps the late rows from being written twice.
    int calls = 0;
    cycle_->SetBatchReadHook([&](const std::string& project) {
      if (calls++ > 0) return;
      // This log belongs to serial number s1, which the batch has already read. A move that
      // deleted by serial number, rather than by the rows it copied, would lose it.
      entity::DriverInstructLog late;
      late.ID = "late-log-" + task;
      late.Type = "驱动";
      late.SerialNo = "s1";
      late.Status = "成功";
      late.Time = Base() + std::chrono::minutes(5);
      Error e = logs_->Create(ctx_, project, &late);
      EXPECT_FALSE(e) << e.Text();
      // Gives r1 a second execution under a new serial number, so the relation table too gains a
      // row the batch has not seen.
      entity::DriverInstructRelation again{"late-rel-" + task, "r1", "s1-again"};
      e = logs_->CreateInstructLogRelation(ctx_, project, &again);
      EXPECT_FALSE(e) << e.Text();
    });
    auto n = cycle_->HandleLogs(ctx_, project_, task, Base() + std::chrono::hours(1), entity::TimePoint{}, {});
    ASSERT_TRUE(n.ok()) << n.error().Text();
    EXPECT_EQ(*n, 3);
    ASSERT_TRUE(Idle());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(Rows(entity::kDriverInstructTable), 0);
    if (task == "archive") {
      // Three records with one relation and two logs each give 3 and 6; the late rows are not
      // among them.
      EXPECT_EQ(Rows(kArchiveRelationTable), 3);
      EXPECT_EQ(Rows(kArchiveLogTable), 6);
      EXPECT_EQ(Rows(entity::kDriverInstructRelationTable), 1) << "the late relation stays live";
      std::vector<entity::DriverInstructLog> live;
      ASSERT_TRUE(Client().FindFilter(ctx_, project_, entity::kDriverInstructLogTable, QueryOption{}, live).ok());
      ASSERT_EQ(live.size(), 1u) << "the late log stays live";
      EXPECT_EQ(live[0].ID, "late-log-archive");
    } else {
      EXPECT_EQ(Rows(entity::kDriverInstructRelationTable), 0);
      EXPECT_EQ(Rows(entity::kDriverInstructLogTable), 0);
    }
    // The hook refers to calls and task, which end with this pass of the loop, so it must be
    // removed first. Idle has already made sure that no batch is still using it.
    cycle_->SetBatchReadHook(nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(All, ArchiveAllTest,
                         ::testing::ValuesIn(service::reldb::testing::AllDialects()),
                         service::reldb::testing::DialectName);

TEST_P(ArchiveSqliteTest, SelectionByRangeUsersTablesAndTheWholeDeviceId) {
  Seed(30);
  // With neither bound given the call is refused, so a missing range cannot clean the whole table.
  EXPECT_EQ(CodeOf(cycle_->HandleLogs(ctx_, project_, "clean", {}, {}, {}).error()), 130050001);

  // Bounds later-first; both ends included: records 10..19.
  entity::TimePoint lo = Base() + std::chrono::seconds(10), hi = Base() + std::chrono::seconds(19);
  entity::Condition users;
  users.Users = std::vector<entity::IdName>{{"u0", "", ""}};
  // Records 10 to 19 lie in the range, and user u0 has the even ones: 10, 12, 14, 16 and 18. That
  // leaves 25 of 30.
  auto n = cycle_->HandleLogs(ctx_, project_, "clean", hi, lo, users);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, 5) << "the even records of the range";
  ASSERT_TRUE(Idle());
  EXPECT_EQ(Rows(entity::kDriverInstructTable), 25);
  EXPECT_EQ(Rows(kArchiveInstructTable), 0) << "a clean archives nothing";
  EXPECT_EQ(capture_->Count(logger::Level::kInfo, "指令状态归档成功"), 0);
  EXPECT_EQ(capture_->Count(logger::Level::kInfo, "指令状态清除成功, 数量: 5"), 1);

  // Device "d1" is the list ["d1"] (records 0, 5, 10, ...), never ["d10"].
  entity::Condition device;
  device.TableRecord = entity::TableRecordSchema{"d1", "", {}};
  n = cycle_->HandleLogs(ctx_, project_, "archive", Base() + std::chrono::hours(1), {}, device);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, 5) << "0, 5, 15, 20, 25 (10 was cleaned)";
  ASSERT_TRUE(Idle());
  EXPECT_THAT(Ids(kArchiveInstructTable), testing::ElementsAre("r0", "r5", "r15", "r20", "r25"));

  // Conditions narrow each other: table t0 still has records, but none with the command "close".
  // An empty selection answers 0 and is not an error.
  entity::Condition tables;
  tables.Tables = std::vector<service::entitys::TableSchema>(1);
  tables.Tables->at(0).Id = "t0";
  tables.Commands = std::vector<entity::IdName>{{"", "close", ""}};
  n = cycle_->HandleLogs(ctx_, project_, "clean", Base() + std::chrono::hours(1), {}, tables);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0) << "no record is a close command";

  // The archived delete by range keeps to tables and device: users do not restrict it.
  entity::Condition archivedUsers;
  archivedUsers.Users = std::vector<entity::IdName>{{"nobody", "", ""}};
  // Both ends count, so r15 at 15 seconds and r20 at 20 seconds go, although no record belongs to
  // "nobody". Their logs go with them: five less two leaves 3.
  auto gone = cycle_->DeleteArcLogByConfigs(ctx_, project_, Base() + std::chrono::seconds(15),
                                            Base() + std::chrono::seconds(20), archivedUsers);
  ASSERT_TRUE(gone.ok()) << gone.error().Text();
  EXPECT_EQ(*gone, 2);
  EXPECT_THAT(Ids(kArchiveInstructTable), testing::ElementsAre("r0", "r5", "r25"));
  EXPECT_EQ(Rows(kArchiveLogTable), 3);
}

TEST_P(ArchiveSqliteTest, RestoreQueryAndDeleteArchivedRecords) {
  // Four records with two logs each give 4 relations and 8 logs; the second execution of r1 below
  // makes these 5 and 9.
  Seed(4, 2);
  // Record r1 has a second execution.
  entity::DriverInstructRelation second{"rel1b", "r1", "s1b"};
  ASSERT_TRUE(Client().Save(ctx_, project_, entity::kDriverInstructRelationTable, second).ok());
  entity::DriverInstructLog secondLog;
  secondLog.ID = "l1b";
  secondLog.Type = "command";
  secondLog.SerialNo = "s1b";
  secondLog.Status = "ok";
  secondLog.Time = Base();
  ASSERT_TRUE(Client().Save(ctx_, project_, entity::kDriverInstructLogTable, secondLog).ok());
  auto n = cycle_->HandleLogs(ctx_, project_, "archive", Base() + std::chrono::hours(1), {}, {});
  ASSERT_TRUE(n.ok());
  ASSERT_TRUE(Idle());
  ASSERT_EQ(Rows(kArchiveInstructTable), 4);
  EXPECT_EQ(Rows(kArchiveRelationTable), 5);
  EXPECT_EQ(Rows(kArchiveLogTable), 9);

  QueryOption q;
  q.WithCount = true;
  // User u1 has the odd records, here r1 and r3.
  q.Filter["user"] = "u1";
  auto listed = cycle_->QueryArcInstruct(ctx_, project_, q);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->count, 2);
  QueryOption nothing;
  nothing.Filter["status"] = "nobody";
  auto empty = cycle_->QueryArcInstructLog(ctx_, project_, nothing);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->items.empty());
  auto one = cycle_->QueryArcLogById(ctx_, project_, "r2");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->User, "u0");
  // As with plans, an ID that is not there gives a row with an empty ID instead of an error.
  auto missing = cycle_->QueryArcLogById(ctx_, project_, "r9");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->ID, "");

  // The unknown ID is passed over without an error. r1 takes both executions back with it: 2
  // relations and 2 + 1 logs become live, which leaves 3 relations and 6 logs in the archive.
  ASSERT_FALSE(cycle_->RestoreLogByIDs(ctx_, project_, {"r1", "not-archived"}));
  EXPECT_THAT(Ids(entity::kDriverInstructTable), testing::ElementsAre("r1"));
  EXPECT_EQ(Rows(entity::kDriverInstructRelationTable), 2);
  EXPECT_EQ(Rows(entity::kDriverInstructLogTable), 3);
  EXPECT_EQ(Rows(kArchiveInstructTable), 3);
  EXPECT_EQ(Rows(kArchiveRelationTable), 3);
  EXPECT_EQ(Rows(kArchiveLogTable), 6);

  // The count is of records only, but each takes its relation and two logs along, so just the rows
  // of r2 remain: 1 relation and 2 logs.
  auto deleted = cycle_->DeleteArcLogs(ctx_, project_, {"r0", "r3"});
  ASSERT_TRUE(deleted.ok()) << deleted.error().Text();
  EXPECT_EQ(*deleted, 2);
  EXPECT_THAT(Ids(kArchiveInstructTable), testing::ElementsAre("r2"));
  EXPECT_EQ(Rows(kArchiveRelationTable), 1);
  EXPECT_EQ(Rows(kArchiveLogTable), 2);
}

// These tests get the one parameter "sqlite3", so they do not run on the server databases.
INSTANTIATE_TEST_SUITE_P(Sqlite, ArchiveSqliteTest, ::testing::Values("sqlite3"),
                         service::reldb::testing::DialectName);

}  // namespace
}  // namespace velqor::model
