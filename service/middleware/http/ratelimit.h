// The HTTP side of the per-project rate limit (service/ratelimit): the rate headers on every
// checked request, "too many requests" when the budget is spent.
//
// When the Redis server of a project's rate key also holds the token revocation marks, the
// token check and the rate check share one round trip: OfferRevocationCheck, standing before
// TokenMiddleware, lets it leave the revocation check to RateLimiterMiddleware, which runs both
// in one script. The answers stay those of the two checks made one after the other: a revoked
// token is refused (ErrInvalidToken) without being charged, a failed store answers as the
// token check's store failure (ErrTokenStore), and a request whose token is not checked this
// way goes through the two checks as before.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "service/middleware/http/middleware.h"
#include "service/ratelimit/ratelimit.h"

namespace velqor::middleware::http {

using service::ratelimit::ScriptRunner;

inline constexpr const char* kRateLimitQueryFailed = "查询 Rate Limit 错误";

struct SharedStore {
  // True when the server holding this rate key also holds the revocation marks.
  std::function<bool(const std::string& rate_key)> holds_marks;
  int64_t marks_db = 0;  // database of the marks
  int64_t rate_db = 0;   // database of the limiter's connections
  explicit operator bool() const { return static_cast<bool>(holds_marks); }
};

// For a chain whose RateLimiterMiddleware is given the same store: that middleware is then the
// one that refuses a revoked token. In a chain without it the token check's revocation check
// is made on its own before the route (web::Ctx::LeaveCheck): one round trip more, no less.
web::Handler OfferRevocationCheck(SharedStore store);

web::Handler RateLimiterMiddleware(ScriptRunner limiter, int64_t limit, std::vector<SkipperFunc> skippers,
                                   SharedStore store = {});

}  // namespace velqor::middleware::http
