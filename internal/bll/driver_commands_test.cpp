// The command pipeline and tag writes against the real registry and exchange, with in-memory
// stand-ins for the core service, the record store and the flow trigger.
#include "internal/bll/driver_commands.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "internal/bll/convert_value.h"
#include "internal/bll/test_pipeline.h"
#include "json/json.h"
#include "jsrun/jsrun.h"
#include "testsupport/log_capture.h"
#include "testsupport/poll.h"

namespace velqor::bll {

// The steps of the pipeline that the tests below check one at a time.
class DriverCommandsPeer {
 public:
  // The peer forwards to the instance's own selection step, so a test sees the chosen definition
  // and its target without a record, a trigger or a send in between.
  static Result<Selected> command(DriverCommands& c, const Context& ctx,
                                  const std::string& project_id, const entity::Command& cmd) {
    return c.command(ctx, project_id, cmd);
  }
  // The lookup is static and works only on the table, device and request passed in, so the tag
  // tests need no fixture, cache or stream.
  static Result<nlohmann::json> tag(const entity::TableStruct& table,
                                    const entity::TableDataSchema& device,
                                    const entity::WriteTag& req) {
    return DriverCommands::tag(table, device, req);
  }
};

namespace {

using model::StreamKind;
using nlohmann::json;
using testing::AnsweringStream;

// The last field is the instance id and must equal the ids Serve puts in the cache, because the
// two streams differ in nothing else. With "s1" cached and this stream connected, a command for d1
// has somewhere to go.
const entity::MetaData kMeta{"p1", "modbus", "串口", "s1"};
const entity::MetaData kOther{"p1", "modbus", "串口", "s2"};

// Gives 0 for an error that is not a ResponseError, so a test can tell a plain error (0) from a
// coded one without a null check.
int64_t CodeOf(const Error& err) {
  const errors::ResponseError* re = errors::AsResponse(err);
  return re ? re->Code : 0;
}

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override { Make({}); }

  void Make(PipelineSettings settings) {
    DriverDeps deps;
    deps.platform = platform_;
    deps.records = records_;
    deps.flows = flows_;
    deps.settings = settings;
    commands_ = NewDriver(std::move(deps));
  }

  // A device "d1" of table "t1" served by s1 (listed first) and s2, with the given definitions.
  std::shared_ptr<AnsweringStream<StreamKind::kRun>> Serve(std::vector<json> defs) {
    // Replaces the whole definition list of t1/d1, so calling Serve again does not pile up
    // definitions.
    platform_->definitions[{"t1", "d1"}] = std::move(defs);
    auto& dev = commands_->Cache().Get("p1").Get("t1");
    // The order of these two calls is the listing order, and the success test relies on s1 being
    // first. A true value here would be an error.
    EXPECT_FALSE(dev.Set("d1", "s1"));
    EXPECT_FALSE(dev.Set("d1", "s2"));
    // Held in a member so that tests can check that the second instance received nothing.
    other_ = AnsweringStream<StreamKind::kRun>::Connect(commands_->Exchange().Registry(), kOther);
    return AnsweringStream<StreamKind::kRun>::Connect(commands_->Exchange().Registry(), kMeta);
  }

  // Leaves Retry and Params unset, which gives a single try and keeps whatever params the
  // definition has.
  entity::Command Cmd(std::string name = "open") {
    entity::Command c;
    c.Table = "t1";
    c.TableData = "d1";
    c.Name = std::move(name);
    return c;
  }

  // Goes through the public entry with fixed values: the address, project and user given here are
  // what the log and record assertions expect. The type is passed on to the flow trigger, and it
  // decides whether CloseLogWithService applies.
  Result<json> Run(const entity::Command& c, const Context& ctx = Context(),
                   const std::string& type = "user") {
    return commands_->Run(ctx, type, "10.0.0.9", "p1", "u1", c);
  }

