#include "service/middleware/http/ratelimit.h"

#include "errors/format.h"
#include "service/httpx/httpx.h"

namespace velqor::middleware::http {

web::Handler RateLimiterMiddleware(ScriptRunner limiter, int64_t limit, std::vector<SkipperFunc> skippers) {
  return [limiter = std::move(limiter), limit, skippers = std::move(skippers)](web::Ctx& c) {
    if (SkipHandler(c, skippers)) {
      c.Next();
      return;
    }
    std::string project = httpx::GetProjectID(c);
    auto r = service::ratelimit::NewLimiter(c.context(), limiter, limit, project);
    if (!r.ok()) {
      httpx::ResError(c, errors::WrapResponse(r.error(), 400, errors::kCodeRateLimitStore,
                                              nlohmann::json::object(), kRateLimitQueryFailed));
      return;
    }
    c.SetHeader("X-RateLimit-Remaining", std::to_string(r->Remaining));
    if (r->Allowed <= 0) {
      c.SetHeader("X-RateLimit-Limit", std::to_string(limit));
      c.SetHeader("X-RateLimit-Delay", std::to_string(r->RetryAfter.count()));
      httpx::ResError(c, errors::ErrTooManyRequests());
      return;
    }
    c.Next();
  };
}

}  // namespace velqor::middleware::http
