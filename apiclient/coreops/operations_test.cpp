// Every core-service operation against the fake platform (a real gRPC server on loopback,
// registered in the test etcd): which error wins, what each call sends, the count and raw
// rules, and the users' secrets.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <functional>
#include <optional>

#include "apiclient/client.h"
#include "apiclient/coreops/coreops_test_support.h"
#include "core/core.pb.h"
#include "errors/format.h"

namespace velqor::apiclient::coreops {
namespace {

// One call's arguments; each test changes what it needs.
struct A {
  // The three states let one A describe a proper argument, a missing one and one that cannot be
  // encoded, without changing the JSON members themselves. Q() and D() turn the state into the
  // actual argument when the call is made.
  enum V { kGood, kAbsent, kBad };
  // These texts appear word for word in the request templates of AllOps ("i1", "t1", "d1", "g1",
  // "v1"), so a default changed here must be changed there too. The token starts empty, which the
  // user-token operations refuse, so a test that wants them to succeed has to set it.
  std::string project = "p1", id = "i1", table = "t1", driver = "d1", group = "g1", device = "v1", token;
  V q = kGood, d = kGood;
  // False makes R() hand over an empty Out, so the operation has no place to decode into; the raw
  // and the plain operations react differently to that.
  bool holder = true;
  nlohmann::json query = {{"where", {{"name", "a%b"}}}};
  nlohmann::json data = {{"name", "x"}, {"n", 2}};
  // Mutable because the operations take a const A, yet R() gives out the address of this member
  // for the call to write to. A test reads the decoded value here after the call.
  mutable nlohmann::json result;

