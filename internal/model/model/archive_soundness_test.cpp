// The archive and the rows written under a record after its batch was read: a try still
// running writes its status log, a retry its relation, a driver its late report. They stay
// live at that run and follow their record into the archive at the next one, on every
// backend; rows of no archived record stay where they are.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/model/model/instruct_cycle.h"
#include "logger/logger.h"
#include "service/reldb/test_env.h"
#include "service/util/timex/timex.h"
#include "testsupport/log_capture.h"
#include "testsupport/poll.h"

namespace velqor::model {
namespace {

using service::reldb::QueryOption;
using testing::ElementsAre;
using testing::UnorderedElementsAre;
namespace timex = service::util::timex;

class NoPlatform final : public PlanPlatform {
 public:
  Error CreateLog(const Context&, const std::string&, const entity::OperationLog&) override { return {}; }
  Result<std::vector<std::string>> ListProjects(const Context&) override { return std::vector<std::string>{}; }
};

class StragglerTest : public service::reldb::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Client();
    logger::SetSink(capture_, logger::DebugLevel);
    tasks_ = std::make_shared<TaskGroup>(2);
    logs_ = std::make_shared<DriverInstructLog>(store_.value);
    cycle_ = std::make_unique<InstructCycle>(store_.value, std::make_shared<NoPlatform>(), logs_, tasks_);
    project_ = NewProject();
  }
  void TearDown() override {
    if (tasks_) {
      EXPECT_TRUE(tasks_->Drain(std::chrono::seconds(60)));
    }
    if (HasFailure()) {
      for (const auto& l : capture_->Lines()) std::cerr << "LOG " << l << "\n";
    }
    logger::SetSink(std::make_shared<testsupport::LogCapture>(), logger::InfoLevel);
    DialectTest::TearDown();
  }

  static entity::TimePoint Base() { return timex::Date(2024, 1, 1, 0, 0, 0); }

  // Record `id` at Base() + seconds, with the relation "rel-<id>" of serial "s-<id>" and one
  // status log "l-<id>".
  void Record(const std::string& id, int seconds) {
    entity::DriverInstruct r;
    r.ID = id;
    r.User = "u1";
    r.Table = "t1";
    r.TableData = R"(["d1"])";
    r.Time = Base() + std::chrono::seconds(seconds);
    ASSERT_TRUE(Client().Save(ctx_, project_, entity::kDriverInstructTable, r).ok());
    Relation("rel-" + id, id, "s-" + id);
    Log("l-" + id, "s-" + id);
  }
  void Relation(const std::string& id, const std::string& record, const std::string& serial) {
    entity::DriverInstructRelation rel{id, record, serial};
    Error e = logs_->CreateInstructLogRelation(ctx_, project_, &rel);
    ASSERT_FALSE(e) << e.Text();
  }
  void Log(const std::string& id, const std::string& serial) {
    entity::DriverInstructLog l;
    l.ID = id;
    l.Type = "command";
    l.SerialNo = serial;
    l.Status = "ok";
    l.Time = Base() + std::chrono::minutes(5);
    Error e = logs_->Create(ctx_, project_, &l);
    ASSERT_FALSE(e) << e.Text();
  }

  template <class Row>
  std::vector<std::string> Ids(std::string_view table) {
    std::vector<Row> rows;
    auto n = Client().FindFilter(ctx_, project_, table, QueryOption{}, rows);
    EXPECT_TRUE(n.ok()) << n.error().Text();
    std::vector<std::string> out;
    for (auto& r : rows) out.push_back(r.ID);
    std::sort(out.begin(), out.end());
    return out;
  }

