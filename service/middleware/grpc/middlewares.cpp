/*
 * Builds the middlewares as nested lambdas: the outer one holds the settings, the next takes the
 * following handler, and the innermost runs per call and either answers itself or passes the call
 * on, often with an extended context. State travels between them only in that context:
 * OfferRevocationCheck sets a flag, and RateLimiterMiddleware later looks for the token left
 * pending and checks it together with the rate. Their order in the chain therefore matters.
 */
#include "service/middleware/grpc/middlewares.h"

#include <exception>

#include "base/stacktrace/stacktrace.h"
#include "service/pkg/auth/auth.h"
#include "errors/format.h"
#include "logger/logger.h"
#include "service/middleware/grpc/token.h"
#include "service/middleware/grpc/transport.h"
#include "service/trace/trace.h"

namespace velqor::middleware::grpc {
namespace {

// Gives an empty list for an absent key, which ListText shows as "[]".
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

const Error& ErrBadProjectID() {
  // Built on the first call and then shared; C++ makes that initialisation thread-safe. The
  // message goes in as an argument to "%s", so a percent sign in it would not be read as a format.
  static const Error err =
      errors::NewResponse(400, 400, nlohmann::json::object(), "%s", service::auth::kBadProjectMessage);
  return err;
}

UnaryMiddleware ProjectIDGuard() {
  return [](UnaryHandler next) -> UnaryHandler {
    return [next = std::move(next)](const Context& ctx, UnaryCall& call) -> Error {
      // GetMetaData takes the first value, but a later bad one must not slip through either: "p1"
      // followed by "p*" is refused.
      auto [lo, hi] = ctx.IncomingMetadata().equal_range(kMetaProject);
      for (auto it = lo; it != hi; ++it) {
        if (!it->second.empty() && !service::auth::ValidProjectID(it->second)) return ErrBadProjectID();
      }
      return next(ctx, call);
    };
  };
}

UnaryMiddleware ProjectMiddleware(std::vector<SkipperFunc> skippers) {
  return [skippers = std::move(skippers)](UnaryHandler next) -> UnaryHandler {
    // The skippers are copied, not moved, because the outer lambda may be applied to more than one
    // handler.
    return [skippers, next = std::move(next)](const Context& ctx, UnaryCall& call) -> Error {
      logger::Logger log = logger::WithContext(ctx);
      // Asked first so that the lists are not built for a line nobody will see.
      if (log.Enabled(logger::Level::kDebug)) {
        log.Debugf(kClientInfoFormat, GetPeerAddr(ctx), ListText(Values(ctx, "x-forwarded-for")),
                   ListText(Values(ctx, "x-real-ip")), ListText(Values(ctx, ":authority")),
                   GetMethod(ctx));
      }
      // Comes after the log line, so skipped calls are logged too, but before the metadata is
      // required.
      if (SkipHandler(ctx, skippers)) return next(ctx, call);
      Result<MetaData> md = GetMetaData(ctx);
      VELQOR_RETURN_IF_ERROR(md);
      if (!md->ProjectId.empty()) {
        return next(logger::NewProjectContext(ctx, md->ProjectId), call);
      }
      return next(ctx, call);
    };
  };
}

namespace {

// Both middlewares below use this, so the key asked about in the offer is for the same project as
// the one charged.
std::string RateProject(const MetaData& md) { return md.ProjectId.empty() ? "default" : md.ProjectId; }

}  // namespace

UnaryMiddleware OfferRevocationCheck(RevocationStore store) {
  return [store = std::move(store)](UnaryHandler next) -> UnaryHandler {
    return [store, next = std::move(next)](const Context& ctx, UnaryCall& call) -> Error {
      Result<MetaData> md = GetMetaData(ctx);
      // Missing metadata is no error here: the call goes on without the flag, and the later checks
      // give their own answer.
      if (md.ok() && store.holds_marks(service::ratelimit::RateKey(RateProject(*md)))) {
        return next(ctx.WithValue(kRevocationOfferedKey, true), call);
      }
      return next(ctx, call);
    };
  };
}

UnaryMiddleware RateLimiterMiddleware(ScriptRunner limiter, int64_t limit,
                                      std::vector<SkipperFunc> skippers, RevocationStore store) {
  return [limiter = std::move(limiter), limit, skippers = std::move(skippers),
          store = std::move(store)](UnaryHandler next) -> UnaryHandler {
    return [limiter, limit, skippers, store, next = std::move(next)](const Context& ctx,
                                                                     UnaryCall& call) -> Error {
      // Null when there is no store or no token check was left over; the plain rate check at the
      // end then applies.
      const std::string* pending = store ? ctx.ValueAs<std::string>(kPendingRevocationKey) : nullptr;
      const bool skip = SkipHandler(ctx, skippers);
      // A skipper frees a call from the rate limit, not from the revocation check, so a pending
      // token keeps it here.
      if (skip && !pending) return next(ctx, call);
      Result<MetaData> md = GetMetaData(ctx);
      VELQOR_RETURN_IF_ERROR(md);
      const std::string project = RateProject(*md);
      if (pending) {
        // The last argument says whether to charge the project; a skipped call is checked but not
        // counted.
        auto r = service::ratelimit::NewLimiterWithRevocation(ctx, limiter, limit, project,
                                                              {*pending, store.marks_db}, store.rate_db, !skip);
        // The token check comes first: a store that cannot answer fails it.
        if (!r.ok()) return service::auth::ErrTokenStore(r.error());
        // Tested before the rate, so a revoked token is reported as invalid even when the project
        // is also over its limit.
        if (r->Revoked) return service::auth::ErrInvalidToken();
        if (!skip && r->Allowed <= 0) return errors::New(kTooManyRequestsText);
        // The pending entry is taken from the context because its check has now been made.
        return next(TakeCheck(ctx, kPendingRevocationKey), call);
      }
      auto r = service::ratelimit::NewLimiter(ctx, limiter, limit, project);
      VELQOR_RETURN_IF_ERROR(r);
      if (r->Allowed <= 0) return errors::New(kTooManyRequestsText);
      return next(ctx, call);
    };
  };
}

UnaryMiddleware RecoveryMiddleware() {
  return [](UnaryHandler next) -> UnaryHandler {
    return [next = std::move(next)](const Context& ctx, UnaryCall& call) -> Error {
      std::string what, stack;
      try {
        return next(ctx, call);
      } catch (const std::exception& e) {
        what = e.what();
        // The cast gives the address of the complete thrown object, which may differ from that of
        // its std::exception base.
        stack = stacktrace::CaughtStack(dynamic_cast<const void*>(&e));
      } catch (...) {
        what = "unknown exception";
        stack = stacktrace::CaughtStack();
      }
      logger::WithContext(ctx).WithField("stack", stack).Errorf(kPanicFormat, what);
      return errors::ErrInternalServer();
    };
  };
}

UnaryMiddleware TracingMiddleware(bool tracing) {
  return [tracing](UnaryHandler next) -> UnaryHandler {
    // Returns the next handler itself, so switched-off tracing adds no step to a call.
    if (!tracing) return next;
    return [next = std::move(next)](const Context& ctx, UnaryCall& call) -> Error {
      namespace tr = service::trace;
      // "/pkg.Service/Method" is named "pkg.Service/Method", as the client names its spans.
      std::string method = GetMethod(ctx);
      std::string name = method.size() > 1 && method[0] == '/' ? method.substr(1) : method;
      // "p.S/A" splits into service "p.S" and method "A"; without a slash the whole name is the
      // service and the method is empty.
      size_t slash = name.find('/');
      std::string parent;
      auto it = ctx.IncomingMetadata().find(tr::kTraceParent);
      if (it != ctx.IncomingMetadata().end()) parent = it->second;
      auto [sctx, span] = tr::Tracer("velqor/grpc").Start(
          tr::WithRemoteParent(ctx, parent), name, tr::SpanKind::kServer,
          {{"rpc.system", std::string("grpc")},
           {"rpc.service", name.substr(0, slash)},
           {"rpc.method", slash == std::string::npos ? std::string() : name.substr(slash + 1)},
           {"net.sock.peer.addr", GetPeerAddr(ctx)}});
      Error err;
      try {
        // The handler gets sctx, not ctx; otherwise the span's ids would be missing from the logs
        // within the call.
        err = next(sctx, call);
      } catch (...) {
        // An exception skips the code below, so the span is ended here before the exception goes
        // on to the outer handlers.
        span->SetStatus(tr::StatusCode::kError, "aborted");
        span->End();
        throw;
      }
      // Also runs on success, where the empty error leaves the status unset.
      span->RecordError(err);
      span->End();
      return err;
    };
  };
}

}  // namespace velqor::middleware::grpc
