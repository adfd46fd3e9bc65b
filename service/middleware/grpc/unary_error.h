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

inline constexpr char kClientFailureLog[] = "服务处理发生错误";
inline constexpr char kServerFailureLog[] = "服务器端发生了一些未知的、不可预测的错误";

using Bundles = std::map<std::string, i18n::Messages>;  // by canonical language tag

// Loads every bundle of the directory; fails when one cannot be loaded (the start stops).
Result<UnaryMiddleware> UnaryError(const std::string& locale_dir);
UnaryMiddleware UnaryErrorWith(std::shared_ptr<const Bundles> bundles);

// The error that an answer reports: err itself when it is a ResponseError, another error as
// a copy of ErrBadRequest carrying it (message = its text), no error as ErrInternalServer.
// An empty Message is filled with the cause's text.
errors::ResponseError AnswerError(const Error& err);
// Logs an answer error that has a cause: 4xx "服务处理发生错误", 5xx and above
// "服务器端发生了一些未知的、不可预测的错误" (with the stack), lower statuses not at all.
void LogAnswerError(const Context& ctx, const errors::ResponseError& answer);

}  // namespace velqor::middleware::grpc
