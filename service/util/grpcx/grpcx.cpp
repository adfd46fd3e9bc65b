/*
 * Converts between gRPC statuses and the program's errors in both directions. NewStatusError and
 * FromStatus wrap a status in a StatusError, which keeps the status beside the text shown to
 * readers. ToStatus goes the other way and looks for such a wrapped status first, then falls back
 * to cancellation, deadline and HTTP status. None of these functions keeps state.
 */
#include "service/util/grpcx/grpcx.h"

#include "errors/format.h"

namespace velqor::service::util::grpcx {

// The texts differ from the enum's spelling, as in "Canceled" for CANCELLED. A value outside the
// list gives "Unknown", and the result is a literal that needs no freeing.
const char* CodeName(grpc::StatusCode c) {
  switch (c) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

std::string StatusText(grpc::StatusCode c, std::string_view desc) {
  return Sprintf("rpc error: code = %s desc = %s", CodeName(c), desc);
}

// The status must copy the message before the second line moves it away; swapped, the status would
// be built from a moved-from string.
Error NewStatusError(grpc::StatusCode code, std::string message) {
  grpc::Status st(code, message);
  return Error(std::make_shared<StatusError>(std::move(st), std::move(message)));
}

Error FromStatus(const grpc::Status& st) {
  if (st.ok()) return {};
  // The long text goes beside the status, not into it, so ToStatus later returns the bare message
  // without the "rpc error" prefix.
  return Error(std::make_shared<StatusError>(st, StatusText(st.error_code(), st.error_message())));
}

namespace {

// The mapping loses detail: 405 and 501 both become UNIMPLEMENTED, and an unlisted status such as
// 418 becomes UNKNOWN.
grpc::StatusCode CodeFromHttp(int64_t status) {
  switch (status) {
    case 400: return grpc::StatusCode::INVALID_ARGUMENT;
    case 401: return grpc::StatusCode::UNAUTHENTICATED;
    case 403: return grpc::StatusCode::PERMISSION_DENIED;
    case 404: return grpc::StatusCode::NOT_FOUND;
    case 405: return grpc::StatusCode::UNIMPLEMENTED;
    case 409: return grpc::StatusCode::ABORTED;
    case 429: return grpc::StatusCode::RESOURCE_EXHAUSTED;
    case 499: return grpc::StatusCode::CANCELLED;
    case 500: return grpc::StatusCode::INTERNAL;
    case 501: return grpc::StatusCode::UNIMPLEMENTED;
    case 503: return grpc::StatusCode::UNAVAILABLE;
    case 504: return grpc::StatusCode::DEADLINE_EXCEEDED;
    default: return grpc::StatusCode::UNKNOWN;
  }
}

}  // namespace

grpc::Status ToStatus(const Error& err) {
  if (!err) return grpc::Status::OK;
  // Must come first, so that a status inside a wrapped error keeps its own code and message. Text
  // added by the wrapping is then not sent.
  if (const auto* st = err.As<StatusError>()) return st->status();
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  if (err.Is(errors::Canceled())) {
    code = grpc::StatusCode::CANCELLED;
  } else if (err.Is(errors::DeadlineExceeded())) {
    code = grpc::StatusCode::DEADLINE_EXCEEDED;
  } else if (const errors::ResponseError* re = errors::AsResponse(err)) {
    code = CodeFromHttp(re->StatusCode);
  }
  // Uses the text of the whole chain, so a cancellation wrapped with "read" is sent as "read: "
  // plus the inner text.
  return grpc::Status(code, err.Text());
}

}  // namespace velqor::service::util::grpcx