  // The function-local static is one object that lives until the program ends, so a reference to
  // it stays valid after the call. The library's own dump() would write the NaN as null; the tests
  // expect the client's encoder to refuse the value instead.
  static const nlohmann::json& NaN() {
    static const nlohmann::json kNaN = {{"v", std::nan("")}};  // has no JSON form
    return kNaN;
  }
  // An absent query is passed as a default-built argument, which is not the same as an empty JSON
  // object; the operations send it as null or refuse it. The bad state ignores the query member
  // altogether.
  In Q() const { return q == kAbsent ? In() : q == kBad ? In(NaN()) : In(query); }
  In D() const { return d == kAbsent ? In() : d == kBad ? In(NaN()) : In(data); }
  // The pointer leads into this very A, so the A must outlive the call and must not be copied
  // between the call and the reading of its result.
  Out R() const { return holder ? Out(&result) : Out(); }
};

// What an operation gave back, whatever its kind.
struct Got {
  // Only the error is there for each kind of operation. The two optionals stay empty where the
  // operation has no count or no bytes, so the tests check them with "if (got.count)" and "if
  // (got.bytes)" before comparing.
  Error err;
  std::optional<int64_t> count;
  std::optional<std::string> bytes;
};
// The three overloads are chosen at compile time by what the client method returns: a bare Error,
// an error with a count, or a Result holding text. That lets the one ROW macro serve operations of
// different kinds.
Got G(Error e) { return {std::move(e), {}, {}}; }
Got G(Counted c) { return {std::move(c.err), c.count, {}}; }
// On an error bytes is set to an empty text rather than left unset, so it still marks the
// operation as one that gives bytes and a test may dereference it after a failure.
Got G(Result<std::string> r) {
  if (!r.ok()) return {r.error(), {}, std::string()};
  return {{}, {}, *r};
}

// One row of the operation table. The tests loop over the rows or pick one by name, so an
// operation added to the table is taken up by the loops without further code.
struct Op {
  std::string name;
  std::string method;
  // Runs the operation with arguments taken from the A at the time of the call. One Op can
  // therefore be called many times with different arguments; the decoded value ends up in that A's
  // result, the rest in Got.
  std::function<Got(Client&, const Context&, const A&)> call;
  // The request sent with the default arguments, proto field names; "$query" and "$data" stand
  // for the JSON of A::query and A::data.
  std::string request;
  // When set, the request is expected to carry A::token as its authorization; otherwise it is the
  // client's own service token.
  bool user_token = false;
  bool traced = false;  // the device look-ups: traced call errors, their own texts
};

// The arguments after the request are pasted into the lambda, so "a" in them is the lambda's
// parameter and they are evaluated per call, not when the table is built. ROW(GetUser, ..., a.id,
// a.R()) becomes G(c.GetUser(ctx, a.project, a.id, a.R())), named "GetUser". Context and project
// come first for each operation made this way. The two flags keep their default of false.
#define ROW(fn, method, request, ...) \
  Op { #fn, method, [](Client& c, const Context& ctx, const A& a) { return G(c.fn(ctx, a.project, __VA_ARGS__)); }, request }

// Builds a new table for each caller. Tests keep the vector in a local variable, because FindOp
// hands out references into it.
std::vector<Op> AllOps() {
  std::vector<Op> ops = {
      ROW(QueryUser, "/core.UserService/Query", R"({"query":"$query"})", a.Q(), a.R()),
      ROW(GetUser, "/core.UserService/Get", R"({"id":"i1"})", a.id, a.R()),
      ROW(DeleteUser, "/core.UserService/Delete", R"({"id":"i1"})", a.id, a.R()),
      ROW(UpdateUser, "/core.UserService/Update", R"({"id":"i1","data":"$data"})", a.id, a.D(), a.R()),
      ROW(ReplaceUser, "/core.UserService/Replace", R"({"id":"i1","data":"$data"})", a.id, a.D(), a.R()),
      ROW(CreateUser, "/core.UserService/Create", R"({"data":"$data"})", a.D(), a.R()),
      ROW(CreateLog, "/core.LogService/Create", R"({"data":"$data"})", a.D(), a.R()),
      ROW(StatsQuery, "/core.TableSchemaService/StatsQuery", R"({"query":"$query"})", a.Q(), a.R()),
      ROW(QueryTableSchema, "/core.TableSchemaService/Query", R"({"query":"$query"})", a.Q(), a.R()),
      ROW(QueryEmulator, "/core.TableSchemaService/QueryEmulator", "{}", a.R()),
      ROW(GetTableSchema, "/core.TableSchemaService/Get", R"({"id":"i1"})", a.id, a.R()),
      ROW(DeleteTableSchema, "/core.TableSchemaService/Delete", R"({"id":"i1"})", a.id, a.R()),
      ROW(UpdateTableSchema, "/core.TableSchemaService/Update", R"({"id":"i1","data":"$data"})", a.id, a.D(), a.R()),
      ROW(ReplaceTableSchema, "/core.TableSchemaService/Replace", R"({"id":"i1","data":"$data"})", a.id, a.D(), a.R()),
      ROW(CreateTableSchema, "/core.TableSchemaService/Create", R"({"data":"$data"})", a.D(), a.R()),
      ROW(FindTableCommandById, "/core.TableSchemaService/FindCommandByID", R"({"id":"i1"})", a.id, a.R()),
      ROW(FindTableDataCommandById, "/core.TableDataService/FindCommandByID", R"({"table":"t1","id":"i1"})", a.table,
          a.id, a.R()),
      ROW(QueryTableRecord, "/core.TableRecordService/Query", R"({"query":"$query"})", a.Q(), a.R()),
      ROW(GetTableRecord, "/core.TableRecordService/Get", R"({"id":"i1"})", a.id, a.R()),
      ROW(DeleteTableRecord, "/core.TableRecordService/Delete", R"({"id":"i1"})", a.id, a.R()),
      ROW(UpdateTableRecord, "/core.TableRecordService/Update", R"({"id":"i1","data":"$data"})", a.id, a.D(), a.R()),
      ROW(ReplaceTableRecord, "/core.TableRecordService/Replace", R"({"id":"i1","data":"$data"})", a.id, a.D(), a.R()),
      ROW(CreateTableRecord, "/core.TableRecordService/Create", R"({"data":"$data"})", a.D(), a.R()),
      ROW(QueryTableData, "/core.TableDataService/Query", R"({"table":"t1","query":"$query"})", a.table, a.Q(), a.R()),
      ROW(QueryTableDataByTableId, "/core.TableDataService/QueryByTableId", R"({"table":"t1","query":"$query"})",
          a.table, a.Q(), a.R()),
      ROW(GetTableData, "/core.TableDataService/Get", R"({"table":"t1","id":"i1"})", a.table, a.id, a.R()),
      ROW(DeleteTableData, "/core.TableDataService/Delete", R"({"table":"t1","id":"i1"})", a.table, a.id, a.R()),
      ROW(DeleteManyTableData, "/core.TableDataService/DeleteMany", R"({"table":"t1","query":"$query"})", a.table, a.Q(),
          a.R()),
      ROW(UpdateTableData, "/core.TableDataService/Update", R"({"table":"t1","id":"i1","data":"$data"})", a.table, a.id,
          a.D(), a.R()),
      ROW(ReplaceTableData, "/core.TableDataService/Replace", R"({"table":"t1","id":"i1","data":"$data"})", a.table,
          a.id, a.D(), a.R()),
      ROW(CreateTableData, "/core.TableDataService/Create", R"({"table":"t1","data":"$data"})", a.table, a.D(), a.R()),
      ROW(CreateManyTableData, "/core.TableDataService/CreateMany", R"({"table":"t1","data":"$data"})", a.table, a.D(),
          a.R()),
      ROW(CreateMessage, "/core.MessageService/Create", R"({"data":"$data"})", a.D(), a.R()),
      ROW(QueryMessage, "/core.MessageService/Query", R"({"query":"$query"})", a.Q(), a.R()),
      ROW(GetLog, "/core.LogService/Get", R"({"id":"i1"})", a.id, a.R()),
      ROW(QueryLog, "/core.LogService/Query", R"({"query":"$query"})", a.Q(), a.R()),
      ROW(PostLatest, "/core.DataQueryService/PostLatest", R"({"data":"$data"})", a.D(), a.R()),
      ROW(GetQuery, "/core.DataQueryService/GetQuery", R"({"query":"$query"})", a.Q(), a.R()),
      ROW(PostQuery, "/core.DataQueryService/PostQuery", R"({"data":"$data"})", a.D(), a.R()),
      ROW(QueryRole, "/core.RoleService/Query", R"({"query":"$query"})", a.Q(), a.R()),
      ROW(GetRole, "/core.RoleService/Get", R"({"id":"i1"})", a.id, a.R()),
      // The department ids travel as a query value would, in the data field.
      ROW(FindTableDataDeptByDeptIDs, "/core.TableDataService/FindTableDataDeptByDeptIDs", R"({"data":"$query"})", a.Q(),
          a.R()),
      ROW(UpdateManyTableData, "/core.TableDataService/UpdateMany", R"({"table":"t1","query":"$query","data":"$data"})",
          a.table, a.Q(), a.D(), a.R()),
      ROW(QueryCatalog, "/core.CatalogService/Query", R"({"query":"$query"})", a.Q(), a.R()),
      ROW(GetCatalog, "/core.CatalogService/Get", R"({"id":"i1"})", a.id, a.R()),
      ROW(QueryDept, "/core.DeptService/Query", R"({"query":"$query"})", a.Q(), a.R()),
      ROW(GetDept, "/core.DeptService/Get", R"({"id":"i1"})", a.id, a.R()),
      ROW(QuerySetting, "/core.SettingService/Query", R"({"query":"$query"})", a.Q(), a.R()),
      ROW(QueryApp, "/core.AppService/Query", R"({"query":"$query"})", a.Q(), a.R()),
      ROW(GetApp, "/core.AppService/Get", R"({"id":"i1"})", a.id, a.R()),
      ROW(QuerySystemVariable, "/core.SystemVariableService/Query", R"({"query":"$query"})", a.Q(), a.R()),
      ROW(GetSystemVariable, "/core.SystemVariableService/Get", R"({"id":"i1"})", a.id, a.R()),
      ROW(DeleteSystemVariable, "/core.SystemVariableService/Delete", R"({"id":"i1"})", a.id, a.R()),
      ROW(UpdateSystemVariable, "/core.SystemVariableService/Update", R"({"id":"i1","data":"$data"})", a.id, a.D(),
          a.R()),
      ROW(ReplaceSystemVariable, "/core.SystemVariableService/Replace", R"({"id":"i1","data":"$data"})", a.id, a.D(),
          a.R()),
      ROW(CreateSystemVariable, "/core.SystemVariableService/Create", R"({"data":"$data"})", a.D(), a.R()),
      ROW(GetBackup, "/core.BackupService/Get", R"({"id":"i1"})", a.id, a.R()),
      ROW(DeleteBackup, "/core.BackupService/Delete", R"({"id":"i1"})", a.id, a.R()),
      ROW(UpdateBackup, "/core.BackupService/Update", R"({"id":"i1","data":"$data"})", a.id, a.D(), a.R()),
      ROW(ExportBackup, "/core.BackupService/Export", R"({"query":"$query"})", a.Q()),
      ROW(ImportBackup, "/core.BackupService/Import", R"({"query":"$query"})", a.Q()),
      ROW(FindTagByID, "/core.TableDataService/FindTagByID", R"({"table":"t1","id":"i1"})", a.table, a.id, a.R()),
      ROW(QueryTaskManager, "/core.TaskManagerService/Query", R"({"query":"$query"})", a.Q(), a.R()),
      ROW(GetTaskManager, "/core.TaskManagerService/Get", R"({"id":"i1"})", a.id, a.R()),
      ROW(DeleteTaskManager, "/core.TaskManagerService/Delete", R"({"id":"i1"})", a.id, a.R()),
      ROW(UpdateTaskManager, "/core.TaskManagerService/Update", R"({"id":"i1","data":"$data"})", a.id, a.D(), a.R()),
      ROW(ReplaceTaskManager, "/core.TaskManagerService/Replace", R"({"id":"i1","data":"$data"})", a.id, a.D(), a.R()),
      ROW(CreateTaskManager, "/core.TaskManagerService/Create", R"({"data":"$data"})", a.D(), a.R()),
      ROW(QueryTableDataByDB, "/core.TableDataService/QueryByDB", R"({"table":"t1","query":"$query"})", a.table, a.Q(),
          a.R()),
      ROW(GetTableDataByDB, "/core.TableDataService/GetByDB", R"({"table":"t1","id":"i1"})", a.table, a.id, a.R()),
      ROW(DeleteTableDataByDB, "/core.TableDataService/DeleteByDB", R"({"table":"t1","id":"i1"})", a.table, a.id, a.R()),
      ROW(DeleteManyTableDataByDB, "/core.TableDataService/DeleteManyByDB", R"({"table":"t1","query":"$query"})", a.table,
          a.Q(), a.R()),
      ROW(UpdateTableDataByDB, "/core.TableDataService/UpdateByDB", R"({"table":"t1","id":"i1","data":"$data"})",
          a.table, a.id, a.D(), a.R()),
      ROW(ReplaceTableDataByDB, "/core.TableDataService/ReplaceByDB", R"({"table":"t1","id":"i1","data":"$data"})",
          a.table, a.id, a.D(), a.R()),
      ROW(CreateTableDataByDB, "/core.TableDataService/CreateByDB", R"({"table":"t1","data":"$data"})", a.table, a.D(),
          a.R()),
      ROW(CreateManyTableDataByDB, "/core.TableDataService/CreateManyByDB", R"({"table":"t1","data":"$data"})", a.table,
          a.D(), a.R()),
      // No query goes with the list.
      ROW(UpdateManyTableDataByDB, "/core.TableDataService/UpdateManyByDB", R"({"table":"t1","data":"$data"})", a.table,
          a.D(), a.R()),
      ROW(CreateDashboard, "/core.DashboardService/Create", R"({"data":"$data"})", a.D(), a.R()),
      ROW(QueryDashboard, "/core.DashboardService/Query", R"({"query":"$query"})", a.Q(), a.R()),
  };
  // Written by hand because QueryBackup returns a plain Error and gives its count through a
  // reference argument, which fits none of the G overloads.
  Op backup{"QueryBackup", "/core.BackupService/Query",
            [](Client& c, const Context& ctx, const A& a) {
              // The -5 is a marker that no reply in these tests carries. If it is still there
              // after the call, the client left the caller's variable alone; a 0 would mean that
              // it had been overwritten.
              int64_t count = -5;
              Error e = c.QueryBackup(ctx, a.project, a.Q(), a.R(), count);
              return Got{e, count, {}};
            },
            R"({"query":"$query"})"};
  ops.push_back(backup);
  // These rows are built as variables because ROW has no argument for the flags; each flag is set
  // before the row goes into the table.
  Op user = ROW(GetCurrentUserInfo, "/core.UserService/GetCurrentUserInfo", "{}", a.token, a.R());
  user.user_token = true;
  Op admin = ROW(AdminRoleCheck, "/core.RoleService/AdminRoleCheck", "{}", a.token, a.R());
  admin.user_token = true;
  Op warn = ROW(GetWarningFilterIDs, "/core.TableDataService/GetWarningFilterIDs", "{}", a.token, a.R());
  warn.user_token = true;
  Op devA = ROW(QueryTableSchemaDeviceByDriverAndGroup, "/core.TableSchemaService/QueryDeviceByDriverAndGroup",
                R"({"driver":"d1","group":"g1"})", a.driver, a.group, a.R());
  Op devB = ROW(QueryOnlyTableSchemaDeviceByDriverAndGroup, "/core.TableSchemaService/QueryTableDeviceByDriverAndGroup",
                R"({"driver":"d1","group":"g1"})", a.driver, a.group, a.R());
  Op find = ROW(FindDevice, "/core.TableSchemaService/FindDevice",
                R"({"driver":"d1","group":"g1","table":"t1","id":"v1"})", a.driver, a.group, a.table, a.device, a.R());
  // This has to come before the loop below, which copies the rows into the vector; a flag set on
  // the variables afterwards would not reach the table.
  for (Op* o : {&devA, &devB, &find}) o->traced = true;
  for (Op* o : {&user, &admin, &warn, &devA, &devB, &find}) ops.push_back(*o);
  return ops;
}

// Searches by exact name and returns a reference into the given vector, so the vector must stay
// alive and unchanged while the result is used. It also must not be empty, since an unknown name
// falls back to the first row.
const Op& FindOp(const std::vector<Op>& ops, const std::string& name) {
  for (const auto& o : ops) {
    if (o.name == name) return o;
  }
  // The failure is recorded without stopping, as a function with a return value cannot use the
  // fatal assertions. The test goes on with the wrong operation but is already marked as failed.
  ADD_FAILURE() << "no operation " << name;
  return ops.front();
}

// Collects six bits per character and writes a byte whenever eight are ready. For "e30=" the
// values are 30, 55 and 52. After the second, bits is 4 and 1975 >> 4 gives 123, a "{"; after the
// third, bits is 2 and the low byte of 126452 >> 2 is 125, a "}". The "=" ends the loop, leaving
// "{}".
std::string Base64Decode(const std::string& in) {
  static const std::string kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The variable bits is the number of collected bits beyond one full byte, so it starts at -8 and
  // a byte can be taken as soon as it reaches 0 or more.
  int val = 0, bits = -8;
  for (char c : in) {
    auto pos = kAlpha.find(c);
    // The first character outside the alphabet ends the decoding without an error. This is how the
    // "=" padding is handled, but a line break or the URL variant's "-" and "_" would cut the text
    // short in the same way.
    if (pos == std::string::npos) break;
    val = (val << 6) + static_cast<int>(pos);
    bits += 6;
    if (bits >= 0) {
      // The shift skips the bits that belong to the next byte, and the mask drops those of bytes
      // already written.
      out += static_cast<char>((val >> bits) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

// The journal's request with its JSON-valued fields decoded back to text.
nlohmann::json SentRequest(const nlohmann::json& req) {
  // Works on a copy, so the journal entry itself keeps its encoded form.
  nlohmann::json out = req;
  // The JSON form of a protobuf message writes bytes fields as base64, so these two must be
  // decoded before they can be compared with JSON text. A field that is not in the request is left
  // out here as well, so its absence still shows in the comparison.
  for (const char* k : {"query", "data"}) {
    if (out.contains(k)) out[k] = Base64Decode(out[k].get<std::string>());
  }
  return out;
}

// Starts from the operation's template and puts the real JSON text where a placeholder stands, so
// a template such as {"id":"i1","data":"$data"} follows whatever data the A holds. The other
// fields are taken literally and do not follow changes to the A's id or table.
nlohmann::json ExpectedRequest(const Op& op, const A& a) {
  nlohmann::json want = nlohmann::json::parse(op.request);
  for (auto& [k, v] : want.items()) {
    // The placeholder decides what is filled in, not the field's name. That is why
    // FindTableDataDeptByDeptIDs can have "$query" in its "data" field and still be compared with
    // the text of the query.
    if (v == "$query") v = *json::Marshal(a.query);
    if (v == "$data") v = *json::Marshal(a.data);
  }
  return want;
}

// Each operation sends its own request on its own method, with the project (or "default") as
// the only metadata of its own: a caller's outgoing metadata, its authorization included, is
// replaced, and the service token is added; the user-token operations send the user's token.
TEST_F(CoreOpsTest, EveryOperationSendsItsRequestWithTheProjectAndTheRightToken) {
  auto ops = AllOps();
  // One reply serves each operation, whatever its kind. The count of 7 differs from both 0 and the
  // -5 marker, so a count that was never taken from the reply cannot pass.
  Reply ok;
  ok.result = R"({"ok":1})";
  ok.count = 7;
  ReplyAll(ops, ok);
  Client& api = NewApi();
  const std::string user = fake_->IssueToken();
  // Stands for a caller that already has outgoing metadata of its own. Both entries must be gone
  // in the sent call: "x-other" may not appear at all, and "authorization" must hold the token
  // chosen by the client.
  Context caller = api::GetGrpcContext(Context(), {{"Authorization", "caller-token"}, {"x-other", "1"}});
  for (const auto& op : ops) {
    // The empty project is tried as well because the client replaces it with "default" in the
    // metadata instead of sending an empty value.
    for (const std::string project : {"p1", ""}) {
      SCOPED_TRACE(op.name + " project '" + project + "'");
      // Without this the calls of earlier rounds would still be in the journal and the check for
      // exactly one call would fail.
      fake_->ClearJournal();
      A a;
      a.project = project;
      a.token = user;
      Got got = op.call(api, caller, a);
      ASSERT_FALSE(got.err) << got.err.Text();
      auto calls = CoreCalls();
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].method, op.method);
      EXPECT_EQ(calls[0].metadata["x-request-project"], project.empty() ? "default" : project);
      EXPECT_EQ(calls[0].metadata.count("x-other"), 0u);
      auto service_token = api.GetToken();
      ASSERT_TRUE(service_token.ok());
      // The table's flag selects the expected token. A user-token operation that fell back to the
      // service token, or the reverse, fails here.
      EXPECT_EQ(calls[0].metadata["authorization"], op.user_token ? user : *service_token);
      EXPECT_EQ(SentRequest(calls[0].request), ExpectedRequest(op, a));
      if (got.count) {
        EXPECT_EQ(*got.count, 7);
      }
      if (got.bytes) {
        EXPECT_EQ(*got.bytes, R"({"ok":1})");
      }
    }
  }
}

// An absent query or list is sent as the JSON null; unchecked texts go out empty.
TEST_F(CoreOpsTest, AbsentValuesAndUncheckedTextsAreSentAsTheyAre) {
  auto ops = AllOps();
  Reply ok;
  ok.result = "{}";
  ReplyAll(ops, ok);
  Client& api = NewApi();
  // Each case changes one argument and names the request field in which the effect must show. The
  // expected text is compared after base64 decoding.
  struct Case {
    const char* op;
    std::function<void(A&)> change;
    const char* field;
    // The text "null" and the empty text are different outcomes here: the first means that a JSON
    // null was sent, the second that the field was empty and therefore missing from the request's
    // JSON form.
    std::string sent;
  };
  // These operations accept an absent value, whereas others refuse it: UpdateManyTableData with no
  // data sends null, but UpdateUser with no data fails with "更新数据为空". The device look-ups likewise
  // let an empty driver or table pass, though they do check the group.
  std::vector<Case> cases = {
      {"QueryTableSchema", [](A& a) { a.q = A::kAbsent; }, "query", "null"},
      {"QueryUser", [](A& a) { a.q = A::kAbsent; }, "query", "null"},
      {"QueryTaskManager", [](A& a) { a.q = A::kAbsent; }, "query", "null"},
      {"QuerySetting", [](A& a) { a.q = A::kAbsent; }, "query", "null"},
      {"FindTableDataDeptByDeptIDs", [](A& a) { a.q = A::kAbsent; }, "data", "null"},
      {"UpdateManyTableData", [](A& a) { a.d = A::kAbsent; }, "data", "null"},
      {"UpdateManyTableDataByDB", [](A& a) { a.d = A::kAbsent; }, "data", "null"},
      {"CreateManyTableData", [](A& a) { a.data = nlohmann::json::array(); }, "data", "[]"},
      {"QueryTableSchemaDeviceByDriverAndGroup", [](A& a) { a.driver.clear(); }, "driver", ""},
      {"FindDevice", [](A& a) { a.table.clear(); }, "table", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    fake_->ClearJournal();
    A a;
    c.change(a);
    Got got = FindOp(ops, c.op).call(api, Context(), a);
    ASSERT_FALSE(got.err) << got.err.Text();
    auto calls = CoreCalls();
    ASSERT_EQ(calls.size(), 1u);
    nlohmann::json sent = SentRequest(calls[0].request);
    // proto3 leaves an empty text out of its JSON form.
    EXPECT_EQ(sent.value(c.field, std::string()), c.sent);
  }
}

// Which error wins when arguments are wrong, and whether the core service was dialled first.
TEST_F(CoreOpsTest, WhichErrorWinsForWrongArguments) {
  // Tells whether the argument is refused before the client connects to the core service or after.
  // It is measured by the client's dial counter, 0 or 1, and is part of the expected behaviour
  // just as the text is.
  enum Stage { kBeforeDial, kAfterDial };
  struct Case {
    const char* op;
    std::function<void(A&)> change;
    std::string want;  // the whole text, or its beginning when it ends with ", "
    Stage stage;
  };
  auto noId = [](A& a) { a.id.clear(); };
  // Two arguments are wrong at once here, so the text that comes back shows which check runs
  // first: UpdateUser must complain about the id, not about the data.
  auto noIdNoData = [](A& a) {
    a.id.clear();
    a.d = A::kAbsent;
  };
  auto noData = [](A& a) { a.d = A::kAbsent; };
  // A value without JSON form is noticed only when it is encoded, and in the cases below that use
  // it this comes after the dial. Absent data is a separate check with its own text and comes
  // before the dial.
  auto badData = [](A& a) { a.d = A::kBad; };
  auto badQuery = [](A& a) { a.q = A::kBad; };
  auto noTable = [](A& a) { a.table.clear(); };
  // The order of these two checks is not the same for all operations. QueryTableData looks at the
  // table first and answers "表为空", while DeleteManyTableData encodes the query first and answers
  // with the encoding error.
  auto noTableBadQuery = [](A& a) {
    a.table.clear();
    a.q = A::kBad;
  };
  // This pair tells update from replace: UpdateTableData reports the missing table,
  // ReplaceTableData the missing data.
  auto noTableNoData = [](A& a) {
    a.table.clear();
    a.d = A::kAbsent;
  };
  auto noTableNoId = [](A& a) {
    a.table.clear();
    a.id.clear();
  };
  // The three user-token operations differ here: GetCurrentUserInfo has an English text of its
  // own, and GetWarningFilterIDs checks the token only after the dial, while AdminRoleCheck does
  // so before it.
  auto noToken = [](A& a) { a.token.clear(); };
  // The trailing comma and space make the comparison below treat this as a beginning, since the
  // encoder's own words follow it.
  const std::string enc = "序列化查询参数为空, ";
  std::vector<Case> cases = {
      {"GetCurrentUserInfo", noToken, "token is empty", kBeforeDial},
      {"QueryUser", badQuery, enc, kBeforeDial},
      {"StatsQuery", badQuery, enc, kBeforeDial},
      {"GetUser", noId, "id为空", kBeforeDial},
      {"DeleteUser", noId, "id为空", kBeforeDial},
      {"UpdateUser", noIdNoData, "id为空", kBeforeDial},
      {"UpdateUser", noData, "更新数据为空", kBeforeDial},
      {"UpdateUser", badData, "marshal 更新数据为空", kAfterDial},
      {"ReplaceUser", noIdNoData, "id为空", kBeforeDial},
      {"ReplaceUser", badData, "marshal 更新数据为空", kAfterDial},
      {"CreateUser", noData, "插入数据为空", kBeforeDial},
      {"CreateUser", badData, "marshal 插入数据为空", kAfterDial},
      {"CreateLog", noData, "插入数据为空", kBeforeDial},
      {"CreateLog", badData, "marshal 插入数据为空", kAfterDial},
      {"QueryTableSchema", badQuery, enc, kBeforeDial},
      {"QueryTableSchemaDeviceByDriverAndGroup", [](A& a) { a.group.clear(); }, "实例组ID为空", kBeforeDial},
      {"QueryOnlyTableSchemaDeviceByDriverAndGroup", [](A& a) { a.group.clear(); }, "实例组ID为空", kBeforeDial},
      {"FindDevice",
       [](A& a) {
         // With both missing, the group's error must win; the next case leaves the group in place
         // to reach the device's check.
         a.group.clear();
         a.device.clear();
       },
       "实例组ID为空", kBeforeDial},
      {"FindDevice", [](A& a) { a.device.clear(); }, "设备ID为空", kBeforeDial},
      {"GetTableSchema", noId, "id为空", kBeforeDial},
      {"DeleteTableSchema", noId, "id为空", kBeforeDial},
      {"UpdateTableSchema", noIdNoData, "id为空", kBeforeDial},
      {"UpdateTableSchema", noData, "更新数据为空", kBeforeDial},
      {"ReplaceTableSchema", noData, "更新数据为空", kBeforeDial},
      {"CreateTableSchema", noData, "插入数据为空", kBeforeDial},
      {"CreateTableSchema", badData, "marshal 插入数据为空", kAfterDial},
      {"FindTableCommandById", noId, "id为空", kBeforeDial},
      {"FindTableDataCommandById", noTable, "表或记录id为空", kBeforeDial},
      {"FindTableDataCommandById", noId, "表或记录id为空", kBeforeDial},
      {"FindTableDataCommandById", noTableNoId, "表或记录id为空", kBeforeDial},
      {"QueryTableRecord", badQuery, enc, kBeforeDial},
      {"GetTableRecord", noId, "id为空", kBeforeDial},
      {"DeleteTableRecord", noId, "id为空", kBeforeDial},
      {"UpdateTableRecord", noIdNoData, "id为空", kBeforeDial},
      {"ReplaceTableRecord", noData, "更新数据为空", kBeforeDial},
      {"CreateTableRecord", noData, "插入数据为空", kBeforeDial},
      {"QueryTableData", noTableBadQuery, "表为空", kBeforeDial},
      {"QueryTableData", badQuery, enc, kAfterDial},
      {"QueryTableDataByTableId", noTable, "记录id为空", kBeforeDial},
      {"QueryTableDataByTableId", badQuery, enc, kAfterDial},
      {"GetTableData", noTableNoId, "表为空", kBeforeDial},
      {"GetTableData", noId, "id为空", kBeforeDial},
      {"DeleteTableData", noTableNoId, "表为空", kBeforeDial},
      {"DeleteManyTableData", noTableBadQuery, enc, kBeforeDial},
      {"DeleteManyTableData", noTable, "表为空", kBeforeDial},
      {"UpdateTableData", noTableNoData, "表为空", kBeforeDial},
      {"UpdateTableData",
       [](A& a) {
         // The table is present here, so this case compares the data check with the id check.
         // Together with the cases around it, it fixes the order for UpdateTableData as table,
         // data, id; for ReplaceTableData the order is data, table, id.
         a.d = A::kAbsent;
         a.id.clear();
       },
       "更新数据为空", kBeforeDial},
      {"UpdateTableData", noId, "id为空", kBeforeDial},
      {"UpdateTableData", badData, "marshal 更新数据为空", kAfterDial},
      {"ReplaceTableData", noTableNoData, "更新数据为空", kBeforeDial},
      {"ReplaceTableData", noTableNoId, "表为空", kBeforeDial},
      {"ReplaceTableData", noId, "id为空", kBeforeDial},
      {"CreateTableData", noTableNoData, "表为空", kBeforeDial},
      {"CreateTableData", noData, "插入数据为空", kBeforeDial},
      {"CreateManyTableData", noTableNoData, "表为空", kBeforeDial},
      {"CreateManyTableData", badData, "marshal 插入数据为空", kAfterDial},
      {"CreateMessage", noData, "插入数据为空", kBeforeDial},
      {"CreateMessage", badData, "marshal 插入数据为空", kAfterDial},
      {"QueryMessage", badQuery, enc, kBeforeDial},
      {"GetLog", noId, "id为空", kBeforeDial},
      {"QueryLog", badQuery, enc, kBeforeDial},
      {"PostLatest", noData, "插入数据为空", kBeforeDial},
      {"PostLatest", badData, "marshal 插入数据为空", kAfterDial},
      {"GetQuery", badQuery, enc, kBeforeDial},
      {"PostQuery", noData, "插入数据为空", kBeforeDial},
      {"QueryRole", badQuery, enc, kBeforeDial},
      {"AdminRoleCheck", noToken, "无Token认证信息", kBeforeDial},
      {"GetRole", noId, "id为空", kBeforeDial},
      {"FindTableDataDeptByDeptIDs", badQuery, enc, kAfterDial},
      {"UpdateManyTableData", noTableBadQuery, enc, kBeforeDial},
      {"UpdateManyTableData", noTable, "表为空", kBeforeDial},
      {"UpdateManyTableData", badData, "marshal 更新数据为空", kAfterDial},
      {"GetWarningFilterIDs", noToken, "无Token认证信息", kAfterDial},
      {"QueryCatalog", badQuery, enc, kBeforeDial},
      {"GetCatalog", noId, "id为空", kBeforeDial},
      {"QueryDept", badQuery, enc, kBeforeDial},
      {"GetDept", noId, "id为空", kBeforeDial},
      {"QuerySetting", badQuery, enc, kBeforeDial},
      {"QueryApp", badQuery, enc, kBeforeDial},
      {"GetApp", noId, "id为空", kBeforeDial},
      {"QuerySystemVariable", badQuery, enc, kBeforeDial},
      {"GetSystemVariable", noId, "id为空", kBeforeDial},
      {"DeleteSystemVariable", noId, "id为空", kBeforeDial},
      {"UpdateSystemVariable", noIdNoData, "id为空", kBeforeDial},
      {"UpdateSystemVariable", noData, "更新数据为空", kBeforeDial},
      {"ReplaceSystemVariable", noIdNoData, "id为空", kBeforeDial},
      {"CreateSystemVariable", noData, "插入数据为空", kBeforeDial},
      {"CreateSystemVariable", badData, "marshal 插入数据为空", kAfterDial},
      {"QueryBackup", badQuery, enc, kBeforeDial},
      {"GetBackup", noId, "id为空", kBeforeDial},
      {"DeleteBackup", noId, "id为空", kBeforeDial},
      {"UpdateBackup", noIdNoData, "id为空", kBeforeDial},
      {"UpdateBackup", noData, "更新数据为空", kBeforeDial},
      {"ExportBackup", badQuery, enc, kBeforeDial},
      {"ImportBackup", badQuery, enc, kBeforeDial},
      {"FindTagByID", noTableNoId, "表为空", kBeforeDial},
      {"FindTagByID", noId, "设备id为空", kBeforeDial},
      {"QueryTaskManager", badQuery, enc, kBeforeDial},
      {"GetTaskManager", noId, "id为空", kBeforeDial},
      {"DeleteTaskManager", noId, "id为空", kBeforeDial},
      {"UpdateTaskManager", noIdNoData, "id为空", kBeforeDial},
      {"UpdateTaskManager", noData, "更新数据为空", kBeforeDial},
      {"ReplaceTaskManager", badData, "marshal 更新数据为空", kAfterDial},
      {"CreateTaskManager", noData, "插入数据为空", kBeforeDial},
      {"QueryTableDataByDB", noTableBadQuery, "表为空", kBeforeDial},
      {"GetTableDataByDB", noTableNoId, "表为空", kBeforeDial},
      {"DeleteTableDataByDB", noId, "id为空", kBeforeDial},
      {"DeleteManyTableDataByDB", noTableBadQuery, enc, kBeforeDial},
      {"UpdateTableDataByDB", noTableNoData, "表为空", kBeforeDial},
      {"ReplaceTableDataByDB", noTableNoData, "更新数据为空", kBeforeDial},
      {"CreateTableDataByDB", noTableNoData, "表为空", kBeforeDial},
      {"CreateManyTableDataByDB", noData, "插入数据为空", kBeforeDial},
      {"UpdateManyTableDataByDB", noTable, "表为空", kBeforeDial},
      {"UpdateManyTableDataByDB", badData, "marshal 更新数据为空", kAfterDial},
      {"CreateDashboard", noData, "插入数据为空", kBeforeDial},
      {"QueryDashboard", badQuery, enc, kBeforeDial},
  };
  auto ops = AllOps();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " -> " + c.want);
    // A new client for each case, because the dial counter and an open connection belong to the
    // client. With a shared one, the dial count of a case would depend on the cases before it.
    Client& api = NewApi();
    fake_->ClearJournal();
    A a;
    // Set before the case's own change, so that noToken can still clear it.
    a.token = "some-token";
    c.change(a);
    Got got = FindOp(ops, c.op).call(api, Context(), a);
    ASSERT_TRUE(got.err);
    // The length check comes first because size() - 2 would wrap round for a shorter text. Calling
    // rfind with position 0 can match only at the very start, which makes it a test for a prefix.
    if (c.want.size() > 2 && c.want.substr(c.want.size() - 2) == ", ") {
      EXPECT_EQ(got.err.Text().rfind(c.want, 0), 0u) << got.err.Text();
      EXPECT_GT(got.err.Text().size(), c.want.size()) << "the encoder's text follows";
    } else {
      EXPECT_EQ(got.err.Text(), c.want);
    }
    // A message error: the text is the message, with no code, status or cause.
    const auto* re = errors::AsResponse(got.err);
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->Message, got.err.Text());
    EXPECT_EQ(re->Code, 0);
    EXPECT_EQ(re->StatusCode, 0);
    EXPECT_FALSE(re->ERR);
    EXPECT_EQ(api.CoreClient->dials(), c.stage == kBeforeDial ? 0 : 1);
    EXPECT_TRUE(CoreCalls().empty()) << "nothing is sent";
    if (got.count) {
      // An operation with a counted result gives 0 on an error, while QueryBackup leaves the
      // caller's variable as it was, hence the marker. The std::string makes this a comparison of
      // characters instead of pointers.
      EXPECT_EQ(*got.count, c.op == std::string("QueryBackup") ? -5 : 0);
    }
    if (got.bytes) {
      EXPECT_EQ(*got.bytes, "");
    }
  }
}

// A reply with status false: the Message is the core service's info exactly (a "%" in it is
// not a format), the text is "响应不成功, " and the detail; counts are 0, no bytes.
TEST_F(CoreOpsTest, AnUnsuccessfulReplyKeepsTheCoreServicesTexts) {
  auto ops = AllOps();
  Fault f;
  f.status_false = true;
  // Both texts hold format verbs on purpose. Had either been passed through a formatter, the verbs
  // would have been replaced or complained about and the exact comparison would fail.
  f.info = "quota 100% used %s";
  f.detail = "detail %d of %v";
  FaultAll(ops, f);
  Client& api = NewApi();
  const std::string user = fake_->IssueToken();
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    A a;
    a.token = user;
    Got got = op.call(api, Context(), a);
    ASSERT_TRUE(got.err);
    const auto* re = errors::AsResponse(got.err);
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->Message, "quota 100% used %s");
    // This one look-up joins its text with a comma and no space; the other two device look-ups use
    // the same spacing as the rest. Callers see the text, so the difference is kept as it is.
    bool tight = op.name == "QueryTableSchemaDeviceByDriverAndGroup";
    EXPECT_EQ(got.err.Text(), tight ? "响应不成功,detail %d of %v" : "响应不成功, detail %d of %v");
    EXPECT_EQ(re->Code, 0);
    EXPECT_EQ(re->StatusCode, 0);
    if (got.count) {
      EXPECT_EQ(*got.count, op.name == "QueryBackup" ? -5 : 0);
    }
    if (got.bytes) {
      EXPECT_EQ(*got.bytes, "");
    }
  }
}

// With no core instance registered the call itself fails: "请求错误, " and the call's text, or
// for the device look-ups the call's error itself with its stack.
TEST_F(CoreOpsTest, NoCoreRegisteredFailsTheCall) {
  auto ops = AllOps();
  // The same metadata goes to the instance registered below and to the client, so the client looks
  // where only "spm" is registered and finds no core service.
  M only_spm = testing::RunMetadata();
  tools::fakeplatform::Options o;
  o.etcd = {testing::EtcdAddr()};
  o.instances = {InstanceSpec{"spm", only_spm}};
  o.ak = "AK-1";
  o.sk = "SK-1";
  // A second platform for this test alone, beside the fixture's fake_. Its own journal is the one
  // that is checked at the end.
  FakePlatform spm(o);
  ASSERT_FALSE(spm.Start());
  Client& api = NewApi(only_spm);
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    A a;
    a.token = "user-token";
    Got got = op.call(api, Context(), a);
    ASSERT_TRUE(got.err);
    const auto* re = errors::AsResponse(got.err);
    ASSERT_NE(re, nullptr);
    // The two ways of failing are told apart by where the cause sits. A traced operation leaves
    // Message empty and keeps the original error with its stack in ERR; the others put the prefix
    // and the cause's text together into Message.
    if (op.traced) {
      EXPECT_EQ(re->Message, "");
      ASSERT_TRUE(re->ERR);
      EXPECT_FALSE(re->ERR.Stack().empty()) << "the call stack is kept";
      EXPECT_EQ(got.err.Text().rfind("rpc error: code = Unavailable", 0), 0u) << got.err.Text();
    } else {
      EXPECT_EQ(got.err.Text().rfind("请求错误, rpc error: code = Unavailable", 0), 0u) << got.err.Text();
      EXPECT_EQ(re->Message, got.err.Text());
    }
    if (got.count) {
      EXPECT_EQ(*got.count, op.name == "QueryBackup" ? -5 : 0);
    }
  }
  // One client makes the calls of the whole loop, so even after the last operation at most one
  // request may have reached this platform.
  EXPECT_TRUE(spm.Journal().size() <= 1u) << "only the token was fetched";
}

