// Driver events through the business object on SQLite, with the platform's records from a
// fixture and a trigger held at a gate: the stored event, the flows started after the report
// is answered on a bounded pool, and the reads joined with tables and devices.
#include "internal/bll/driver_event.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/ids.h"
#include "errors/format.h"
#include "internal/bll/records_test_support.h"
#include "json/json.h"
#include "service/reldb/test_env.h"
#include "testsupport/gate.h"
#include "testsupport/log_capture.h"
#include "testsupport/poll.h"

namespace velqor::bll {
namespace {

using service::reldb::QueryOption;
using testing::FakePlatform;
using testsupport::LogCapture;

// Gives 0 for an error that carries no coded response, which lets a test assert that a failure is
// uncoded.
int64_t CodeOf(const Error& e) {
  const auto* r = errors::AsResponse(e);
  return r ? r->Code : 0;
}

// Unmarshal returns an Error that is true on failure, hence EXPECT_FALSE. A malformed document
// marks the test failed but still returns the option, so the test runs on.
QueryOption Doc(const std::string& text) {
  QueryOption q;
  EXPECT_FALSE(json::Unmarshal(text, q)) << text;
  return q;
}

// Holds every trigger at its gate; answers with `fail` when set.
class GatedTrigger final : public DriverEventTrigger {
 public:
  testsupport::Gate gate;
  // Read by pool threads without the lock, so a test has to set it before it opens the gate.
  std::optional<std::string> fail;
  Error TriggerExecDriverEvent(const Context&, const std::string& project_id,
                               const service::entitys::DriverEvent& report) override {
    // The wait comes before the recording, so an empty Started() means that no flow has passed the
    // gate, not that none was queued.
    gate.Wait();
    {
      std::lock_guard l(mu);
      started.push_back(project_id + "/" + report.Table + "/" + report.Id);
    }
    if (fail) return errors::New(*fail);
    return {};
  }
  // Returns a copy made under the lock, as pool threads may still be appending.
  std::vector<std::string> Started() {
    std::lock_guard l(mu);
    return started;
  }
  std::mutex mu;
  std::vector<std::string> started;
};

// Without ms the report carries no time, and the event takes that of the fixture's clock.
service::entitys::DriverEvent Report(const std::string& device, nlohmann::json data,
                                     std::optional<int64_t> ms = std::nullopt) {
  return {"t1", device, "ev1", ms, std::move(data)};
}

class EventBllTest : public service::reldb::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so this one has
    // to stop by itself before it uses the store.
    if (IsSkipped() || HasFatalFailure()) return;
    Client();
    platform_ = std::make_shared<FakePlatform>();
    platform_->tables["t1"] = R"({"id":"t1","title":"泵"})";
    // d1 is the only device the platform knows; the tests use other ids, such as d404, for devices
    // that cannot be found.
    platform_->devices["t1"]["d1"] = {{"id", "d1"}, {"name", "一号"}};
    model_ = std::make_shared<model::DriverEvent>(store_.value, platform_);
    project_ = NewProject();
    logs_ = std::make_shared<LogCapture>();
    // Debug level is needed because the record about a trigger that is not installed is written
    // with Debugf.
    logger::SetSink(logs_, logger::DebugLevel);
  }
  void TearDown() override {
    // The sink is global, so a fresh one takes its place and later records do not land in this
    // test's capture.
    logger::SetSink(std::make_shared<LogCapture>(), logger::InfoLevel);
    DialectTest::TearDown();
  }
  std::unique_ptr<DriverEvent> Bll(std::shared_ptr<DriverEventTrigger> trigger,
                                   DriverEventOptions o = {}) {
    // Overrides any clock in the options, so that events without a time of their own get a known
    // one.
    o.clock = clock_;
    return std::make_unique<DriverEvent>(model_, std::move(trigger), o);
  }
  std::vector<entity::DriverEvent> Rows() {
    // Sorted by device id, so that a test can address rows by index: d1 comes before d2.
    auto got = model_->Query(ctx_, project_, Doc(R"({"sort":{"tableData":1}})"));
    EXPECT_TRUE(got.ok()) << got.error().Text();
    return got.ok() ? got->items : std::vector<entity::DriverEvent>{};
  }

  Context ctx_ = Context::Background();
  // 2024-05-01 08:00:00 +08:00
  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(json::TimePoint(std::chrono::seconds(1714521600)));
  std::shared_ptr<FakePlatform> platform_;
  std::shared_ptr<model::DriverEvent> model_;
  std::shared_ptr<LogCapture> logs_;
  std::string project_;
};

using EventSqliteTest = EventBllTest;

