// The core-service operations of the platform API client, one method per remote procedure.
//
// Every method takes the caller's context and the project the call acts for first (empty: the
// project "default"), runs one row of the call engine (call.h) and gives back, by its kind:
//   plain  an Error: the reply's result decoded into `result`;
//   count  Counted: also the reply's count (0 with every error but where noted);
//   raw    Result<std::string>: the reply's result bytes, decoded only when `result` is given;
//   text   Result<std::string>: the result bytes undecoded.
// The argument checks of each method are listed beside it, in the order they run; an absent
// query is sent as the JSON null. The call carries only "x-request-project"; the connection's
// credentials add the service token, except where a method sends a user's token.
//
// Users read from the core service never carry "password" or "passwordSum" out of this client.
//
// Stateless: any number of tasks may call at once; a result holder belongs to one call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "apiclient/coreops/call.h"
#include "apiclient/core/core.h"

namespace velqor::apiclient::coreops {

inline constexpr char kErrBackupRead[] = "读取备份文件错误:%s";
inline constexpr char kErrBackupSend[] = "grpc发送备份文件错误:%s";
inline constexpr char kErrCloseSend[] = "CloseSend错误:%s";
inline constexpr char kErrRecv[] = "stream.Recv错误, %s";
inline constexpr char kErrWrite[] = " w.Write错误, %s";
inline constexpr char kLogBackupResult[] = "res.GetResult():%+v";
inline constexpr char kLogChunkLen[] = "数据长度:%+v";
inline constexpr char kLogWrittenLen[] = "写入数据长度:%+v";
inline constexpr char kPasswordKey[] = "password";
inline constexpr char kIdKey[] = "id";
inline constexpr size_t kUploadChunk = 1024;

// The end of a reader's input (compare with Is).
const Error& EndOfInput();

// A byte source. A read gives the bytes it placed into buf and, beside them, the error that
// ends the input (EndOfInput() at its end); bytes may come together with that error.
class Reader {
 public:
  virtual ~Reader() = default;
  struct Got {
    size_t n = 0;
    Error err;
  };
  virtual Got Read(char* buf, size_t len) = 0;
};

// A byte sink: the count written, and an error when fewer than all were.
class Writer {
 public:
  virtual ~Writer() = default;
  struct Put {
    size_t n = 0;
    Error err;
  };
  virtual Put Write(std::string_view bytes) = 0;
};

class CoreOperations {
 public:
  std::shared_ptr<core::Client> CoreClient;

  // Users, logs and statistics.
  // token empty: "token is empty". The token goes out as "Authorization" in place of the service token.
  Error GetCurrentUserInfo(const Context& ctx, const std::string& projectId, const std::string& token, Out result);
  Error QueryUser(const Context& ctx, const std::string& projectId, const In& query, Out result);
  // id empty: "id为空".
  Result<std::string> GetUser(const Context& ctx, const std::string& projectId, const std::string& id, Out result);
  Error DeleteUser(const Context& ctx, const std::string& projectId, const std::string& id, Out result);
  // id, then updateData.
  Error UpdateUser(const Context& ctx, const std::string& projectId, const std::string& id, const In& updateData, Out result);
  Error ReplaceUser(const Context& ctx, const std::string& projectId, const std::string& id, const In& updateData, Out result);
  Error CreateUser(const Context& ctx, const std::string& projectId, const In& createData, Out result);
  Error CreateLog(const Context& ctx, const std::string& projectId, const In& createData, Out result);
  Error StatsQuery(const Context& ctx, const std::string& projectId, const In& query, Out result);

  // Table schemas, devices and command definitions.
  Error QueryTableSchema(const Context& ctx, const std::string& projectId, const In& query, Out result);
  // groupId empty: "实例组ID为空"; driverId is sent as it is.
  Error QueryTableSchemaDeviceByDriverAndGroup(const Context& ctx, const std::string& projectId, const std::string& driverId,
                                               const std::string& groupId, Out result);
  Error QueryOnlyTableSchemaDeviceByDriverAndGroup(const Context& ctx, const std::string& projectId,
                                                   const std::string& driverId, const std::string& groupId, Out result);
  // groupId, then deviceId ("设备ID为空"); tableId is sent as it is.
  Error FindDevice(const Context& ctx, const std::string& projectId, const std::string& driverId, const std::string& groupId,
                   const std::string& tableId, const std::string& deviceId, Out result);
  Error QueryEmulator(const Context& ctx, const std::string& projectId, Out result);
  Result<std::string> GetTableSchema(const Context& ctx, const std::string& projectId, const std::string& id, Out result);
  Error DeleteTableSchema(const Context& ctx, const std::string& projectId, const std::string& id, Out result);
  Error UpdateTableSchema(const Context& ctx, const std::string& projectId, const std::string& id, const In& updateData, Out result);
  Error ReplaceTableSchema(const Context& ctx, const std::string& projectId, const std::string& id, const In& updateData, Out result);
  Error CreateTableSchema(const Context& ctx, const std::string& projectId, const In& createData, Out result);
  Error FindTableCommandById(const Context& ctx, const std::string& projectId, const std::string& id, Out result);
  // tableId or id empty: "表或记录id为空".
  Error FindTableDataCommandById(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                 const std::string& id, Out result);
  // Over the core service's HTTP interface: GET "/core/t/schema?query=<form-encoded JSON>".
  Error RestQueryTableSchema(const Context& ctx, const std::string& projectId, const In& query, Out result);

