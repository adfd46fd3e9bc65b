// The revocation store of access tokens in Redis: key Prefix + token, value "1", living as
// long as the token would have.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "service/pkg/auth/jwtauth/jwtauth.h"
#include "service/redisdb/redisdb.h"

namespace velqor::service::auth::redisx {

class Store final : public jwtauth::Storer {
 public:
  Store(std::shared_ptr<redisdb::Client> cli, std::string prefix)
      : Cli(std::move(cli)), Prefix(std::move(prefix)) {}

  // True when the token was revoked.
  Result<bool> Check(const Context& ctx, const std::string& token) override;
  // Marks the token revoked; a positive expiration ends the mark (to the millisecond).
  Error Set(const Context& ctx, const std::string& token,
            std::chrono::milliseconds expiration) override;
  // Removes the mark; true when there was one.
  Result<bool> Delete(const Context& ctx, const std::string& token);

  std::string Key(const std::string& token) const { return Prefix + token; }
  std::string RevocationKey(const std::string& token) const override { return Key(token); }

  std::shared_ptr<redisdb::Client> Cli;
  std::string Prefix;
};

}  // namespace velqor::service::auth::redisx
