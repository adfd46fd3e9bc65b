// The platform's users, read from the core service: the user lookups of the driver-instance
// listing and reading. They go through the platform API client's user operations, so that a
// record never carries "password" or "passwordSum" past the client, and fail with its errors
// (message only; callers wrap them with their own codes). Safe for any number of tasks at once.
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

class UserDirectory {
 public:
  virtual ~UserDirectory() = default;
  // The user records the query document selects, without their secrets.
  virtual Result<std::vector<json::Raw>> QueryUser(const Context& ctx, const std::string& project_id,
                                                   const nlohmann::json& query) = 0;
  // The user record with the id, without its secrets.
  virtual Result<json::Raw> GetUser(const Context& ctx, const std::string& project_id,
                                    const std::string& id) = 0;
};

// The lookups over QueryUser and GetUser of the platform API client.
std::shared_ptr<UserDirectory> NewCoreUsers(std::shared_ptr<apiclient::Client> api);

}  // namespace velqor::model
