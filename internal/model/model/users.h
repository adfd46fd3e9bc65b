// The platform's users, read from the core service: the user lookups of the driver-instance
// listing and reading. Errors carry a message only (callers wrap them with their own codes):
// "请求错误, %s" for a failed call, the reply's info (text "响应不成功, %s" with its detail)
// for an unsuccessful reply, "解析请求结果错误, %s" for a result that does not decode.
// Each call sends "x-request-project" (the project, "default" when empty); the connection's
// credentials add the service token. Safe for any number of tasks at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "errors/error.h"
#include "json/json.h"

namespace velqor::apiclient {
class Client;
}

namespace velqor::model {

inline constexpr std::string_view kUserNoID = "id为空";
inline constexpr std::string_view kUserEncodeQuery = "序列化查询参数为空, %s";
inline constexpr std::string_view kUserNoClient = "获取客户端错误,%s";
inline constexpr std::string_view kUserCall = "请求错误, %s";
inline constexpr std::string_view kUserNotOK = "响应不成功, %s";
inline constexpr std::string_view kUserDecode = "解析请求结果错误, %s";

class UserDirectory {
 public:
  virtual ~UserDirectory() = default;
  // The user records the query document selects, each as the core service wrote it.
  virtual Result<std::vector<json::Raw>> QueryUser(const Context& ctx, const std::string& project_id,
                                                   const nlohmann::json& query) = 0;
  // The user record with the id, as the core service wrote it.
  virtual Result<json::Raw> GetUser(const Context& ctx, const std::string& project_id,
                                    const std::string& id) = 0;
};

// The lookups over the core service's UserService of the platform API client.
std::shared_ptr<UserDirectory> NewCoreUsers(std::shared_ptr<apiclient::Client> api);

}  // namespace velqor::model
