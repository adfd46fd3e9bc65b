// The per-project rate check shared by the HTTP and gRPC chains: the generic cell rate
// algorithm, run atomically in Redis as one script, so every instance that shares the Redis
// ring shares each project's budget. Each chain turns a refusal into its own answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "errors/error.h"

namespace velqor::service::ratelimit {

struct LimitResult {
  int64_t Limit = 0;
  int64_t Allowed = 0;
  int64_t Remaining = 0;
  std::chrono::milliseconds RetryAfter{-1};
  std::chrono::milliseconds ResetAfter{0};
  // The token named to NewLimiterWithRevocation was revoked; nothing was charged.
  bool Revoked = false;
};

// Runs a Lua script on the store that holds the key (the Redis ring) and gives its reply as
// a list of texts and integers.
using ScriptRunner = std::function<Result<std::vector<std::string>>(
    const Context& ctx, const std::string& script, const std::vector<std::string>& keys,
    const std::vector<std::string>& args)>;

extern const char* const kGcraScript;
const std::string& GcraWithRevocationScript();

// One rate check for a project: `limit` requests per second in bursts of `limit`, under the
// key "rate:<project>:rate". A store failure or a reply of the wrong shape is an error.
Result<LimitResult> NewLimiter(const Context& ctx, const ScriptRunner& limiter, int64_t limit,
                               const std::string& project);

// Where a token's revocation mark lives, for the check made together with the rate check: the
// mark's key and database on the Redis server that also holds the rate key.
struct Revocation {
  std::string key;
  int64_t db = 0;
};

// NewLimiter and the token's revocation check in one script, so one round trip: a revoked
// token (Revoked) charges nothing. With charge false only the revocation is checked. `rate_db`
// is the database the runner's connections use.
Result<LimitResult> NewLimiterWithRevocation(const Context& ctx, const ScriptRunner& limiter,
                                             int64_t limit, const std::string& project,
                                             const Revocation& revocation, int64_t rate_db,
                                             bool charge);

// The rate key of a project.
std::string RateKey(const std::string& project);

}  // namespace velqor::service::ratelimit
