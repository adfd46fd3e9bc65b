// The command and driver-event flow triggers, CheckFlow, the start request and the start
// timestamps, against a real Redis with stand-ins for the platform and the flow engine.
#include <regex>
#include <set>
#include <thread>

#include "service/flow/engine/uu_time/uu_time.h"
#include "service/flow/test_flow_fixture.h"
#include "service/util/timex/scoped_tz.h"

namespace velqor::service::flow {
namespace {

using testing::Json;
using FlowTest = testing::FlowFixture;

// Each case spoils one member of a good message, and the exact text shows which check refused it.
// A member that is missing or has the wrong type gets one error, a present but empty one another;
// "command" must be an object whose "name" is a non-empty text.
TEST_F(FlowTest, MalformedMessagesAreRefusedBeforeAnyFlowIsRead) {
  struct Case {
    const char* name;
    Json patch;  // put into a good message; null members are removed
    std::string error;
  } cases[] = {
      {"no record", {{"tableDataId", nullptr}}, "数据消息中tableDataId字段不存在或类型错误"},
      {"record number", {{"tableDataId", 5}}, "数据消息中tableDataId字段不存在或类型错误"},
      {"record empty", {{"tableDataId", ""}}, "数据消息中tableDataId为空"},
      {"no table", {{"tableId", nullptr}}, "数据消息中tableId字段不存在或类型错误"},
      {"table empty", {{"tableId", ""}}, "数据消息中tableId为空"},
      {"no command", {{"command", nullptr}}, "数据消息中command字段不存在或类型错误"},
      {"command text", {{"command", "open"}}, "数据消息中command字段不存在或类型错误"},
      {"tag write", {{"command", {{"tag", "t1"}}}}, "数据消息中command对象中name字段不存在或类型错误"},
      {"name number", {{"command", {{"name", 1}}}}, "数据消息中command对象中name字段不存在或类型错误"},
      {"name empty", {{"command", {{"name", ""}}}}, "数据消息中指令名称为空"},
      {"no status", {{"cmdStatus", nullptr}}, "数据消息中cmdStatus字段不存在或类型错误"},
      {"status number", {{"cmdStatus", 200}}, "数据消息中cmdStatus字段不存在或类型错误"},
  };
  for (const auto& c : cases) {
    // Each case patches a message of its own, so one case's damage does not reach the next.
    Json message = Patched(Message(), c.patch);
    Error e = TriggerExecCmdFlow(ctx_, deps_, project_, "user", "u1", message);
    EXPECT_EQ(e.Text(), c.error) << c.name;
  }
  // Still zero after all the refused messages: a bad message costs no lookup.
  EXPECT_EQ(data_->Platform(), 0);

  // An empty status passes the checks.
  EXPECT_FALSE(TriggerExecCmdFlow(ctx_, deps_, project_, "user", "u1", Message("")));
  // The one query belongs to the message with the empty status, which shows that it got past the
  // checks and on to the flows.
  EXPECT_EQ(data_->queries, 1);
}

// Calls the matching directly for one flow, without CheckFlow or StartFlow, so the outcome depends
// on the settings, the status and the stubbed record query.
TEST_F(FlowTest, MatchingOneFlow) {
  // Answers by filter: "boom" fails, the name "hit" selects two records, anything else selects
  // none. "dev" comes second, so a match has to look beyond the first record.
  data_->select = [](const std::string&, const Json& filter) -> Result<Json> {
    if (filter.contains("boom")) return errors::New("core down");
    return filter.value("name", "") == "hit" ? Json::parse(R"([{"id":"x"},{"id":"dev"}])")
                                             : Json::array();
  };
  // kNotFlow stands for the one error that says the flow does not react, kError for any other
  // error, which is a fault in the flow or its query.
  enum Want { kMatch, kNotFlow, kError };
  // "记录选择" and "设备选择" compare the record with selectRecord, "范围定义" and "触发条件" with the result of
  // query; under "全部" even an empty selectRecord does not matter. Mind the difference between a
  // missing list, where the flow does not react, and an empty one, which is a fault. Statuses are
  // compared as they are: an empty one matches an empty setting but not "send". A wrongly typed
  // table id or command list counts as no match.
  struct Case {
    const char* name;
    Json settings;
    Want want;
    // The start of the expected text, compared for kError.
    std::string error = "";
    std::string status = "send";
  } cases[] = {
      {"plain", CommandSettings(), kMatch},
      {"no table", Json{{"cmdStatus", "send"}, {"command", Json::array({{{"name", "open"}}})}}, kNotFlow},
      {"other table", CommandSettings({{"table", {{"id", "t2"}}}}), kNotFlow},
      {"table id number", CommandSettings({{"table", {{"id", 1}}}}), kNotFlow},
      {"chosen, no list", CommandSettings({{"selectType", "记录选择"}}), kNotFlow},
      {"chosen, empty list", CommandSettings({{"selectType", "记录选择"}, {"selectRecord", Json::array()}}),
       kError, "记录选择长度为0"},
      {"chosen, other record",
       CommandSettings({{"selectType", "设备选择"}, {"selectRecord", Json::array({{{"id", "x"}}})}}), kNotFlow},
      {"chosen, this record",
       CommandSettings({{"selectType", "设备选择"}, {"selectRecord", Json::array({{{"id", "x"}}, {{"id", "dev"}}})}}),
       kMatch},
      {"filter missing", CommandSettings({{"selectType", "范围定义"}}), kNotFlow},
      {"filter selects nothing", CommandSettings({{"selectType", "触发条件"}, {"query", {{"name", "miss"}}}}), kNotFlow},
      {"filter selects the record", CommandSettings({{"selectType", "范围定义"}, {"query", {{"name", "hit"}}}}), kMatch},
      {"filter query fails", CommandSettings({{"selectType", "范围定义"}, {"query", {{"boom", 1}}}}), kError,
       "流程 f 表 tbl 条件 "},
      {"other select type", CommandSettings({{"selectType", "全部"}, {"selectRecord", Json::array()}}), kMatch},
      {"other status", CommandSettings({{"cmdStatus", "success"}}), kNotFlow},
      {"empty status", CommandSettings({{"cmdStatus", ""}}), kMatch, "", ""},
      {"empty status, flow send", CommandSettings(), kNotFlow, "", ""},
      {"no command list", CommandSettings({{"command", {{"name", "open"}}}}), kNotFlow},
      {"other command", CommandSettings({{"command", Json::array({{{"name", "close"}}})}}), kNotFlow},
      {"named twice", CommandSettings({{"command", Json::array({{{"name", "open"}}, {{"name", "open"}}})}}), kMatch},
  };
  for (const auto& c : cases) {
    auto flow = Schema(PublishedFlow("f", "指令事件", c.settings));
    // The command "open" on record "dev" of table "tbl"; the empty braces pass no column
    // descriptions and no departments.
    auto r = GetCommandData(ctx_, deps_, project_, "tbl", "dev", "open", c.status, flow, {}, {});
    switch (c.want) {
      case kMatch:
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
        EXPECT_EQ(r->sendMap["cmdName"], "open") << c.name;
        break;
      case kNotFlow:
        ASSERT_FALSE(r.ok()) << c.name;
        // Compared by identity and not by text, because the trigger uses this to tell a flow that
        // does not apply from a faulty one.
        EXPECT_TRUE(r.error().Is(ErrDriverCommandNotFlow())) << c.name << ": " << r.error().Text();
        break;
      case kError:
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_FALSE(r.error().Is(ErrDriverCommandNotFlow())) << c.name;
        // rfind with position 0 can match at the very start alone, so this is a prefix test; the
        // message goes on with details that are not compared.
        EXPECT_EQ(r.error().Text().rfind(c.error, 0), 0u) << c.name << ": " << r.error().Text();
        break;
    }
  }
}

TEST_F(FlowTest, StoredFilterIsEvaluatedWithDollarsOnTheCallsOwnCopy) {
  // The marker stands in keys and inside a value, because both are turned: "@#$and" becomes "$and"
  // and "a@#$b" becomes "a$b".
  Json stored = {{"@#$and", Json::array({{{"name", {{"@#$eq", "a@#$b"}}}}})}};
  Json settings = CommandSettings({{"selectType", "范围定义"}, {"query", stored}});
  auto flow = Schema(PublishedFlow("f", "指令事件", settings));
  // Leaves a visible trace holding the flow id it was given, which shows that the hook ran on the
  // filter that is then sent.
  deps_.rewrite = [](const Context&, Json& filter, const ExcelColNameTypeExtMap&, const std::string& id) {
    filter["rewritten by"] = id;
  };
  // Selects the record whatever the filter says, so the flow matches and the filter can be
  // examined afterwards.
  data_->select = [](const std::string&, const Json&) -> Result<Json> { return Json::parse(R"([{"id":"dev"}])"); };
  auto r = GetCommandData(ctx_, deps_, project_, "tbl", "dev", "open", "send", flow, {}, {});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  Json sent = {{"$and", Json::array({{{"name", {{"$eq", "a$b"}}}}})}, {"rewritten by", "f"}};
  ASSERT_EQ(data_->Filters().size(), 1u);
  EXPECT_EQ(data_->Filters()[0], sent);
  // The returned settings carry the changed filter too, and they are what is sent to the engine
  // with the flow.
  EXPECT_EQ(r->settings["query"], sent);
  // The flow itself still has its "@#$". Flows are shared through the cache, so a change made in
  // place would be seen by later calls.
  EXPECT_EQ(Json(*flow.Settings)["query"], stored);
}

// Mixes a faulty flow, a disabled one, one for another command and one the engine refuses with two
// that start, to show that each is handled on its own.
TEST_F(FlowTest, EveryMatchingFlowStartsWhateverHappensToTheOthers) {
  data_->flows["指令事件"] = Json::array({
      PublishedFlow("f-empty-choice", "指令事件",
                    CommandSettings({{"selectType", "记录选择"}, {"selectRecord", Json::array()}})),
      PublishedFlow("f-first", "指令事件", CommandSettings()),
      [&] {
        // "disable" belongs to the flow and not to its settings, so it is put in after the flow is
        // built.
        Json j = PublishedFlow("f-disabled", "指令事件", CommandSettings());
        j["disable"] = true;
        return j;
      }(),
      PublishedFlow("f-other-command", "指令事件", CommandSettings({{"command", Json::array({{{"name", "x"}}})}})),
      PublishedFlow("f-second", "指令事件", CommandSettings()),
      PublishedFlow("f-third", "指令事件", CommandSettings()),
  });
  engine_->failing = {"f-first"};
  // No error reaches the caller although one flow is faulty and another fails to start; such
  // problems go to the log.
  EXPECT_FALSE(TriggerExecCmdFlow(ctx_, deps_, project_, "user", "u1", Message()));
  // Lists the attempts in the order of the flows, the refused f-first included. The faulty, the
  // disabled and the unrelated flow do not get as far as the engine.
  EXPECT_EQ(engine_->Started(), (std::vector<std::string>{"f-first", "f-second", "f-third"}));

  auto choice = logs_->Find("执行指令触发流程: 流程=f-empty-choice. 获取流程执行数据错误");
  ASSERT_TRUE(choice.has_value());
  // An empty choice is a mistake in the flow's settings, hence the error level; the disabled flow
  // below is an ordinary skip and is logged at debug.
  EXPECT_EQ(choice->level, logger::Level::kError);
  EXPECT_EQ(choice->Field("detail"), "记录选择长度为0");
  EXPECT_EQ(choice->Field("flow"), "f-empty-choice");
  EXPECT_EQ(choice->Field("module"), "执行流程");
  EXPECT_EQ(choice->Field("tableData"), "dev");
  auto failed = logs_->Find("执行指令触发流程: 流程=f-first. 推进到下一阶段失败");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->level, logger::Level::kError);
  // The engine's own message follows the prefix, so the cause can be read from the log entry.
  EXPECT_EQ(failed->Field("detail"), "流程触发失败: engine refused f-first");
  auto refused = logs_->Find("执行指令触发流程: 流程=f-disabled. 检查流程");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->level, logger::Level::kDebug);
  EXPECT_EQ(refused->Field("detail"), "流程 f-disabled 已经被禁用");
  EXPECT_EQ(logs_->Count(logger::Level::kDebug, "流程=f-other-command. 获取流程执行数据"), 1);
  EXPECT_EQ(logs_->Count(logger::Level::kDebug, "流程=f-third. 推进到下一阶段成功"), 1);
}

