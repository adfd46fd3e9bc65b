/*
 * Supplies the keys and callbacks for reading one table record through the cache layers, and the
 * Redis write that its store callback uses.
 */
#include "service/cache/table_data/table_data.h"

namespace velqor::service::cache::table_data {

Error set(const Context& ctx, redisdb::Client& redis, const std::string& project,
          const std::string& tableId, const nlohmann::json& id, const std::string& bytes) {
  std::string field = util::formatx::InterfaceTypeToString(id);
  auto r = redis.HMSet(ctx, GetKey({project, tableId}), redisdb::FieldValues{{field, bytes}});
  if (!r.ok()) return errors::Errorf(kErrUpdate, r.error());
  // The call can succeed and still reply false; that counts as a failed save too.
  if (!*r) return errors::New(std::string(kErrNotSaved));
  return {};
}

detail::Source RecordSource(const Context& ctx, Caches& caches, redisdb::Client& redis,
                            interfaces::DataAquisitionClient& data, const std::string& project,
                            const std::string& tableId, const nlohmann::json& id) {
  // The text form is the identity: number 12 and string "12" share one entry.
  std::string field = util::formatx::InterfaceTypeToString(id);
  detail::Source src;
  src.memory = &caches.tableDataCache;
  // One memory cache serves all tables, so its key carries the table id as well as the field.
  src.key = GetKey({project, tableId, field});
  src.hash = GetKey({project, tableId});
  src.field = field;
  src.nullIsAbsent = false;
  src.fetch = [&ctx, &data, project, tableId, field] {
    return data.GetData(ctx, project, tableId, field, nullptr);
  };
  // Passes the raw id; set converts it the same way, so the write lands on src.field.
  src.store = [&ctx, &redis, project, tableId, id](const std::string& bytes) {
    return set(ctx, redis, project, tableId, id, bytes);
  };
  return src;
}

}  // namespace velqor::service::cache::table_data
