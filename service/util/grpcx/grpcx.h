// The texts gRPC gives its status codes, shared by every client that turns a status into an
// error.
#pragma once

#include <grpcpp/support/status.h>

#include <string>
#include <string_view>

namespace velqor::service::util::grpcx {

// The name gRPC gives a code in texts ("Unavailable", "DeadlineExceeded", ...).
const char* CodeName(grpc::StatusCode c);

// "rpc error: code = <Name> desc = <desc>".
std::string StatusText(grpc::StatusCode c, std::string_view desc);

}  // namespace velqor::service::util::grpcx
