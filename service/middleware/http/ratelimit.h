// The HTTP side of the per-project rate limit (service/ratelimit): the rate headers on every
// checked request, "too many requests" when the budget is spent.
#pragma once

#include <cstdint>
#include <vector>

#include "service/middleware/http/middleware.h"
#include "service/ratelimit/ratelimit.h"

namespace velqor::middleware::http {

using service::ratelimit::ScriptRunner;

inline constexpr const char* kRateLimitQueryFailed = "查询 Rate Limit 错误";

web::Handler RateLimiterMiddleware(ScriptRunner limiter, int64_t limit, std::vector<SkipperFunc> skippers);

}  // namespace velqor::middleware::http
