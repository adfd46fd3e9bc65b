// The typed operations of the platform API client on the platform's other services: the flow
// engine, flows, reports, warnings, data services, live video, the driver service, projects
// and algorithms. Each runs one pattern of the call skeleton (call.h) with the error style
// named beside it; the deviations from the pattern are listed with the operation. The holders
// are set by NewClient; every operation asks its holder for its stub on each call.
//
// Stateless: any number of tasks may call at once; a result holder belongs to one call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "apiclient/algorithm/algorithm.h"
#include "apiclient/dataservice/dataservice.h"
#include "apiclient/driver/driver.h"
#include "apiclient/engine/engine.h"
#include "apiclient/flow/flow.h"
#include "apiclient/live/live.h"
#include "apiclient/report/report.h"
#include "apiclient/spm/spm.h"
#include "apiclient/svcops/call.h"
#include "apiclient/warning/warning.h"
#include "service/interfaces/data_aquisition.h"

namespace velqor::apiclient::svcops {

inline constexpr char kErrVariables[] = "序列化变量错误,%s";
inline constexpr char kErrFlowRun[] = "流程执行错误,%s";
inline constexpr char kErrHeaders[] = "headers序列化失败";
inline constexpr char kErrUpdateEncodeCause[] = "marshal 更新数据错误,%s";
inline constexpr char kErrKeyEmpty[] = "key为空";
inline constexpr char kErrProxyDataEmpty[] = "请求数据为空";
inline constexpr char kErrProxyEncode[] = "序列化请求数据错误,%s";
inline constexpr char kErrAlgorithm[] = "算法服务调用失败, %s";
inline constexpr char kLogAlgorithm[] = "算法服务grpc响应错误: %+v";
inline constexpr char kProjectPath[] = "/spm/project";

using ProxyResult = service::interfaces::ProxyResult;
// The variables of a flow job; absent: sent as null.
using Variables = std::optional<std::map<std::string, nlohmann::json>>;

class ServiceOperations {
 public:
  std::shared_ptr<spm::Client> SpmClient;
  std::shared_ptr<flow::Client> FlowClient;
  std::shared_ptr<warning::Client> WarningClient;
  std::shared_ptr<driver::Client> DriverClient;
  std::shared_ptr<dataservice::Client> DataServiceClient;
  std::shared_ptr<engine::Client> FlowEngineClient;
  std::shared_ptr<report::Client> ReportClient;
  std::shared_ptr<live::Client> LiveClient;
  std::shared_ptr<algorithm::Client> AlgorithmClient;

  // Flow engine. The project goes out unchanged (empty stays empty) in the metadata and the
  // request; no reply is judged. Encoding "序列化变量错误,%s" comes before the stub; a failed
  // call is "流程执行错误,%s".
  Result<::engine::RunResponse> Run(const Context& ctx, const std::string& projectId, const std::string& config,
                                    const std::string& element, const Variables& variables);
  Error Resume(const Context& ctx, const std::string& projectId, const std::string& jobId, const std::string& elementId,
               const Variables& variables);
  Error Fail(const Context& ctx, const std::string& projectId, const std::string& jobId, const std::string& elementId,
             const std::string& errorMessage);

  // Driver service. BatchCommand: create pattern, "marshal 插入数据为空", style B.
  Error BatchCommand(const Context& ctx, const std::string& projectId, const In& data, Out result);
  // The stub, then data ("更新数据为空", "marshal 更新数据为空"); the id is not checked; style B.
  Error ChangeCommand(const Context& ctx, const std::string& projectId, const std::string& id, const In& data, Out result);
  // The stub, data ("数据为空"), headers when present ("headers序列化失败"), data encoded
  // ("数据为空"); the project ("default" when empty) also in the request; style B.
  Error HttpProxy(const Context& ctx, const std::string& projectId, const std::string& typeId, const std::string& groupId,
                  const In& headers, const In& data, Out result);
  // Driver instances: style A throughout; the query gives no count.
  Error QueryDriverInstance(const Context& ctx, const std::string& projectId, const In& query, Out result);
  Result<std::string> GetDriverInstance(const Context& ctx, const std::string& projectId, const std::string& id, Out result);
  Error DeleteDriverInstance(const Context& ctx, const std::string& projectId, const std::string& id, Out result);
  Error UpdateDriverInstance(const Context& ctx, const std::string& projectId, const std::string& id, const In& updateData,
                             Out result);
  Error ReplaceDriverInstance(const Context& ctx, const std::string& projectId, const std::string& id, const In& updateData,
                              Out result);

