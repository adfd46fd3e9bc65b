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

// Logs the caller at debug level; unless skipped, requires incoming metadata and puts its
// project ("x-request-project", when not empty) into the context as the log field projectId.
UnaryMiddleware ProjectMiddleware(std::vector<SkipperFunc> skippers = {});

// The rate check is service/ratelimit's, shared with the HTTP chain: a script runner on the
// Redis ring (rate and burst = limit per second, key "<project>:rate").
using service::ratelimit::ScriptRunner;

// Unless skipped: one check per call for its project ("default" when the metadata names none);
// a refused call fails with "请求过于频繁", a failing store with the store's error.
UnaryMiddleware RateLimiterMiddleware(ScriptRunner limiter, int64_t limit,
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

}  // namespace velqor::middleware::grpc