// The count rules: the reply's count on success; 0 with every error, except that the table
// data queries keep it when the result is missing (nothing decoded) or does not decode.
TEST_F(CoreOpsTest, CountRules) {
  auto ops = AllOps();
  Client& api = NewApi();
  struct Case {
    const char* name;
    std::string result;  // "" : none
    bool status;
  };
  const std::vector<Case> replies = {
      {"result decodes", R"([{"a":1}])", true},
      {"no result bytes", "", true},
      {"result is not JSON", "not json", true},
      {"status false", R"([{"a":1}])", false},
  };
  // Says what must have happened to the value that the result is decoded into: replaced, left
  // exactly as it was, or not checked.
  enum Holder { kTouched, kUntouched, kAny };
  struct Want {
    int64_t count;
    bool err;
    Holder holder;
  };
  // The four wants match the four replies by position, so a reply that is added or moved needs the
  // same change in each row.
  struct Row {
    const char* op;
    Want want[4];
  };
  // A malformed result may have been read into the holder partly before the decoder gave up.
  const Want ok{7, false, kTouched}, fail{0, true, kAny}, keepNoErr{7, false, kUntouched}, keepErr{7, true, kAny};
  // The last two rows differ from the others in the middle columns. With a result that is not
  // JSON, QueryMessage gives count 0 and an error, but QueryTableData gives 7 and an error; with
  // no result at all, QueryTableData even succeeds with 7.
  const std::vector<Row> rows = {
      {"QueryTableRecord", {ok, fail, fail, fail}},   {"QueryMessage", {ok, fail, fail, fail}},
      {"QueryLog", {ok, fail, fail, fail}},           {"QueryDashboard", {ok, fail, fail, fail}},
      {"QueryTableData", {ok, keepNoErr, keepErr, fail}}, {"QueryTableDataByDB", {ok, keepNoErr, keepErr, fail}},
  };
  for (size_t i = 0; i < replies.size(); ++i) {
    Reply r;
    r.status = replies[i].status;
    r.result = replies[i].result;
    r.count = 7;
    ReplyAll(ops, r);
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.op) + ": " + replies[i].name);
      A a;
      // A JSON string that none of the replies decodes to, so any successful decoding changes it
      // and the check below can tell.
      a.result = "untouched";
      Got got = FindOp(ops, row.op).call(api, Context(), a);
      const Want& w = row.want[i];
      ASSERT_TRUE(got.count);
      EXPECT_EQ(*got.count, w.count);
      EXPECT_EQ(static_cast<bool>(got.err), w.err) << got.err.Text();
      // A reply with status false also fails, but with the service's own text, so the decoding
      // prefix is expected only where the status was true.
      if (w.err && replies[i].status) {
        EXPECT_EQ(got.err.Text().rfind("解析请求结果错误, ", 0), 0u) << got.err.Text();
      }
      if (w.holder != kAny) {
        EXPECT_EQ(a.result != "untouched", w.holder == kTouched) << a.result.dump();
      }
    }
    // The backup query writes the caller's count only on success.
    SCOPED_TRACE(std::string("QueryBackup: ") + replies[i].name);
    // QueryBackup stands outside the rows because its marker is -5, not 0. It is called once for
    // each reply.
    A a;
    Got got = FindOp(ops, "QueryBackup").call(api, Context(), a);
    // Only the first reply is a success for this operation. A missing result counts as an error
    // here, unlike in the table data queries, and the count of 7 in the reply is then not passed
    // on.
    EXPECT_EQ(*got.count, i == 0 ? 7 : -5);
    EXPECT_EQ(static_cast<bool>(got.err), i != 0);
  }
}

