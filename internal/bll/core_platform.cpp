// The pipeline's core-service operations over the platform API client. Concurrent commands
// and tag writes of the same device ask the same reads at once: each such read is made once
// and its answer shared by the callers waiting for it (nothing is kept after it ends). These
// reads carry the service's token unless the caller's context brings an authorization of its
// own, so that value is part of what makes two reads the same.
#include <initializer_list>
#include <string_view>

#include "apiclient/client.h"
#include "base/in_flight.h"
#include "internal/bll/driver_commands.h"

namespace velqor::bll {

namespace {

// The key of a read: its arguments and the authorization its call would carry.
std::string ReadKey(const Context& ctx, std::initializer_list<std::string_view> parts) {
  std::string key;
  for (std::string_view p : parts) {
    key.append(p);
    key.push_back('\0');
  }
  auto [from, to] = ctx.OutgoingMetadata().equal_range("authorization");
  for (auto it = from; it != to; ++it) {
    key.append(it->second);
    key.push_back('\0');
  }
  return key;
}

class CorePlatform final : public CommandPlatform {
 public:
  explicit CorePlatform(std::shared_ptr<apiclient::Client> client) : client_(std::move(client)) {}

  Result<std::vector<nlohmann::json>> FindTableDataCommandById(
      const Context& ctx, const std::string& project_id, const std::string& table_id,
      const std::string& device_id) override {
    return commands_.Do(ctx, ReadKey(ctx, {project_id, table_id, device_id}),
                        [&](const Context& c) -> Result<std::vector<nlohmann::json>> {
                          std::vector<nlohmann::json> defs;
                          VELQOR_RETURN_IF_ERROR(
                              client_->FindTableDataCommandById(c, project_id, table_id, device_id, &defs));
                          return defs;
                        });
  }

  Error CreateLog(const Context& ctx, const std::string& project_id,
                  const nlohmann::json& entry) override {
    nlohmann::json id;  // the stored id; not used
    return client_->CreateLog(ctx, project_id, entry, &id);
  }

  Result<entity::TableStruct> GetTableSchema(const Context& ctx, const std::string& project_id,
                                             const std::string& table_id) override {
    return tables_.Do(ctx, ReadKey(ctx, {project_id, table_id}), [&](const Context& c) -> Result<entity::TableStruct> {
      entity::TableStruct table;
      VELQOR_RETURN_IF_ERROR(client_->GetTableSchema(c, project_id, table_id, &table));
      return table;
    });
  }

  Result<std::vector<entity::TableDataSchema>> QueryTableDataByTableId(
      const Context& ctx, const std::string& project_id, const std::string& table_id,
      const nlohmann::json& query) override {
    return devices_.Do(ctx, ReadKey(ctx, {project_id, table_id, query.dump()}),
                       [&](const Context& c) -> Result<std::vector<entity::TableDataSchema>> {
                         std::vector<entity::TableDataSchema> devices;
                         VELQOR_RETURN_IF_ERROR(client_->QueryTableDataByTableId(c, project_id, table_id, query, &devices));
                         return devices;
                       });
  }

 private:
  std::shared_ptr<apiclient::Client> client_;
  InFlight<std::vector<nlohmann::json>> commands_;
  InFlight<entity::TableStruct> tables_;
  InFlight<std::vector<entity::TableDataSchema>> devices_;
};

}  // namespace

std::shared_ptr<CommandPlatform> NewCorePlatform(std::shared_ptr<apiclient::Client> client) {
  return std::make_shared<CorePlatform>(std::move(client));
}

}  // namespace velqor::bll
