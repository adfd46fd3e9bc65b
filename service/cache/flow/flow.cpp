/*
 * Looks in the in-memory cache first; on a miss it queries the platform, decodes the JSON answer
 * into a list and caches the same shared pointer it returns.
 */
#include "service/cache/flow/flow.h"

#include "errors/format.h"
#include "json/json.h"
#include "service/reldb/client.h"

namespace velqor::service::cache::flow {

Result<std::shared_ptr<const FlowList>> GetByType(const Context& ctx, Caches& caches,
                                                  interfaces::DataAquisitionClient& data,
                                                  const std::string& project,
                                                  const std::string& flowType) {
  std::string key = GetKey({project, flowType});
  if (auto hit = caches.flowTypeCache.Get(key)) {
    // The cast matches the exact type only, so the Set below must store a shared_ptr to const
    // FlowList; any other entry gives an error, not a fresh query.
    auto* list = std::any_cast<std::shared_ptr<const FlowList>>(&*hit);
    if (!list) return errors::New(std::string(kErrEntryKind));
    return *list;
  }
  nlohmann::json columns = nlohmann::json::object();
  // Asks for the entity's columns only: columns a and b would give {"a":1,"b":1}.
  for (const std::string& c : reldb::GetColumns(entitys::Flow{})) columns[c] = 1;
  nlohmann::json query = {{"filter", {{"type", flowType}}}, {"project", std::move(columns)}};
  nlohmann::json answer;
  auto fetched = [&]() -> Result<FlowList> {
    VELQOR_RETURN_IF_ERROR(data.Query(ctx, "flow", project, &query, &answer));
    FlowList list;
    // A null answer is a success with no flows; the empty list is cached like any other.
    if (answer.is_null()) return list;
    auto text = json::MarshalDynamic(answer);
    VELQOR_RETURN_IF_ERROR(text);
    VELQOR_RETURN_IF_ERROR(json::Unmarshal(*text, list));
    return list;
  }();
  if (!fetched.ok()) {
    Error inner = errors::Errorf(kErrPlatformRead, fetched.error());
    return errors::Errorf(kErrQueryByType, inner);
  }
  auto list = std::make_shared<const FlowList>(std::move(fetched).value());
  caches.flowTypeCache.Set(key, list, kEntryLifetime);
  return list;
}

}  // namespace velqor::service::cache::flow
