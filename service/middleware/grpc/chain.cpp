#include "service/middleware/grpc/chain.h"

namespace velqor::middleware::grpc {

bool SkipHandler(const Context& ctx, const std::vector<SkipperFunc>& skippers) {
  for (const SkipperFunc& s : skippers) {
    if (s && s(ctx)) return true;
  }
  return false;
}

Error InvokeMethod(const Context& ctx, UnaryCall& call) { return call.Invoke(ctx); }

UnaryHandler Chain(const std::vector<UnaryMiddleware>& middlewares, UnaryHandler last) {
  UnaryHandler h = std::move(last);
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) {
    if (*it) h = (*it)(std::move(h));
  }
  return h;
}

}  // namespace velqor::middleware::grpc
