// One record of a table, read through memory (60 seconds), the project's Redis hash named
// after the table (field: the record id) and the platform's core service.
//
// The record id may be any value; it is used as its text ("12", "1.5", "true"; a list or an
// object gives ""). The answer shares the decoded record and its bytes with the cache: a later
// read of the same record into the same type within 60 seconds gets the same pointers.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "service/cache/cache.h"
#include "service/interfaces/data_aquisition.h"
#include "service/util/formatx/formatx.h"

namespace velqor::service::cache::table_data {

inline constexpr std::string_view kErrDecodeFresh = "解序列化工作表记录错误,%s";
inline constexpr std::string_view kErrDecodeMemory = "解序列化工作表详情错误,%s";

template <class T>
struct Record {
  std::shared_ptr<const T> Data;
  std::shared_ptr<const std::string> Bs;
};

// HMSET of the record's bytes under the hash (project, table id), field = the id's text.
Error set(const Context& ctx, redisdb::Client& redis, const std::string& project,
          const std::string& tableId, const nlohmann::json& id, const std::string& bytes);

detail::Source RecordSource(const Context& ctx, Caches& caches, redisdb::Client& redis,
                            interfaces::DataAquisitionClient& data, const std::string& project,
                            const std::string& tableId, const nlohmann::json& id);

template <class T>
Result<Record<T>> Get(const Context& ctx, Caches& caches, redisdb::Client& redis,
                      interfaces::DataAquisitionClient& data, const std::string& project,
                      const std::string& tableId, const nlohmann::json& id) {
  VELQOR_RETURN_IF_ERROR(CheckHashPart(project));
  VELQOR_RETURN_IF_ERROR(CheckHashPart(tableId));
  detail::Source src = RecordSource(ctx, caches, redis, data, project, tableId, id);
  VELQOR_ASSIGN_OR_RETURN(detail::Lookup l, detail::Read(ctx, redis, src));
  auto a = detail::Answer<T>(src, std::move(l), kErrDecodeFresh, kErrDecodeMemory);
  VELQOR_RETURN_IF_ERROR(a);
  return Record<T>{std::move(a->first), std::move(a->second)};
}

}  // namespace velqor::service::cache::table_data