// The raw operations give the reply's bytes undecoded without a holder, even when they are not
// JSON; with a holder they decode first and give no bytes when that fails. The plain ones
// always decode, so an absent holder fails after the call was made.
TEST_F(CoreOpsTest, RawAndPlainResults) {
  auto ops = AllOps();
  Client& api = NewApi();
  // These operations return a Result with the reply's bytes and take an optional holder besides,
  // so each has two ways to be called.
  const std::vector<std::string> raw = {"GetTableSchema", "GetTableRecord", "GetTableData", "GetLog",
                                        "GetRole",        "GetCatalog",     "GetDept",      "GetApp",
                                        "GetSystemVariable", "GetBackup",  "FindTagByID",  "GetTaskManager",
                                        "GetTableDataByDB"};
  Reply r;
  // This cannot be parsed as JSON, so getting it back unchanged shows that no decoding took place.
  r.result = "not json {";
  ReplyAll(ops, r);
  for (const auto& name : raw) {
    SCOPED_TRACE(name);
    A bare;
    bare.holder = false;
    Got got = FindOp(ops, name).call(api, Context(), bare);
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(*got.bytes, "not json {");
    A held;
    got = FindOp(ops, name).call(api, Context(), held);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.Text().rfind("解析请求结果错误, ", 0), 0u) << got.err.Text();
    // The bytes are withheld once decoding has failed, although the same reply is handed over in
    // full when no holder is given.
    EXPECT_EQ(*got.bytes, "");
  }
  r.result = R"({"k":"v"})";
  ReplyAll(ops, r);
  // With valid JSON and a holder the caller gets both the bytes as they were sent and the decoded
  // value.
  for (const auto& name : {"GetDept", "GetTaskManager"}) {
    SCOPED_TRACE(name);
    A held;
    Got got = FindOp(ops, name).call(api, Context(), held);
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(*got.bytes, R"({"k":"v"})");
    EXPECT_EQ(held.result, nlohmann::json({{"k", "v"}}));
  }
  // These deletes have no raw form: they decode the reply whether or not there is a holder. The
  // error comes from the missing holder alone, since the reply set above is valid JSON.
  for (const auto& name : {"DeleteTableDataByDB", "DeleteSystemVariable", "DeleteTaskManager", "DeleteBackup"}) {
    SCOPED_TRACE(name);
    fake_->ClearJournal();
    A bare;
    bare.holder = false;
    Got got = FindOp(ops, name).call(api, Context(), bare);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.Text(), "解析请求结果错误, json: Unmarshal(nil)");
    // The request had already been sent when the decoding failed, so an error from these
    // operations does not mean that nothing was deleted.
    EXPECT_EQ(CoreCalls().size(), 1u) << "the delete was made";
  }
  // Export and import give the bytes as text, an empty result as an empty text.
  r.result = "";
  ReplyAll(ops, r);
  for (const auto& name : {"ExportBackup", "ImportBackup"}) {
    Got got = FindOp(ops, name).call(api, Context(), A());
    ASSERT_FALSE(got.err) << name << ": " << got.err.Text();
    EXPECT_EQ(*got.bytes, "");
  }
}

