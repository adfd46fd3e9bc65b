/*
 * Runs FormatDynamicTimeRangeMap over JSON filters and compares the rewritten filter, and what was
 * logged on the way, with fixed expectations. The fixture sets the time zone, a clock standing at
 * 2024-05-15 10:20:30 and a log sink; Walk parses a filter, has it rewritten in place and passes
 * it through Render, so that time values can be compared as text. The tests cover which places of
 * a filter are visited, what happens to a text that cannot be read, and which of two code paths
 * does the rewriting, told apart by their log messages. The last two tests check the JSON keys and
 * member names of the column settings.
 */
#include <mutex>

#include <gtest/gtest.h>

#include "json/json.h"
#include "logger/logger.h"
#include "service/reldb/timewords/timewords.h"
#include "service/util/timex/scoped_tz.h"
#include "service/util/timex/timex.h"
#include "testsupport/log_capture.h"

namespace velqor::service::reldb {
namespace {

namespace timex = util::timex;
using nlohmann::json;

using Record = testsupport::LogRecord;

// Time values shown as "T" + local text, so that expectations can be written as JSON.
json Render(const json& v) {
  // Asked before the test for objects and lists, so that a time value is not taken apart whatever
  // its JSON form. The "T" tells a time value from a plain text with the same digits: the walk
  // turns "2024-05-01" into a text, but 今天 into time values.
  if (auto t = timex::GetTimeValue(v)) return "T" + timex::Format(*t, timex::kDateTimeLayout);
  if (v.is_object() || v.is_array()) {
    json out = v.is_object() ? json::object() : json::array();
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (v.is_object()) out[it.key()] = Render(it.value()); else out.push_back(Render(*it));
    }
    return out;
  }
  return v;
}

// Each Now() is one second later than the one before.
class TickingClock final : public Clock {
 public:
  explicit TickingClock(TimePoint start) : next_(start) {}
  TimePoint Now() const override {
    // Now() is const yet moves next_ on, hence the mutable members; the lock keeps two callers
    // from getting the same second.
    std::lock_guard lk(mu_);
    TimePoint t = next_;
    next_ += std::chrono::seconds(1);
    return t;
  }
  // Returns at once without waiting or moving the time.
  bool SleepUntil(const Context&, TimePoint) const override { return true; }

 private:
  mutable std::mutex mu_;
  mutable TimePoint next_;
};

// Gives each test its own clock, time zone and log sink, so a test sees only the records it caused
// itself.
class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override { logger::SetSink(sink_, logger::DebugLevel); }

  // An empty cols leaves the choice of keys to the built-in names such as createTime. A column
  // listed in cols is chosen by its format instead: any non-empty one makes it a time column, and
  // an empty one switches off even a built-in name.
  json Walk(const char* filter, const ExcelColNameTypeExtMap& cols = {}) {
    json f = json::parse(filter);
    FormatDynamicTimeRangeMap(clock_, f, cols);
    return Render(f);
  }

  static ExcelColNameTypeExtMap Cols(std::initializer_list<std::pair<const char*, const char*>> l) {
    ExcelColNameTypeExtMap m;
    for (const auto& [name, format] : l) {
      m[name].Name = name;
      m[name].Format = format;
    }
    return m;
  }

  // Must stay above clock_: members are initialised in the order they are declared, and the start
  // of the clock is read as local time, which has to be Shanghai by then.
  timex::ScopedTZ tz_{"Asia/Shanghai"};
  ManualClock clock_{[] {
    auto t = timex::ConvertStringToTime("2006-01-02 15:04:05", "2024-05-15 10:20:30",
                                        timex::Zone::Local());
    return *t;
  }()};
  std::shared_ptr<testsupport::LogCapture> sink_ = std::make_shared<testsupport::LogCapture>();
};

constexpr const char* kToday = R"({"$gte": "T2024-05-15 00:00:00", "$lt": "T2024-05-16 00:00:00"})";
constexpr const char* kYesterday = R"({"$gte": "T2024-05-14 00:00:00", "$lt": "T2024-05-15 00:00:00"})";
constexpr const char* kTomorrow = R"({"$gte": "T2024-05-16 00:00:00", "$lt": "T2024-05-17 00:00:00"})";
// 15 May 2024 is a Wednesday, so its week runs from Monday the 13th up to, but not including,
// Monday the 20th.
constexpr const char* kThisWeek = R"({"$gte": "T2024-05-13 00:00:00", "$lt": "T2024-05-20 00:00:00"})";

