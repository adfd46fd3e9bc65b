#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "logger/logger.h"
#include "service/flow/timefilter/timefilter.h"
#include "service/util/timex/scoped_tz.h"
#include "service/util/timex/timex.h"
#include "testsupport/log_capture.h"

namespace velqor::service::flow {
namespace {

namespace timex = util::timex;
using TimePoint = Clock::TimePoint;
using nlohmann::json;

TimePoint Local(const std::string& text) {
  auto t = timex::ConvertStringToTime(timex::FormatTimeFormat(text), text, timex::Zone::Local());
  EXPECT_TRUE(t.ok()) << text;
  return t.ok() ? *t : TimePoint{};
}

ExcelColNameTypeExtMap Cols(const json& formats) {
  ExcelColNameTypeExtMap m;
  for (const auto& [name, format] : formats.items()) {
    m[name].Name = name;
    m[name].Format = format.get<std::string>();
  }
  return m;
}

json Fixture(const char* path) {
  std::ifstream in(path);
  if (!in) return nullptr;  // tests run in the source folder
  std::stringstream s;
  s << in.rdbuf();
  return json::parse(s.str());
}

// Each Now() is one second later than the one before.
class TickingClock final : public Clock {
 public:
  explicit TickingClock(TimePoint start) : next_(start) {}
  TimePoint Now() const override {
    std::lock_guard lk(mu_);
    TimePoint t = next_;
    next_ += std::chrono::seconds(1);
    return t;
  }
  bool SleepUntil(const Context&, TimePoint) const override { return true; }

 private:
  mutable std::mutex mu_;
  mutable TimePoint next_;
};

class FilterWalkTest : public ::testing::Test {
 protected:
  void SetUp() override { logger::SetSink(sink_, logger::DebugLevel); }

  timex::ScopedTZ tz_{"Asia/Shanghai"};
  std::shared_ptr<testsupport::LogCapture> sink_ = std::make_shared<testsupport::LogCapture>();
};

// The places of a filter that are visited and those that are not, from the fixture table.
TEST_F(FilterWalkTest, FixtureCases) {
  json fixture = Fixture("testdata/walk_cases.json");
  ASSERT_TRUE(fixture.is_object() && fixture["cases"].is_array());
  ManualClock clock(Local(fixture["now"].get<std::string>()));
  for (const auto& c : fixture["cases"]) {
    json filter = c["filter"];
    FormatTableDataFilterInMap(Context::Background(), clock, filter,
                               Cols(c.value("cols", fixture["cols"])), "f1");
    EXPECT_EQ(filter, c["want"]) << c["name"].get<std::string>() << "\n got: " << filter.dump();
  }
  EXPECT_TRUE(sink_->Records().empty()) << sink_->Lines().front();
}

// A count that does not convert leaves only its own operand as it was, with one record; the
// other operands of the same object, the other keys and the other places are still rewritten.
TEST_F(FilterWalkTest, AFailedCountLogsOnceAndItsSiblingsAreStillRewritten) {
  ManualClock clock(Local("2024-05-15 10:20:30"));
  json filter = json::parse(R"({
    "time": {"$gte": "前1.5天", "$lt": "今天", "$ne": "2024-05-15"},
    "createTime": "nowinstant d",
    "$or": [{"modifyTime": "now - 1.5h"}, {"modifyTime": "当前时"}]
  })");
  Context ctx = logger::NewModuleContext(Context::Background(), "执行流程");
  FormatTableDataFilterInMap(ctx, clock, filter, {}, "flow-1");

  EXPECT_EQ(filter, json::parse(R"({
    "time": {"$gte": "前1.5天",
             "$lt": {"$gte": "2024-05-15 00:00:00", "$lt": "2024-05-16 00:00:00"},
             "$ne": "2024-05-15 00:00:00"},
    "createTime": "2024-05-15 00:00:00",
    "$or": [{"modifyTime": "now - 1.5h"},
            {"modifyTime": {"$gte": "2024-05-15 10:00:00", "$lt": "2024-05-15 11:00:00"}}]
  })")) << filter.dump();

  auto records = sink_->Records();
  ASSERT_EQ(records.size(), 2u) << ::testing::PrintToString(sink_->Lines());
  std::vector<std::string> msgs = {records[0].msg, records[1].msg};
  std::sort(msgs.begin(), msgs.end());
  EXPECT_EQ(msgs[0], "FormatTableDataFilterInMap: 流程=flow-1,时间=1.5h. 时间转数字失败");
  EXPECT_EQ(msgs[1], "FormatTableDataFilterInMap: 流程=flow-1,时间=前1.5天. 时间转数字失败");
  for (const auto& r : records) {
    EXPECT_EQ(r.level, logger::Level::kError);
    EXPECT_EQ(r.Field("module"), "执行流程");  // the caller's context is kept
    EXPECT_NE(r.Field("detail").find("1.5"), std::string::npos) << r.Line();
  }
}

// The reference time is read once per call: rolling forms at every place agree even on a
// clock that moves with each reading.
TEST_F(FilterWalkTest, OneReferenceTimePerCall) {
  TickingClock clock(Local("2024-05-15 10:20:30"));
  json filter = json::parse(R"({
    "time": "当前秒",
    "createTime": {"$gte": "now - 1s", "$lt": "nowinstant s"},
    "$and": [{"modifyTime": "当前秒"}]
  })");
  FormatTableDataFilterInMap(Context::Background(), clock, filter, {}, "f");
  const json second = {{"$gte", "2024-05-15 10:20:30"}, {"$lt", "2024-05-15 10:20:31"}};
  EXPECT_EQ(filter["time"], second);
  EXPECT_EQ(filter["$and"][0]["modifyTime"], second);
  EXPECT_EQ(filter["createTime"]["$gte"],
            json({{"$gte", "2024-05-15 10:20:29"}, {"$lt", "2024-05-15 10:20:30"}}));
  EXPECT_EQ(filter["createTime"]["$lt"], "2024-05-15 10:20:30");
}

// A filter that is no object is left alone.
TEST_F(FilterWalkTest, NonObjectFilterStays) {
  ManualClock clock(Local("2024-05-15 10:20:30"));
  for (const char* text : {R"(["今天"])", R"("今天")", "null"}) {
    json filter = json::parse(text);
    FormatTableDataFilterInMap(Context::Background(), clock, filter, {}, "f");
    EXPECT_EQ(filter, json::parse(text));
  }
}

}  // namespace
}  // namespace velqor::service::flow