  std::shared_ptr<testing::MemoryPlatform> platform_ = std::make_shared<testing::MemoryPlatform>();
  std::shared_ptr<testing::MemoryRecords> records_ = std::make_shared<testing::MemoryRecords>();
  std::shared_ptr<testing::MemoryFlows> flows_ = std::make_shared<testing::MemoryFlows>();
  std::shared_ptr<DriverCommands> commands_;
  std::shared_ptr<AnsweringStream<StreamKind::kRun>> other_;
};

// Which definition a command picks, and where the command then goes.
TEST_F(Pipeline, SelectionTable) {
  // Several entries share the name "open", so "v" is the mark that tells which one was picked. The
  // third repeats the first one's name and owner with v 3, and no case expects it.
  const json defs = json::array({
      {{"name", "open"}, {"tableId", "t9"}, {"tableDataId", "d9"}, {"v", 1}},
      {{"name", "open"}, {"tableId", "t8"}, {"tableDataId", "d8"}, {"v", 2}},
      {{"name", "open"}, {"tableId", "t9"}, {"tableDataId", "d9"}, {"v", 3}},  // a later duplicate
      {{"name", "num"}, {"tableId", 130010041}, {"tableDataId", "d9"}, {"v", 4}},
      {{"name", "Open "}, {"v", 5}},
  });
  // Where both owner ids are given, they select the definition and also redirect the command to
  // that owner. With only the device d8, ShowAllCommand decides: on, v 2 is picked and the target
  // becomes t1/d8; off, the id is ignored and the first "open", v 1, goes to t1/d1. The "num" case
  // gives the same digits as a string, and a JSON number does not equal a string.
  struct Case {
    const char* name;
    bool show_all;
    std::string cmd, table_id, device_id;
    int64_t code;  // 0: found
    std::string want_table, want_device;
    int v;
  } cases[] = {
      {"name only: first in list order", false, "open", "", "", 0, "t1", "d1", 1},
      {"owner ids pick among same names", false, "open", "t8", "d8", 0, "t8", "d8", 2},
      {"owner ids win over ShowAllCommand", true, "open", "t8", "d8", 0, "t8", "d8", 2},
      {"ShowAllCommand with owner device only", true, "open", "", "d8", 0, "t1", "d8", 2},
      {"owner device alone without ShowAllCommand matches by name", false, "open", "", "d8", 0,
       "t1", "d1", 1},
      {"a numeric owner table never matches", false, "num", "130010041", "d9", kCodeNoCommand, "", "", 0},
      {"names compare byte for byte", false, "Open", "", "", kCodeNoCommand, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ShowAllCommand is handed over at construction, so each case needs its own pipeline.
    Make({.ShowAllCommand = c.show_all});
    // Definitions are looked up under the command's own table and device, even when the owner ids
    // then send it elsewhere.
    platform_->definitions[{"t1", "d1"}] = defs.get<std::vector<json>>();
    entity::Command cmd = Cmd(c.cmd);
    cmd.TableId = c.table_id;
    cmd.TableDataId = c.device_id;
    Result<Selected> sel = DriverCommandsPeer::command(*commands_, Context(), "p1", cmd);
    if (c.code) {
      ASSERT_FALSE(sel.ok());
      EXPECT_EQ(CodeOf(sel.error()), c.code);
      EXPECT_EQ(sel.error().Text(), kNoCommand);
      continue;
    }
    ASSERT_TRUE(sel.ok()) << sel.error().Text();
    EXPECT_EQ(sel->table_id, c.want_table);
    EXPECT_EQ(sel->device_id, c.want_device);
    EXPECT_EQ(sel->definition["v"], c.v);
  }

  // A failed query has its own code, distinct from "not found", and the cause's text comes through
  // unchanged.
  platform_->find_error = errors::New("core down");
  Result<Selected> down = DriverCommandsPeer::command(*commands_, Context(), "p1", Cmd());
  EXPECT_EQ(CodeOf(down.error()), kCodeDefinitions);
  EXPECT_EQ(down.error().Text(), "core down");
}

// The parameters the definition carries: converted under a "number" form, copied otherwise,
// its own kept when the command has none; the command itself never changes.
TEST_F(Pipeline, Parameters) {
  // "fixed" 1 keeps one decimal: 1.25 becomes 1.3. As 1.25 is exact in binary, this also pins that
  // a half rounds away from zero, since rounding to even would give 1.2.
  const json number_form = json::array({{{"type", "number"}, {"fixed", 1}}});
  struct Case {
    const char* name;
    json def;
    // No value and an empty map are different inputs: nullopt means the command carried no params.
    // Under a number form even that replaces the definition's own {"x": 1} with an empty object,
    // whereas without a form the definition's params survive.
    std::optional<std::map<std::string, json>> params;
    json want;  // the definition's "params"; a number: the error code
    bool error = false;
  } cases[] = {
      {"number form converts numbers", {{"form", number_form}},
       std::map<std::string, json>{{"a", 1.25}, {"b", "12"}, {"c", true}},
       {{"a", 1.3}, {"b", "12"}, {"c", true}}},
      {"number form without params gives an empty map", {{"form", number_form}, {"params", {{"x", 1}}}},
       std::nullopt, json::object()},
      {"number form with a null value fails", {{"form", number_form}},
       std::map<std::string, json>{{"v", nullptr}}, kCodeValNil, true},
      {"other forms copy the params", {{"form", json::array({{{"type", "text"}}})}},
       std::map<std::string, json>{{"a", 1.25}}, {{"a", 1.25}}},
      {"absent params keep the definition's", {{"params", json::array({1, 2})}}, std::nullopt,
       json::array({1, 2})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is const, so the name that Cmd() asks for is added to a copy.
    json def = c.def;
    def["name"] = "open";
    platform_->definitions[{"t1", "d1"}] = {def};
    entity::Command cmd = Cmd();
    cmd.Params = c.params;
    // Taken before the call so that the serialized forms can be compared afterwards; conversion
    // must work on the definition, because the command is later recorded as received.
    const entity::Command before = cmd;
    Result<Selected> sel = DriverCommandsPeer::command(*commands_, Context(), "p1", cmd);
    if (c.error) {
      ASSERT_FALSE(sel.ok());
      EXPECT_EQ(CodeOf(sel.error()), c.want.get<int64_t>());
      EXPECT_TRUE(sel.error().Is(ErrValNil()));
      continue;
    }
    ASSERT_TRUE(sel.ok()) << sel.error().Text();
    EXPECT_EQ(sel->definition["params"], c.want);
    EXPECT_EQ(velqor::json::Marshal(cmd).value(), velqor::json::Marshal(before).value());
  }
}

// One successful try: what goes to the driver and what is recorded, in order.
TEST_F(Pipeline, SuccessSendsToTheFirstInstanceAndRecordsEverything) {
  // Maps the value range 0 to 100 linearly onto the raw range 0 to 4095, so the parameter 33 is
  // sent as 33 / 100 * 4095 = 1351.35.
  json range = {{"minValue", 0}, {"maxValue", 100}, {"minRaw", 0}, {"maxRaw", 4095}};
  json def = {{"name", "open"}, {"form", json::array({{{"type", "number"}, {"tagValue", range}}})}};
  auto s1 = Serve({def});
  s1->answer = [](const auto&) { return std::optional<std::string>(R"({"code":200,"result":{"ok":1}})"); };
  entity::Command cmd = Cmd();
  cmd.Params = std::map<std::string, json>{{"v", 33.0}};
  cmd.Signatures = {{"alice", {"bob"}, "why"}};
  cmd.Authorizers = {"carol"};

  Result<json> got = Run(cmd);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // JSON numbers compare by value, so 1.0 matches the driver's 1 whether it was decoded as an
  // integer or as a double.
  EXPECT_EQ(*got, json({{"ok", 1.0}}));

  ASSERT_EQ(s1->Sent().size(), 1u);
  // The command goes to one instance, not to every instance that serves the device.
  EXPECT_TRUE(other_->Sent().empty());
  const auto req = s1->Sent()[0];
  EXPECT_EQ(req.tableid(), "t1");
  EXPECT_EQ(req.id(), "d1");
  json sent;
  ASSERT_FALSE(velqor::json::Unmarshal(req.command(), sent));
  EXPECT_EQ(sent["params"]["v"].get<double>(), 1351.35);
  EXPECT_EQ(sent["name"], "open");

  ASSERT_EQ(records_->records.size(), 1u);
  const InstructRecord& rec = records_->records[0];
  EXPECT_EQ(rec.Id.size(), 24u);
  EXPECT_EQ(rec.UserId, "u1");
  ASSERT_TRUE(rec.Command.has_value());
  EXPECT_EQ(rec.Command->Params->at("v"), 33.0);  // as received, not as sent
  ASSERT_EQ(records_->relations.size(), 1u);
  // The relation ties the record's id to the serial number of the request. The status log carries
  // only that serial, so this pair is the way from an outcome back to its command.
  EXPECT_EQ(records_->relations[0], std::make_pair(rec.Id, req.serialno()));
  ASSERT_EQ(records_->statuses.size(), 1u);
  const InstructStatus& st = records_->statuses[0].s;
  EXPECT_EQ(st.SerialNo, req.serialno());
  EXPECT_EQ(st.Type, kStatusType);
  EXPECT_EQ(st.Status, kStatusOK);
  EXPECT_EQ(st.Desc, kCommandDone);
  // The record is made before the driver is asked and the status after, so their times may be
  // equal but not reversed.
  EXPECT_LE(rec.Time, st.Time);

  EXPECT_EQ(flows_->Statuses(), (std::vector<std::string>{"send", "success"}));
  // Index 1 is the outcome call, index 0 being "send". Its data shows the command as the user gave
  // it, 33 and not 1351.35.
  const auto& call = flows_->calls[1];
  EXPECT_EQ(call.type, "user");
  EXPECT_EQ(call.data["tableId"], "t1");
  EXPECT_EQ(call.data["tableDataId"], "d1");
  EXPECT_EQ(call.data["command"]["params"]["v"], 33.0);

  // Read straight after Run with no polling: while the caller's context is live, the outcomes are
  // expected to be written by the time Run returns.
  auto logs = platform_->Logs();
  ASSERT_EQ(logs.size(), 1u);
  const json& e = logs[0].entry;
  EXPECT_EQ(e["type"], "发送指令");
  // The message is compared byte for byte, including the colour markup and the literal <nil> that
  // stands where the value before the command would be.
  EXPECT_EQ(e["message"], "<span style=\"color: green\">指令执行成功，下发指令前值为:<nil></span>");
  EXPECT_EQ(e["table"], json({{"id", "t1"}}));
  EXPECT_EQ(e["tableData"], json({{"id", "d1"}}));
  EXPECT_EQ(e["user"], json({{"id", "u1"}}));
  EXPECT_EQ(e["remoteAddr"], "10.0.0.9");
  EXPECT_EQ(e["data"], json({{"name", "open"}, {"params", {{"v", 33.0}}}}));
  EXPECT_EQ(e["signatures"][0]["username"], "alice");
  EXPECT_EQ(e["authorizers"], json::array({"carol"}));
}

// Retry 2 with a driver that fails every time: three of everything, each try on its own serial.
TEST_F(Pipeline, RetriesRecordEveryTry) {
  auto s1 = Serve({{{"name", "open"}}});
  // A code other than 200 makes the try fail, and the driver's error text is what ends up in the
  // status description and the log message.
  s1->answer = [](const auto&) { return std::optional<std::string>(R"({"code":500,"error":"忙"})"); };
  entity::Command cmd = Cmd();
  // Retry counts the extra tries, so 2 allows three in total.
  cmd.Retry = 2;

  Result<json> got = Run(cmd);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(CodeOf(got.error()), kCodeDriverFailed);
  EXPECT_EQ(s1->Sent().size(), 3u);
  EXPECT_EQ(records_->records.size(), 3u);
  EXPECT_EQ(records_->relations.size(), 3u);
  ASSERT_EQ(records_->statuses.size(), 3u);
  // A set drops duplicates, so a size of 3 proves that no two tries shared a serial number. With a
  // shared one, the outcomes could not be told apart.
  std::set<std::string> serials;
  for (const auto& s : records_->statuses) {
    EXPECT_EQ(s.s.Status, kStatusFailed);
    EXPECT_EQ(s.s.Desc, "忙");
    serials.insert(s.s.SerialNo);
  }
  EXPECT_EQ(serials.size(), 3u);
  EXPECT_EQ(flows_->Statuses(),
            (std::vector<std::string>{"send", "fail", "send", "fail", "send", "fail"}));
  auto logs = platform_->Logs();
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[2].entry["message"], "<span style=\"color: red\">忙</span>");

  // A success on the second try ends the run there.
  int n = 0;
  // The counter is captured by reference so that the test can read how often the driver was asked:
  // the first answer fails and the second succeeds.
  s1->answer = [&n](const auto&) {
    return std::optional<std::string>(++n == 1 ? R"({"code":500,"error":"x"})" : R"({"code":200,"result":2})");
  };
  Result<json> second = Run(cmd);
  ASSERT_TRUE(second.ok());
  // Two, although Retry 2 would have allowed a third try.
  EXPECT_EQ(n, 2);
}

// What is refused or skipped before anything happens, and the cap on retries.
TEST_F(Pipeline, NothingHappensForNegativeRetryEmptyIdsOrTooManyRetries) {
  // The streams are connected and the definition exists, so a case that slipped through would
  // really send and show up in the checks after the loop.
  auto s1 = Serve({{{"name", "open"}}});
  struct Case {
    const char* name;
    std::function<void(entity::Command&)> change;
    int64_t code;  // 0: no error
  } cases[] = {
      {"retry -1", [](entity::Command& c) { c.Retry = -1; }, 0},
      {"empty table", [](entity::Command& c) { c.Table.clear(); }, kCodeTableEmpty},
      {"empty device", [](entity::Command& c) { c.TableData.clear(); }, kCodeDeviceEmpty},
      {"retry above the cap", [](entity::Command& c) { c.Retry = kDefaultMaxRetry + 1; }, kCodeRetryTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    entity::Command cmd = Cmd();
    c.change(cmd);
    Result<json> got = Run(cmd);
    // Retry -1 leaves no try to make, and that counts as success with a null result rather than as
    // an error.
    if (c.code == 0) {
      ASSERT_TRUE(got.ok());
      EXPECT_TRUE(got->is_null());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(CodeOf(got.error()), c.code);
      EXPECT_EQ(errors::AsResponse(got.error())->StatusCode, 400);
    }
  }
  // The literal 11 pins the default cap at 10, which the table's kDefaultMaxRetry + 1 would not
  // notice if the constant changed. The message names the cap.
  EXPECT_EQ(CodeOf(Run([&] { auto c = Cmd(); c.Retry = 11; return c; }()).error()), kCodeRetryTooLarge);
  EXPECT_EQ(Run([&] { auto c = Cmd(); c.Retry = 11; return c; }()).error().Text(), "重试次数不能大于10");
  EXPECT_TRUE(s1->Sent().empty());
  EXPECT_TRUE(records_->records.empty());
  EXPECT_TRUE(records_->statuses.empty());
  EXPECT_TRUE(flows_->calls.empty());
  EXPECT_TRUE(platform_->Logs().empty());

  // The cap is a setting.
  Make({.MaxRetry = 20});
  // The new pipeline starts with an empty cache and no streams, so the device has to be served
  // again.
  Serve({{{"name", "open"}}});
  entity::Command cmd = Cmd();
  // 15 lies above the default cap of 10 and below the 20 set here, so it passes only if the
  // setting is used.
  cmd.Retry = 15;
  EXPECT_TRUE(Run(cmd).ok());
}

// The caller's context ends while the driver is silent: the try fails with the exchange's
// timeout and every outcome is still written, on contexts that have not ended.
TEST_F(Pipeline, AnEndedCallerStillWritesEveryOutcome) {
  auto s1 = Serve({{{"name", "open"}}});
  s1->answer = [](const auto&) { return std::optional<std::string>(); };
  auto [ctx, cancel] = WithCancel(Context());
  std::thread ender([&, cancel = cancel] {
    // Waiting for the request first makes the cancel land during the wait for the answer; an
    // earlier cancel could end the command before the send and test another path.
    EXPECT_TRUE(testsupport::PollUntil([&] { return !s1->Sent().empty(); }));
    cancel();
  });
  Result<json> got = Run(Cmd(), ctx);
  // Joined before the first ASSERT, because an ASSERT returns from the test and destroying a
  // joinable std::thread ends the process.
  ender.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(CodeOf(got.error()), kCodeTimeout);

  // The answer did not wait for them: they are written after it.
  ASSERT_TRUE(testsupport::PollUntil([&] { return platform_->Logs().size() == 1; }));
  // Only the operation log was polled for; the status and the triggers are read once after it, so
  // the test relies on the log being written last.
  ASSERT_EQ(records_->statuses.size(), 1u);
  EXPECT_EQ(records_->statuses[0].s.Desc, "发送grpc请求响应超时");
  EXPECT_FALSE(records_->statuses[0].ctx_done);
  EXPECT_EQ(flows_->Statuses(), (std::vector<std::string>{"send", "fail"}));
  EXPECT_FALSE(flows_->calls[1].ctx_done);
  auto logs = platform_->Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_FALSE(logs[0].ctx_done);
  EXPECT_EQ(logs[0].entry["message"], "<span style=\"color: red\">发送grpc请求响应超时</span>");
}

// StopWaiting (shutdown) ends a command that waits on a silent driver.
TEST_F(Pipeline, StopWaitingEndsTheWait) {
  auto s1 = Serve({{{"name", "open"}}});
  s1->answer = [](const auto&) { return std::optional<std::string>(); };
  std::thread stopper([&] {
    EXPECT_TRUE(testsupport::PollUntil([&] { return !s1->Sent().empty(); }));
    // The call comes from another thread, as Run blocks this one and its default context has no
    // cancel to end the wait.
    commands_->StopWaiting();
  });
  Result<json> got = Run(Cmd());
  stopper.join();
  EXPECT_EQ(CodeOf(got.error()), kCodeTimeout);
  EXPECT_EQ(records_->statuses.size(), 1u);
  // Later commands do not wait at all.
  EXPECT_EQ(CodeOf(Run(Cmd()).error()), kCodeTimeout);
}

// Failures before the send: which records exist, which triggers fire, and what is logged.
TEST_F(Pipeline, FailuresBeforeTheSend) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int64_t code;
    size_t records;  // command records stored (and relations)
    std::vector<std::string> flows;
    std::string desc;  // of the status log; "" when none
  } cases[] = {
      {"no definition", [] {}, kCodeNoCommand, 1, {"fail"}, "未找到指令"},
      {"no instance listed",
       [this] {
         // Gives d2 a definition but puts no instance in the cache, so selection succeeds and the
         // lookup of the driver service fails.
         platform_->definitions[{"t1", "d2"}] = {{{"name", "open"}}};
       },
       kCodeNoDriverService, 1, {"send", "fail"}, "未找到运行设备采集的驱动服务"},
      {"record not stored", [this] { records_->instruct_error = errors::New("disk full"); },
       kCodeRecordStore, 0, {"fail"}, ""},
      {"relation not stored", [this] { records_->relation_error = errors::New("disk full"); },
       kCodeRelationStore, 1, {"fail"}, ""},
  };
  // The cases show the order of one try: store the record, store the relation, pick the
  // definition, trigger "send", find the instance. The two store failures report their own codes
  // although d2 has no definition then, and "send" appears only once a definition has been found.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_ = std::make_shared<testing::MemoryPlatform>();
    records_ = std::make_shared<testing::MemoryRecords>();
    flows_ = std::make_shared<testing::MemoryFlows>();
    Make({});
    c.arrange();
    entity::Command cmd = Cmd();
    // Nothing in this test caches an instance for d2, so no case can reach a driver.
    cmd.TableData = "d2";
    Result<json> got = Run(cmd);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(CodeOf(got.error()), c.code);
    EXPECT_EQ(records_->records.size(), c.records);
    EXPECT_EQ(flows_->Statuses(), c.flows);
    // Without both a record and a relation there is nothing for a status to refer to, so none is
    // written. The operation log below is written in every case.
    if (c.desc.empty()) {
      EXPECT_TRUE(records_->statuses.empty());
    } else {
      ASSERT_EQ(records_->statuses.size(), 1u);
      EXPECT_EQ(records_->statuses[0].s.Desc, c.desc);
    }
    auto logs = platform_->Logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].entry["message"], "<span style=\"color: red\">" + got.error().Text() + "</span>");
  }
}

