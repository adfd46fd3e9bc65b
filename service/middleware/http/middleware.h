// The framework's HTTP middlewares, in the order the server installs them: trace header,
// recovery, language, CORS, token, rate limit, compression; plus the no-route and
// no-method answers.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "errors/error.h"
#include "service/web/web.h"

namespace velqor::middleware::http {

using SkipperFunc = std::function<bool(const web::Ctx&)>;

bool SkipHandler(const web::Ctx& c, const std::vector<SkipperFunc>& skippers);
// Skips (true) unless the path begins with one of the prefixes.
SkipperFunc AllowPathPrefixNoSkipper(std::vector<std::string> prefixes);

void NoRouteHandler(web::Ctx& c);
void NoMethodHandler(web::Ctx& c);
// Answers 500 for an exception escaping the rest of the chain, after logging "[panic]: %v"
// with the field "stack": the stack of the throw (base/stacktrace).
web::Handler RecoveryMiddleware();

// Unless skipped: with tracing on, the request runs in a server span of service/trace (a
// child of the caller's span when the "traceparent" header names one), so log records inside
// it carry its ids, and "X-Trace-Id" is the span's trace id. With tracing off, or without an
// installed tracer provider, there is no span and "X-Trace-Id" is empty.
web::Handler TraceMiddleware(bool tracing, std::vector<SkipperFunc> skippers);
inline constexpr char kTraceIdHeader[] = "X-Trace-Id";

struct CorsOptions {
  std::vector<std::string> AllowOrigins;
  std::vector<std::string> AllowMethods;
  std::vector<std::string> AllowHeaders;
  bool AllowCredentials = false;
  int64_t MaxAge = 0;  // seconds
};
// Fails on settings the CORS rules refuse (e.g. no allowed origin at all).
Result<web::Handler> Cors(const CorsOptions& o);

struct GzipOptions {
  std::vector<std::string> ExcludedExtentions;
  std::vector<std::string> ExcludedPaths;
};
web::Handler Gzip(GzipOptions o);

inline constexpr const char* kNoRouteMessage = "未找到请求路由";
inline constexpr const char* kPanicFormat = "[panic]: %v";

}  // namespace velqor::middleware::http
