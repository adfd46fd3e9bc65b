// The access-token service made from the JWTAuth settings, with its revocation store in the
// main Redis client's database.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "service/config/config.h"
#include "service/pkg/auth/auth.h"
#include "service/redisdb/redisdb.h"

namespace velqor::service::auther {

// The JWTAuth settings: SigningMethod, SigningKey, Expired and RedisPrefix are read. Enable,
// Store, FilePath and RedisDB are not: tokens are always checked and revocations always live
// in the main Redis database.
using JWTAuth = config::JWTAuth;

// Fails only when the settings give no signing key.
Result<std::shared_ptr<auth::Auther>> NewAuth(std::shared_ptr<redisdb::Client> cli,
                                              const JWTAuth& cfg,
                                              std::shared_ptr<Clock> clock = Clock::Real());

}  // namespace velqor::service::auther
