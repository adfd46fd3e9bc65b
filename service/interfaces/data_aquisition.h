// The one narrow door through which the flow triggers and their record caches reach the
// platform's records: operations picked by a kind name ("table", "flow", "warning", ...) and
// fixed operations on the records of one table.
//
// Contract of every implementation:
//   - A kind name is compared whole, byte for byte, case-sensitive. A name outside an
//     operation's table is no failure: nothing is called, `result` is not touched and the zero
//     results (no bytes, count 0) come back with no error.
//   - A failure is a plain error (text only: no code, no HTTP status, no cause) whose text
//     names the kind and the operation: "调用" + word + "grpc错误," + the typed operation's text.
//   - Values: `data` and `query` may be null (absent: no value at all); `result` may be null
//     (no holder). Get, GetData and GetWarn without a holder give the reply's bytes undecoded;
//     every other operation always decodes the reply's result, so a result that is not JSON
//     fails even without a holder.
//   - Nothing is logged or retried. Implementations hold no mutable state and are safe for
//     concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "errors/error.h"
#include "json/json.h"

namespace velqor::service::interfaces {

// What a data interface answered through the data service.
struct ProxyResult {
  int32_t Code = 0;     // the HTTP status the data interface returned
  std::string Headers;  // its headers, as the data service encodes them
  std::string Body;     // its body
  VELQOR_FIELDS(ProxyResult, VELQOR_F(Code, "code"), VELQOR_F(Headers, "headers", json::Bytes),
                VELQOR_F(Body, "body", json::Bytes))
};

using Json = nlohmann::json;

class DataAquisitionClient {
 public:
  virtual ~DataAquisitionClient() = default;

  virtual Error BatchCommand(const Context& ctx, const std::string& project, const Json* data, Json* result) = 0;
  virtual Error ChangeCommand(const Context& ctx, const std::string& project, const std::string& id, const Json* data,
                              Json* result) = 0;
  virtual Result<ProxyResult> DataSourceProxy(const Context& ctx, const std::string& project, const std::string& opName,
                                              const std::map<std::string, Json>* data) = 0;
  virtual Error Delete(const Context& ctx, const std::string& tableName, const std::string& project, const std::string& id,
                       Json* result) = 0;
  virtual Error DeleteData(const Context& ctx, const std::string& project, const std::string& tableID, const std::string& id,
                           Json* result) = 0;
  virtual Error DeleteManyData(const Context& ctx, const std::string& project, const std::string& tableID, const Json* query,
                               Json* result) = 0;
  // The reply's result bytes ("" for an unknown kind).
  virtual Result<std::string> Get(const Context& ctx, const std::string& tableName, const std::string& project,
                                  const std::string& id, Json* result) = 0;
  virtual Result<std::string> GetData(const Context& ctx, const std::string& project, const std::string& tableID,
                                      const std::string& id, Json* result) = 0;
  // `id` carries the caller's user token.
  virtual Error GetPermissionFilter(const Context& ctx, const std::string& permissionType, const std::string& project,
                                    const std::string& id, Json* result) = 0;
  virtual Result<std::string> GetWarn(const Context& ctx, const std::string& project, const std::string& archive,
                                      const std::string& id, Json* result) = 0;
  virtual Error Post(const Context& ctx, const std::string& tableName, const std::string& project, const Json* data,
                     Json* result) = 0;
  virtual Error PostData(const Context& ctx, const std::string& project, const std::string& tableID, const Json* data,
                         Json* result) = 0;
  // A count for the kinds that have one, else 0.
  virtual Result<int64_t> Query(const Context& ctx, const std::string& tableName, const std::string& project,
                                const Json* query, Json* result) = 0;
  virtual Error QueryData(const Context& ctx, const std::string& project, const std::string& tableID, const Json* query,
                          Json* result) = 0;
  virtual Result<int64_t> QueryWarn(const Context& ctx, const std::string& project, const std::string& token,
                                    const std::string& archive, const Json* query, Json* result) = 0;
  virtual Error Replace(const Context& ctx, const std::string& tableName, const std::string& project, const std::string& id,
                        const Json* data, Json* result) = 0;
  virtual Error ReplaceData(const Context& ctx, const std::string& project, const std::string& tableID, const std::string& id,
                            const Json* data, Json* result) = 0;
  // `query` holds the records to create.
  virtual Error SaveManyData(const Context& ctx, const std::string& project, const std::string& tableID, const Json* query,
                             Json* result) = 0;
  virtual Error Update(const Context& ctx, const std::string& tableName, const std::string& project, const std::string& id,
                       const Json* data, Json* result) = 0;
  virtual Error UpdateData(const Context& ctx, const std::string& project, const std::string& tableID, const std::string& id,
                           const Json* data, Json* result) = 0;
  virtual Error UpdateManyData(const Context& ctx, const std::string& project, const std::string& tableID, const Json* query,
                               const Json* data, Json* result) = 0;
};

}  // namespace velqor::service::interfaces