TEST_F(FlowTest, StartRequestCarriesTheStartDataAndTheRecordsDepartments) {
  // "time" in the start data is local time, so the zone is fixed to make the expected text hold on
  // any machine.
  util::timex::ScopedTZ utc("UTC");
  // "d1" is listed twice, but the departments are keyed by id, so the start data below has one
  // entry each for d1 and d2.
  data_->records["tbl:dev"] = R"({"id":"dev","owners":["d1","d2","d1"],"name":"Pump"})";
  // This description is what marks "owners" as a list of departments; the table is written
  // "Department" here and appears as "dept" in the start data.
  data_->gets["table:tbl"] =
      R"({"id":"tbl","schema":{"properties":{"owners":{"type":"array","relateTo":"Department"},"name":{"type":"string"}}}})";
  Json flow = PublishedFlow("f1", "指令事件", CommandSettings());
  // A null notSaveLog is sent as false, as checked below.
  flow["notSaveLog"] = nullptr;
  data_->flows["指令事件"] = Json::array({flow});
  ASSERT_FALSE(TriggerExecCmdFlow(ctx_, deps_, project_, "service", "u1", Message()));

  auto runs = engine_->Runs();
  ASSERT_EQ(runs.size(), 1u);
  const auto& run = runs[0];
  EXPECT_EQ(run.project, project_);
  // Compared as parsed JSON, so the order of the members in the text does not matter.
  EXPECT_EQ(Json::parse(run.config), flow["publishFlow"]);
  // Checked as text because parsing would lose the order id, type, _config; a plain Json object
  // sorts its keys and would put "_config" first.
  EXPECT_EQ(run.element.rfind(R"({"id":"f1","type":"command","_config":)", 0), 0u) << run.element;
  EXPECT_EQ(Json::parse(run.element)["_config"], CommandSettings());
  EXPECT_EQ(run.variables.at("#project"), project_);
  EXPECT_EQ(run.variables.at("__notSaveJobLog__"), false);
  std::string stamp = run.variables.at("#startTimestamp");
  // The fraction of a second is optional and may have one to nine digits.
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(2023-11-14T22:13:20(\.\d{1,9})?Z)"))) << stamp;
  // The complete start data, compared as a whole, so an unexpected extra entry fails as well.
  Json start = {
      {"time", "2023-11-14 22:13:20"},
      {"#$table", {{"id", "tbl"}, {"_tableName", "table"}}},
      {"#$department", {{"d1", {{"id", "d1"}, {"_tableName", "dept"}}}, {"d2", {{"id", "d2"}, {"_tableName", "dept"}}}}},
      {"#$tableData", {{"id", "dev"}, {"_tableName", "tbl"}}},
      {"cmdName", "open"},
      {"__triggerType__", "service"},
      {"__user__", "u1"}};
  EXPECT_EQ(run.variables.at("f1"), start);
  // The project, the log flag, the start timestamp and the start data under the flow's id "f1"
  // make four; nothing else is sent.
  EXPECT_EQ(run.variables.size(), 4u);
}

