#include "service/middleware/grpc/middlewares.h"

#include <exception>

#include "base/ids.h"
#include "errors/format.h"
#include "logger/logger.h"
#include "service/middleware/grpc/transport.h"

namespace velqor::middleware::grpc {
namespace {

std::vector<std::string> Values(const Context& ctx, const std::string& key) {
  std::vector<std::string> out;
  auto [lo, hi] = ctx.IncomingMetadata().equal_range(key);
  for (auto it = lo; it != hi; ++it) out.push_back(it->second);
  return out;
}

// A list in the form the platform's logs show: "[a b]".
std::string ListText(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
  return s + "]";
}

}  // namespace

UnaryMiddleware ProjectMiddleware(std::vector<SkipperFunc> skippers) {
  return [skippers = std::move(skippers)](UnaryHandler next) -> UnaryHandler {
    return [skippers, next = std::move(next)](const Context& ctx, UnaryCall& call) -> Error {
      logger::Logger log = logger::WithContext(ctx);
      if (log.Enabled(logger::Level::kDebug)) {
        log.Debugf(kClientInfoFormat, GetPeerAddr(ctx), ListText(Values(ctx, "x-forwarded-for")),
                   ListText(Values(ctx, "x-real-ip")), ListText(Values(ctx, ":authority")),
                   GetMethod(ctx));
      }
      if (SkipHandler(ctx, skippers)) return next(ctx, call);
      Result<MetaData> md = GetMetaData(ctx);
      if (!md.ok()) return md.error();
      if (!md->ProjectId.empty()) {
        return next(logger::NewProjectContext(ctx, md->ProjectId), call);
      }
      return next(ctx, call);
    };
  };
}

UnaryMiddleware RateLimiterMiddleware(ScriptRunner limiter, int64_t limit,
                                      std::vector<SkipperFunc> skippers) {
  return [limiter = std::move(limiter), limit,
          skippers = std::move(skippers)](UnaryHandler next) -> UnaryHandler {
    return [limiter, limit, skippers, next = std::move(next)](const Context& ctx,
                                                              UnaryCall& call) -> Error {
      if (SkipHandler(ctx, skippers)) return next(ctx, call);
      Result<MetaData> md = GetMetaData(ctx);
      if (!md.ok()) return md.error();
      std::string project = md->ProjectId.empty() ? "default" : md->ProjectId;
      auto r = service::ratelimit::NewLimiter(ctx, limiter, limit, project);
      if (!r.ok()) return r.error();
      if (r->Allowed <= 0) return errors::New(kTooManyRequestsText);
      return next(ctx, call);
    };
  };
}

UnaryMiddleware RecoveryMiddleware() {
  return [](UnaryHandler next) -> UnaryHandler {
    return [next = std::move(next)](const Context& ctx, UnaryCall& call) -> Error {
      std::string what;
      try {
        return next(ctx, call);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        what = "unknown exception";
      }
      logger::WithContext(ctx).Errorf("[panic]: %v", what);
      return errors::ErrInternalServer();
    };
  };
}

UnaryMiddleware TracingMiddleware(SpanExporter exporter) {
  return [exporter = std::move(exporter)](UnaryHandler next) -> UnaryHandler {
    if (!exporter) return next;
    return [exporter, next = std::move(next)](const Context& ctx, UnaryCall& call) -> Error {
      Span span;
      span.name = GetMethod(ctx);
      span.trace_id = ids::RandomHex(16);
      span.span_id = ids::RandomHex(8);
      span.peer = GetPeerAddr(ctx);
      span.start = std::chrono::system_clock::now();
      Error err;
      try {
        err = next(ctx.WithTrace(span.trace_id, span.span_id), call);
      } catch (...) {
        span.end = std::chrono::system_clock::now();
        span.error = true;
        span.status_message = "aborted";
        exporter(span);
        throw;
      }
      span.end = std::chrono::system_clock::now();
      span.error = static_cast<bool>(err);
      span.status_message = err.Text();
      exporter(span);
      return err;
    };
  };
}

}  // namespace velqor::middleware::grpc