  // Table records.
  Counted QueryTableRecord(const Context& ctx, const std::string& projectId, const In& query, Out result);
  Result<std::string> GetTableRecord(const Context& ctx, const std::string& projectId, const std::string& id, Out result);
  Error DeleteTableRecord(const Context& ctx, const std::string& projectId, const std::string& id, Out result);
  Error UpdateTableRecord(const Context& ctx, const std::string& projectId, const std::string& id, const In& updateData, Out result);
  Error ReplaceTableRecord(const Context& ctx, const std::string& projectId, const std::string& id, const In& updateData, Out result);
  Error CreateTableRecord(const Context& ctx, const std::string& projectId, const In& createData, Out result);

  // Table data. tableName empty: "表为空".
  // No result bytes: the count and no error; a failed decoding keeps the count.
  Counted QueryTableData(const Context& ctx, const std::string& projectId, const std::string& tableName, const In& query, Out result);
  // tableId empty: "记录id为空".
  Error QueryTableDataByTableId(const Context& ctx, const std::string& projectId, const std::string& tableId, const In& query, Out result);
  Result<std::string> GetTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                                   const std::string& id, Out result);
  Error DeleteTableData(const Context& ctx, const std::string& projectId, const std::string& tableName, const std::string& id, Out result);
  // The query is encoded before the table is checked.
  Error DeleteManyTableData(const Context& ctx, const std::string& projectId, const std::string& tableName, const In& query, Out result);
  // tableName, updateData, id.
  Error UpdateTableData(const Context& ctx, const std::string& projectId, const std::string& tableName, const std::string& id,
                        const In& updateData, Out result);
  // updateData, tableName, id.
  Error ReplaceTableData(const Context& ctx, const std::string& projectId, const std::string& tableName, const std::string& id,
                         const In& updateData, Out result);
  Error CreateTableData(const Context& ctx, const std::string& projectId, const std::string& tableName, const In& createData, Out result);
  Error CreateManyTableData(const Context& ctx, const std::string& projectId, const std::string& tableName, const In& createData,
                            Out result);

  // Messages, logs, data queries, roles and permission filters.
  Error CreateMessage(const Context& ctx, const std::string& projectId, const In& createData, Out result);
  Counted QueryMessage(const Context& ctx, const std::string& projectId, const In& query, Out result);
  Result<std::string> GetLog(const Context& ctx, const std::string& projectId, const std::string& id, Out result);
  Counted QueryLog(const Context& ctx, const std::string& projectId, const In& query, Out result);
  Error PostLatest(const Context& ctx, const std::string& projectId, const In& createData, Out result);
  Error GetQuery(const Context& ctx, const std::string& projectId, const In& query, Out result);
  Error PostQuery(const Context& ctx, const std::string& projectId, const In& createData, Out result);
  Error QueryRole(const Context& ctx, const std::string& projectId, const In& query, Out result);
  // token empty: "无Token认证信息", before the stub; the user's token is sent.
  Error AdminRoleCheck(const Context& ctx, const std::string& projectId, const std::string& token, Out result);
  Result<std::string> GetRole(const Context& ctx, const std::string& projectId, const std::string& id, Out result);
  // No checks; ids is encoded after the stub is taken, as a query.
  Error FindTableDataDeptByDeptIDs(const Context& ctx, const std::string& projectId, const In& ids, Out result);
  // Query first, then tableName; an absent updateData is sent as null.
  Error UpdateManyTableData(const Context& ctx, const std::string& projectId, const std::string& tableName, const In& query,
                            const In& updateData, Out result);
  // The stub first, then token ("无Token认证信息"); the user's token is sent.
  Error GetWarningFilterIDs(const Context& ctx, const std::string& projectId, const std::string& token, Out result);

