// The data-acquisition facade over the real API client and the fake platform: every
// (operation, kind) row reaches its remote method and words its failure byte for byte; an
// unknown kind calls nothing; counts and holders as the kinds say.
#include <gtest/gtest.h>

#include <functional>

#include "apiclient/dataaquisition/data_aquisition.h"
#include "apiclient/svcops/svcops_test_support.h"

namespace velqor::apiclient::svcops {
namespace {

using nlohmann::json;
using service::interfaces::DataAquisitionClient;

// One expected route through the facade. The full failure text is format followed by the typed
// operation's own words, so format ends at the comma where the two are joined.
struct Row {
  const char* op;
  const char* kind;    // "" for a fixed operation
  const char* method;  // the remote method it reaches
  const char* format;  // the failure text before the typed operation's own
};

// Drives the facade by operation name so that one table can cover all of its calls. user_ is the
// token passed to the permission and warning queries; it starts empty for each test, and only the
// test that needs a token fills it.
class FacadeTest : public SvcOpsTest {
 protected:
  std::shared_ptr<DataAquisitionClient> Facade() {
    // Called for its effect: it creates the API client that made_ holds, which the next line
    // reads.
    Api();
    return dataaquisition::NewDataAquisitionClient(made_.value);
  }

  // Calls one row's operation with arguments that pass every argument check.
  Error Call(DataAquisitionClient& f, const Row& r, json* result) {
    // Copied into strings so that the comparisons below compare text, not pointers.
    const std::string op = r.op, kind = r.kind;
    json d = {{"a", 1}};
    Context ctx;
    // Operations that return a value are reduced to their error, so one return type serves every
    // row; tests that care about the value call the facade directly.
    if (op == "Get") return f.Get(ctx, kind, "p", "i", result).error();
    if (op == "Query") return f.Query(ctx, kind, "p", &d, result).error();
    if (op == "Post") return f.Post(ctx, kind, "p", &d, result);
    if (op == "Update") return f.Update(ctx, kind, "p", "i", &d, result);
    if (op == "Delete") return f.Delete(ctx, kind, "p", "i", result);
    if (op == "Replace") return f.Replace(ctx, kind, "p", "i", &d, result);
    if (op == "GetPermissionFilter") return f.GetPermissionFilter(ctx, kind, "p", user_, result);
    if (op == "GetData") return f.GetData(ctx, "p", "t", "i", result).error();
    if (op == "GetWarn") return f.GetWarn(ctx, "p", "arch", "i", result).error();
    if (op == "QueryWarn") return f.QueryWarn(ctx, "p", user_, "arch", &d, result).error();
    if (op == "QueryData") return f.QueryData(ctx, "p", "t", &d, result);
    if (op == "PostData") return f.PostData(ctx, "p", "t", &d, result);
    if (op == "UpdateData") return f.UpdateData(ctx, "p", "t", "i", &d, result);
    if (op == "DeleteData") return f.DeleteData(ctx, "p", "t", "i", result);
    if (op == "ReplaceData") return f.ReplaceData(ctx, "p", "t", "i", &d, result);
    if (op == "BatchCommand") return f.BatchCommand(ctx, "p", &d, result);
    if (op == "ChangeCommand") return f.ChangeCommand(ctx, "p", "i", &d, result);
    if (op == "UpdateManyData") return f.UpdateManyData(ctx, "p", "t", &d, &d, result);
    if (op == "SaveManyData") return f.SaveManyData(ctx, "p", "t", &d, result);
    if (op == "DeleteManyData") return f.DeleteManyData(ctx, "p", "t", &d, result);
    if (op == "DataSourceProxy") {
      // The proxy takes a map of named queries and no holder, so result stays as it was for this
      // row.
      std::map<std::string, json> m;
      return f.DataSourceProxy(ctx, "p", "k", &m).error();
    }
    // Recorded as a failure of its own, because a test that expects an error could otherwise take
    // a misspelt operation for a refused call.
    ADD_FAILURE() << "no such operation " << op;
    return errors::New("no such operation");
  }

