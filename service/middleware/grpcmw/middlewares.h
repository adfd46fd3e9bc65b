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
#include "service/middleware/grpcmw/chain.h"

namespace velqor::service::grpcmw {

inline constexpr char kTooManyRequestsText[] = "请求过于频繁";
inline constexpr char kClientInfoFormat[] =
    "客户端请求信息: peerAddr=%s,x-forwarded-for=%+v,x-real-ip=%+v,authority=%+v,method=%s";

// Logs the caller at debug level; unless skipped, requires incoming metadata and puts its
// project ("x-request-project", when not empty) into the context as the log field projectId.
UnaryMiddleware ProjectMiddleware(std::vector<SkipperFunc> skippers = {});

// One rate check: rate and burst are `limit` per second.
struct RateResult {
  int64_t Allowed = 0;    // requests allowed by this check (0 or 1)
  int64_t Remaining = 0;  // what is left of the burst
  std::chrono::milliseconds RetryAfter{-1};  // wait before the next allowed request; -1 allowed
  std::chrono::milliseconds ResetAfter{0};   // until the state is back to a full burst
};

// The shared rate-limit store (Redis in production).
class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  virtual Result<RateResult> Allow(const Context& ctx, const std::string& key, int64_t limit) = 0;
};

// One check for a project: the key is "<project>:rate".
Result<RateResult> NewLimiter(const Context& ctx, RateLimiter& limiter, int64_t limit,
                              const std::string& project);

// Unless skipped: one check per call for its project ("default" when the metadata names none);
// a refused call fails with "请求过于频繁", a failing store with the store's error.
UnaryMiddleware RateLimiterMiddleware(std::shared_ptr<RateLimiter> limiter, int64_t limit,
                                      std::vector<SkipperFunc> skippers = {});

// Turns an exception escaping the rest of the chain into the internal-server error, logged
// with "[panic]: %v".
UnaryMiddleware RecoveryMiddleware();

// A finished server span.
struct Span {
  std::string name;      // the full method name
  std::string trace_id;  // 32 hex digits
  std::string span_id;   // 16 hex digits
  std::chrono::system_clock::time_point start, end;
  bool error = false;
  std::string status_message;
  std::string peer;
};
using SpanExporter = std::function<void(const Span&)>;

// One server span per call, its ids in the context (so log records carry them), handed to the
// exporter when the call ends. Without an exporter tracing is off and calls pass untouched.
UnaryMiddleware TracingMiddleware(SpanExporter exporter);

}  // namespace velqor::service::grpcmw