  // Catalogues, departments, settings, applications and system variables.
  Error QueryCatalog(const Context& ctx, const std::string& projectId, const In& query, Out result);
  Result<std::string> GetCatalog(const Context& ctx, const std::string& projectId, const std::string& id, Out result);
  Error QueryDept(const Context& ctx, const std::string& projectId, const In& query, Out result);
  Result<std::string> GetDept(const Context& ctx, const std::string& projectId, const std::string& id, Out result);
  Error QuerySetting(const Context& ctx, const std::string& projectId, const In& query, Out result);
  Error QueryApp(const Context& ctx, const std::string& projectId, const In& query, Out result);
  Result<std::string> GetApp(const Context& ctx, const std::string& projectId, const std::string& id, Out result);
  Error QuerySystemVariable(const Context& ctx, const std::string& projectId, const In& query, Out result);
  Result<std::string> GetSystemVariable(const Context& ctx, const std::string& projectId, const std::string& id, Out result);
  Error DeleteSystemVariable(const Context& ctx, const std::string& projectId, const std::string& id, Out result);
  Error UpdateSystemVariable(const Context& ctx, const std::string& projectId, const std::string& id, const In& updateData, Out result);
  Error ReplaceSystemVariable(const Context& ctx, const std::string& projectId, const std::string& id, const In& updateData, Out result);
  Error CreateSystemVariable(const Context& ctx, const std::string& projectId, const In& createData, Out result);

  // Backups. count is written on success only.
  Error QueryBackup(const Context& ctx, const std::string& projectId, const In& query, Out result, int64_t& count);
  // With a holder, the result is logged at info before it is decoded.
  Result<std::string> GetBackup(const Context& ctx, const std::string& projectId, const std::string& id, Out result);
  Error DeleteBackup(const Context& ctx, const std::string& projectId, const std::string& id, Out result);
  Error UpdateBackup(const Context& ctx, const std::string& projectId, const std::string& id, const In& updateData, Out result);
  Result<std::string> ExportBackup(const Context& ctx, const std::string& projectId, const In& query);
  Result<std::string> ImportBackup(const Context& ctx, const std::string& projectId, const In& query);
  // Sends reader's bytes in chunks of at most 1024, one per read, until `size` bytes are sent;
  // the bytes of the read that ends the input are sent too. Then closes the sending side and
  // waits for the core service's reply, whose failure is the upload's. Metadata "password".
  Error UploadBackup(const Context& ctx, const std::string& projectId, const std::string& password, int64_t size,
                     Reader& reader);
  // Writes each received chunk to writer, in order, before receiving the next. A failed write
  // ends the stream at once; what was written stays. Metadata "password" and "id".
  Error DownloadBackup(const Context& ctx, const std::string& projectId, const std::string& id, const std::string& password,
                       Writer& writer);

  // Tags and the task manager. FindTagByID: tableId ("表为空"), then id ("设备id为空").
  Result<std::string> FindTagByID(const Context& ctx, const std::string& projectId, const std::string& tableId, const std::string& id,
                                  Out result);
  Error QueryTaskManager(const Context& ctx, const std::string& projectId, const In& query, Out result);
  Result<std::string> GetTaskManager(const Context& ctx, const std::string& projectId, const std::string& id, Out result);
  Error DeleteTaskManager(const Context& ctx, const std::string& projectId, const std::string& id, Out result);
  Error UpdateTaskManager(const Context& ctx, const std::string& projectId, const std::string& id, const In& updateData, Out result);
  Error ReplaceTaskManager(const Context& ctx, const std::string& projectId, const std::string& id, const In& updateData, Out result);
  Error CreateTaskManager(const Context& ctx, const std::string& projectId, const In& createData, Out result);

  // Table data by database: as their namesakes, on the "ByDB" procedures.
  // tableName, then the stub, then the query; no result bytes: the count; failed decoding keeps it.
  Counted QueryTableDataByDB(const Context& ctx, const std::string& projectId, const std::string& tableName, const In& query,
                             Out result);
  Result<std::string> GetTableDataByDB(const Context& ctx, const std::string& projectId, const std::string& tableName,
                                       const std::string& id, Out result);
  Error DeleteTableDataByDB(const Context& ctx, const std::string& projectId, const std::string& tableName, const std::string& id,
                            Out result);
  Error DeleteManyTableDataByDB(const Context& ctx, const std::string& projectId, const std::string& tableName, const In& query,
                                Out result);
  Error UpdateTableDataByDB(const Context& ctx, const std::string& projectId, const std::string& tableName, const std::string& id,
                            const In& updateData, Out result);
  Error ReplaceTableDataByDB(const Context& ctx, const std::string& projectId, const std::string& tableName, const std::string& id,
                             const In& updateData, Out result);
  Error CreateTableDataByDB(const Context& ctx, const std::string& projectId, const std::string& tableName, const In& createData,
                            Out result);
  Error CreateManyTableDataByDB(const Context& ctx, const std::string& projectId, const std::string& tableName,
                                const In& createData, Out result);
  // Only tableName is checked; the list (null when absent) goes in data, query stays empty.
  Error UpdateManyTableDataByDB(const Context& ctx, const std::string& projectId, const std::string& tableName,
                                const In& updateDataList, Out result);

  // Dashboards.
  Error CreateDashboard(const Context& ctx, const std::string& projectId, const In& createData, Out result);
  Counted QueryDashboard(const Context& ctx, const std::string& projectId, const In& query, Out result);

 private:
  core::Client& holder() const { return *CoreClient; }
};

}  // namespace velqor::apiclient::coreops
