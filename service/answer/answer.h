// The error answer of a failed HTTP request or gRPC call: which ResponseError it reports, how
// that failure is logged, and the HTTP status it is written with. httpx::ResError and the gRPC
// UnaryError middleware both choose through here and differ only in how they put the answer on
// the wire (a JSON body; a Response reply).
#pragma once

#include <cstdint>
#include <optional>

#include "base/context.h"
#include "errors/error.h"

namespace velqor::service::answer {

inline constexpr char kClientFailureLog[] = "服务处理发生错误";
inline constexpr char kServerFailureLog[] = "服务器端发生了一些未知的、不可预测的错误";

// The error that an answer reports: err itself when it is a ResponseError (not one wrapped in
// another error), another error as a copy of ErrBadRequest carrying it (message = its text), no
// error as ErrInternalServer. A given status replaces the copy's StatusCode. An empty Message is
// filled with the cause's text. Shared predefined values are never changed.
errors::ResponseError Choose(const Error& err, std::optional<int64_t> status = std::nullopt);

// Logs an answer error that has a cause: 4xx kClientFailureLog, 5xx and above kServerFailureLog
// (with the stack), lower statuses not at all.
void Log(const Context& ctx, const errors::ResponseError& answer);

// The HTTP status an answer is written with: the answer error's, or 500 when that is 0 or below,
// so that an error without a status never reads as a success.
int HTTPStatus(const errors::ResponseError& answer);

}  // namespace velqor::service::answer