// The record holds the single text "d1" where a list is expected. That is no fault: the flow
// starts with an empty "#$department" object, which is present and not left out.
TEST_F(FlowTest, DepartmentFieldThatIsNoListGivesNoDepartments) {
  data_->records["tbl:dev"] = R"({"id":"dev","owners":"d1"})";
  data_->gets["table:tbl"] = R"({"id":"tbl","schema":{"properties":{"owners":{"type":"object","relateTo":"Department"}}}})";
  data_->flows["指令事件"] = Json::array({PublishedFlow("f1", "指令事件", CommandSettings())});
  ASSERT_FALSE(TriggerExecCmdFlow(ctx_, deps_, project_, "user", "u1", Message()));
  ASSERT_EQ(engine_->Runs().size(), 1u);
  EXPECT_EQ(engine_->Runs()[0].variables.at("f1")["#$department"], Json::object());
}

// Walks through the three reads in their order, flows, record, columns, and lets each fail in turn
// with the ones before it succeeding. No flow is stored, yet a missing record or table is still
// reported to the caller.
TEST_F(FlowTest, RecordAndColumnsAreReadEvenWithoutFlows) {
  data_->fail_query = errors::New("flow down");
  Error flows = TriggerExecCmdFlow(ctx_, deps_, project_, "user", "u1", Message());
  EXPECT_EQ(flows.Text(), "获取执行指令流程失败, 按类型查询流程错误,查询接口错误,flow down");
  // Lets the flow query succeed again, so the next error can come from the record.
  data_->fail_query = Error();

  data_->records.erase("tbl:dev");
  Error e = TriggerExecCmdFlow(ctx_, deps_, project_, "user", "u1", Message());
  EXPECT_EQ(e.Text(), "获取当前表 tbl 的设备 dev 失败,查询接口错误,not found");

  // An empty object is enough for the record to count as found, which moves the failure on to the
  // columns.
  data_->records["tbl:dev"] = "{}";
  data_->gets.erase("table:tbl");
  e = TriggerExecCmdFlow(ctx_, deps_, project_, "user", "u1", Message());
  EXPECT_EQ(e.Text(), "表 tbl 中解析表字段失败,查询接口错误,not found");
  EXPECT_EQ(data_->queries, 2);
  EXPECT_TRUE(engine_->Runs().empty());
}