// Each search starts again at the beginning of the text, so the replacement must not contain the
// searched word, or the loop would not end.
std::string Sub(std::string text, const std::string& from, const char* to) {
  for (size_t p; (p = text.find(from)) != std::string::npos;) text.replace(p, from.size(), to);
  return text;
}

TEST_F(WalkTest, VisitedAndUnvisitedPlaces) {
  struct Case {
    const char* filter;
    std::string want;  // TODAY, YESTERDAY, TOMORROW, WEEK stand for the ranges above
    ExcelColNameTypeExtMap cols;
  };
  // Texts are rewritten directly under a time key or one operator below it; lists and deeper
  // objects under the key stay as they are. Key names match by case, empty text becomes null, and
  // numbers and booleans are kept. Of the nested lists only "$and" inside "$or" and "$or" inside
  // "$and" are entered, one level deep; the same operator nested in itself, or a third level, is
  // left alone.
  const Case cases[] = {
      {R"({"createTime": "今天"})", R"({"createTime": TODAY})"},
      {R"({"createTime": "2024-05-01"})", R"({"createTime": "2024-05-01 00:00:00"})"},
      {R"({"createTime": {"$gte": "nowinstant - 1d", "$lt": 5}})",
       R"({"createTime": {"$gte": "2024-05-14 00:00:00", "$lt": 5}})"},
      {R"({"createTime": {"$gte": "今天"}})", R"({"createTime": {"$gte": TODAY}})"},
      {R"({"createTime": ["今天", "昨天"]})", R"({"createTime": ["今天", "昨天"]})"},
      {R"({"time": {"$regex": "2024", "$ne": ""}})",
       R"({"time": {"$regex": "2024-01-01 00:00:00", "$ne": null}})"},
      {R"({"createTime": {"$not": {"$gte": "今天"}}})", R"({"createTime": {"$not": {"$gte": "今天"}}})"},
      {R"({"name": "今天", "Time": "今天", "createtime": "今天"})",
       R"({"name": "今天", "Time": "今天", "createtime": "今天"})"},
      {R"({"createTime": "", "endTime": 5, "updateTime": null, "startTime": true})",
       R"({"createTime": null, "endTime": 5, "updateTime": null, "startTime": true})"},
      {R"({"createTime_default": "昨天", "confirmTime": "明天"})",
       R"({"createTime_default": YESTERDAY, "confirmTime": TOMORROW})"},
      {R"({"due": "明天", "name": "明天"})", R"({"due": TOMORROW, "name": "明天"})",
       Cols({{"due", "date"}})},
      {R"({"createTime": "今天", "due": {"$lt": "明天"}})",
       R"({"createTime": "今天", "due": {"$lt": TOMORROW}})", Cols({{"createTime", ""}, {"due", "x"}})},
      {R"({"$or": [{"time": "昨天"}, {"$and": [{"endTime": "明天"}]}]})",
       R"({"$or": [{"time": YESTERDAY}, {"$and": [{"endTime": TOMORROW}]}]})"},
      {R"({"$and": [{"$or": [{"startTime": "本周"}]}]})",
       R"({"$and": [{"$or": [{"startTime": WEEK}]}]})"},
      {R"({"$and": [{"time": "今天"}, {"createTime": {"$lt": "明天"}}]})",
       R"({"$and": [{"time": TODAY}, {"createTime": {"$lt": TOMORROW}}]})"},
      {R"({"$or": ["今天", 3, {"time": "今天"}]})", R"({"$or": ["今天", 3, {"time": TODAY}]})"},
      {R"({"$or": [{"$or": [{"time": "昨天"}]}]})", R"({"$or": [{"$or": [{"time": "昨天"}]}]})"},
      {R"({"$and": [{"$and": [{"time": "昨天"}]}]})", R"({"$and": [{"$and": [{"time": "昨天"}]}]})"},
      {R"({"$or": {"time": "昨天"}})", R"({"$or": {"time": "昨天"}})"},
      {R"({"$or": [{"$and": {"time": "昨天"}}]})", R"({"$or": [{"$and": {"time": "昨天"}}]})"},
      {R"({"$or": [{"$and": [{"$or": [{"time": "昨天"}]}]}]})",
       R"({"$or": [{"$and": [{"$or": [{"time": "昨天"}]}]}]})"},
      {R"({"$and": [{"$or": [{"$and": [{"time": "昨天"}]}]}]})",
       R"({"$and": [{"$or": [{"$and": [{"time": "昨天"}]}]}]})"},
      {R"(["今天"])", R"(["今天"])"},
  };
  for (const auto& c : cases) {
    // The placeholders are not valid JSON, so they are filled in before the text is parsed.
    std::string want = Sub(Sub(Sub(Sub(c.want, "TODAY", kToday), "YESTERDAY", kYesterday),
                               "TOMORROW", kTomorrow), "WEEK", kThisWeek);
    EXPECT_EQ(Walk(c.filter, c.cols), json::parse(want)) << c.filter;
  }
  // Checked once for all cases: a value that is passed over or left unchanged is not an error and
  // logs nothing.
  EXPECT_TRUE(sink_->Records().empty());
}

