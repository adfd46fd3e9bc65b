/*
 * Charges requests to their project's budget and, when the token check left its revocation check
 * pending, settles both with one limiter call. The handlers share no state but per-request values:
 * the offer is set here, the token middleware answers it with a mark key, and the limiter consumes
 * that key. They must therefore stand in the chain in that order.
 */
#include "service/middleware/http/ratelimit.h"

#include "errors/format.h"
#include "service/httpx/httpx.h"
#include "service/middleware/http/token.h"

namespace velqor::middleware::http {

// store must have holds_marks set: it is called without a test, and an empty std::function throws.
web::Handler OfferRevocationCheck(SharedStore store) {
  return [store = std::move(store)](web::Ctx& c) {
    if (store.holds_marks(service::ratelimit::RateKey(httpx::GetProjectID(c)))) {
      c.Set(kRevocationOfferedKey, true);
    }
    c.Next();
  };
}

web::Handler RateLimiterMiddleware(ScriptRunner limiter, int64_t limit, std::vector<SkipperFunc> skippers,
                                   SharedStore store) {
  return [limiter = std::move(limiter), limit, skippers = std::move(skippers),
          store = std::move(store)](web::Ctx& c) {
    // Without a store a pending key is ignored and its check is not taken, so that check still
    // runs on its own before the route.
    const std::string* pending = store ? c.GetAs<std::string>(kPendingRevocationKey) : nullptr;
    // Made here from now on, in the same script as the rate check.
    if (pending) c.TakeCheck(kPendingRevocationKey);
    const bool skip = SkipHandler(c, skippers);
    if (skip && !pending) {
      c.Next();
      return;
    }
    std::string project = httpx::GetProjectID(c);
    // A skipped request still has its token's revocation checked, without a charge.
    auto r = pending ? service::ratelimit::NewLimiterWithRevocation(c.context(), limiter, limit, project,
                                                                   {*pending, store.marks_db},
                                                                   store.rate_db, !skip)
                     : service::ratelimit::NewLimiter(c.context(), limiter, limit, project);
    if (pending) {
      // The token check comes first: a store that cannot answer fails it.
      if (!r.ok()) {
        httpx::ResError(c, service::auth::ErrTokenStore(r.error()));
        return;
      }
      if (r->Revoked) {
        httpx::ResError(c, service::auth::ErrInvalidToken());
        return;
      }
      // The token has passed; a skipped request gets no rate headers and is not refused for its
      // budget.
      if (skip) {
        c.Next();
        return;
      }
    }
    // Reached with an error only when nothing was pending, as the branch above has already
    // answered a failure of the joint check.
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
