#include "service/app/grpcserver/method_tag.h"

#include <string>

namespace velqor::app::detail {
namespace {

class MethodTag final : public ::grpc::experimental::Interceptor {
 public:
  // The interceptor lives as long as the call's context, so the metadata may point into it.
  explicit MethodTag(const char* method) : method_(method ? method : "") {}

  void Intercept(::grpc::experimental::InterceptorBatchMethods* m) override {
    if (m->QueryInterceptionHookPoint(
            ::grpc::experimental::InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      if (auto* md = m->GetRecvInitialMetadata()) {
        md->emplace(::grpc::string_ref(kMethodTagKey), ::grpc::string_ref(method_));
      }
    }
    m->Proceed();
  }

 private:
  std::string method_;
};

}  // namespace

::grpc::experimental::Interceptor* MethodTagFactory::CreateServerInterceptor(
    ::grpc::experimental::ServerRpcInfo* info) {
  // Only the unary chain reads the name; a stream would carry the interceptor and its batch
  // state for its whole life, which for thousands of idle driver streams is memory for nothing.
  if (info->type() != ::grpc::experimental::ServerRpcInfo::Type::UNARY) return nullptr;
  return new MethodTag(info->method());
}

}  // namespace velqor::app::detail