TEST_F(WalkTest, TimeValuesStayAndKeysAreNeverAdded) {
  json t = timex::MakeTimeValue(clock_.Now());
  // A ready time value stands beside a text in the same operator object, so the rewriting of one
  // must not touch the other.
  json f = {{"createTime", {{"$gte", t}, {"$lt", "明天"}}}, {"endTime", t}};
  FormatDynamicTimeRangeMap(clock_, f, {});
  EXPECT_EQ(f["createTime"]["$gte"], t);
  EXPECT_EQ(f["endTime"], t);
  EXPECT_EQ(Render(f["createTime"]["$lt"]), json::parse(kTomorrow));
  EXPECT_EQ(f.size(), 2u);
  // The range of 明天 goes in as the value of "$lt"; its own "$gte" and "$lt" are not merged into
  // the object around it.
  EXPECT_EQ(f["createTime"].size(), 2u);
}

TEST_F(WalkTest, FailingTextIsKeptWithOneLogRecord) {
  // A count must be a whole number, so 1.5 fails. The failure stays with its own key: endTime is
  // still rewritten.
  json got = Walk(R"({"createTime": "前1.5天", "endTime": "今天"})");
  EXPECT_EQ(got["createTime"], "前1.5天");
  EXPECT_EQ(got["endTime"], json::parse(kToday));
  // Stops the test here if there is no record, as the next line reads the first one.
  ASSERT_EQ(sink_->Records().size(), 1u);
  const Record r = sink_->Records()[0];
  EXPECT_EQ(r.level, logger::Level::kError);
  EXPECT_EQ(r.msg, kFormatTimeErrorMessage);
  EXPECT_EQ(r.Field("detail"), "时间周期转数字失败:parsing \"1.5\": invalid syntax");
}

// Which of the two ways rewrites an operator object shows in the log line of a failure: the
// walk's own loop logs its fixed message with the error as detail, the loop map logs the
// error's text itself.
TEST_F(WalkTest, WhoRewritesAnOperatorObject) {
  const std::string err = "时间周期转数字失败:parsing \"1.5\": invalid syntax";
  const std::string walk = std::string(kFormatTimeErrorMessage);
  struct Case {
    const char* filter;  // KEY is replaced by "createTime" (a built-in name) and by "due"
    std::string by_name, by_format;
  };
  // For operator objects the two columns are mirror images. At the top level and directly inside
  // "$or" or "$and" the loop map handles the built-in names and the walk handles columns known by
  // their format; in the two inner places it is the other way round.
  const Case cases[] = {
      {R"({"KEY": {"$gte": "前1.5天"}})", err, walk},
      {R"({"$or": [{"KEY": {"$gte": "前1.5天"}}]})", err, walk},
      {R"({"$or": [{"$and": [{"KEY": {"$gte": "前1.5天"}}]}]})", walk, err},
      {R"({"$and": [{"$or": [{"KEY": {"$gte": "前1.5天"}}]}]})", walk, err},
      {R"({"$and": [{"KEY": {"$gte": "前1.5天"}}]})", err, walk},
      // Texts are always the walk's own.
      {R"({"KEY": "前1.5天"})", walk, walk},
      {R"({"$or": [{"$and": [{"KEY": "前1.5天"}]}]})", walk, walk},
  };
  auto cols = Cols({{"due", "date"}});
  for (const auto& c : cases) {
    for (bool by_format : {false, true}) {
      // Empties the sink, so that the count of one below covers this round only.
      sink_->Take();
      std::string filter = Sub(c.filter, "KEY", by_format ? "due" : "createTime");
      json got = Walk(filter.c_str(), cols);
      EXPECT_EQ(got, json::parse(filter)) << filter;  // the text stays
      ASSERT_EQ(sink_->Records().size(), 1u) << filter;
      const Record r = sink_->Records()[0];
      EXPECT_EQ(r.msg, by_format ? c.by_format : c.by_name) << filter;
      // The walk puts the error into the detail field; the loop map already has it as the message
      // and leaves the detail empty.
      EXPECT_EQ(r.Field("detail"), r.msg == walk ? err : "") << filter;
    }
  }
}

