// The framework's unary middlewares: project context, per-project rate limit, recovery from an
// aborting handler and the server span of a call. The token check and the error conversion
// have headers of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "service/middleware/grpc/chain.h"
#include "service/ratelimit/ratelimit.h"

namespace velqor::middleware::grpc {

inline constexpr char kTooManyRequestsText[] = "请求过于频繁";
inline constexpr char kClientInfoFormat[] =
    "客户端请求信息: peerAddr=%s,x-forwarded-for=%+v,x-real-ip=%+v,authority=%+v,method=%s";

// Refuses a call whose "x-request-project" is not a project id of the form the HTTP side
// accepts ([A-Za-z0-9_-]{1,63}; every value is checked) with the HTTP side's answer: status 400,
// code 400, "项目标识无效". A call that names no project (absent or empty) passes. Project ids
// become rate-limit keys, log fields and store names, so the server puts this first in the
// chain, before anything reads them.
UnaryMiddleware ProjectIDGuard();
const Error& ErrBadProjectID();

// Logs the caller at debug level; unless skipped, requires incoming metadata and puts its
// project ("x-request-project", when not empty) into the context as the log field projectId.
UnaryMiddleware ProjectMiddleware(std::vector<SkipperFunc> skippers = {});

// The rate check is service/ratelimit's, shared with the HTTP chain: a script runner on the
// Redis ring (rate and burst = limit per second, key "<project>:rate").
using service::ratelimit::ScriptRunner;

// Where the rate keys and the token revocation marks share a Redis server, the token check
// and the rate check share one round trip: OfferRevocationCheck, standing before
// TokenMiddleware, lets it leave the revocation check to RateLimiterMiddleware, which runs both
// in one script. The answers stay those of the two checks made one after the other: a revoked
// token is refused as invalid without being charged, a failed store answers as the token
// check's store failure, and a call whose token is not checked this way goes through the two
// checks as before.
struct RevocationStore {
  // True when the server holding this rate key also holds the revocation marks.
  std::function<bool(const std::string& rate_key)> holds_marks;
  int64_t marks_db = 0;  // database of the marks
  int64_t rate_db = 0;   // database of the limiter's connections
  explicit operator bool() const { return static_cast<bool>(holds_marks); }
};

// For a chain whose RateLimiterMiddleware is given the same store. In a chain without it the
// token check's revocation check is made on its own before the method (LeaveCheck, chain.h).
UnaryMiddleware OfferRevocationCheck(RevocationStore store);

// Unless skipped: one check per call for its project ("default" when the metadata names none);
// a refused call fails with "请求过于频繁", a failing store with the store's error. With a store,
// a token whose revocation check was left to it is checked in the same script (skipped calls
// included, without a charge).
UnaryMiddleware RateLimiterMiddleware(ScriptRunner limiter, int64_t limit,
                                      std::vector<SkipperFunc> skippers = {},
                                      RevocationStore store = {});

inline constexpr char kPanicFormat[] = "[panic]: %v";

// Turns an exception escaping the rest of the chain into the internal-server error, logged
// with "[panic]: %v" and the field "stack": the stack of the throw (base/stacktrace).
UnaryMiddleware RecoveryMiddleware();

// With tracing on: one server span of service/trace per call (a child of the caller's span
// when the "traceparent" metadata names one), its ids in the context so log records carry
// them, ended with the call's error; the installed tracer provider exports it. With tracing
// off calls pass untouched.
UnaryMiddleware TracingMiddleware(bool tracing);

}  // namespace velqor::middleware::grpc
