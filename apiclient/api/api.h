// Call helpers shared by every path of the platform API client: call metadata on contexts,
// the error values built from a message, from an HTTP error reply and from a gRPC status, and
// the per-call HTTP transport record that carries extra request headers.
#pragma once

#include <grpcpp/support/status.h>

#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "errors/error.h"
#include "errors/format.h"
#include "service/util/grpcx/grpcx.h"

namespace velqor::apiclient::api {

// Call-metadata keys of every platform call.
inline constexpr char kProjectKey[] = "x-request-project";
inline constexpr char kAuthorizationKey[] = "authorization";

// A context whose outgoing gRPC metadata is exactly md (keys in lower case, one value each);
// what ctx carried outgoing before is replaced. Deadline and cancellation stay.
Context GetGrpcContext(const Context& ctx, const std::map<std::string, std::string>& md);
// The same for the incoming metadata.
Context GetGrpcInContext(const Context& ctx, const std::map<std::string, std::string>& md);

// An error that carries only a message (no code, status, cause, field or data).
template <class... Args>
Error NewMsg(std::string_view format, const Args&... args) {
  return errors::NewMessage(Sprintf(format, args...));
}

// The error of an HTTP error reply: the body's {"code","message","field","data"} (keys in
// any case) when it is a JSON object of that shape, else the whole body as the message; the
// HTTP status always.
Error ParseBody(int64_t status, std::string_view body);

// A gRPC status as an error: "rpc error: code = <Name> desc = <message>" (see grpcx).
using service::util::grpcx::StatusError;
// The name gRPC gives a code in texts ("Unavailable", "DeadlineExceeded", ...).
using service::util::grpcx::CodeName;
// No error for an OK status.
using service::util::grpcx::FromStatus;
// The gRPC code of an error: OK for none, the status's code for a status error along the
// chain, UNKNOWN otherwise.
grpc::StatusCode CodeOf(const Error& err);

// Extra request headers for the HTTP calls of the platform API client, put into the call's
// context by the operation that makes the call.
struct Transport {
  std::map<std::string, std::string> ReqHeader;
};
Context NewClientContext(const Context& ctx, Transport t);
const Transport* FromClientContext(const Context& ctx);

}  // namespace velqor::apiclient::api
