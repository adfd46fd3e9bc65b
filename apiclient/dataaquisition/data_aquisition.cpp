/*
 * Routes requests that name their target by a string to typed Client operations, and rewrites
 * failures as text messages. Each verb has a static table whose rows join a kind to a message
 * format and a function; small templates give Client methods the signature their table expects. A
 * facade method finds the row, wraps the JSON pointers as In and Out, calls the function and
 * formats any error. A kind without a row yields an empty success and never reaches the Client.
 * Methods for table records skip the lookup and call the Client directly. The shared Client is the
 * facade's only state.
 */
#include "apiclient/dataaquisition/data_aquisition.h"

#include <functional>
#include <string_view>

#include "errors/format.h"

namespace velqor::apiclient::dataaquisition {

namespace {

using service::interfaces::Json;
using service::interfaces::ProxyResult;
using coreops::Counted;
using coreops::In;
using coreops::Out;

// A null pointer becomes a default In, which keeps "no input given" apart from an input that is
// itself a JSON null.
In InOf(const Json* v) { return v ? In(*v) : In(); }

// The typed operation's error as the facade reports it: text only.
Error Fail(const char* format, const Error& e) { return errors::New(Sprintf(format, e.Text())); }

using GetFn = Result<std::string> (*)(Client&, const Context&, const std::string&, const std::string&, Out);
using QueryFn = Counted (*)(Client&, const Context&, const std::string&, const In&, Out);
using PostFn = Error (*)(Client&, const Context&, const std::string&, const In&, Out);
using ChangeFn = Error (*)(Client&, const Context&, const std::string&, const std::string&, const In&, Out);
using IdFn = Error (*)(Client&, const Context&, const std::string&, const std::string&, Out);

// Fn is the function pointer type, so one template serves every verb's table. The format needs
// exactly one %s, because Fail supplies exactly one argument.
template <class Fn>
struct Row {
  std::string_view kind;
  const char* format;
  Fn fn;
};

// Scans in order and matches exactly, including case: "flowTask" is found where "flowtask" is not.
// The first match wins, so a second row with the same kind would never be reached. Null means an
// unknown kind, and callers must test for it; otherwise the pointer refers to a static table and
// stays valid.
template <class Fn, size_t N>
const Row<Fn>* Find(const Row<Fn> (&rows)[N], const std::string& kind) {
  for (const auto& r : rows) {
    if (r.kind == kind) return &r;
  }
  return nullptr;
}

// Query rows whose typed operation gives no count (or whose count the facade drops).
template <auto M>
Counted NoCount(Client& c, const Context& ctx, const std::string& p, const In& q, Out r) {
  // The zero is a filler, not a measurement: a successful query that found records still reports
  // 0.
  return {0, std::invoke(M, c, ctx, p, q, r)};
}
template <auto M>
Counted DropCount(Client& c, const Context& ctx, const std::string& p, const In& q, Out r) {
  // M already returns a Counted here, unlike in NoCount, so its error has to be picked out. The
  // records still arrive through r.
  Counted got = std::invoke(M, c, ctx, p, q, r);
  return {0, got.err};
}
// The count passes through unchanged and becomes the value returned by the facade's Query.
template <auto M>
Counted KeepCount(Client& c, const Context& ctx, const std::string& p, const In& q, Out r) {
  return std::invoke(M, c, ctx, p, q, r);
}
// The deduced return type lets this adapter fill both GetFn rows, where M returns a string result,
// and IdFn rows, where it returns an Error. A row whose method returns something else does not
// compile.
template <auto M>
auto ById(Client& c, const Context& ctx, const std::string& p, const std::string& id, Out r) {
  return std::invoke(M, c, ctx, p, id, r);
}
// Each instantiation is an ordinary function with the method fixed at compile time, so its address
// fits a row, which a member pointer would not.
template <auto M>
Error Posted(Client& c, const Context& ctx, const std::string& p, const In& d, Out r) {
  return std::invoke(M, c, ctx, p, d, r);
}
template <auto M>
Error Changed(Client& c, const Context& ctx, const std::string& p, const std::string& id, const In& d, Out r) {
  return std::invoke(M, c, ctx, p, id, d, r);
}

// To add a kind, add a row: the facade's Get needs no change.
const Row<GetFn> kGet[] = {
    {"dept", "调用部门详情grpc错误,%s", ById<&Client::GetDept>},
    {"role", "调用角色详情grpc错误,%s", ById<&Client::GetRole>},
    {"table", "调用表详情grpc错误,%s", ById<&Client::GetTableSchema>},
    {"user", "调用用户详情grpc错误,%s", ById<&Client::GetUser>},
    {"flow", "调用流程详情grpc错误,%s", ById<&Client::GetFlow>},
    {"flowTask", "调用流程任务详情grpc错误,%s", ById<&Client::GetFlowTask>},
    {"systemVariable", "调用系统变量详情grpc错误,%s", ById<&Client::GetSystemVariable>},
    {"report", "调用报表详情grpc错误,%s", ById<&Client::GetReport>},
    {"warning", "调用报警详情grpc错误,%s",
     [](Client& c, const Context& ctx, const std::string& p, const std::string& id, Out r) {
       // GetWarn takes an archive before the id, one argument more than GetFn allows, so a lambda
       // fills it in. It must stay free of captures to convert to a function pointer. Callers that
       // need to choose the archive use the facade's own GetWarn.
       return c.GetWarn(ctx, p, "", id, r);
     }},
    {"taskManager", "调用任务管理详情grpc错误,%s", ById<&Client::GetTaskManager>},
};

// The adapter decides what count a caller sees. If the Client counts 12 flows, Query returns 12
// for "flow"; for "user" it returns 0 however many were found. A 0 therefore does not prove that
// there were no records.
const Row<QueryFn> kQuery[] = {
    {"setting", "调用系统配置grpc错误,%s", NoCount<&Client::QuerySetting>},
    {"table", "调用表grpc错误,%s", NoCount<&Client::QueryTableSchema>},
    {"user", "调用用户grpc错误,%s", NoCount<&Client::QueryUser>},
    {"flow", "调用流程grpc错误,%s", KeepCount<&Client::QueryFlow>},
    {"rule", "调用报警规则grpc错误,%s", KeepCount<&Client::QueryRule>},
    {"systemVariable", "调用系统变量grpc错误,%s", NoCount<&Client::QuerySystemVariable>},
    {"warning", "调用报警 grpc错误,%s",
     [](Client& c, const Context& ctx, const std::string& p, const In& q, Out r) {
       // Token and archive are fixed for this kind and the count is dropped; the facade's
       // QueryWarn takes both from the caller and returns the count.
       Counted got = c.QueryWarn(ctx, p, "", "", q, r);
       return Counted{0, got.err};
     }},
    {"flowTask", "调用流程任务 grpc错误,%s", KeepCount<&Client::QueryFlowTask>},
    {"report", "调用报表grpc错误,%s", KeepCount<&Client::QueryReport>},
    {"reportCopy", "调用报表副本grpc错误,%s", KeepCount<&Client::QueryReportCopy>},
    {"statsQuery", "调用在线设备统计grpc错误,%s", NoCount<&Client::StatsQuery>},
    {"message", "调用站内信grpc错误,%s", KeepCount<&Client::QueryMessage>},
    {"log", "调用日志grpc错误,%s", KeepCount<&Client::QueryLog>},
    {"taskManager", "调用任务管理grpc错误,%s", NoCount<&Client::QueryTaskManager>},
    {"dashboard", "调用画面grpc错误,%s", DropCount<&Client::QueryDashboard>},
};

// Some rows do not store anything by their own messages: dataLatest and dataQuery are queries that
// take their conditions as posted data and answer through result. Batch kinds are separate rows,
// so "flowBatch" being here does not make "flow" valid.
const Row<PostFn> kPost[] = {
    {"flowTriggerRecord", "调用流程触发记录存储grpc错误,%s", Posted<&Client::CreateFlowTriggerRecord>},
    {"table", "调用表存储grpc错误,%s", Posted<&Client::CreateTableSchema>},
    {"dataLatest", "调用最新数据查询grpc错误,%s", Posted<&Client::PostLatest>},
    {"dataQuery", "调用历史数据查询grpc错误,%s", Posted<&Client::PostQuery>},
    {"flowTask", "调用流程任务存储grpc错误,%s", Posted<&Client::CreateFlowTask>},
    {"warning", "调用报警存储grpc错误,%s", Posted<&Client::CreateWarn>},
    {"systemVariable", "调用系统变量存储grpc错误,%s", Posted<&Client::CreateSystemVariable>},
    {"report", "调用报表存储grpc错误,%s", Posted<&Client::CreateReport>},
    {"reportBatch", "调用报表批量存储grpc错误,%s", Posted<&Client::BatchCreateReport>},
    {"reportCopyBatch", "调用报表副本存储grpc错误,%s", Posted<&Client::BatchCreateReportCopy>},
    {"flowBatch", "调用流程批量存储grpc错误,%s", Posted<&Client::BatchCreateFlow>},
    {"flowTaskBatch", "调用流程任务批量grpc错误,%s", Posted<&Client::BatchCreateFlowTask>},
    {"warningBatch", "调用报警批量grpc错误,%s", Posted<&Client::BatchCreateWarn>},
    {"ruleBatch", "调用报警规则批量grpc错误,%s", Posted<&Client::BatchCreateRule>},
    {"taskManager", "调用任务管理存储grpc错误,%s", Posted<&Client::CreateTaskManager>},
    {"message", "调用站内信存储grpc错误,%s", Posted<&Client::CreateMessage>},
    {"dashboard", "调用画面存储grpc错误,%s", Posted<&Client::CreateDashboard>},
};

// The tables are independent of each other. "table" has a row in kDelete but none here, so Update
// with that kind does nothing and reports success.
const Row<ChangeFn> kUpdate[] = {
    {"flow", "调用流程修改grpc错误,%s", Changed<&Client::UpdateFlow>},
    {"systemVariable", "调用系统变量修改grpc错误,%s", Changed<&Client::UpdateSystemVariable>},
    {"taskManager", "调用任务管理修改grpc错误,%s", Changed<&Client::UpdateTaskManager>},
};

const Row<IdFn> kDelete[] = {
    {"table", "调用表删除grpc错误,%s", ById<&Client::DeleteTableSchema>},
    {"systemVariable", "调用系统变量删除grpc错误,%s", ById<&Client::DeleteSystemVariable>},
    {"taskManager", "调用任务管理删除grpc错误,%s", ById<&Client::DeleteTaskManager>},
};

const Row<ChangeFn> kReplace[] = {
    {"taskManager", "调用任务管理替换grpc错误,%s", Changed<&Client::ReplaceTaskManager>},
};

// These rows are keyed by permission type, not by table name. They share IdFn with kDelete because
// both calls need just one id.
const Row<IdFn> kPermission[] = {
    {"adminRoleCheck", "调用超管权限检测grpc错误,%s", ById<&Client::AdminRoleCheck>},
    {"warningFilter", "调用查询当前登录用户报警权限数据详情grpc错误,%s", ById<&Client::GetWarningFilterIDs>},
};

// Argument order differs between the two groups of methods: those that look up a kind take it
// before the project, while those for table records take the project before the table id. All are
// strings, so a swap still compiles.
class dataAquisitionClient final : public service::interfaces::DataAquisitionClient {
 public:
  // The client must not be null, as c() dereferences it without a test.
  explicit dataAquisitionClient(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  Error BatchCommand(const Context& ctx, const std::string& project, const Json* data, Json* result) override {
    // The holder must be a named local that outlives the call, because the Out made from it points
    // either to the caller's JSON or into the holder itself.
    Holder h(result);
    return Wrap("调用BatchCommand grpc错误,%s", c().BatchCommand(ctx, project, InOf(data), h.out()));
  }
  Error ChangeCommand(const Context& ctx, const std::string& project, const std::string& id, const Json* data,
                      Json* result) override {
    Holder h(result);
    return Wrap("调用ChangeCommand grpc错误,%s", c().ChangeCommand(ctx, project, id, InOf(data), h.out()));
  }
  Result<ProxyResult> DataSourceProxy(const Context& ctx, const std::string& project, const std::string& opName,
                                      const std::map<std::string, Json>* data) override {
    // A null map leaves body unset, while an empty map gives a body that is set but has no
    // entries. The caller's map is copied.
    std::optional<std::map<std::string, Json>> body;
    if (data) body = *data;
    auto r = c().DataInterfaceProxy(ctx, project, opName, body);
    if (!r.ok()) return Fail("调用数据接口grpc错误,%s", r.error());
    return r;
  }
  Error Delete(const Context& ctx, const std::string& tableName, const std::string& project, const std::string& id,
               Json* result) override {
    const auto* row = Find(kDelete, tableName);
    // An unknown kind counts as success and leaves result untouched, so the caller cannot tell it
    // from a delete that was carried out.
    if (!row) return {};
    Holder h(result);
    return Wrap(row->format, row->fn(c(), ctx, project, id, h.out()));
  }
  Error DeleteData(const Context& ctx, const std::string& project, const std::string& tableID, const std::string& id,
                   Json* result) override {
    Holder h(result);
    return Wrap("调用表记录删除grpc错误,%s", c().DeleteTableData(ctx, project, tableID, id, h.out()));
  }
  Error DeleteManyData(const Context& ctx, const std::string& project, const std::string& tableID, const Json* query,
                       Json* result) override {
    Holder h(result);
    return Wrap("调用表记录批量删除 grpc错误,%s", c().DeleteManyTableData(ctx, project, tableID, InOf(query), h.out()));
  }
  Result<std::string> Get(const Context& ctx, const std::string& tableName, const std::string& project,
                          const std::string& id, Json* result) override {
    const auto* row = Find(kGet, tableName);
    // An unknown kind gives an empty string, not an error.
    if (!row) return std::string();
    // The caller's pointer is passed on directly, null included, without a Holder; the reply also
    // comes back as the returned string.
    return Bytes(row->format, row->fn(c(), ctx, project, id, Out(result)));
  }
  Result<std::string> GetData(const Context& ctx, const std::string& project, const std::string& tableID,
                              const std::string& id, Json* result) override {
    return Bytes("调用表记录详情grpc错误,%s", c().GetTableData(ctx, project, tableID, id, Out(result)));
  }
  Error GetPermissionFilter(const Context& ctx, const std::string& permissionType, const std::string& project,
                            const std::string& id, Json* result) override {
    const auto* row = Find(kPermission, permissionType);
    if (!row) return {};
    Holder h(result);
    return Wrap(row->format, row->fn(c(), ctx, project, id, h.out()));
  }
  Result<std::string> GetWarn(const Context& ctx, const std::string& project, const std::string& archive,
                              const std::string& id, Json* result) override {
    return Bytes("调用报警详情grpc错误,%s", c().GetWarn(ctx, project, archive, id, Out(result)));
  }
  Error Post(const Context& ctx, const std::string& tableName, const std::string& project, const Json* data,
             Json* result) override {
    const auto* row = Find(kPost, tableName);
    if (!row) return {};
    Holder h(result);
    return Wrap(row->format, row->fn(c(), ctx, project, InOf(data), h.out()));
  }
  Error PostData(const Context& ctx, const std::string& project, const std::string& tableID, const Json* data,
                 Json* result) override {
    Holder h(result);
    return Wrap("调用表记录存储grpc错误,%s", c().CreateTableData(ctx, project, tableID, InOf(data), h.out()));
  }
  Result<int64_t> Query(const Context& ctx, const std::string& tableName, const std::string& project, const Json* query,
                        Json* result) override {
    const auto* row = Find(kQuery, tableName);
    // This 0 looks the same as the one from kinds whose count is dropped.
    if (!row) return int64_t{0};
    Holder h(result);
    Counted got = row->fn(c(), ctx, project, InOf(query), h.out());
    // On failure the count is discarded, so the caller gets either a count or an error.
    if (got.err) return Fail(row->format, got.err);
    return got.count;
  }
  Error QueryData(const Context& ctx, const std::string& project, const std::string& tableID, const Json* query,
                  Json* result) override {
    Holder h(result);
    Counted got = c().QueryTableData(ctx, project, tableID, InOf(query), h.out());
    // This method returns only an Error, so the count from the Client goes no further.
    return Wrap("调用表记录grpc错误,%s", got.err);
  }
  Result<int64_t> QueryWarn(const Context& ctx, const std::string& project, const std::string& token,
                            const std::string& archive, const Json* query, Json* result) override {
    Holder h(result);
    Counted got = c().QueryWarn(ctx, project, token, archive, InOf(query), h.out());
    if (got.err) return Fail("调用报警grpc错误,%s", got.err);
    return got.count;
  }
  Error Replace(const Context& ctx, const std::string& tableName, const std::string& project, const std::string& id,
                const Json* data, Json* result) override {
    const auto* row = Find(kReplace, tableName);
    if (!row) return {};
    Holder h(result);
    return Wrap(row->format, row->fn(c(), ctx, project, id, InOf(data), h.out()));
  }
  Error ReplaceData(const Context& ctx, const std::string& project, const std::string& tableID, const std::string& id,
                    const Json* data, Json* result) override {
    Holder h(result);
    return Wrap("调用表记录替换grpc错误,%s", c().ReplaceTableData(ctx, project, tableID, id, InOf(data), h.out()));
  }
  Error SaveManyData(const Context& ctx, const std::string& project, const std::string& tableID, const Json* query,
                     Json* result) override {
    Holder h(result);
    // Despite its name, query is the input handed to CreateManyTableData, not a filter.
    return Wrap("调用表记录批量增加 grpc错误,%s", c().CreateManyTableData(ctx, project, tableID, InOf(query), h.out()));
  }
  Error Update(const Context& ctx, const std::string& tableName, const std::string& project, const std::string& id,
               const Json* data, Json* result) override {
    const auto* row = Find(kUpdate, tableName);
    if (!row) return {};
    Holder h(result);
    return Wrap(row->format, row->fn(c(), ctx, project, id, InOf(data), h.out()));
  }
  Error UpdateData(const Context& ctx, const std::string& project, const std::string& tableID, const std::string& id,
                   const Json* data, Json* result) override {
    Holder h(result);
    return Wrap("调用表记录修改grpc错误,%s", c().UpdateTableData(ctx, project, tableID, id, InOf(data), h.out()));
  }
  Error UpdateManyData(const Context& ctx, const std::string& project, const std::string& tableID, const Json* query,
                       const Json* data, Json* result) override {
    Holder h(result);
    // Both inputs have the same type, so swapping the query and the data would compile unnoticed.
    return Wrap("调用表记录批量修改 grpc错误,%s",
                c().UpdateManyTableData(ctx, project, tableID, InOf(query), InOf(data), h.out()));
  }

 private:
  // A holder that always exists: the caller's, or one whose value is dropped.
  class Holder {
   public:
    // When the caller passes null, p_ points at this object's own scratch_. A copied Holder would
    // then still point into the original, so holders are meant to stay where they are built.
    explicit Holder(Json* caller) : p_(caller ? caller : &scratch_) {}
    // The pointer is never null here, even when the caller's was.
    Out out() { return Out(p_); }

   private:
    Json scratch_;
    Json* p_;
  };

  // The remote call has already run as the argument e. With the text "timeout", the format
  // "调用表记录grpc错误,%s" gives "调用表记录grpc错误,timeout"; without an error the format is not used.
  static Error Wrap(const char* format, const Error& e) { return e ? Fail(format, e) : Error(); }
  // Does for string results what Wrap does for plain errors. Since r is taken by value, a
  // successful string is moved out, not copied.
  static Result<std::string> Bytes(const char* format, Result<std::string> r) {
    if (!r.ok()) return Fail(format, r.error());
    return r;
  }
  // A const shared_ptr still gives a non-const Client, so const here does not protect the client
  // from change.
  Client& c() const { return *client_; }

  // Shared ownership keeps the Client alive at least as long as this facade.
  std::shared_ptr<Client> client_;
};

}  // namespace

// The class sits in an unnamed namespace, so code elsewhere gets an instance through this function
// and sees only the interface.
std::shared_ptr<service::interfaces::DataAquisitionClient> NewDataAquisitionClient(std::shared_ptr<Client> client) {
  return std::make_shared<dataAquisitionClient>(std::move(client));
}

}  // namespace velqor::apiclient::dataaquisition
