/*
 * Builds the token service in one pass: refuses an empty key, maps the method's name to its enum
 * value, puts a store over the Redis client and hands both to the JWT service, whose own error
 * goes back to the caller.
 */
#include "service/init/auther/auther.h"

#include "errors/format.h"
#include "service/pkg/auth/jwtauth/jwtauth.h"
#include "service/pkg/auth/redisx/store.h"

namespace velqor::service::auther {

Result<std::shared_ptr<auth::Auther>> NewAuth(std::shared_ptr<redisdb::Client> cli,
                                              const JWTAuth& cfg, std::shared_ptr<Clock> clock) {
  using auth::jwtauth::SigningMethod;
  if (cfg.SigningKey.empty()) {
    return errors::New(
        "access tokens: JWTAuth.SigningKey is empty; a signing key must be configured");
  }
  // Names are compared exactly, so "HS512", an empty setting, "hs256" and "RS256" all stay on this
  // value.
  SigningMethod method = SigningMethod::kHS512;
  if (cfg.SigningMethod == "HS256") {
    method = SigningMethod::kHS256;
  } else if (cfg.SigningMethod == "HS384") {
    method = SigningMethod::kHS384;
  }
  auto store = std::make_shared<auth::redisx::Store>(std::move(cli), cfg.RedisPrefix);
  auto made = auth::jwtauth::JWTAuth::New(
      store, {auth::jwtauth::SetSigningMethod(method), auth::jwtauth::SetSigningKey(cfg.SigningKey),
              auth::jwtauth::SetExpired(cfg.Expired), auth::jwtauth::SetClock(std::move(clock))});
  VELQOR_RETURN_IF_ERROR(made);
  return std::shared_ptr<auth::Auther>(std::move(made.value()));
}

}  // namespace velqor::service::auther