// The report is stored and answered while its flow still waits at the gate; the flow runs
// afterwards with the report.
TEST_P(EventSqliteTest, HandlerStoresThenStartsTheFlows) {
  auto trigger = std::make_shared<GatedTrigger>();
  auto bll = Bll(trigger);
  // 1714521605999 ms is 5.999 s after the fixture's clock; cut to the whole second, it is stored
  // as clock plus 5 s.
  ASSERT_FALSE(bll->Handler(ctx_, project_, Report("d1", 5, 1714521605999)));
  // A time of 0 counts as none, so the clock's time is used, and null data is stored as no data at
  // all.
  ASSERT_FALSE(bll->Handler(ctx_, project_, Report("d2", nullptr, 0)));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(ids::IsObjectIDHex(rows[0].ID));
  EXPECT_EQ(rows[0].Event, "ev1");
  EXPECT_EQ(rows[0].Table, "t1");
  // The JSON integer 5 is stored as text with six decimals and the kind float64.
  EXPECT_EQ(rows[0].Data, std::optional<std::string>("5.000000"));
  EXPECT_EQ(rows[0].DataType, std::optional<std::string>("float64"));
  EXPECT_EQ(entity::FormTime(*rows[0].Time), entity::FormTime(clock_->Now() + std::chrono::seconds(5)));
  EXPECT_FALSE(rows[1].Data);
  EXPECT_EQ(entity::FormTime(*rows[1].Time), entity::FormTime(clock_->Now()));
  EXPECT_TRUE(trigger->Started().empty()) << "a flow ran before the report was answered";

  trigger->fail = "获取驱动事件流程失败: down";
  trigger->gate.Open();
  // The count falls only after a task has logged its failure, so once it reaches 0 both the
  // started list and the error record can be checked without a race.
  ASSERT_TRUE(testsupport::PollUntil([&] { return bll->PendingTriggers() == 0; }));
  auto started = trigger->Started();
  // The default pool has four threads, so the two flows may finish in either order.
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::string>{project_ + "/t1/d1", project_ + "/t1/d2"}));
  auto failed = logs_->Find("执行驱动事件触发流程: 表=t1,设备=d1. 触发错误");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Field("detail"), "获取驱动事件流程失败: down");
  EXPECT_EQ(failed->Field("module"), "执行流程");
  EXPECT_EQ(Rows().size(), 2u) << "a failed flow undid the event";
}

TEST_P(EventSqliteTest, ReportOfAnUnknownTableIsRefusedAndStartsNothing) {
  auto trigger = std::make_shared<GatedTrigger>();
  // Opened in advance, so that a flow queued by mistake would run and show up in Started() instead
  // of hanging at the gate.
  trigger->gate.Open();
  auto bll = Bll(trigger);
  service::entitys::DriverEvent report = Report("d1", "x");
  for (const char* table : {"t404", ""}) {
    report.Table = table;
    Error e = bll->Handler(ctx_, project_, report);
    ASSERT_TRUE(e) << table;
    EXPECT_EQ(CodeOf(e), 130020009);
  }
  EXPECT_EQ(logs_->Count(logger::Level::kError, "查询表 t404 事件信息错误, no table t404"), 1);
  EXPECT_TRUE(Rows().empty());
  // Joins the pool before the check below, so an empty list cannot just mean that a flow has yet
  // to run.
  EXPECT_TRUE(bll->Shutdown());
  EXPECT_TRUE(trigger->Started().empty());
}

// One thread and a backlog of two: further events are stored, their flows not started, and
// shutdown joins what is queued. Without a trigger nothing starts and a debug record says so.
TEST_P(EventSqliteTest, TriggersAreBoundedAndJoinedAtShutdown) {
  auto trigger = std::make_shared<GatedTrigger>();
  // The flow held at the gate counts as pending along with the queued one, so d1 and d2 fill the
  // backlog and d3 and d4 are refused.
  auto bll = Bll(trigger, {.trigger_threads = 1, .trigger_backlog = 2});
  for (const char* d : {"d1", "d2", "d3", "d4"}) {
    ASSERT_FALSE(bll->Handler(ctx_, project_, Report(d, true)));
  }
  EXPECT_EQ(Rows().size(), 4u);
  EXPECT_EQ(bll->PendingTriggers(), 2u);
  EXPECT_EQ(bll->UnstartedTriggers(), 2);
  EXPECT_TRUE(logs_->Find("驱动事件触发任务已满(2), 已有1个事件未执行流程: 表=t1,设备=d3"));
  // d3 is refusal 1 and is logged; d4 is refusal 2, neither the first nor a multiple of 1000, so
  // it is only counted.
  EXPECT_EQ(logs_->Count(logger::Level::kError, "驱动事件触发任务已满"), 1) << "one record per refusal";
  // Has to come before Shutdown: with the gate closed, the drain would run into its bound and
  // Shutdown would return false.
  trigger->gate.Open();
  EXPECT_TRUE(bll->Shutdown());
  EXPECT_EQ(bll->PendingTriggers(), 0u);
  EXPECT_EQ(trigger->Started().size(), 2u);
  // After shutdown the event is still stored; the pool refuses the task, and StartFlows takes the
  // count back.
  ASSERT_FALSE(bll->Handler(ctx_, project_, Report("d5", true)));
  EXPECT_EQ(bll->PendingTriggers(), 0u) << "a flow queued after shutdown";

  auto none = Bll(nullptr);
  ASSERT_FALSE(none->Handler(ctx_, project_, Report("d6", true)));
  EXPECT_TRUE(logs_->Find("驱动事件触发未安装, 不执行流程: 表=t1,设备=d6"));
}

