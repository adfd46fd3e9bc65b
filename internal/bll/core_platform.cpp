// The pipeline's core-service operations over the platform API client.
#include "apiclient/client.h"
#include "internal/bll/driver_commands.h"

namespace velqor::bll {

namespace {

class CorePlatform final : public CommandPlatform {
 public:
  explicit CorePlatform(std::shared_ptr<apiclient::Client> client) : client_(std::move(client)) {}

  Result<std::vector<nlohmann::json>> FindTableDataCommandById(
      const Context& ctx, const std::string& project_id, const std::string& table_id,
      const std::string& device_id) override {
    std::vector<nlohmann::json> defs;
    VELQOR_RETURN_IF_ERROR(client_->FindTableDataCommandById(ctx, project_id, table_id, device_id, &defs));
    return defs;
  }

  Error CreateLog(const Context& ctx, const std::string& project_id,
                  const nlohmann::json& entry) override {
    nlohmann::json id;  // the stored id; not used
    return client_->CreateLog(ctx, project_id, entry, &id);
  }

  Result<entity::TableStruct> GetTableSchema(const Context& ctx, const std::string& project_id,
                                             const std::string& table_id) override {
    entity::TableStruct table;
    VELQOR_RETURN_IF_ERROR(client_->GetTableSchema(ctx, project_id, table_id, &table));
    return table;
  }

  Result<std::vector<entity::TableDataSchema>> QueryTableDataByTableId(
      const Context& ctx, const std::string& project_id, const std::string& table_id,
      const nlohmann::json& query) override {
    std::vector<entity::TableDataSchema> devices;
    VELQOR_RETURN_IF_ERROR(client_->QueryTableDataByTableId(ctx, project_id, table_id, query, &devices));
    return devices;
  }

 private:
  std::shared_ptr<apiclient::Client> client_;
};

}  // namespace

std::shared_ptr<CommandPlatform> NewCorePlatform(std::shared_ptr<apiclient::Client> client) {
  return std::make_shared<CorePlatform>(std::move(client));
}

}  // namespace velqor::bll
