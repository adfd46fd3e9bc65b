#include "internal/model/model/users.h"

#include "apiclient/client.h"

namespace velqor::model {

namespace {

class CoreUsers final : public UserDirectory {
 public:
  explicit CoreUsers(std::shared_ptr<apiclient::Client> api) : api_(std::move(api)) {}

  Result<std::vector<json::Raw>> QueryUser(const Context& ctx, const std::string& project_id,
                                           const nlohmann::json& query) override {
    std::vector<json::Raw> users;
    VELQOR_RETURN_IF_ERROR(api_->QueryUser(ctx, project_id, query, &users));
    return users;
  }

  Result<json::Raw> GetUser(const Context& ctx, const std::string& project_id,
                            const std::string& id) override {
    json::Raw user;
    VELQOR_RETURN_IF_ERROR(api_->GetUser(ctx, project_id, id, &user));
    return user;
  }

 private:
  std::shared_ptr<apiclient::Client> api_;
};

}  // namespace

std::shared_ptr<UserDirectory> NewCoreUsers(std::shared_ptr<apiclient::Client> api) {
  return std::make_shared<CoreUsers>(std::move(api));
}

}  // namespace velqor::model