TEST_P(EventSqliteTest, ReadsJoinTablesAndDevices) {
  auto bll = Bll(nullptr);
  for (const char* d : {"d1", "d404"}) ASSERT_FALSE(bll->Handler(ctx_, project_, Report(d, "on")));
  auto got = bll->Query(ctx_, project_, Doc(R"({"sort":{"tableData":1},"withCount":true})"));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->count, 2);
  ASSERT_EQ(got->items.size(), 2u);
  EXPECT_EQ(got->items[0].Table.text, R"({"id":"t1","title":"泵"})");
  EXPECT_EQ(got->items[0].TableData.dump(), R"({"id":"d1","name":"一号"})");
  EXPECT_EQ(got->items[0].Data, "on");
  EXPECT_EQ(got->items[1].Table.text, R"({"id":"t1"})") << "a device not found keeps the ids";
  EXPECT_EQ(got->items[1].TableData.dump(), R"({"id":"d404"})");

  auto one = bll->Get(ctx_, project_, got->items[0].ID);
  ASSERT_TRUE(one.ok()) << one.error().Text();
  EXPECT_EQ(one->TableData.dump(), R"({"id":"d1","name":"一号"})");
  // Get is stricter than Query: the unknown device that the listing left as a bare id is an error
  // here.
  auto missing = bll->Get(ctx_, project_, got->items[1].ID);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(CodeOf(missing.error()), 130020014);

  // A row with a table and no device is read as converted.
  entity::DriverEventSchema bare;
  bare.Event = "ev2";
  // The platform does not know t404, so the read below succeeds only because Get skips the lookups
  // when no device is named.
  bare.Table = entity::RecordWithID("t404");
  bare.Time = "2024-05-01 09:00:00";
  ASSERT_FALSE(bll->Create(ctx_, project_, bare));
  auto read = bll->Get(ctx_, project_, bare.ID);
  ASSERT_TRUE(read.ok()) << read.error().Text();
  EXPECT_EQ(json::Marshal(*read).value(),
            R"({"id":")" + bare.ID + R"(","event":"ev2","table":{"id":"t404"},"time":"2024-05-01T09:00:00+08:00"})");

  // A listing that meets a table the platform cannot give fails whole.
  bare.ID.clear();
  // With a device named as well, the row now enters the join, and the schema lookup for t404 fails
  // the listing.
  bare.TableData = {{"id", "d1"}};
  ASSERT_FALSE(bll->Create(ctx_, project_, bare));
  got = bll->Query(ctx_, project_, QueryOption{});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(CodeOf(got.error()), 130020013);

  // As does a stored row whose data no longer reads as its kind.
  entity::DriverEvent bad{"", "ev3", "t1", "d1", "1.5", "int", clock_->Now()};
  // Stored through the model directly, which bypasses the form conversion in DriverEvent::Create.
  // "1.5" does not read as an int, so Query fails while converting the row, before it asks the
  // platform.
  ASSERT_FALSE(model_->Create(ctx_, project_, &bad));
  got = bll->Query(ctx_, project_, Doc(R"({"filter":{"event":"ev3"}})"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(CodeOf(got.error()), 130020010);

  // A date without a time of day is refused as a range bound, and the error carries no code.
  auto bad_time = bll->Query(ctx_, project_, Doc(R"({"filter":{"time":{"$gte":"2024-05-01"}}})"));
  ASSERT_FALSE(bad_time.ok());
  EXPECT_EQ(bad_time.error().Text().rfind("时间范围字段格式错误:", 0), 0u) << bad_time.error().Text();
  EXPECT_EQ(CodeOf(bad_time.error()), 0);
  // The model reads every column without a projection.
  auto in_range = model_->Query(ctx_, project_, Doc(R"({"filter":{"time":{"$gte":"2024-05-01 08:30:00"}}})"));
  ASSERT_TRUE(in_range.ok()) << in_range.error().Text();
  ASSERT_EQ(in_range->items.size(), 2u);  // the two "bare" rows at 09:00
  for (const auto& row : in_range->items) {
    EXPECT_EQ(row.Event, "ev2");
    EXPECT_EQ(row.Table, "t404");
    EXPECT_TRUE(row.Time);
  }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, EventSqliteTest, ::testing::Values("sqlite3"),
                         service::reldb::testing::DialectName);

}  // namespace
}  // namespace velqor::bll