// Many patches break two rules at once, and the reported one shows which check comes first: id,
// settings, release, invalid, disabled, definition, recycled, then start and end time. A
// reordering of the checks would change the text of such a case.
TEST_F(FlowTest, CheckFlowRefusesInOrder) {
  util::timex::ScopedTZ utc("UTC");  // the clock reads 2023-11-14 22:13:20
  // The time window includes its start and excludes its end: at 22:13:20 a start of 22:13:20
  // passes, while an end of 22:13:20 is over. A bare date as the end, 2023-11-14, has passed by
  // that evening. The draft status is refused together with hasNoPublish, but not alone.
  struct Case {
    const char* name;
    Json patch;
    std::string error;  // "" passes; a text ending in ": " is a prefix
    // Whether an attempt to mark the flow invalid is expected; it goes with an end time that has
    // passed, not with a start that lies ahead or a text that cannot be read.
    bool marks = false;
    bool update_fails = false;
  } cases[] = {
      {"published", Json::object(), ""},
      {"no id", {{"id", ""}, {"disable", true}}, "流程id为空"},
      {"empty settings", {{"settings", Json::object()}, {"disable", true}}, "流程 f 配置不存在"},
      {"not released", {{"status", "draft"}, {"hasNoPublish", true}, {"invalid", true}}, "流程 f 未发版"},
      {"draft without the flag", {{"status", "draft"}}, ""},
      {"invalid", {{"invalid", true}, {"disable", true}}, "流程 f 已经失效"},
      {"disabled", {{"disable", true}, {"isDelete", true}}, "流程 f 已经被禁用"},
      {"no definition", {{"publishFlow", Json::array()}, {"isDelete", true}}, "流程 f 未发布"},
      {"recycled", {{"isDelete", true}, {"startTime", "x"}}, "流程 f 已经被回收"},
      {"start unreadable", {{"startTime", "2023-13-01"}}, "流程 f 开始时间范围字段值格式错误: "},
      {"start ahead", {{"startTime", "2023-11-14 22:13:21"}}, "流程 f 的定时任务开始时间未到,不执行"},
      {"start this second", {{"startTime", "2023-11-14 22:13:20"}}, ""},
      {"end unreadable", {{"endTime", "soon"}}, "流程 f 时间范围字段值格式错误: "},
      {"end this second", {{"endTime", "2023-11-14 22:13:20"}}, "流程 f 的结束时间已到,不执行", true},
      {"end passed, mark fails", {{"endTime", "2023-11-14"}}, "失效流程 f 更新失败: store down", true, true},
      {"end ahead", {{"endTime", "2023-11-14 22:13:21"}}, ""},
  };
  for (const auto& c : cases) {
    Json flow = Patched(PublishedFlow("f", "指令事件", CommandSettings()), c.patch);
    // Set anew for each case, so a failing store does not carry over into the next one.
    data_->fail_update = c.update_fails ? errors::New("store down") : Error();
    // The counter runs on through all cases, so each one is judged by the difference.
    int updates = data_->updates;
    Error e = CheckFlow(ctx_, *data_, *clock_, project_, Schema(flow));
    // The size is checked first because size() - 2 would wrap around for the empty text of a
    // passing case, and substr would throw.
    bool prefix = c.error.size() >= 2 && c.error.substr(c.error.size() - 2) == ": ";
    if (prefix) {
      EXPECT_EQ(e.Text().rfind(c.error, 0), 0u) << c.name << ": " << e.Text();
    } else {
      EXPECT_EQ(e.Text(), c.error) << c.name;
    }
    // A failed update counts as well: in "end passed, mark fails" the attempt is made once and its
    // error is returned.
    EXPECT_EQ(data_->updates - updates, c.marks ? 1 : 0) << c.name;
  }
  auto marked = data_->Updates();
  ASSERT_FALSE(marked.empty());
  EXPECT_EQ(marked[0].first, "flow:f");
  // Sends the one changed member and not the whole flow.
  EXPECT_EQ(marked[0].second, Json({{"invalid", true}}));
}