  // Data service, style B. Create-many: "插入数据为空", "marshal 插入数据为空", the count, the
  // result not read. Update and replace: "更新数据为空", "marshal 更新数据错误,%s", no id check,
  // nothing decoded. Delete: no id check. Delete-many: the filter encoded first, the count.
  Counted QueryDataGroup(const Context& ctx, const std::string& projectId, const In& query, Out result);
  Counted CreateDataGroups(const Context& ctx, const std::string& projectId, const In& createData, Out result);
  Error ReplaceDataGroup(const Context& ctx, const std::string& projectId, const std::string& id, const In& createData);
  Error UpdateDataGroup(const Context& ctx, const std::string& projectId, const std::string& id, const In& createData);
  Error DeleteDataGroup(const Context& ctx, const std::string& projectId, const std::string& id);
  Counted DeleteManyDataGroups(const Context& ctx, const std::string& projectId, const In& filter);
  Counted QueryDataInterface(const Context& ctx, const std::string& projectId, const In& query, Out result);
  Counted CreateDataInterfaces(const Context& ctx, const std::string& projectId, const In& createData, Out result);
  Error ReplaceDataInterface(const Context& ctx, const std::string& projectId, const std::string& id, const In& createData);
  Error UpdateDataInterface(const Context& ctx, const std::string& projectId, const std::string& id, const In& createData);
  Error DeleteDataInterface(const Context& ctx, const std::string& projectId, const std::string& id);
  Counted DeleteManyDataInterfaces(const Context& ctx, const std::string& projectId, const In& filter);
  // "key为空", "请求数据为空" (an empty map passes), the stub, "序列化请求数据错误,%s"; style C.
  // Any reply with status true is a success, whatever HTTP status it carries.
  Result<ProxyResult> DataInterfaceProxy(const Context& ctx, const std::string& projectId, const std::string& key,
                                         const std::optional<std::map<std::string, nlohmann::json>>& data);

  // Live video: the create pattern, style B; the reply's result bytes are the stream path.
  Result<std::string> RtspPull(const Context& ctx, const std::string& projectId, const In& createData);

  // Flows, flow tasks and trigger records.
  Error CreateFlowTask(const Context& ctx, const std::string& projectId, const In& createData, Out result);       // B
  Result<std::string> GetFlowTask(const Context& ctx, const std::string& projectId, const std::string& id, Out result);  // B
  Counted QueryFlowTask(const Context& ctx, const std::string& projectId, const In& query, Out result);         // B
  Error BatchCreateFlowTask(const Context& ctx, const std::string& projectId, const In& createData, Out result);  // B
  Error DeleteFlowTask(const Context& ctx, const std::string& projectId, const std::string& id, Out result);      // A
  Error UpdateFlowTask(const Context& ctx, const std::string& projectId, const std::string& id, const In& updateData,
                       Out result);                                                                                // A
  Error UpdateFlowTaskFilter(const Context& ctx, const std::string& projectId, const In& query, const In& updateData);  // A
  Error ReplaceFlowTask(const Context& ctx, const std::string& projectId, const std::string& id, const In& updateData,
                        Out result);                                                                               // A
  Counted QueryFlow(const Context& ctx, const std::string& projectId, const In& query, Out result);             // B
  Result<std::string> GetFlow(const Context& ctx, const std::string& projectId, const std::string& id, Out result);  // B
  // B; its update data failing to encode reads "序列化更新数据为空".
  Error UpdateFlow(const Context& ctx, const std::string& projectId, const std::string& id, const In& updateData, Out result);
  Error BatchCreateFlow(const Context& ctx, const std::string& projectId, const In& createData, Out result);        // B
  Error CreateFlowTriggerRecord(const Context& ctx, const std::string& projectId, const In& createData, Out result);  // B
  Error DeleteFlow(const Context& ctx, const std::string& projectId, const std::string& id, Out result);            // A
  Error ReplaceFlow(const Context& ctx, const std::string& projectId, const std::string& id, const In& updateData,
                    Out result);                                                                                   // A

