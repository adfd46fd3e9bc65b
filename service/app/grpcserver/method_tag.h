// grpc++ gives a generated method's handler no way to learn its own full method name, but a
// server interceptor sees it when the call starts. This interceptor adds the name to the call's
// received metadata under ":path", a pseudo-header key that no client can send, and the call's
// context builder takes it out again. Unary calls only: streams pass no middleware, and their
// contexts carry no operation name.
#pragma once

#include <grpcpp/support/server_interceptor.h>

namespace velqor::app::detail {

inline constexpr char kMethodTagKey[] = ":path";

class MethodTagFactory final : public ::grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  ::grpc::experimental::Interceptor* CreateServerInterceptor(
      ::grpc::experimental::ServerRpcInfo* info) override;
};

}  // namespace velqor::app::detail