// Switches: no records at all; no operation log for exactly "service" requests; failures of
// the outcome stores and the trigger are only logged.
TEST_F(Pipeline, SettingsAndOutcomeFailures) {
  Make({.CloseDriverInstruct = true, .CloseLogWithService = true});
  Serve({{{"name", "open"}}});
  ASSERT_TRUE(Run(Cmd(), Context(), "service").ok());
  EXPECT_TRUE(records_->records.empty());
  EXPECT_TRUE(records_->relations.empty());
  EXPECT_TRUE(records_->statuses.empty());
  EXPECT_EQ(flows_->Statuses(), (std::vector<std::string>{"send", "success"}));
  EXPECT_EQ(flows_->calls[0].type, "service");
  EXPECT_TRUE(platform_->Logs().empty());
  // Differs from "service" only in the capital letter and is logged, which shows that the type is
  // compared exactly.
  ASSERT_TRUE(Run(Cmd(), Context(), "Service").ok());
  EXPECT_EQ(platform_->Logs().size(), 1u);

  auto capture = std::make_shared<testsupport::LogCapture>();
  // The sink is shared by the whole logger, so from here on the capture also sees what later
  // pipelines in this test log.
  logger::SetSink(capture, logger::InfoLevel);
  Make({});
  Serve({{{"name", "open"}}});
  // These errors hit only the bookkeeping around a command that the driver carries out, so Run
  // must still report success.
  records_->status_error = errors::New("status lost");
  platform_->log_error = errors::New("log lost");
  flows_->fail = errors::New("flow lost");
  ASSERT_TRUE(Run(Cmd()).ok());
  EXPECT_EQ(capture->Count(logger::Level::kError, "保存指令执行状态日志错误"), 1);
  EXPECT_EQ(capture->Count(logger::Level::kError, "保存指令执行操作日志错误"), 1);
  // Two, because the trigger fires twice per successful try: once for "send" and once for
  // "success".
  EXPECT_EQ(capture->Count(logger::Level::kError, "触发失败"), 2);

  // Without a flow trigger every call is a logged failure, never a silent success.
  DriverDeps deps;
  // The flows member is left empty, which the pipeline has to accept.
  deps.platform = platform_;
  deps.records = records_;
  commands_ = NewDriver(std::move(deps));
  Serve({{{"name", "open"}}});
  ASSERT_TRUE(Run(Cmd()).ok());
  // The capture is not cleared in between, so this is the 2 from before plus 2 for this run.
  EXPECT_EQ(capture->Count(logger::Level::kError, "触发失败"), 4);
  // Detaches the capture, so that later tests do not log into it.
  logger::SetSink(std::make_shared<testsupport::LogCapture>(), logger::InfoLevel);
}

