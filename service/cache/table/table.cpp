/*
 * Describes to the shared read path how one table schema is found: its memory key, its Redis hash
 * and field, and the callbacks that fetch, write back and scrub it.
 */
#include "service/cache/table/table.h"

#include "service/entitys/catalog/secrets.h"

namespace velqor::service::cache::table {

detail::Source TableSource(const Context& ctx, Caches& caches, redisdb::Client& redis,
                           interfaces::DataAquisitionClient& data, const std::string& project,
                           const std::string& tableId) {
  detail::Source src;
  src.memory = &caches.tableCache;
  src.key = GetKey({project, tableId});
  src.hash = GetKey({project, kHash});
  src.field = tableId;
  src.nullIsAbsent = true;
  // ctx and data are held by reference, so the Source must not outlive them; project and tableId
  // are copied. The same goes for ctx and redis in store.
  src.fetch = [&ctx, &data, project, tableId] {
    return data.Get(ctx, "table", project, tableId, nullptr);
  };
  src.store = [&ctx, &redis, project, tableId](const std::string& bytes) {
    return Update(ctx, redis, project, std::string(kHash), tableId, bytes);
  };
  // A table schema names its creator: a user record someone else may have filed with secrets.
  src.scrub = [](std::string& bytes) {
    entitys::StripUserSecretsText(bytes, entitys::UserHolder::kTableSchema);
  };
  return src;
}

}  // namespace velqor::service::cache::table
