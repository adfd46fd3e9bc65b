// The per-project rate limit: the generic cell rate algorithm, run atomically in Redis as one
// script, so every instance that shares the Redis ring shares each project's budget.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "errors/error.h"
#include "service/middleware/http/middleware.h"

namespace velqor::middleware::http {

struct LimitResult {
  int64_t Limit = 0;
  int64_t Allowed = 0;
  int64_t Remaining = 0;
  std::chrono::milliseconds RetryAfter{-1};
  std::chrono::milliseconds ResetAfter{0};
};

// Runs a Lua script on the store that holds the key (the Redis ring) and gives its reply as
// a list of texts and integers.
using ScriptRunner = std::function<Result<std::vector<std::string>>(
    const Context& ctx, const std::string& script, const std::vector<std::string>& keys,
    const std::vector<std::string>& args)>;

extern const char* const kGcraScript;

// One rate check for a project: `limit` requests per second in bursts of `limit`.
Result<LimitResult> NewLimiter(const Context& ctx, const ScriptRunner& limiter, int64_t limit,
                               const std::string& project);

inline constexpr const char* kRateLimitQueryFailed = "查询 Rate Limit 错误";

web::Handler RateLimiterMiddleware(ScriptRunner limiter, int64_t limit, std::vector<SkipperFunc> skippers);

}  // namespace velqor::middleware::http
