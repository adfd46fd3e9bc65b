/*
 * Composes middlewares into one handler and carries left checks from one to another. The checks
 * sit in a map inside the context; leaving or taking one gives a new context, and the innermost
 * handler runs whatever is still there.
 */
#include "service/middleware/grpc/chain.h"

#include <map>
#include <string>

namespace velqor::middleware::grpc {

bool SkipHandler(const Context& ctx, const std::vector<SkipperFunc>& skippers) {
  for (const SkipperFunc& s : skippers) {
    // An empty skipper is passed over, as calling it would throw.
    if (s && s(ctx)) return true;
  }
  return false;
}

Error InvokeMethod(const Context& ctx, UnaryCall& call) { return call.Invoke(ctx); }

namespace {

// The checks left in a context, by key; copied on each change, as context values never change.
using LeftChecks = std::map<std::string, LeftCheck>;
constexpr char kLeftChecksKey[] = "grpc/left-checks";

}  // namespace

Context LeaveCheck(const Context& ctx, const char* key, LeftCheck check) {
  const LeftChecks* had = ctx.ValueAs<LeftChecks>(kLeftChecksKey);
  LeftChecks checks = had ? *had : LeftChecks{};
  // A second check under the same key replaces the first.
  checks[key] = std::move(check);
  return ctx.WithValue(kLeftChecksKey, std::move(checks));
}

Context TakeCheck(const Context& ctx, const char* key) {
  const LeftChecks* had = ctx.ValueAs<LeftChecks>(kLeftChecksKey);
  if (!had || had->count(key) == 0) return ctx;
  LeftChecks checks = *had;
  checks.erase(key);
  return ctx.WithValue(kLeftChecksKey, std::move(checks));
}

UnaryHandler Chain(const std::vector<UnaryMiddleware>& middlewares, UnaryHandler last) {
  // Checks left and not taken are made before the method, never skipped.
  UnaryHandler h = [last = std::move(last)](const Context& ctx, UnaryCall& call) -> Error {
    if (const LeftChecks* left = ctx.ValueAs<LeftChecks>(kLeftChecksKey)) {
      // Runs in key order, not in the order the checks were left.
      for (const auto& [key, check] : *left) {
        if (Error e = check(ctx)) return e;
      }
    }
    return last(ctx, call);
  };
  // Wraps from the back: with {a, b}, b wraps the innermost handler and a wraps b, so a call
  // passes a, b, the checks, then `last`.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) {
    if (*it) h = (*it)(std::move(h));
  }
  return h;
}

}  // namespace velqor::middleware::grpc