  // An archive run up to Base() + 1 h, to its end; the records it counted.
  int64_t Archive() {
    auto n = cycle_->HandleLogs(ctx_, project_, "archive", Base() + std::chrono::hours(1), {}, {});
    EXPECT_TRUE(n.ok()) << n.error().Text();
    EXPECT_TRUE(testsupport::PollUntil([&] { return tasks_->Pending() == 0; }, std::chrono::seconds(120)));
    return n.ok() ? *n : -1;
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<testsupport::LogCapture> capture_ = std::make_shared<testsupport::LogCapture>();
  std::shared_ptr<TaskGroup> tasks_;
  std::shared_ptr<DriverInstructLog> logs_;
  std::unique_ptr<InstructCycle> cycle_;
  std::string project_;
};

TEST_P(StragglerTest, RowsWrittenAfterTheirRecordWasReadFollowItAtTheNextArchive) {
  Record("r1", 0);
  Record("r2", 1);
  Record("later", 7200);  // after the cut-off: stays live with all its rows
  Log("orphan", "s-nobody");  // of no relation anywhere
  // Written between the first batch's reads and its transaction: a late status log of r1's
  // try, a retry of r1 with its log, and more late logs than one page holds.
  constexpr int kLate = 1005;
  int calls = 0;
  cycle_->SetBatchReadHook([&](const std::string&) {
    if (calls++ > 0) return;
    Log("late-log", "s-r1");
    Relation("late-rel", "r1", "s-r1-again");
    std::vector<entity::DriverInstructLog> many;
    for (int i = 0; i < kLate; ++i) {
      entity::DriverInstructLog l;
      l.ID = "late-" + std::to_string(10000 + i);
      l.Type = "driver";
      l.SerialNo = "s-r1-again";
      l.Status = "ok";
      l.Time = Base() + std::chrono::minutes(6);
      many.push_back(l);
    }
    for (size_t at = 0; at < many.size(); at += 500) {
      std::vector<entity::DriverInstructLog> part(many.begin() + at, many.begin() + std::min(many.size(), at + 500));
      auto n = Client().Save(ctx_, project_, entity::kDriverInstructLogTable, part);
      ASSERT_TRUE(n.ok()) << n.error().Text();
    }
  });

  EXPECT_EQ(Archive(), 2);
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(Ids<entity::DriverInstruct>(kArchiveInstructTable), ElementsAre("r1", "r2"));
  EXPECT_THAT(Ids<entity::DriverInstructRelation>(entity::kDriverInstructRelationTable),
              ElementsAre("late-rel", "rel-later"))
      << "written after the read: live at this run";
  cycle_->SetBatchReadHook(nullptr);

  EXPECT_EQ(Archive(), 0) << "no new record";
  EXPECT_THAT(Ids<entity::DriverInstructRelation>(kArchiveRelationTable),
              ElementsAre("late-rel", "rel-r1", "rel-r2"));
  std::vector<std::string> archived_logs = Ids<entity::DriverInstructLog>(kArchiveLogTable);
  EXPECT_EQ(archived_logs.size(), 3u + kLate) << "l-r1, l-r2, late-log and the retry's logs";
  EXPECT_TRUE(std::count(archived_logs.begin(), archived_logs.end(), "late-log"));
  EXPECT_TRUE(std::count(archived_logs.begin(), archived_logs.end(), "late-10000"));
  EXPECT_TRUE(std::count(archived_logs.begin(), archived_logs.end(), "late-11004"));
  EXPECT_THAT(Ids<entity::DriverInstructRelation>(entity::kDriverInstructRelationTable), ElementsAre("rel-later"));
  EXPECT_THAT(Ids<entity::DriverInstructLog>(entity::kDriverInstructLogTable), ElementsAre("l-later", "orphan"))
      << "rows of no archived record stay";
  EXPECT_THAT(Ids<entity::DriverInstruct>(entity::kDriverInstructTable), ElementsAre("later"));
  EXPECT_EQ(capture_->Count(logger::Level::kInfo, "归档遗留的指令关联1条, 指令日志" + std::to_string(kLate + 1) + "条"), 1);

  // The record now brings them all back with it.
  ASSERT_FALSE(cycle_->RestoreLogByIDs(ctx_, project_, {"r1"}));
  EXPECT_THAT(Ids<entity::DriverInstructRelation>(entity::kDriverInstructRelationTable),
              UnorderedElementsAre("late-rel", "rel-later", "rel-r1"));
  EXPECT_EQ(Ids<entity::DriverInstructLog>(entity::kDriverInstructLogTable).size(), 4u + kLate);
  EXPECT_EQ(Archive(), 1) << "r1 again";
  EXPECT_THAT(Ids<entity::DriverInstructLog>(entity::kDriverInstructLogTable), ElementsAre("l-later", "orphan"));
}

INSTANTIATE_TEST_SUITE_P(All, StragglerTest, ::testing::ValuesIn(service::reldb::testing::AllDialects()),
                         service::reldb::testing::DialectName);

}  // namespace
}  // namespace velqor::model
