// gRPC statuses as errors and back: the texts gRPC gives its status codes, the one error kind
// that carries a status, and the one mapping from any error to the status a call ends with.
// Unary calls, driver streams and the platform client all go through these.
#pragma once

#include <grpcpp/support/status.h>

#include <string>
#include <string_view>

#include "errors/error.h"

namespace velqor::service::util::grpcx {

// The name gRPC gives a code in texts ("Unavailable", "DeadlineExceeded", ...).
const char* CodeName(grpc::StatusCode c);

// "rpc error: code = <Name> desc = <desc>".
std::string StatusText(grpc::StatusCode c, std::string_view desc);

// An error that is a gRPC status. Its text is chosen by whoever makes it: the status message
// for a status this service ends a call with, StatusText for a status a remote call ended with.
class StatusError final : public errors::ErrorImpl {
 public:
  StatusError(grpc::Status st, std::string text) : st_(std::move(st)), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  grpc::StatusCode code() const { return st_.error_code(); }
  std::string desc() const { return st_.error_message(); }
  const grpc::Status& status() const { return st_; }

 private:
  grpc::Status st_;
  std::string text_;
};

// A status to end a call with; the error's text is the message.
Error NewStatusError(grpc::StatusCode code, std::string message);
// The status a remote call ended with, as an error with text StatusText(code, message); no
// error for an OK status.
Error FromStatus(const grpc::Status& st);

// The status a call ends with for err:
//   no error                       OK
//   a StatusError along the chain  that status, as it was made
//   Canceled / DeadlineExceeded    CANCELLED / DEADLINE_EXCEEDED
//   a ResponseError                the code of its HTTP status (400 INVALID_ARGUMENT, 401
//                                  UNAUTHENTICATED, 404 NOT_FOUND, 500 INTERNAL, ...)
//   anything else                  UNKNOWN
// with the error's text as message, except for a StatusError.
grpc::Status ToStatus(const Error& err);

}  // namespace velqor::service::util::grpcx
