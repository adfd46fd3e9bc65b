// The platform's records that the command records and driver events are joined with: table
// schemas, devices (records of a table) and users, read from the core service. Records come
// back as the core service wrote them. Errors carry a message only; callers wrap them with
// their own codes. Safe for any number of tasks at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "errors/error.h"
#include "internal/model/model/users.h"
#include "json/json.h"

namespace velqor::model {

class PlatformRecords : public UserDirectory {
 public:
  // The schema of the table with the id.
  virtual Result<json::Raw> GetTableSchema(const Context& ctx, const std::string& project_id,
                                           const std::string& table_id) = 0;
  // The device with the id in the table.
  virtual Result<nlohmann::json> GetTableData(const Context& ctx, const std::string& project_id,
                                              const std::string& table_id,
                                              const std::string& id) = 0;
  // The devices of the table that the query document selects (by the table's name).
  virtual Result<std::vector<nlohmann::json>> QueryTableData(const Context& ctx,
                                                             const std::string& project_id,
                                                             const std::string& table_id,
                                                             const nlohmann::json& query) = 0;
  // The same through the core service's query by table id.
  virtual Result<std::vector<nlohmann::json>> QueryTableDataByTableId(
      const Context& ctx, const std::string& project_id, const std::string& table_id,
      const nlohmann::json& query) = 0;
};

// The lookups over the core-service operations of the platform API client.
std::shared_ptr<PlatformRecords> NewCorePlatformRecords(std::shared_ptr<apiclient::Client> api);

}  // namespace velqor::model
