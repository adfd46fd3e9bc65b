// The access-token service made from the JWTAuth settings, with its revocation store in the
// main Redis client's database.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "json/record.h"
#include "service/pkg/auth/auth.h"
#include "service/redisdb/redisdb.h"

namespace velqor::service::auther {

// Settings of the access tokens. Enable, Store, FilePath and RedisDB are not read: tokens are
// always checked and revocations always live in the main Redis database.
struct JWTAuth {
  bool Enable = false;
  std::string SigningMethod;  // "HS256", "HS384"; anything else HS512
  std::string SigningKey;     // required; never built in
  int64_t Expired = 0;        // token lifetime in seconds
  std::string Store;
  std::string FilePath;
  int64_t RedisDB = 0;
  std::string RedisPrefix;
  VELQOR_FIELDS(JWTAuth, VELQOR_F(Enable, "Enable"), VELQOR_F(SigningMethod, "SigningMethod"),
                VELQOR_F(SigningKey, "SigningKey", json::Secret), VELQOR_F(Expired, "Expired"),
                VELQOR_F(Store, "Store"), VELQOR_F(FilePath, "FilePath"),
                VELQOR_F(RedisDB, "RedisDB"), VELQOR_F(RedisPrefix, "RedisPrefix"))
};

// Fails only when the settings give no signing key.
Result<std::shared_ptr<auth::Auther>> NewAuth(std::shared_ptr<redisdb::Client> cli,
                                              const JWTAuth& cfg,
                                              std::shared_ptr<Clock> clock = Clock::Real());

}  // namespace velqor::service::auther