// Users leave the client without their secrets, whichever user operation read them.
TEST_F(CoreOpsTest, UsersNeverCarryTheirPasswords) {
  auto ops = AllOps();
  Client& api = NewApi();
  Reply one;
  // The secrets appear under several spellings and at two depths: "password", "passwordSum" and
  // "Password" at the top and "passwordsum" inside the profile. The other members, "tel" in that
  // same profile among them, have to survive.
  one.result = R"({"_id":"u1","name":"Ann","password":"p1","passwordSum":"s1","Password":"p2","profile":{"passwordsum":"s2","tel":"1"}})";
  Reply list;
  list.result = R"([{"_id":"u1","password":"p1"},{"_id":"u2","passwordSum":"s"}])";
  fake_->SetReply("/core.UserService/Get", one);
  fake_->SetReply("/core.UserService/GetCurrentUserInfo", one);
  fake_->SetReply("/core.UserService/Update", one);
  fake_->SetReply("/core.UserService/Query", list);
  const nlohmann::json clean_one = {{"_id", "u1"}, {"name", "Ann"}, {"profile", {{"tel", "1"}}}};
  A a;
  a.token = fake_->IssueToken();
  // Called without a holder, so this looks at the bytes themselves. Here they are not the reply's
  // bytes unchanged: the secrets must be gone from them too. They are parsed before the
  // comparison, so the order of the members and the spacing do not matter.
  auto bytes = api.GetUser(Context(), "p1", "u1", nullptr);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
  EXPECT_EQ(nlohmann::json::parse(*bytes), clean_one);
  for (const char* name : {"GetUser", "GetCurrentUserInfo", "UpdateUser"}) {
    // A fresh copy for each operation, so one result cannot stand in for the next. R() takes the
    // address when the call is made, so it points into the copy.
    A held = a;
    Got got = FindOp(ops, name).call(api, Context(), held);
    ASSERT_FALSE(got.err) << name << ": " << got.err.Text();
    EXPECT_EQ(held.result, clean_one) << name;
  }
  A held = a;
  ASSERT_FALSE(FindOp(ops, "QueryUser").call(api, Context(), held).err);
  EXPECT_EQ(held.result, nlohmann::json::parse(R"([{"_id":"u1"},{"_id":"u2"}])"));
}

