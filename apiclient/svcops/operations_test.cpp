// The typed operations on the platform's other services against the fake platform: the
// pattern x situation table (argument checks, encoding, call, the three styles, decoding),
// what each call sends, and the deviations of the engine, driver, data, project and
// algorithm operations.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "apiclient/svcops/svcops_test_support.h"
#include "logger/logger.h"
#include "testsupport/log_capture.h"

namespace velqor::apiclient::svcops {
namespace {

using nlohmann::json;

// JSON has no NaN, so a value holding this one drives the encoding errors. The cases rely on the
// client's encoder refusing it, whereas nlohmann's own dump would write null.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Filled by position in the case table, so the order of the fields matters. Code and status are
// compared in every case, which makes their default of 0 an expectation and not a gap; an empty
// message, by contrast, skips that comparison.
struct Expect {
  std::string text;      // the whole text, or its beginning when prefix is set
  bool prefix = false;
  int64_t code = 0;
  int64_t status = 0;
  std::string message;   // the ResponseError's Message
  bool sent = true;      // whether the call reached the service
};

// One row of the table: the fault and the reply, when given, are installed on the fake under
// method before call runs. The same path is then used to count what reached the service, so a
// wrong path would make a row with sent false pass for the wrong reason.
struct Case {
  const char* name;
  const char* method;  // where the fault goes and what the journal shows
  std::optional<Fault> fault;
  std::optional<Reply> reply;
  std::function<Error(Client&)> call;
  Expect want;
};

// A reply that arrives but reports failure. The code is not set here, so the 500 that the style B
// and C rows expect comes from the fake. The verbs in info and detail would show up as mangled
// text if a reply's words were ever used as a format string.
Fault Refused() {
  Fault f;
  f.status_false = true;
  f.info = "refused %d";  // formatting verbs stay as they are
  f.detail = "no such %s";
  return f;
}
// A failure of the call itself, with no reply to judge. Code 14 is gRPC's Unavailable, hence the
// text in kCallDown.
Fault Down() {
  Fault f;
  f.grpc_code = 14;
  f.grpc_message = "down";
  return f;
}
// The call succeeds and the status is good, but the result cannot be parsed, so the error can come
// from the decoding step alone.
Fault NotJson() {
  Fault f;
  f.non_json_result = true;
  return f;
}
// An empty result is a decoding error when the operation decodes, and not a silent success: the
// BatchCreateFlow row expects the parse error from it.
Fault Empty() {
  Fault f;
  f.empty_result = true;
  return f;
}

// Runs each row against one client and one fake, and compares the error's text, code, status and
// message and the number of calls sent. A new operation is covered by adding a row with its gRPC
// path.
TEST_F(SvcOpsTest, PatternBySituation) {
  // The three values stand for the inputs the rows choose between: data encodes, bad does not, and
  // holder receives decoded results. The holder's content is not checked here, so the rows may
  // share it.
  json data = {{"a", 1}};
  json bad = {{"x", kNaN}};
  json holder;
  // A failed call's error is the operation's own lead-in followed by this text, so the rows differ
  // in the lead-in: "请求错误, " for a report query, ", " for a project query, "流程执行错误," for the
  // engine.
  const std::string kCallDown = "rpc error: code = Unavailable desc = down";
  // Rows with two faults at once pin the order of the checks. With an empty id and absent data the
  // id is named; with an unencodable query and absent data the query is named. Where the text ends
  // in the encoder's or parser's own words, prefix is set and only the beginning is compared.
  const Case cases[] = {
      // Local errors before anything is sent.
      {"create, absent data", "/flow.FlowTaskService/Create", {}, {},
       [&](Client& c) { return c.CreateFlowTask(Context(), "p", nullptr, &holder); }, {"插入数据为空", false, 0, 0, "插入数据为空", false}},
      {"create, data without a JSON form", "/report.ReportService/Create", {}, {},
       [&](Client& c) { return c.CreateReport(Context(), "p", bad, &holder); }, {"序列化插入数据为空", false, 0, 0, "序列化插入数据为空", false}},
      {"get, empty id", "/report.ReportService/Get", {}, {},
       [&](Client& c) { return c.GetReport(Context(), "p", "", &holder).error(); }, {"id为空", false, 0, 0, "id为空", false}},
      {"update, empty id and absent data", "/warning.RuleService/Update", {}, {},
       [&](Client& c) { return c.UpdateRule(Context(), "p", "", nullptr, &holder); }, {"id为空", false, 0, 0, "id为空", false}},
      {"update, absent data", "/report.ReportCopyService/Update", {}, {},
       [&](Client& c) { return c.UpdateReportCopy(Context(), "p", "i", nullptr, &holder); }, {"更新数据为空", false, 0, 0, "更新数据为空", false}},
      {"update flow, data without a JSON form", "/flow.FlowService/Update", {}, {},
       [&](Client& c) { return c.UpdateFlow(Context(), "p", "i", bad, &holder); }, {"序列化更新数据为空", false, 0, 0, "序列化更新数据为空", false}},
      {"update flow task, data without a JSON form", "/flow.FlowTaskService/Update", {}, {},
       [&](Client& c) { return c.UpdateFlowTask(Context(), "p", "i", bad, &holder); }, {"marshal 更新数据为空", false, 0, 0, "marshal 更新数据为空", false}},
      {"query, query without a JSON form", "/flow.FlowService/Query", {}, {},
       [&](Client& c) { return c.QueryFlow(Context(), "p", bad, &holder).err; }, {"序列化查询参数为空, ", true, 0, 0, "", false}},
      {"filter-update, query first", "/flow.FlowTaskService/UpdateFilter", {}, {},
       [&](Client& c) { return c.UpdateFlowTaskFilter(Context(), "p", bad, nullptr); }, {"序列化查询参数为空, ", true, 0, 0, "", false}},
      {"filter-update, absent data", "/flow.FlowTaskService/UpdateFilter", {}, {},
       [&](Client& c) { return c.UpdateFlowTaskFilter(Context(), "p", data, nullptr); }, {"更新数据为空", false, 0, 0, "更新数据为空", false}},
      // The call fails.
      {"query, call fails", "/report.ReportService/Query", Down(), {},
       [&](Client& c) { return c.QueryReport(Context(), "p", data, &holder).err; }, {"请求错误, " + kCallDown, false, 0, 0, "请求错误, " + kCallDown}},
      // Style A: the info as message, the detail in the text.
      {"delete, style A", "/flow.FlowTaskService/Delete", Refused(), {},
       [&](Client& c) { return c.DeleteFlowTask(Context(), "p", "i", &holder); }, {"响应不成功, no such %s", false, 0, 0, "refused %d"}},
      {"update, style A", "/flow.FlowService/Replace", Refused(), {},
       [&](Client& c) { return c.ReplaceFlow(Context(), "p", "i", data, &holder); }, {"响应不成功, no such %s", false, 0, 0, "refused %d"}},
      {"filter-update, style A", "/flow.FlowTaskService/UpdateFilter", Refused(), {},
       [&](Client& c) { return c.UpdateFlowTaskFilter(Context(), "p", data, data); }, {"响应不成功, no such %s", false, 0, 0, "refused %d"}},
      {"driver instance query, style A", "/driver.DriverInstanceService/Query", Refused(), {},
       [&](Client& c) { return c.QueryDriverInstance(Context(), "p", data, &holder); }, {"响应不成功, no such %s", false, 0, 0, "refused %d"}},
      // Style B: status 400 and the reply's code.
      {"create, style B", "/warning.WarnService/Create", Refused(), {},
       [&](Client& c) { return c.CreateWarn(Context(), "p", data, &holder); }, {"响应不成功, no such %s", false, 500, 400, "响应不成功, no such %s"}},
      {"update flow, style B", "/flow.FlowService/Update", Refused(), {},
       [&](Client& c) { return c.UpdateFlow(Context(), "p", "i", data, &holder); }, {"响应不成功, no such %s", false, 500, 400, "响应不成功, no such %s"}},
      {"get, style B", "/warning.WarnService/Get", Refused(), {},
       [&](Client& c) { return c.GetWarn(Context(), "p", "a", "i", nullptr).error(); }, {"响应不成功, no such %s", false, 500, 400, "响应不成功, no such %s"}},
      {"batch command, style B", "/driver.DriverService/BatchCommand", Refused(), {},
       [&](Client& c) { return c.BatchCommand(Context(), "p", data, &holder); }, {"响应不成功, no such %s", false, 500, 400, "响应不成功, no such %s"}},
      {"data group update, style B", "/dataService.DataGroupService/Update", Refused(), {},
       [&](Client& c) { return c.UpdateDataGroup(Context(), "p", "", data); }, {"响应不成功, no such %s", false, 500, 400, "响应不成功, no such %s"}},
      {"live, style B", "/live.LiveService/Create", Refused(), {},
       [&](Client& c) { return c.RtspPull(Context(), "p", data).error(); }, {"响应不成功, no such %s", false, 500, 400, "响应不成功, no such %s"}},
      {"project, style B", "/spm.ProjectService/Get", Refused(), {},
       [&](Client& c) { return c.GetProject(Context(), "i", nullptr).error(); }, {"响应不成功, no such %s", false, 500, 400, "响应不成功, no such %s"}},
      // Style C: info and detail both.
      {"proxy, style C", "/dataService.DataService/Proxy", Refused(), {},
       [&](Client& c) { return c.DataInterfaceProxy(Context(), "p", "k", std::map<std::string, json>{}).error(); },
       {"响应不成功, refused %d, no such %s", false, 500, 400, "响应不成功, refused %d, no such %s"}},
      // Decoding.
      {"get with a holder, not JSON", "/flow.FlowService/Get", NotJson(), {},
       [&](Client& c) { return c.GetFlow(Context(), "p", "i", &holder).error(); }, {"解析请求结果错误, ", true}},
      {"create, empty result", "/flow.FlowService/BatchCreate", Empty(), {},
       [&](Client& c) { return c.BatchCreateFlow(Context(), "p", data, &holder); }, {"解析请求结果错误, ", true}},
      {"query without a holder still decodes", "/warning.RuleService/Query", {}, {},
       [&](Client& c) { return c.QueryRule(Context(), "p", data, nullptr).err; }, {"解析请求结果错误, ", true}},
      // Own wordings.
      {"project query, call fails", "/spm.ProjectService/Query", Down(), {},
       [&](Client& c) { return c.QueryProject(Context(), data, &holder); }, {", " + kCallDown, false, 0, 0, ", " + kCallDown}},
      {"setting query, call fails", "/spm.SettingService/Query", Down(), {},
       [&](Client& c) { return c.QueryPmSetting(Context(), data, &holder); }, {"请求错误, " + kCallDown, false, 0, 0, "请求错误, " + kCallDown}},
      {"engine, call fails", "/engine.EngineService/Run", Down(), {},
       [&](Client& c) { return c.Run(Context(), "p", "{}", "{}", std::nullopt).error(); }, {"流程执行错误," + kCallDown, false, 0, 0, "流程执行错误," + kCallDown}},
      {"engine, variables without a JSON form", "/engine.EngineService/Run", {}, {},
       [&](Client& c) { return c.Run(Context(), "p", "{}", "{}", std::map<std::string, json>{{"x", kNaN}}).error(); },
       {"序列化变量错误,", true, 0, 0, "", false}},
      {"data group update, data without a JSON form", "/dataService.DataGroupService/Update", {}, {},
       [&](Client& c) { return c.UpdateDataGroup(Context(), "p", "i", bad); }, {"marshal 更新数据错误,", true, 0, 0, "", false}},
      {"proxy, empty key before absent data", "/dataService.DataService/Proxy", {}, {},
       [&](Client& c) { return c.DataInterfaceProxy(Context(), "p", "", std::nullopt).error(); }, {"key为空", false, 0, 0, "key为空", false}},
      {"proxy, absent data", "/dataService.DataService/Proxy", {}, {},
       [&](Client& c) { return c.DataInterfaceProxy(Context(), "p", "k", std::nullopt).error(); }, {"请求数据为空", false, 0, 0, "请求数据为空", false}},
      {"http proxy, absent data", "/driver.DriverService/HttpProxy", {}, {},
       [&](Client& c) { return c.HttpProxy(Context(), "p", "t", "g", nullptr, nullptr, &holder); }, {"数据为空", false, 0, 0, "数据为空", false}},
      {"http proxy, headers without a JSON form", "/driver.DriverService/HttpProxy", {}, {},
       [&](Client& c) { return c.HttpProxy(Context(), "p", "t", "g", bad, data, &holder); }, {"headers序列化失败", false, 0, 0, "headers序列化失败", false}},
      {"change command, absent data", "/driver.DriverService/ChangeCommand", {}, {},
       [&](Client& c) { return c.ChangeCommand(Context(), "p", "", nullptr, &holder); }, {"更新数据为空", false, 0, 0, "更新数据为空", false}},
      {"algorithm, absent data", "/algorithm.AlgorithmService/Run", {}, {},
       [&](Client& c) { return c.AlgorithmRunById(Context(), "p", "a", nullptr).error(); }, {"数据为空", false, 0, 0, "数据为空", false}},
      {"algorithm, code 0 with status true", "/algorithm.AlgorithmService/Run", {}, Reply{true, 0, "i", "bad input %v", "{}"},
       [&](Client& c) { return c.AlgorithmRunById(Context(), "p", "a", data).error(); },
       {"算法服务调用失败, bad input %v", false, 0, 400, "算法服务调用失败, bad input %v"}},
      {"algorithm, code 500", "/algorithm.AlgorithmService/Run", {}, Reply{true, 500, "i", "d", "{}"},
       [&](Client& c) { return c.AlgorithmRunById(Context(), "p", "a", data).error(); },
       {"算法服务调用失败, d", false, 500, 400, "算法服务调用失败, d"}},
  };
  Client& api = Api();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The journal is emptied first because the last check counts calls by path, and several rows
    // share one: without this the second algorithm row that sends would count 2.
    fake_->ClearJournal();
    // Installed under the row's path, so a fault set for one method leaves the others answering
    // normally.
    if (c.fault) fake_->SetFault(c.method, *c.fault);
    if (c.reply) fake_->SetReply(c.method, *c.reply);
    Error e = c.call(api);
    // The fake is put back before the first ASSERT, which leaves the test on failure; a fault left
    // behind would otherwise leak into later rows on the same path.
    fake_->ClearFault(c.method);
    // The default reply is restored only where a row replaced it. Otherwise a reply with code 0
    // would still be in force for the next use of that method.
    if (c.reply) fake_->SetReply(c.method, Reply{});
    // An Error converts to true when it holds an error. Each row expects a failure, so success
    // stops the test here and the checks below have something to look at.
    ASSERT_TRUE(e) << "no error";
    if (c.want.prefix) {
      // Searching backwards from position 0 can match only at the beginning, so a result of 0
      // means the text starts with the expected words.
      EXPECT_EQ(e.Text().rfind(c.want.text, 0), 0u) << e.Text();
    } else {
      EXPECT_EQ(e.Text(), c.want.text);
    }
    // Local errors, failed calls and refused replies must each unwrap to a ResponseError, so a
    // caller can read code and status the same way whatever went wrong.
    const auto* re = errors::AsResponse(e);
    ASSERT_NE(re, nullptr);
    // A code is expected where a reply was judged: 500 from a style B refusal, but 0 for a style A
    // refusal, which drops the reply's code. Local and transport errors also have 0 in both
    // fields.
    EXPECT_EQ(re->Code, c.want.code);
    EXPECT_EQ(re->StatusCode, c.want.status);
    if (!c.want.message.empty()) {
      // Text and message are checked apart because style A separates them: the text carries the
      // detail "no such %s" while the message is the info "refused %d".
      EXPECT_EQ(re->Message, c.want.message);
    }
    // Exactly one call, even when it fails as unavailable, so a retry added to the client would
    // show here. For local errors the 0 proves that nothing left the process.
    EXPECT_EQ(fake_->Count(c.method), c.want.sent ? 1 : 0);
  }
}

// The table compares what callers read first; this looks at the remaining parts of the error, its
// cause, data and field, with the same refusal given to one operation of each style.
TEST_F(SvcOpsTest, TheStylesCarryTheirCausesAndData) {
  Client& api = Api();
  json holder;
  // One path per style, in the order A, B, C; the three calls below must use the same operations,
  // or they would succeed and give no error to inspect.
  for (const char* m : {"/flow.FlowTaskService/Delete", "/warning.WarnService/Create", "/dataService.DataService/Proxy"}) {
    fake_->SetFault(m, Refused());
  }
  Error a = api.DeleteFlowTask(Context(), "p", "i", &holder);
  // An empty object is present data, so it passes the absent-data check and reaches the refusal.
  Error b = api.CreateWarn(Context(), "p", json::object(), &holder);
  Error c = api.DataInterfaceProxy(Context(), "p", "k", std::map<std::string, json>{}).error();
  const auto* ra = errors::AsResponse(a);
  const auto* rb = errors::AsResponse(b);
  const auto* rc = errors::AsResponse(c);
  // The pointers are checked together before use, since AsResponse gives null for an error that is
  // no ResponseError.
  ASSERT_TRUE(ra && rb && rc);
  // A: the text is the cause's, a local error of the detail.
  ASSERT_TRUE(ra->ERR);
  // The cause is built from the reply's detail, and its "%s" survives untouched, so the text was
  // not formatted a second time.
  EXPECT_EQ(ra->ERR.Text(), "响应不成功, no such %s");
  EXPECT_TRUE(ra->Data.is_null());
  // B: no cause, no data.
  EXPECT_FALSE(rb->ERR);
  // A style B error says everything in its own message, code and status, so there is nothing to
  // unwrap beneath it.
  EXPECT_TRUE(rb->Data.is_null());
  EXPECT_TRUE(rb->Field.empty());
  // C: a plain cause of the same text and an empty map as data.
  ASSERT_TRUE(rc->ERR);
  EXPECT_EQ(rc->ERR.Text(), rc->Message);
  // Unlike style A, the cause is an ordinary error: unwrapping must stop at the outer one, which
  // is where the code and status are.
  EXPECT_EQ(errors::AsResponse(rc->ERR), nullptr);
  // An empty object and not null, which is what tells it from the other two styles.
  EXPECT_EQ(rc->Data, json::object());
}

// Checks the wording when the service connection cannot be made. The registry is reached through a
// relay that this test can shut, so the shared etcd server is left alone and only these holders
// lose it.
TEST_F(SvcOpsTest, AHolderThatCannotConnectIsNamedInEveryOperationsError) {
  service::etcd::testing::Relay relay(testing::EtcdAddr());
  service::etcd::Config ec;
  // The relay is the sole endpoint; with the real address beside it the client could get round the
  // cut.
  ec.Endpoints = {relay.addr()};
  ec.DialTimeout = 3;
  auto viaRelay = service::etcd::NewConn(ec);
  // The connection has to succeed while the relay is still open, because the failure under test is
  // that of the later lookup and not of NewConn.
  ASSERT_TRUE(viaRelay.ok());
  // Refusing comes before cutting. The other way round, the client could reconnect in the gap
  // between the two steps and the operations would succeed.
  relay.SetRefuse(true);
  relay.Cut();
  auto registry = std::make_shared<conn::Registry>(*viaRelay);
  // Built by hand, with just the three holders the rows use. The operations dereference their
  // holder, so a row for another service needs its holder set here first.
  ServiceOperations ops;
  ops.FlowEngineClient = std::make_shared<engine::Client>(registry, Settings(), std::vector<conn::DialOption>{},
                                                          std::vector<conn::HttpMiddleware>{});
  ops.FlowClient = std::make_shared<flow::Client>(registry, Settings(), std::vector<conn::DialOption>{},
                                                  std::vector<conn::HttpMiddleware>{});
  ops.SpmClient = std::make_shared<spm::Client>(registry, Settings(), std::vector<conn::DialOption>{},
                                                std::vector<conn::HttpMiddleware>{});
  json holder;
  struct Row {
    const char* name;
    std::function<Error()> call;
    const char* prefix;
  };
  // The prefixes differ by a space after the comma: the project query uses its own stub text,
  // while project get keeps the common one. The HTTP operation has no stub and passes on its
  // client's error without a lead-in of its own.
  const Row rows[] = {
      {"engine fail", [&] { return ops.Fail(Context(), "p", "j", "e", "m"); }, "获取客户端错误,grpc.Dial error: "},
      {"trigger record", [&] { return ops.CreateFlowTriggerRecord(Context(), "p", json::object(), &holder); },
       "获取客户端错误,grpc.Dial error: "},
      {"project query", [&] { return ops.QueryProject(Context(), nullptr, &holder); }, "获取客户端错误, grpc.Dial error: "},
      {"project get", [&] { return ops.GetProject(Context(), "i", nullptr).error(); }, "获取客户端错误,grpc.Dial error: "},
      {"project list over HTTP", [&] { return ops.RestQueryProject(Context(), nullptr, &holder); }, "rest error: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Error e = r.call();
    ASSERT_TRUE(e);
    // Only the beginning is compared, since what follows depends on how the connection broke.
    EXPECT_EQ(e.Text().rfind(r.prefix, 0), 0u) << e.Text();
  }
  // The journal belongs to the fake platform, so an empty one shows that no operation found
  // another way to the services.
  EXPECT_TRUE(Calls().empty()) << "nothing was sent";
}

// Uses the holders' connected state to see which step ran first, which the error text alone cannot
// show.
TEST_F(SvcOpsTest, ArgumentErrorsComeBeforeAnyConnection) {
  Client& api = Api();
  json holder;
  EXPECT_EQ(api.BatchCommand(Context(), "p", nullptr, &holder).Text(), "插入数据为空");
  // The update data is present here, so the empty id is the sole reason for the failure.
  EXPECT_EQ(api.UpdateDriverInstance(Context(), "p", "", json::object(), &holder).Text(), "id为空");
  EXPECT_EQ(api.GetWarn(Context(), "p", "", "", nullptr).error().Text(), "id为空");
  EXPECT_EQ(api.CreateProject(Context(), nullptr, &holder).Text(), "插入数据为空");
  // These must come before the HttpProxy call below, which connects the driver holder. The calls
  // above touch three holders, and each is still unconnected after its argument error.
  EXPECT_FALSE(api.DriverClient->connected());
  EXPECT_FALSE(api.WarningClient->connected());
  EXPECT_FALSE(api.SpmClient->connected());
  // These take the stub first.
  EXPECT_EQ(api.HttpProxy(Context(), "p", "t", "g", nullptr, nullptr, &holder).Text(), "数据为空");
  // The error named the missing data, yet the connection exists: the stub was taken before the
  // data was looked at. With the service down the same call would report the connection instead.
  EXPECT_TRUE(api.DriverClient->connected());
}

// Compares the request and metadata of successful calls with what the fake recorded. Many rows
// pass empty or absent arguments on purpose, to pin which of them are defaulted, sent as they are
// or left out.
TEST_F(SvcOpsTest, WhatEachCallSends) {
  Client& api = Api();
  json data = {{"k", "v"}};
  json holder;
  fake_->SetReply("/engine.EngineService/Run", Reply{.message = R"({"job":"job-7"})"});
  // The request is the recorded message in JSON form, where bytes fields appear in Base64 and
  // empty fields are missing. An empty id is therefore seen as an absent key, as in the
  // DeleteDataGroup row, whose whole request is an empty object.
  struct Sent {
    const char* method;
    std::function<Error()> call;
    json request;
    std::optional<std::string> project;  // nullopt: no "x-request-project" at all
  };
  // A caller whose context carries metadata of its own: replaced, except on project calls.
  std::string user = fake_->IssueToken();
  // Three entries, each with its own purpose: a project that the operations should override, a
  // foreign key that shows whether metadata is merged or replaced, and a user token that shows
  // whose authorization is sent.
  Context own =
      api::GetGrpcContext(Context(), {{"x-request-project", "mine"}, {"x-other", "1"}, {"authorization", user}});
  // An empty project has two outcomes: the engine sends it on as empty, while HttpProxy, QueryWarn
  // and AlgorithmRunById turn it into "default". Absent variables and an empty map also differ,
  // since the first go out as null and the second as an empty object, hence the unlike strings for
  // Run and Resume.
  const Sent rows[] = {
      {"/engine.EngineService/Run",
       [&] {
         auto r = api.Run(own, "", "{\"id\":1}", "{}", std::map<std::string, json>{});
         if (r.ok()) {
           EXPECT_EQ(r->job(), "job-7");
         }
         return r.ok() ? Error() : r.error();
       },
       {{"config", "{\"id\":1}"}, {"element", "e30="}, {"variables", "e30="}}, ""},
      {"/engine.EngineService/Resume", [&] { return api.Resume(own, "p1", "j", "e", std::nullopt); },
       {{"projectId", "p1"}, {"jobId", "j"}, {"elementId", "e"}, {"variables", "bnVsbA=="}}, "p1"},
      {"/driver.DriverService/HttpProxy", [&] { return api.HttpProxy(own, "", "ty", "g", nullptr, data, &holder); },
       {{"projectId", "default"}, {"type", "ty"}, {"groupId", "g"}, {"data", "eyJrIjoidiJ9"}}, "default"},
      {"/driver.DriverService/ChangeCommand", [&] { return api.ChangeCommand(own, "p2", "", data, &holder); },
       {{"data", "eyJrIjoidiJ9"}}, "p2"},
      {"/warning.WarnService/Query",
       [&] { return api.QueryWarn(own, "", "", "", nullptr, &holder).err; }, {{"query", "bnVsbA=="}}, "default"},
      {"/dataService.DataGroupService/Delete", [&] { return api.DeleteDataGroup(own, "p3", ""); }, json::object(), "p3"},
      {"/dataService.DataService/Proxy",
       [&] { return api.DataInterfaceProxy(own, "p4", "k", std::map<std::string, json>{}).ok() ? Error() : errors::New("x"); },
       {{"key", "k"}, {"data", "e30="}}, "p4"},
      {"/spm.ProjectService/Query", [&] { return api.QueryProject(own, nullptr, &holder); }, {{"query", "bnVsbA=="}}, "mine"},
      {"/algorithm.AlgorithmService/Run",
       [&] { return api.AlgorithmRunById(own, "", "", json::array()).ok() ? Error() : errors::New("x"); },
       {{"data", "W10="}}, "default"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.method);
    fake_->ClearJournal();
    // The "{}" result lets the operations that decode into the holder succeed. The engine answers
    // with a message type of its own, so its row needs the message text instead.
    fake_->SetReply(r.method, Reply{.result = "{}", .message = std::string(r.method) == "/engine.EngineService/Run"
                                                                   ? R"({"job":"job-7"})"
                                                                   : ""});
    Error e = r.call();
    EXPECT_FALSE(e) << e.Text();
    auto calls = Calls();
    // An ASSERT, because the lines below index the first entry.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, r.method);
    // The whole request is compared, so a field that is sent but not listed in the row fails as
    // well.
    EXPECT_EQ(calls[0].request, r.request);
    if (r.project) {
      // The count comes first because operator[] would create a missing key with an empty value,
      // and the engine row, which expects "", would then pass without any entry having been sent.
      ASSERT_EQ(calls[0].metadata.count("x-request-project"), 1u);
      EXPECT_EQ(calls[0].metadata["x-request-project"], *r.project);
    }
    // The project services are recognised by their gRPC package, the part of the path before the
    // service name.
    bool projectCall = std::string(r.method).rfind("/spm.", 0) == 0;
    EXPECT_EQ(calls[0].metadata.count("x-other"), projectCall ? 1u : 0u) << "metadata replaced, not merged";
    // The token is fetched after the call and compared with the one that was sent, so this relies
    // on GetToken still returning the same token.
    auto service = api.GetToken();
    ASSERT_TRUE(service.ok());
    // The caller's authorization goes only with the project calls; the others carry the service's.
    EXPECT_EQ(calls[0].metadata["authorization"], projectCall ? user : *service);
  }
}

// Covers both ways of authorizing a warning query. The token argument is what decides, so the
// caller's context is left empty here.
TEST_F(SvcOpsTest, QueryWarnSendsTheUsersTokenOrNoneAtAll) {
  Client& api = Api();
  json holder;
  // An empty list with a count of 4 can only give 4 if the count is read from the reply and not
  // from the decoded entries.
  fake_->SetReply("/warning.WarnService/Query", Reply{.result = "[]", .count = 4});
  // A token issued apart from the client's own, so that the comparison below can tell the two.
  std::string user = fake_->IssueToken();
  Counted c = api.QueryWarn(Context(), "p", user, "arch", json::object(), &holder);
  ASSERT_FALSE(c.err) << c.err.Text();
  EXPECT_EQ(c.count, 4);
  auto sent = Calls().back();
  EXPECT_EQ(sent.metadata["authorization"], user);
  EXPECT_EQ(sent.request["archive"], "arch");

  // Forgets the first query, so that the entry read next belongs to the second.
  fake_->ClearJournal();
  c = api.QueryWarn(Context(), "p", "", "", json::object(), &holder);
  ASSERT_FALSE(c.err) << c.err.Text();
  sent = Calls().back();
  auto tok = api.GetToken();
  ASSERT_TRUE(tok.ok());
  // Exactly one authorization entry, the service's: no empty one beside it.
  EXPECT_EQ(sent.metadata["authorization"], *tok);
  // An empty archive is passed on as empty, and an empty field does not appear in the recorded
  // request.
  EXPECT_EQ(sent.request.count("archive"), 0u);
}

// Looks at what successful calls return. The replies are chosen so that reading the wrong field,
// or decoding where none is due, would give a different answer.
TEST_F(SvcOpsTest, ResultsCountsAndRawBytes) {
  Client& api = Api();
  json holder;
  // One entry but a count of 9, as when a page of a longer list is returned.
  fake_->SetReply("/flow.FlowService/Query", Reply{.result = R"([{"id":"f1"}])", .count = 9});
  Counted q = api.QueryFlow(Context(), "p", nullptr, &holder);
  ASSERT_FALSE(q.err) << q.err.Text();
  EXPECT_EQ(q.count, 9) << "the reply's count, not the entries decoded";
  EXPECT_EQ(holder, json::parse(R"([{"id":"f1"}])"));

  // Text that is no JSON would fail if it were parsed, so success shows that a null holder
  // switches decoding off for GetFlow. With a holder the same kind of result is an error in the
  // table above.
  fake_->SetReply("/flow.FlowService/Get", Reply{.result = "not json"});
  auto raw = api.GetFlow(Context(), "p", "f1", nullptr);
  ASSERT_TRUE(raw.ok()) << raw.error().Text();
  EXPECT_EQ(*raw, "not json") << "no holder: the bytes undecoded";

  fake_->SetReply("/live.LiveService/Create", Reply{.result = R"("rtsp/path")"});
  auto path = api.RtspPull(Context(), "p", json::object());
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, R"("rtsp/path")") << "the path is the result as it came, quotes included";

  // An empty result would fail to decode, and a holder is passed, so success shows that
  // create-many leaves both alone.
  fake_->SetReply("/dataService.DataGroupService/CreateMany", Reply{.result = "", .count = 3});
  Counted made = api.CreateDataGroups(Context(), "p", json::array(), &holder);
  ASSERT_FALSE(made.err) << made.err.Text();
  EXPECT_EQ(made.count, 3) << "the result is not read";

  // A reply whose HTTP status is a server error is still a success.
  fake_->SetReply("/dataService.DataService/Proxy",
                  Reply{.result = "body", .message = R"({"status":true,"result":"Ym9keQ==","httpCode":502,"headers":"e30="})"});
  auto proxied = api.DataInterfaceProxy(Context(), "p", "k", std::map<std::string, json>{{"a", 1}});
  // The HTTP status 502 is data for the caller to judge; the operation looks at the status flag of
  // the reply, which is true.
  ASSERT_TRUE(proxied.ok()) << proxied.error().Text();
  EXPECT_EQ(proxied->Code, 502);
  EXPECT_EQ(proxied->Body, "body");
  EXPECT_EQ(proxied->Headers, "{}");
  // Its JSON form: the status and the two byte strings, in Base64 as bytes travel.
  EXPECT_EQ(*velqor::json::Marshal(*proxied), R"({"code":502,"headers":"e30=","body":"Ym9keQ=="})");

  auto cap = std::make_shared<testsupport::LogCapture>();
  // The sink is set before the two algorithm runs, at debug level so that no message is filtered
  // out ahead of the count.
  logger::SetSink(cap, logger::DebugLevel);
  // Status and code contradict each other here, and again the other way round in the second run,
  // so each run shows that the code decides.
  fake_->SetReply("/algorithm.AlgorithmService/Run", Reply{.status = false, .code = 200, .result = "raw"});
  auto ran = api.AlgorithmRunById(Context(), "p", "a", json::object());
  ASSERT_TRUE(ran.ok()) << "code 200 succeeds whatever the status";
  EXPECT_EQ(*ran, "raw");
  fake_->SetReply("/algorithm.AlgorithmService/Run", Reply{.status = true, .code = 0, .detail = "d"});
  EXPECT_FALSE(api.AlgorithmRunById(Context(), "p", "a", json::object()).ok());
  // One entry for two runs: the successful one logs nothing, the failed one logs once. The "{"
  // after the lead-in shows that the reply's record follows it.
  EXPECT_EQ(cap->Count(logger::Level::kError, "算法服务grpc响应错误: {"), 1);
  logger::Config lc;
  lc.Level = logger::InfoLevel;
  // The logger is set up again only after the captured entries have been counted.
  logger::InitLogger(lc);
}

// Makes one request without a query and one with, then compares the request targets as the fake
// received them, because decoded parameters would hide a wrong escape.
TEST_F(SvcOpsTest, RestQueryProjectSendsTheQueryInTheURL) {
  Client& api = Api();
  json holder;
  ASSERT_FALSE(api.RestQueryProject(Context(), nullptr, &holder));
  // The braces build an object with one key, name. Its value has a space so that the form encoding
  // shows.
  ASSERT_FALSE(api.RestQueryProject(Context(), json{{"name", "a b"}}, &holder));
  std::vector<std::string> targets;
  for (const auto& e : Calls()) {
    // The journal names an HTTP entry by its path without the query and keeps the full target in
    // raw. Filtering by that name passes over other traffic the client may cause.
    if (e.method == "HTTP GET /spm/project") targets.push_back(e.raw);
  }
  // Both requests must be there before they are indexed, and they are compared in the order sent.
  ASSERT_EQ(targets.size(), 2u);
  // An absent query leaves the path bare, without even a "?"; the gRPC project query sends null in
  // the same situation.
  EXPECT_EQ(targets[0], "/spm/project");
  // The object {"name":"a b"} in escaped form: the brace becomes %7B, the quote %22, the colon
  // %3A, and the space "+" as in form encoding, not %20.
  EXPECT_EQ(targets[1], "/spm/project?query=%7B%22name%22%3A%22a+b%22%7D");
}

}  // namespace
}  // namespace velqor::apiclient::svcops