TEST_F(FlowTest, StartTimestampsAreUniqueAcrossThreads) {
  // 8 threads with 1000 calls each make 8000 timestamps, which fits into the 9999 call parts from
  // 0 to 9998, so they can all differ within one millisecond.
  constexpr int kThreads = 8, kEach = 1000;
  // Given its full size up front, so each thread appends to its own inner vector and no lock is
  // needed.
  std::vector<std::vector<int64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the threads run; the rest is shared by
    // reference and outlives them, thanks to the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(uu_time::GetTime(*clock_));
    });
  }
  for (auto& t : threads) t.join();
  // The clock stands still: one millisecond, told apart by the process and call parts alone.
  const int64_t ms = 1700000000000;
  std::set<int64_t> all;
  for (const auto& v : got) {
    for (int64_t n : v) {
      all.insert(n);
      // A timestamp is milliseconds * 1000000 + process part * 10000 + call part. With process
      // part 42 and call part 7 the last six digits are 420007: dividing by 10000 gives 42 and the
      // remainder is 7. The total of about 1.7e18 fits into an int64.
      EXPECT_EQ(n / 1000000, ms);
      EXPECT_EQ(n % 1000000 / 10000, uu_time::ProcessUnique() % 99);
      EXPECT_LT(n % 10000, 9999);
    }
  }
  // A set drops duplicates, so a single repeated timestamp would make it smaller than 8000.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(FlowTest, EventTimesAndMatching) {
  util::timex::ScopedTZ utc("UTC");
  // Moved away from the times of the events, so that a time taken from the clock cannot be
  // mistaken for one taken from an event.
  clock_->Set(Clock::TimePoint(std::chrono::seconds(1600000000)));
  Json settings = {{"table", {{"id", "tbl"}}}, {"event", {{"id", "alarm"}}}};
  auto flow = Schema(PublishedFlow("e", "驱动事件", settings));
  // The size of the number decides its unit: 1700000000000 is read as milliseconds, while
  // 1000000000000 is still seconds and lands in the year 33658. Zero is a real time, the start of
  // 1970; a missing time is the one that falls back to the clock.
  struct Time {
    std::optional<int64_t> unix;
    std::string text;
  } times[] = {{1700000000, "2023-11-14 22:13:20"},
               {1700000000000, "2023-11-14 22:13:20"},
               {1000000000000, "33658-09-27 01:46:40"},  // not above the bound: seconds
               {0, "1970-01-01 00:00:00"},
               {std::nullopt, "2020-09-13 12:26:40"}};
  for (const auto& t : times) {
    entitys::DriverEvent ev{"tbl", "dev", "alarm", t.unix, Json{{"level", 3}}};
    auto r = GetDriverEventData(flow, ev, *clock_);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ((*r)["time"], t.text);
    // The event's payload is stored under the event's own id, beside the fixed entries such as
    // "time".
    EXPECT_EQ((*r)["alarm"], Json({{"level", 3}}));
    EXPECT_EQ((*r)["#$tableData"], Json({{"id", "dev"}, {"_tableName", "tbl"}}));
  }

  // An "event" that is missing or no object just means that the flow does not react, but an event
  // object whose id is a number is reported as a fault of the settings.
  struct Match {
    const char* name;
    Json settings;
    bool notFlow;
    std::string error;
  } matches[] = {
      {"no event", {{"table", {{"id", "tbl"}}}}, true, ""},
      {"event text", {{"table", {{"id", "tbl"}}}, {"event", "alarm"}}, true, ""},
      {"other table", {{"table", {{"id", "t2"}}}, {"event", {{"id", "alarm"}}}}, true, ""},
      {"other event", {{"table", {{"id", "tbl"}}}, {"event", {{"id", "fire"}}}}, true, ""},
      {"event id number", {{"table", {{"id", "tbl"}}}, {"event", {{"id", 7}}}}, false, "节点配置中事件id格式错误"},
  };
  for (const auto& m : matches) {
    auto r = GetDriverEventData(Schema(PublishedFlow("e", "驱动事件", m.settings)),
                                entitys::DriverEvent{"tbl", "dev", "alarm", std::nullopt, 1}, *clock_);
    ASSERT_FALSE(r.ok()) << m.name;
    EXPECT_EQ(r.error().Is(ErrDriverEventNotFlow()), m.notFlow) << m.name;
    // The text is compared for faults alone; the other cases are settled by the identity check.
    if (!m.notFlow) {
      EXPECT_EQ(r.error().Text(), m.error) << m.name;
    }
  }

  // An event named like a start-data entry replaces it.
  auto r = GetDriverEventData(Schema(PublishedFlow("e", "驱动事件", {{"table", {{"id", "tbl"}}}, {"event", {{"id", "time"}}}})),
                              entitys::DriverEvent{"tbl", "dev", "time", 1, 2.5}, *clock_);
  ASSERT_TRUE(r.ok());
  // The payload 2.5 stands here, not the text for second 1, so the payload is written after the
  // event's time.
  EXPECT_EQ((*r)["time"], 2.5);
}