// Users held by departments, roles and table schemas leave the client without their secrets;
// the records' other members stay, a table's own column named "password" among them.
TEST_F(CoreOpsTest, UsersHeldByOtherRecordsNeverCarryTheirPasswords) {
  Client& api = NewApi();
  const std::string user = R"({"id":"u1","name":"Ann","password":"p","passwordSum":"s"})";
  const nlohmann::json clean_user = {{"id", "u1"}, {"name", "Ann"}};
  struct Case {
    std::string name;
    std::string method;
    std::string result;
    // Brings both kinds of operation to one shape: the single look-ups return a Result, of which
    // only the error is kept, and the queries return an Error directly. The client is captured by
    // reference and so must outlive the cases.
    std::function<Error(nlohmann::json&)> call;
    nlohmann::json want;
  };
  // The parent department holds users of its own, so cleaning only the outermost list would not be
  // enough.
  const std::string dept = R"({"id":"d1","users":[)" + user + R"(],"parent":{"id":"d0","users":[)" + user + "]}}";
  // The role has a "password" member of its own beside its users. It must stay, so removing every
  // key of that name from the whole document would be wrong.
  const std::string role = R"({"id":"r1","password":"role-own","users":[)" + user + "]}";
  // Users sit in two places here, as the creator and inside the catalog. The schema's "password"
  // is the name of a table column, and losing it would damage the schema.
  const std::string table =
      R"({"id":"t1","creator":)" + user + R"(,"catalog":{"id":"c1","user":)" + user +
      R"(},"schema":{"properties":{"password":{"type":"string"}}}})";
  // A braced list around one JSON object becomes an array with one element, because only lists of
  // key and value pairs turn into objects. So "users" is an array here, as in the reply.
  const nlohmann::json clean_dept = {{"id", "d1"}, {"users", {clean_user}},
                                     {"parent", {{"id", "d0"}, {"users", {clean_user}}}}};
  const nlohmann::json clean_role = {{"id", "r1"}, {"password", "role-own"}, {"users", {clean_user}}};
  const nlohmann::json clean_table = {{"id", "t1"}, {"creator", clean_user},
                                      {"catalog", {{"id", "c1"}, {"user", clean_user}}},
                                      {"schema", {{"properties", {{"password", {{"type", "string"}}}}}}}};
  const std::vector<Case> cases = {
      {"GetDept", "/core.DeptService/Get", dept,
       [&](nlohmann::json& out) { return api.GetDept(Context(), "p1", "d1", &out).error(); }, clean_dept},
      {"QueryDept", "/core.DeptService/Query", "[" + dept + "]",
       [&](nlohmann::json& out) { return api.QueryDept(Context(), "p1", nullptr, &out); },
       nlohmann::json::array({clean_dept})},
      {"GetRole", "/core.RoleService/Get", role,
       [&](nlohmann::json& out) { return api.GetRole(Context(), "p1", "r1", &out).error(); }, clean_role},
      {"QueryRole", "/core.RoleService/Query", "[" + role + "]",
       [&](nlohmann::json& out) { return api.QueryRole(Context(), "p1", nullptr, &out); },
       nlohmann::json::array({clean_role})},
      {"GetTableSchema", "/core.TableSchemaService/Get", table,
       [&](nlohmann::json& out) { return api.GetTableSchema(Context(), "p1", "t1", &out).error(); },
       clean_table},
      {"QueryTableSchema", "/core.TableSchemaService/Query", "[" + table + "]",
       [&](nlohmann::json& out) { return api.QueryTableSchema(Context(), "p1", nullptr, &out); },
       nlohmann::json::array({clean_table})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply;
    reply.result = c.result;
    fake_->SetReply(c.method, reply);
    nlohmann::json out;
    Error e = c.call(out);
    ASSERT_FALSE(e) << e.Text();
    EXPECT_EQ(out, c.want);
  }
}

// The schema query over HTTP: the query document form-encoded as the one parameter "query",
// the project as a request header beside the service token.
TEST_F(CoreOpsTest, RestQueryTableSchemaSendsTheQueryInTheURL) {
  Client& api = NewApi();
  (void)fake_->LoadFixtures(nlohmann::json::parse(R"({"http":{"GET /core/t/schema":{"status":200,"body":{"list":[1]}}}})"));
  nlohmann::json got;
  // The space and the "&" both have a meaning in a query string, so they show whether the value is
  // encoded before it goes into the URL.
  nlohmann::json query = {{"filter", {{"name", "a b&c"}}}};
  Error e = api.RestQueryTableSchema(Context(), "", query, &got);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(got, nlohmann::json::parse(R"({"list":[1]})"));
  auto journal = fake_->Journal();
  ASSERT_FALSE(journal.empty());
  // The newest entry is used because the journal may also hold earlier ones, such as the fetching
  // of the token.
  auto call = journal.back();
  EXPECT_EQ(call.method.rfind("HTTP GET /core/t/schema", 0), 0u) << call.method;
  EXPECT_EQ(call.metadata["x-request-project"], "default");
  EXPECT_EQ(call.metadata["authorization"].rfind("Bearer ", 0), 0u);
  EXPECT_EQ(call.raw, "/core/t/schema?query=%7B%22filter%22%3A%7B%22name%22%3A%22a+b%5Cu0026c%22%7D%7D");
  // Without a query there is no query string.
  ASSERT_FALSE(api.RestQueryTableSchema(Context(), "p1", In(), &got));
  EXPECT_EQ(fake_->Journal().back().raw, "/core/t/schema");
  // A query without JSON form is refused before anything is sent.
  size_t before = fake_->Journal().size();
  Error bad = api.RestQueryTableSchema(Context(), "p1", A::NaN(), &got);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.Text().rfind("序列化查询参数为空, ", 0), 0u) << bad.Text();
  // An unchanged journal size proves that nothing was sent, not even a request for a token.
  EXPECT_EQ(fake_->Journal().size(), before);
}

