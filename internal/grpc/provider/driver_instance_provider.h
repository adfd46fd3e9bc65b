// DriverInstanceProvider: the server of DriverInstanceService, through which the platform's
// other services manage driver instances. Each method reads the caller's project (and, for
// some, the token) from the call metadata, decodes the request's JSON, calls the driver-instance
// business object and replies {status true, code 200, info "ok", result}. A failure is the
// call's error; the server's chain turns it into the status. The checks of each method run in
// a fixed order and the first failure ends the call.
//
// Methods run behind the server's middleware chain (the token middleware among it); the
// provider has no state of its own and may serve any number of calls at once.
#pragma once

#include <memory>
#include <string_view>

#include <grpcpp/grpcpp.h>

#include "driver/driver.grpc.pb.h"
#include "internal/bll/driver_instance.h"
#include "service/app/grpcserver/unary.h"
#include "service/pkg/auth/auth.h"

namespace velqor::provider {

inline constexpr std::string_view kNoToken = "无Token认证信息";
inline constexpr std::string_view kNoProject = "无项目信息";
inline constexpr std::string_view kBadQuery = "unmarshal query err,%s";
inline constexpr std::string_view kEncodeFailed = "序列化数据错误,%s";

// Every method is left to the server's generic service, which takes it on its headers.
using InstanceService = ::driver::DriverInstanceService::WithGenericMethod_Query<
    ::driver::DriverInstanceService::WithGenericMethod_Get<::driver::DriverInstanceService::WithGenericMethod_Delete<
        ::driver::DriverInstanceService::WithGenericMethod_Update<::driver::DriverInstanceService::WithGenericMethod_Replace<
            ::driver::DriverInstanceService::WithGenericMethod_Create<::driver::DriverInstanceService::CallbackService>>>>>>;

class DriverInstanceProvider final : public InstanceService,
                                     public app::GrpcMethods {
 public:
  DriverInstanceProvider(std::shared_ptr<service::auth::Auther> auth,
                         std::shared_ptr<bll::DriverInstance> instances)
      : auth_(std::move(auth)), instances_(std::move(instances)) {
    const std::string svc = "/driver.DriverInstanceService/";
    TakeOnHeaders(this, svc + "Query", &DriverInstanceProvider::Query);
    TakeOnHeaders(this, svc + "Get", &DriverInstanceProvider::Get);
    TakeOnHeaders(this, svc + "Delete", &DriverInstanceProvider::Delete);
    TakeOnHeaders(this, svc + "Update", &DriverInstanceProvider::Update);
    TakeOnHeaders(this, svc + "Replace", &DriverInstanceProvider::Replace);
    TakeOnHeaders(this, svc + "Create", &DriverInstanceProvider::Create);
  }

  ::grpc::ServerUnaryReactor* Query(::grpc::CallbackServerContext* c, const ::api::QueryRequest* req,
                                    ::api::Response* resp) override;
  ::grpc::ServerUnaryReactor* Get(::grpc::CallbackServerContext* c,
                                  const ::api::GetOrDeleteRequest* req,
                                  ::api::Response* resp) override;
  ::grpc::ServerUnaryReactor* Delete(::grpc::CallbackServerContext* c,
                                     const ::api::GetOrDeleteRequest* req,
                                     ::api::Response* resp) override;
  ::grpc::ServerUnaryReactor* Update(::grpc::CallbackServerContext* c,
                                     const ::api::UpdateRequest* req,
                                     ::api::Response* resp) override;
  ::grpc::ServerUnaryReactor* Replace(::grpc::CallbackServerContext* c,
                                      const ::api::UpdateRequest* req,
                                      ::api::Response* resp) override;
  ::grpc::ServerUnaryReactor* Create(::grpc::CallbackServerContext* c,
                                     const ::api::CreateRequest* req,
                                     ::api::Response* resp) override;

  // Instance documents are records: far below a command's size.
  ReceiveLimits MessageLimits() const override {
    return Each(::driver::DriverInstanceService::service_full_name(),
                {"Query", "Get", "Delete", "Update", "Replace", "Create"}, app::kRecordMessageBytes);
  }

  // The method bodies, callable without a server.
  Error DoQuery(const Context& ctx, const ::api::QueryRequest& req, ::api::Response& resp);
  Error DoGet(const Context& ctx, const ::api::GetOrDeleteRequest& req, ::api::Response& resp);
  Error DoDelete(const Context& ctx, const ::api::GetOrDeleteRequest& req, ::api::Response& resp);
  Error DoUpdate(const Context& ctx, const ::api::UpdateRequest& req, ::api::Response& resp,
                 bool replace);
  Error DoCreate(const Context& ctx, const ::api::CreateRequest& req, ::api::Response& resp);

 private:
  std::shared_ptr<service::auth::Auther> auth_;
  std::shared_ptr<bll::DriverInstance> instances_;
};

}  // namespace velqor::provider
