// One table schema, read through memory (60 seconds), the project's Redis hash "table" (field:
// the table id; a stored "null" counts as missing) and the platform's core service. The
// answer is shared with the cache, as the record cache's is.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "service/cache/cache.h"
#include "service/interfaces/data_aquisition.h"

namespace velqor::service::cache::table {

inline constexpr std::string_view kErrDecode = "解序列化工作表详情错误,%s";
inline constexpr std::string_view kHash = "table";

detail::Source TableSource(const Context& ctx, Caches& caches, redisdb::Client& redis,
                           interfaces::DataAquisitionClient& data, const std::string& project,
                           const std::string& tableId);

template <class T>
Result<std::shared_ptr<const T>> Get(const Context& ctx, Caches& caches, redisdb::Client& redis,
                                     interfaces::DataAquisitionClient& data,
                                     const std::string& project, const std::string& tableId) {
  VELQOR_RETURN_IF_ERROR(CheckHashPart(project));
  detail::Source src = TableSource(ctx, caches, redis, data, project, tableId);
  VELQOR_ASSIGN_OR_RETURN(detail::Lookup l, detail::Read(ctx, redis, src));
  auto a = detail::Answer<T>(src, std::move(l), kErrDecode, kErrDecode);
  VELQOR_RETURN_IF_ERROR(a);
  return std::move(a->first);
}

}  // namespace velqor::service::cache::table