// Concurrent calls for different users and projects each carry their own token and project.
TEST_F(CoreOpsTest, ConcurrentUserCallsKeepTheirOwnTokens) {
  Reply ok;
  ok.result = "true";
  fake_->SetReply("/core.RoleService/AdminRoleCheck", ok);
  fake_->SetReply("/core.TableDataService/GetWarningFilterIDs", ok);
  Client& api = NewApi();
  constexpr int kUsers = 16;
  std::vector<std::string> tokens;
  // The tokens are issued before any thread starts, so the threads only read the vector and need
  // no lock for it.
  for (int i = 0; i < kUsers; ++i) tokens.push_back(fake_->IssueToken());
  std::vector<std::thread> threads;
  // The threads count their failures instead of asserting, and the number is checked once after
  // they have ended. It is atomic because they may raise it at the same time.
  std::atomic<int> failures{0};
  for (int i = 0; i < kUsers; ++i) {
    // The index is captured by value; by reference, each thread would see the loop variable change
    // while it runs.
    threads.emplace_back([&, i] {
      bool admin = false;
      std::vector<std::string> filter;
      // The project's name carries the user's index, which lets the check below match a journal
      // entry to its token although the calls arrive in no fixed order.
      std::string project = "p" + std::to_string(i);
      nlohmann::json out;
      if (api.AdminRoleCheck(Context(), project, tokens[i], &admin)) ++failures;
      if (api.GetWarningFilterIDs(Context(), project, tokens[i], &out)) ++failures;
    });
  }
  // All threads must have ended before the failures and the journal are read; otherwise calls
  // still under way would be missing from the count of two per user.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  auto calls = CoreCalls();
  ASSERT_EQ(calls.size(), 2u * kUsers);
  for (const auto& c : calls) {
    const std::string& project = c.metadata.at("x-request-project");
    // Turns the project back into the index, "p12" into 12. The call must then carry exactly that
    // user's token, so a token or project shared between calls inside the client would show as a
    // mismatch.
    int i = std::stoi(project.substr(1));
    EXPECT_EQ(c.metadata.at("authorization"), tokens[i]) << c.method << " for " << project;
  }
}

}  // namespace
}  // namespace velqor::apiclient::coreops