  std::string user_;
};

// The formats are compared byte for byte, including the space some have before "grpc". Query with
// "warning" and QueryWarn reach the same remote method, yet only the first has that space, so the
// texts must not be made uniform. A new kind in the facade needs a row here to be covered.
const Row kRows[] = {
    {"Get", "dept", "/core.DeptService/Get", "调用部门详情grpc错误,"},
    {"Get", "role", "/core.RoleService/Get", "调用角色详情grpc错误,"},
    {"Get", "table", "/core.TableSchemaService/Get", "调用表详情grpc错误,"},
    {"Get", "user", "/core.UserService/Get", "调用用户详情grpc错误,"},
    {"Get", "flow", "/flow.FlowService/Get", "调用流程详情grpc错误,"},
    {"Get", "flowTask", "/flow.FlowTaskService/Get", "调用流程任务详情grpc错误,"},
    {"Get", "systemVariable", "/core.SystemVariableService/Get", "调用系统变量详情grpc错误,"},
    {"Get", "report", "/report.ReportService/Get", "调用报表详情grpc错误,"},
    {"Get", "warning", "/warning.WarnService/Get", "调用报警详情grpc错误,"},
    {"Get", "taskManager", "/core.TaskManagerService/Get", "调用任务管理详情grpc错误,"},
    {"Query", "setting", "/core.SettingService/Query", "调用系统配置grpc错误,"},
    {"Query", "table", "/core.TableSchemaService/Query", "调用表grpc错误,"},
    {"Query", "user", "/core.UserService/Query", "调用用户grpc错误,"},
    {"Query", "flow", "/flow.FlowService/Query", "调用流程grpc错误,"},
    {"Query", "rule", "/warning.RuleService/Query", "调用报警规则grpc错误,"},
    {"Query", "systemVariable", "/core.SystemVariableService/Query", "调用系统变量grpc错误,"},
    {"Query", "warning", "/warning.WarnService/Query", "调用报警 grpc错误,"},
    {"Query", "flowTask", "/flow.FlowTaskService/Query", "调用流程任务 grpc错误,"},
    {"Query", "report", "/report.ReportService/Query", "调用报表grpc错误,"},
    {"Query", "reportCopy", "/report.ReportCopyService/Query", "调用报表副本grpc错误,"},
    {"Query", "statsQuery", "/core.TableSchemaService/StatsQuery", "调用在线设备统计grpc错误,"},
    {"Query", "message", "/core.MessageService/Query", "调用站内信grpc错误,"},
    {"Query", "log", "/core.LogService/Query", "调用日志grpc错误,"},
    {"Query", "taskManager", "/core.TaskManagerService/Query", "调用任务管理grpc错误,"},
    {"Query", "dashboard", "/core.DashboardService/Query", "调用画面grpc错误,"},
    {"Post", "flowTriggerRecord", "/flow.FlowTriggerRecordService/Create", "调用流程触发记录存储grpc错误,"},
    {"Post", "table", "/core.TableSchemaService/Create", "调用表存储grpc错误,"},
    {"Post", "dataLatest", "/core.DataQueryService/PostLatest", "调用最新数据查询grpc错误,"},
    {"Post", "dataQuery", "/core.DataQueryService/PostQuery", "调用历史数据查询grpc错误,"},
    {"Post", "flowTask", "/flow.FlowTaskService/Create", "调用流程任务存储grpc错误,"},
    {"Post", "warning", "/warning.WarnService/Create", "调用报警存储grpc错误,"},
    {"Post", "systemVariable", "/core.SystemVariableService/Create", "调用系统变量存储grpc错误,"},
    {"Post", "report", "/report.ReportService/Create", "调用报表存储grpc错误,"},
    {"Post", "reportBatch", "/report.ReportService/BatchCreate", "调用报表批量存储grpc错误,"},
    {"Post", "reportCopyBatch", "/report.ReportCopyService/BatchCreate", "调用报表副本存储grpc错误,"},
    {"Post", "flowBatch", "/flow.FlowService/BatchCreate", "调用流程批量存储grpc错误,"},
    {"Post", "flowTaskBatch", "/flow.FlowTaskService/BatchCreate", "调用流程任务批量grpc错误,"},
    {"Post", "warningBatch", "/warning.WarnService/BatchCreate", "调用报警批量grpc错误,"},
    {"Post", "ruleBatch", "/warning.RuleService/BatchCreate", "调用报警规则批量grpc错误,"},
    {"Post", "taskManager", "/core.TaskManagerService/Create", "调用任务管理存储grpc错误,"},
    {"Post", "message", "/core.MessageService/Create", "调用站内信存储grpc错误,"},
    {"Post", "dashboard", "/core.DashboardService/Create", "调用画面存储grpc错误,"},
    {"Update", "flow", "/flow.FlowService/Update", "调用流程修改grpc错误,"},
    {"Update", "systemVariable", "/core.SystemVariableService/Update", "调用系统变量修改grpc错误,"},
    {"Update", "taskManager", "/core.TaskManagerService/Update", "调用任务管理修改grpc错误,"},
    {"Delete", "table", "/core.TableSchemaService/Delete", "调用表删除grpc错误,"},
    {"Delete", "systemVariable", "/core.SystemVariableService/Delete", "调用系统变量删除grpc错误,"},
    {"Delete", "taskManager", "/core.TaskManagerService/Delete", "调用任务管理删除grpc错误,"},
    {"Replace", "taskManager", "/core.TaskManagerService/Replace", "调用任务管理替换grpc错误,"},
    {"GetPermissionFilter", "adminRoleCheck", "/core.RoleService/AdminRoleCheck", "调用超管权限检测grpc错误,"},
    {"GetPermissionFilter", "warningFilter", "/core.TableDataService/GetWarningFilterIDs",
     "调用查询当前登录用户报警权限数据详情grpc错误,"},
    {"GetData", "", "/core.TableDataService/Get", "调用表记录详情grpc错误,"},
    {"GetWarn", "", "/warning.WarnService/Get", "调用报警详情grpc错误,"},
    {"QueryWarn", "", "/warning.WarnService/Query", "调用报警grpc错误,"},
    {"QueryData", "", "/core.TableDataService/Query", "调用表记录grpc错误,"},
    {"PostData", "", "/core.TableDataService/Create", "调用表记录存储grpc错误,"},
    {"UpdateData", "", "/core.TableDataService/Update", "调用表记录修改grpc错误,"},
    {"DeleteData", "", "/core.TableDataService/Delete", "调用表记录删除grpc错误,"},
    {"ReplaceData", "", "/core.TableDataService/Replace", "调用表记录替换grpc错误,"},
    {"BatchCommand", "", "/driver.DriverService/BatchCommand", "调用BatchCommand grpc错误,"},
    {"ChangeCommand", "", "/driver.DriverService/ChangeCommand", "调用ChangeCommand grpc错误,"},
    {"UpdateManyData", "", "/core.TableDataService/UpdateMany", "调用表记录批量修改 grpc错误,"},
    {"SaveManyData", "", "/core.TableDataService/CreateMany", "调用表记录批量增加 grpc错误,"},
    {"DeleteManyData", "", "/core.TableDataService/DeleteMany", "调用表记录批量删除 grpc错误,"},
    {"DataSourceProxy", "", "/dataService.DataService/Proxy", "调用数据接口grpc错误,"},
};

// Makes the fake refuse each row's method in turn and checks that the facade's prefix and the
// operation's own text join into one message.
TEST_F(FacadeTest, EveryOperationAndKindReachesItsMethodAndWordsItsFailure) {
  auto f = Facade();
  // Must come before the loop: without a token the admin check fails before it reaches its remote
  // method, and the count below would be 0.
  user_ = fake_->IssueToken();
  Fault refused;
  refused.status_false = true;
  // The %d and %s must come back unchanged, which shows that reply text is never used as a format
  // string.
  refused.info = "info %d";
  refused.detail = "detail %s";
  for (const auto& r : kRows) {
    SCOPED_TRACE(std::string(r.op) + " " + r.kind);
    // Several rows share a remote method, so the journal is emptied to make the count below belong
    // to this row alone.
    fake_->ClearJournal();
    fake_->SetFault(r.method, refused);
    json result = "untouched";
    Error e = Call(*f, r, &result);
    // Faults are set per method, so this one is removed before the assertions, the first of which
    // can leave the test early.
    fake_->ClearFault(r.method);
    ASSERT_TRUE(e);
    // Styles A and B both read "响应不成功, <detail>"; the proxy's style C adds the info.
    std::string own = std::string(r.op) == "DataSourceProxy" ? "响应不成功, info %d, detail %s" : "响应不成功, detail %s";
    // For Get with "dept" this expects "调用部门详情grpc错误,响应不成功, detail %s"; for the proxy,
    // "调用数据接口grpc错误,响应不成功, info %d, detail %s".
    EXPECT_EQ(e.Text(), std::string(r.format) + own);
    EXPECT_EQ(errors::AsResponse(e), nullptr) << "a plain error: no code, status or cause survive";
    EXPECT_FALSE(e.Unwrap());
    // Exactly one call: the row reached its own method, and a refused reply was not tried again.
    EXPECT_EQ(fake_->Count(r.method), 1);
  }
}

// An unknown kind is not an error: the facade returns success with an empty value and leaves the
// holder alone. Callers can't tell a misspelt kind from an empty answer by the error. user_ is
// empty here, so the permission rows also show that the kind is looked up before the token is
// checked.
TEST_F(FacadeTest, AnUnknownKindCallsNothing) {
  auto f = Facade();
  json d = json::object();
  for (const auto& r : kRows) {
    // Fixed operations take no kind, so there is nothing to misspell.
    if (!*r.kind) continue;
    // Three near misses for each kind: "dept" gives " dept", "depts" and "Dept". They show that
    // kinds are matched whole, without trimming, prefix matching or case folding.
    for (std::string kind : {std::string(" ") + r.kind, std::string(r.kind) + "s", std::string(1, char(std::toupper(r.kind[0]))) + (r.kind + 1)}) {
      SCOPED_TRACE(std::string(r.op) + " '" + kind + "'");
      json result = "untouched";
      Row other = r;
      // Row holds a bare pointer, which stays valid because kind lives until the end of this pass.
      other.kind = kind.c_str();
      EXPECT_FALSE(Call(*f, other, &result));
      EXPECT_EQ(result, "untouched");
    }
  }
  // With no holder, the value returned for an unknown kind is an empty string for Get and a count
  // of 0 for Query.
  auto bytes = f->Get(Context(), "Table", "p", "i", nullptr);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, "");
  auto n = f->Query(Context(), "", "p", &d, nullptr);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
  EXPECT_TRUE(Calls().empty());
  // Stronger than an empty journal: the core connection was not even opened.
  EXPECT_FALSE(made_.value->CoreClient->connected());
}

// Checks what differs between kinds that otherwise look alike: whether the count is passed on, and
// what a null holder means.
TEST_F(FacadeTest, CountsAndHoldersFollowTheKind) {
  auto f = Facade();
  json q = json::object();
  for (const char* m : {"/core.LogService/Query", "/core.DashboardService/Query", "/warning.WarnService/Query"}) {
    // The same count of 5 is set for all three methods, so any difference below comes from the
    // facade.
    fake_->SetReply(m, Reply{.result = "[]", .count = 5});
  }
  EXPECT_EQ(*f->Query(Context(), "log", "p", &q, nullptr), 5);
  EXPECT_EQ(*f->Query(Context(), "dashboard", "p", &q, nullptr), 0) << "the count is dropped";
  EXPECT_EQ(*f->Query(Context(), "warning", "p", &q, nullptr), 0);
  // Taken before QueryWarn runs, since that call reaches the same method and would become the last
  // entry.
  auto warnQuery = Calls().back();
  EXPECT_EQ(warnQuery.request.count("archive"), 0u) << "an empty archive";
  // The same remote method as the "warning" kind, but here the count is passed on.
  EXPECT_EQ(*f->QueryWarn(Context(), "p", "", "a", &q, nullptr), 5);

  // Invalid JSON on purpose: it shows whether a reply is decoded when there is no holder.
  fake_->SetReply("/core.TableSchemaService/Get", Reply{.result = "not json"});
  auto raw = f->Get(Context(), "table", "p", "t1", nullptr);
  ASSERT_TRUE(raw.ok()) << raw.error().Text();
  EXPECT_EQ(*raw, "not json") << "no holder: undecoded";
  fake_->SetReply("/core.TableSchemaService/Create", Reply{.result = "not json"});
  // Unlike Get, Post parses the reply even with a null holder, so the bad JSON is an error here.
  Error posted = f->Post(Context(), "table", "p", &q, nullptr);
  ASSERT_TRUE(posted);
  // rfind from position 0 tests for a prefix only; the parser's own words after it are left open.
  EXPECT_EQ(posted.Text().rfind("调用表存储grpc错误,解析请求结果错误, ", 0), 0u) << posted.Text();
  fake_->SetReply("/core.TableSchemaService/Create", Reply{.result = R"({"id":"s1"})"});
  json into;
  // With a valid reply and a holder, the same call succeeds and fills into.
  ASSERT_FALSE(f->Post(Context(), "table", "p", &q, &into));
  EXPECT_EQ(into, json::parse(R"({"id":"s1"})"));

  // An admin check without a token fails before anything connects.
  Error noToken = f->GetPermissionFilter(Context(), "adminRoleCheck", "p2", "", nullptr);
  EXPECT_EQ(noToken.Text(), "调用超管权限检测grpc错误,无Token认证信息");
  // SaveManyData sends its query parameter as the records to create.
  json records = json::array({{{"a", 1}}});
  fake_->SetReply("/core.TableDataService/CreateMany", Reply{.result = "{}"});
  // Must succeed before the next line, which takes the last journal entry to be this call.
  ASSERT_FALSE(f->SaveManyData(Context(), "p", "t", &records, nullptr));
  EXPECT_EQ(Calls().back().request["data"], "W3siYSI6MX1d");
}

}  // namespace
}  // namespace velqor::apiclient::svcops
