// UnaryError: the innermost middleware, which turns a method's failure into a normal reply that
// carries the platform's Response fields (code, a message in the caller's language, detail),
// whatever reply type the method declares. The caller sees no gRPC error.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "errors/error.h"
#include "service/i18n/i18n.h"
#include "service/middleware/grpc/chain.h"

namespace velqor::middleware::grpc {

using Bundles = std::map<std::string, i18n::Messages>;  // by canonical language tag

// Loads every bundle of the directory; fails when one cannot be loaded (the start stops).
Result<UnaryMiddleware> UnaryError(const std::string& locale_dir);
UnaryMiddleware UnaryErrorWith(std::shared_ptr<const Bundles> bundles);

}  // namespace velqor::middleware::grpc