TEST_F(WalkTest, LoopMapReadsTheClockAtItsOwnStart) {
  TickingClock clock(clock_.Now());
  // The JSON object keeps its keys sorted, so createTime comes before endTime and time. Those two
  // still show the first reading, although the clock has moved on since.
  json f = json::parse(R"({"createTime": {"$gte": "now s"}, "endTime": "now s", "time": "now s"})");
  FormatDynamicTimeRangeMap(clock, f, {});
  // The walk read 10:20:30; the loop map for createTime (visited first) read a later second.
  EXPECT_EQ(f["endTime"]["$gte"], "2024-05-15 10:20:30");
  EXPECT_EQ(f["time"]["$gte"], "2024-05-15 10:20:30");
  // "$gte" appears twice because the text under the operator is itself replaced by a range with
  // its own "$gte".
  EXPECT_NE(f["createTime"]["$gte"]["$gte"], "2024-05-15 10:20:30");
  // The first 17 characters end before the seconds, so the test does not depend on how often the
  // clock was read in between; up to 29 seconds past 10:20:30 still match.
  EXPECT_EQ(f["createTime"]["$gte"]["$gte"].get<std::string>().substr(0, 17), "2024-05-15 10:20:");
}

TEST(ExcelColNameTypeExtTest, EveryKeyIsWritten) {
  entitys::ExcelColNameTypeExt c;
  // The namespace is written out because json alone names the nlohmann type here. The whole text
  // is compared, so the order of the keys counts too, and an unset list has to appear as null.
  EXPECT_EQ(*velqor::json::Marshal(c),
            R"({"name":"","type":"","fieldType":"","required":false,"relateTo":"","dbType":"",)"
            R"("format":"","layout":"","relateName":"","specialObj":"","unique":false,)"
            R"("isForeign":false,"relateField":"","enum1":null,"enum_title1":null})");
  // An error that tests false means success. "Format" is written with a capital although the key
  // is "format", so this also checks that reading ignores case.
  ASSERT_FALSE(velqor::json::Unmarshal(R"({"Format":"date","enum1":["a","b"],"isForeign":true})", c));
  EXPECT_EQ(c.Format, "date");
  EXPECT_TRUE(c.IsForeign);
  ASSERT_TRUE(c.Enum1.has_value());
  EXPECT_EQ(*c.Enum1, (std::vector<std::string>{"a", "b"}));
}

// The member names are the keys of the settings decoder and of the relational mapper.
TEST(ExcelColNameTypeExtTest, MemberNames) {
  std::vector<std::string> names;
  velqor::json::VisitFields<entitys::ExcelColNameTypeExt>(
      [&](const auto& fd) { names.emplace_back(fd.name); });
  // These are the C++ names, not the JSON keys: the second is DataType here but "type" in the JSON
  // above. Renaming or reordering a member makes this fail.
  EXPECT_EQ(names, (std::vector<std::string>{"Name", "DataType", "FieldType", "Required", "RelateTo",
                                             "DbType", "Format", "Layout", "RelateName", "SpecialObj",
                                             "Unique", "IsForeign", "RelateField", "Enum1",
                                             "Enum_title1"}));
}

}  // namespace
}  // namespace velqor::service::reldb