// Parameter scripts: run once per parameter, their result replaces the value, a handler that
// returns nothing gives null, a failing script ends the try, a non-map "params" is left alone.
TEST_F(Pipeline, ParameterScripts) {
  // The engine must be running before the first script. No other test here has a definition with
  // "paramsScript", so it is started and shut down only in this one.
  ASSERT_FALSE(jsrun::Init());
  auto s1 = Serve({});
  struct Case {
    const char* name;
    json def;
    std::optional<std::map<std::string, json>> params;
    // For the list case the expected value is the definition's own params; its handler would throw
    // if it ran, so a successful send proves that it did not.
    json want;  // params sent; a number: the error code
    bool error = false;
  } cases[] = {
      {"each parameter through the handler",
       {{"paramsScript", "function handler(v) { return {was: v}; }"}},
       std::map<std::string, json>{{"a", 1.5}, {"b", "x"}},
       {{"a", {{"was", 1.5}}}, {"b", {{"was", "x"}}}}},
      {"a handler that returns nothing", {{"paramsScript", "function handler(v) {}"}},
       std::map<std::string, json>{{"a", 1}}, {{"a", nullptr}}},
      {"a list of params is not run", {{"paramsScript", "function handler(v) { throw 1; }"}, {"params", json::array({1})}},
       std::nullopt, json::array({1})},
      {"a failing script", {{"paramsScript", "function handler(v) { throw new Error('bad'); }"}},
       std::map<std::string, json>{{"a", 1}}, kCodeScriptFailed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json def = c.def;
    def["name"] = "open";
    platform_->definitions[{"t1", "d1"}] = {def};
    entity::Command cmd = Cmd();
    cmd.Params = c.params;
    // The stream gathers requests over all cases, so each one is judged by the growth: one more
    // after success, none after a failing script.
    size_t before = s1->Sent().size();
    Result<json> got = Run(cmd);
    if (c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(CodeOf(got.error()), c.want.get<int64_t>());
      // The text thrown by the script must be found in the error, so that whoever wrote the script
      // can see what went wrong.
      EXPECT_NE(got.error().Text().find("bad"), std::string::npos) << got.error().Text();
      EXPECT_EQ(s1->Sent().size(), before);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    ASSERT_EQ(s1->Sent().size(), before + 1);
    json sent;
    ASSERT_FALSE(velqor::json::Unmarshal(s1->Sent().back().command(), sent));
    EXPECT_EQ(sent["params"], c.want);
  }
  jsrun::Shutdown();
}

// Which data point a tag write sends.
TEST(Tag, PrecedenceTable) {
  auto tags = [](std::vector<json> list) { return entity::TagSettings{std::move(list)}; };
  struct Case {
    const char* name;
    std::string id;
    std::vector<json> table, device;
    json params;
    // A null here means that an error is expected. Writing null is still a valid request: its case
    // expects an object whose "params" is null, replacing the definition's earlier 9.
    json want;  // null: 130010043
  } cases[] = {
      {"table wins over device", "a", {{{"id", "a"}, {"from", "table"}}},
       {{{"id", "a"}, {"from", "device"}}}, 5, {{"id", "a"}, {"from", "table"}, {"params", 5}}},
      {"device's own when the table has none", "a", {{{"id", "b"}}},
       {{{"id", "a"}, {"from", "device"}}}, "x", {{"id", "a"}, {"from", "device"}, {"params", "x"}}},
      {"first match in order", "a", {{{"id", "a"}, {"n", 1}}, {{"id", "a"}, {"n", 2}}}, {}, true,
       {{"id", "a"}, {"n", 1}, {"params", true}}},
      {"a write of null", "a", {{{"id", "a"}, {"params", 9}}}, {}, nullptr,
       {{"id", "a"}, {"params", nullptr}}},
      {"a numeric id never matches", "1", {{{"id", 1}}}, {{{"id", 1}}}, 1, nullptr},
      {"unknown id", "a", {{{"id", "b"}}}, {{{"id", "c"}}}, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    entity::TableStruct table{"t1", tags(c.table)};
    entity::TableDataSchema device;
    device.ID = "d1";
    device.Settings.Device = tags(c.device);
    entity::WriteTag req{"t1", "d1", c.id, c.params};
    Result<json> got = DriverCommandsPeer::tag(table, device, req);
    if (c.want.is_null()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(CodeOf(got.error()), kCodeNoTag);
      EXPECT_EQ(got.error().Text(), kNoTag);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    // Compares the whole object, so the definition's other fields must come through unchanged and
    // only "params" is set from the request.
    EXPECT_EQ(*got, c.want);
  }
}

class TagWrite : public Pipeline {
 protected:
  std::shared_ptr<AnsweringStream<StreamKind::kWriteTag>> ServeTags() {
    // The schema's id differs on purpose from the key "t1" it is stored under, so the tests can
    // tell which of the two ends up in records and logs.
    entity::TableStruct table{"t1-schema", {{{{"id", "temp"}, {"addr", 1}}}}};
    platform_->tables["t1"] = table;
    entity::TableDataSchema dev;
    dev.ID = "d1";
    platform_->devices["t1"] = {dev};
    EXPECT_FALSE(commands_->Cache().Get("p1").Get("t1").Set("d1", "s1"));
    return AnsweringStream<StreamKind::kWriteTag>::Connect(commands_->Exchange().Registry(), kMeta);
  }
  // The remote address is empty, and the request names t1/d1, the only device that ServeTags sets
  // up.
  Result<json> Write(std::string id, json value = 21.5) {
    return commands_->WriteTag(Context(), "user", "", "p1", "u1", {"t1", "d1", std::move(id), value});
  }
};

TEST_F(TagWrite, SendsTheDefinitionAndRecordsOneTry) {
  auto s = ServeTags();
  Result<json> got = Write("temp");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(s->Sent().size(), 1u);
  json sent;
  ASSERT_FALSE(velqor::json::Unmarshal(s->Sent()[0].command(), sent));
  EXPECT_EQ(sent, json({{"id", "temp"}, {"addr", 1.0}, {"params", 21.5}}));
  ASSERT_EQ(records_->records.size(), 1u);
  // The id comes from the loaded schema and not from the request, which asked for "t1".
  EXPECT_EQ(records_->records[0].TableId, "t1-schema");
  // A record holds either a command or a tag, and this is how a reader tells the two apart.
  EXPECT_FALSE(records_->records[0].Command.has_value());
  ASSERT_TRUE(records_->records[0].Tag.has_value());
  ASSERT_EQ(records_->statuses.size(), 1u);
  EXPECT_EQ(records_->statuses[0].s.Desc, kTagDone);
  EXPECT_EQ(flows_->Statuses(), (std::vector<std::string>{"send", "success"}));
  EXPECT_FALSE(flows_->calls[0].data["command"].contains("name"));
  auto logs = platform_->Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].entry["table"], json({{"id", "t1-schema"}}));
  // The log shows what the user asked for, the id and the value, and leaves out "addr", which came
  // from the definition.
  EXPECT_EQ(logs[0].entry["data"], json({{"id", "temp"}, {"params", 21.5}}));
}

TEST_F(TagWrite, Failures) {
  ServeTags();
  // An unknown tag: the record and relation exist, the status log and operation log say why.
  Result<json> unknown = Write("nope");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(CodeOf(unknown.error()), kCodeNoTag);
  EXPECT_EQ(records_->records.size(), 1u);
  EXPECT_EQ(records_->relations.size(), 1u);
  ASSERT_EQ(records_->statuses.size(), 1u);
  EXPECT_EQ(records_->statuses[0].s.Status, kStatusFailed);
  EXPECT_EQ(records_->statuses[0].s.Desc, kNoTag);
  EXPECT_EQ(platform_->Logs().back().entry["message"], "<span style=\"color: red\">未找到数据点</span>");
  // No "send", because the tag is looked up before that trigger, just as with an undefined
  // command.
  EXPECT_EQ(flows_->Statuses(), (std::vector<std::string>{"fail"}));

  // An unknown table: no record, no status log; the operation log and "fail" still happen.
  Result<json> table = commands_->WriteTag(Context(), "user", "", "p1", "u1", {"t9", "d1", "temp", 1});
  EXPECT_EQ(CodeOf(table.error()), kCodeTableSchema);
  // Still the one record from the unknown tag: the table is loaded before a record is made. The
  // log count is cumulative as well, so 2 means that this call added one.
  EXPECT_EQ(records_->records.size(), 1u);
  EXPECT_EQ(records_->statuses.size(), 1u);
  EXPECT_EQ(platform_->Logs().size(), 2u);

  // A device missing from the table, and a device query that fails (a plain error).
  platform_->devices["t1"].clear();
  Result<json> none = Write("temp");
  EXPECT_EQ(CodeOf(none.error()), kCodeNoDevice);
  // The message names the table as requested, t1, and not by the schema's id.
  EXPECT_EQ(none.error().Text(), "未查询到 t1 设备 d1 记录");
  platform_->device_error = errors::New("timeout");
  Result<json> query = Write("temp");
  // 0 means the error carries no response code. Its text wraps the cause with the table and device
  // that were asked for.
  EXPECT_EQ(CodeOf(query.error()), 0);
  EXPECT_EQ(query.error().Text(), "查询表[t1]数据[d1]错误, timeout");
}

}  // namespace
}  // namespace velqor::bll
