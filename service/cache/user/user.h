// Users, departments and system variables, each read through memory (60 seconds), a Redis
// hash of the project and the platform. The user cache also files every fetched user under
// the hashes of its departments and roles, each guarded by a marker field in a "lock" hash:
// once a marker is set, that hash is not written for the user again.
//
// A marker and the value it guards are written by one script on the server, value first, so
// that no failure between the two can leave a marker without its value (which would keep the
// value out for good). Where a cluster keeps the two hashes in different slots, the same
// steps run one by one, in the same order.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "service/cache/cache.h"
#include "service/entitys/catalog/users.h"
#include "service/entitys/catalog/variables.h"
#include "service/interfaces/data_aquisition.h"

namespace velqor::service::cache {

inline constexpr std::string_view kErrDecodeStored = "解析内存数据库数据错误,%s";

namespace user {

inline constexpr std::string_view kErrEncode = "序列化数据错误, %v";
inline constexpr std::string_view kErrLock = "增加缓存锁错误, %v";
inline constexpr std::string_view kErrDataLock = "增加缓存数据锁错误, %v";

Result<std::shared_ptr<const entitys::UserSchema>> Get(const Context& ctx, Caches& caches,
                                                       redisdb::Client& redis,
                                                       interfaces::DataAquisitionClient& data,
                                                       const std::string& project,
                                                       const std::string& userId);

// Files the user under (project, tableName), and under each of its departments and roles.
// The first failure ends it; what was written before stays.
Error Set(const Context& ctx, redisdb::Client& redis, const std::string& project,
          const std::string& tableName, const std::string& userId,
          const entitys::UserSchema& user);

}  // namespace user

namespace department {
Result<std::shared_ptr<const entitys::DeptSchema>> Get(const Context& ctx, Caches& caches,
                                                       redisdb::Client& redis,
                                                       interfaces::DataAquisitionClient& data,
                                                       const std::string& project,
                                                       const std::string& deptId);
}  // namespace department

namespace system_variable {
Result<std::shared_ptr<const entitys::SystemVariableSchema>> Get(
    const Context& ctx, Caches& caches, redisdb::Client& redis,
    interfaces::DataAquisitionClient& data, const std::string& project, const std::string& id);
}  // namespace system_variable

}  // namespace velqor::service::cache