  // Reports and report copies: reads and creations style B, the rest style A.
  Counted QueryReport(const Context& ctx, const std::string& projectId, const In& query, Out result);
  Result<std::string> GetReport(const Context& ctx, const std::string& projectId, const std::string& id, Out result);
  Error BatchCreateReport(const Context& ctx, const std::string& projectId, const In& createData, Out result);
  Error DeleteReport(const Context& ctx, const std::string& projectId, const std::string& id, Out result);
  Error UpdateReport(const Context& ctx, const std::string& projectId, const std::string& id, const In& updateData, Out result);
  Error ReplaceReport(const Context& ctx, const std::string& projectId, const std::string& id, const In& updateData, Out result);
  Error CreateReport(const Context& ctx, const std::string& projectId, const In& createData, Out result);
  Counted QueryReportCopy(const Context& ctx, const std::string& projectId, const In& query, Out result);
  Error BatchCreateReportCopy(const Context& ctx, const std::string& projectId, const In& createData, Out result);
  Error DeleteReportCopy(const Context& ctx, const std::string& projectId, const std::string& id, Out result);
  Error UpdateReportCopy(const Context& ctx, const std::string& projectId, const std::string& id, const In& updateData,
                         Out result);
  Error ReplaceReportCopy(const Context& ctx, const std::string& projectId, const std::string& id, const In& updateData,
                          Out result);

  // Warnings (style B) and rules (reads and creations B, the rest A). The archive goes out
  // unchanged. QueryWarn sends a non-empty user token as "Authorization" in place of the
  // service token; an empty one sends no such entry, so the call carries the service token.
  Counted QueryWarn(const Context& ctx, const std::string& projectId, const std::string& token, const std::string& archive,
                    const In& query, Out result);
  Result<std::string> GetWarn(const Context& ctx, const std::string& projectId, const std::string& archive,
                              const std::string& id, Out result);
  Error CreateWarn(const Context& ctx, const std::string& projectId, const In& createData, Out result);
  Error BatchCreateWarn(const Context& ctx, const std::string& projectId, const In& createData, Out result);
  Counted QueryRule(const Context& ctx, const std::string& projectId, const In& query, Out result);
  Error BatchCreateRule(const Context& ctx, const std::string& projectId, const In& createData, Out result);
  Error DeleteRule(const Context& ctx, const std::string& projectId, const std::string& id, Out result);
  Error UpdateRule(const Context& ctx, const std::string& projectId, const std::string& id, const In& updateData, Out result);
  Error ReplaceRule(const Context& ctx, const std::string& projectId, const std::string& id, const In& updateData, Out result);

  // Projects and project settings: no project, no metadata of their own (the caller's context
  // goes out as it is), style B, no counts. QueryProject and QueryPmSetting take the stub
  // ("获取客户端错误, %s") before encoding the query; QueryProject and QueryProjectAvailable
  // report a failed call as ", %s".
  Error QueryProject(const Context& ctx, const In& query, Out result);
  Error QueryProjectAvailable(const Context& ctx, Out result);
  // GET "/spm/project", the query as the form-encoded parameter "query" when present; the HTTP
  // client's errors come back unchanged.
  Error RestQueryProject(const Context& ctx, const In& query, Out result);
  Result<std::string> GetProject(const Context& ctx, const std::string& id, Out result);
  Error DeleteProject(const Context& ctx, const std::string& id, Out result);
  Error UpdateProject(const Context& ctx, const std::string& id, const In& updateData, Out result);
  Error ReplaceProject(const Context& ctx, const std::string& id, const In& updateData, Out result);
  Error CreateProject(const Context& ctx, const In& createData, Out result);
  Error QueryPmSetting(const Context& ctx, const In& query, Out result);

  // Algorithms: the stub, data ("数据为空" absent or unencodable), the call; success is code
  // 200 whatever the status; otherwise "算法服务调用失败, %s" (status 400, the reply's code),
  // logged with the whole reply.
  Result<std::string> AlgorithmRunById(const Context& ctx, const std::string& projectId, const std::string& id, const In& data);
};

}  // namespace velqor::apiclient::svcops