TEST_F(FlowTest, DriverEventStartsItsFlowsAndSkipsFaultyOnes) {
  // The faulty flow comes first, so e-good starts only if the loop goes on after an error.
  data_->flows["驱动事件"] = Json::array({
      PublishedFlow("e-bad", "驱动事件", {{"table", {{"id", "tbl"}}}, {"event", {{"id", 7}}}}),
      PublishedFlow("e-other", "驱动事件", {{"table", {{"id", "tbl"}}}, {"event", {{"id", "fire"}}}}),
      PublishedFlow("e-good", "驱动事件", {{"table", {{"id", "tbl"}}}, {"event", {{"id", "alarm"}}}}),
  });
  entitys::DriverEvent ev{"tbl", "dev", "alarm", 1700000000000, Json{{"v", 1}}};
  ASSERT_FALSE(TriggerExecDriverEvent(ctx_, deps_, project_, ev));
  ASSERT_EQ(engine_->Started(), std::vector<std::string>{"e-good"});
  auto run = engine_->Runs()[0];
  // The element's type tells the engine which kind of trigger started the flow; for commands it is
  // "command".
  EXPECT_EQ(Json::parse(run.element)["type"], "driverEvent");
  EXPECT_EQ(Json::parse(run.element)["_config"], Json({{"table", {{"id", "tbl"}}}, {"event", {{"id", "alarm"}}}}));
  // An event has neither a trigger type nor a user; both entries are still sent, as empty texts.
  EXPECT_EQ(run.variables.at("e-good")["__triggerType__"], "");
  EXPECT_EQ(run.variables.at("e-good")["__user__"], "");
  EXPECT_EQ(run.variables.at("e-good")["alarm"], Json({{"v", 1}}));
  auto bad = logs_->Find("执行驱动事件触发流程: 流程=e-bad. 获取流程执行数据错误");
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->Field("detail"), "节点配置中事件id格式错误");
  // The flow for another event is logged at debug, in contrast to the error for e-bad above.
  EXPECT_EQ(logs_->Count(logger::Level::kDebug, "流程=e-other. 获取流程执行数据"), 1);

  // Table, record and event id are each refused when empty. In the last case all three are filled,
  // but the record "gone" does not exist, so the lookup fails.
  struct Bad {
    entitys::DriverEvent ev;
    std::string error;
  } bads[] = {{{"", "dev", "alarm", std::nullopt, nullptr}, "表id为空"},
              {{"tbl", "", "alarm", std::nullopt, nullptr}, "设备id为空"},
              {{"tbl", "dev", "", std::nullopt, nullptr}, "事件id为空"},
              {{"tbl", "gone", "alarm", std::nullopt, nullptr},
               "获取当前表[tbl]设备[gone]失败: 查询接口错误,not found"}};
  for (const auto& b : bads) {
    EXPECT_EQ(TriggerExecDriverEvent(ctx_, deps_, project_, b.ev).Text(), b.error);
  }
  // Still the single run from the good event: none of the refused ones started a flow.
  EXPECT_EQ(engine_->Runs().size(), 1u);
}

