// The unary middleware chain of the gRPC server.
//
// A call travels the chain as a UnaryCall: the request, the reply to fill and the service's
// method behind the chain. A middleware takes the next handler and returns a handler; the first
// middleware of a list is the outermost. A handler answers with no error (the reply is sent) or
// an error (the call fails with that error's text). The chain knows nothing of grpc++; the
// server binds it to each method (service/app/grpcserver). Inside this namespace "grpc" names
// this package: spell the library ::grpc.
#pragma once

#include <functional>
#include <vector>

#include <google/protobuf/message.h>

#include "base/context.h"

namespace velqor::middleware::grpc {

class UnaryCall {
 public:
  virtual ~UnaryCall() = default;
  virtual const google::protobuf::Message& Request() const = 0;
  // The reply of the method's declared type; a middleware may fill it in the method's place.
  virtual google::protobuf::Message& Reply() = 0;
  // Runs the service's method with ctx.
  virtual Error Invoke(const Context& ctx) = 0;
};

using UnaryHandler = std::function<Error(const Context&, UnaryCall&)>;
using UnaryMiddleware = std::function<UnaryHandler(UnaryHandler next)>;

// A predicate on a call's context; true lets the call pass a middleware untouched.
using SkipperFunc = std::function<bool(const Context&)>;

// True when one of the skippers is true for the call, asked in order up to the first true.
bool SkipHandler(const Context& ctx, const std::vector<SkipperFunc>& skippers);

// The handler at the end of every chain: runs the call's own method.
Error InvokeMethod(const Context& ctx, UnaryCall& call);

// A check that one middleware leaves for a later one, which makes it together with work of its
// own (the token check leaves a token's revocation to the rate check's store round trip). It
// travels in the call's context under its key; the later middleware takes it (TakeCheck) and
// passes the call on with the context TakeCheck gives, without it. Checks nobody took are made
// by Chain just before `last`, so a chain without the later middleware still makes them; the
// first that fails ends the call with its error.
using LeftCheck = std::function<Error(const Context&)>;
Context LeaveCheck(const Context& ctx, const char* key, LeftCheck check);
// The context without the check left under `key` (as it was when none is left).
Context TakeCheck(const Context& ctx, const char* key);

// Composes the chain once; absent middlewares are passed over. `last` runs after the checks
// left and not taken.
UnaryHandler Chain(const std::vector<UnaryMiddleware>& middlewares,
                   UnaryHandler last = InvokeMethod);

}  // namespace velqor::middleware::grpc