// Reads one schema that has a column for each rule of the description, then uses the resulting map
// to find the field that refers to a related table.
TEST_F(FlowTest, ColumnDescriptions) {
  data_->gets["table:cols"] = R"({"id":"cols","schema":{"properties":{
    "owners":{"type":"array","relateTo":"Department","need":true,"unique":true},
    "alarm":{"type":"object","relateTo":"Warning"},
    "ref":{"type":"object","relate":{"id":"t9","fields":[{"key":"a"},{"key":"b"}]}},
    "named":{"type":"array","relate":{"relateName":"title","fields":[{"key":"a"}]}},
    "special":{"type":"object","fieldType":"location"},
    "n":{"type":"number","dbType":"int"},
    "when":{"type":"string","format":"date","layout":"ignored"},
    "own":{"type":"string","format":"custom","layout":"2006/01/02"},
    "pick":{"type":"string","fieldType":"select","enum1":["a",2,1.5,true,null,[1]],"enum_title1":["A"]},
    "keyed":{"type":"string","key":"k1"},
    "typeless":{"need":true},
    "scalar":"text"}}})";
  auto r = GetTableSchemaColsNameMap(ctx_, deps_, project_, "cols");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const auto& m = *r;
  // Of twelve properties, ten are described: "typeless" has no type and "scalar" is no object, so
  // both are left out. "keyed" is counted, but under its own key "k1".
  EXPECT_EQ(m.size(), 10u);
  EXPECT_EQ(m.count("typeless") + m.count("scalar") + m.count("keyed"), 0u);
  const auto& owners = m.at("owners");
  // "relateTo":"Department" fills three members at once: the table "dept", the field type
  // "department" and "name" as the field to show. For a warning the field shown is "desc".
  EXPECT_EQ(owners.RelateTo, "dept");
  EXPECT_EQ(owners.FieldType, "department");
  EXPECT_EQ(owners.RelateName, "name");
  EXPECT_TRUE(owners.Required && owners.Unique && owners.IsForeign);
  EXPECT_EQ(m.at("alarm").RelateName, "desc");
  EXPECT_EQ(m.at("ref").RelateTo, "t9");
  // With two related fields the first, "a", is the one shown and the second, "b", becomes
  // RelateField.
  EXPECT_EQ(m.at("ref").RelateField, "b");
  EXPECT_EQ(m.at("ref").RelateName, "a");
  // An explicit relateName wins over the first field "a"; without an id in "relate", RelateTo
  // stays empty.
  EXPECT_EQ(m.at("named").RelateName, "title");
  EXPECT_EQ(m.at("named").RelateTo, "");
  EXPECT_EQ(m.at("special").SpecialObj, "location");
  EXPECT_EQ(m.at("n").DbType, "int");
  EXPECT_EQ(m.at("when").Format, "date");
  // A layout is taken over for the format "custom", as for "own" below, and dropped for "date".
  EXPECT_EQ(m.at("when").Layout, "");
  EXPECT_EQ(m.at("own").Layout, "2006/01/02");
  // Numbers and booleans are turned into text, while null and the nested list are dropped, so six
  // values leave four.
  EXPECT_EQ(m.at("pick").Enum1, (std::vector<std::string>{"a", "2", "1.5", "true"}));
  EXPECT_EQ(m.at("pick").Enum_title1, (std::vector<std::string>{"A"}));
  EXPECT_EQ(m.at("k1").Name, "keyed");

  ExcelColNameTypeExtMap cols = m;
  // The result is the key of the record's own field, not the name of the related table.
  EXPECT_EQ(GetRelateTableName("department", Json{{"owners", 1}, {"n", 2}}, cols), "owners");
  EXPECT_EQ(GetRelateTableName("warning", Json{{"alarm", 1}}, cols), "alarm");
  EXPECT_EQ(GetRelateTableName("plant", Json{{"owners", 1}}, cols), "");
  // The columns do have a department field, but this record does not hold it, so the result is
  // empty.
  EXPECT_EQ(GetRelateTableName("department", Json{{"n", 1}}, cols), "");

  data_->gets["table:bare"] = R"({"id":"bare"})";
  auto bare = GetTableSchemaColsNameMap(ctx_, deps_, project_, "bare");
  ASSERT_TRUE(bare.ok());
  // A table without a schema gives an empty map and no error, unlike a table that cannot be read.
  EXPECT_TRUE(bare->empty());
}

}  // namespace
}  // namespace velqor::service::flow
