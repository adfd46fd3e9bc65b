// Event and CommandLog of DriverProvider: the reports a connected driver sends, stored by the
// business objects of the command records and driver events.
#include <string>

#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/provider/driver_provider.h"
#include "logger/logger.h"
#include "service/middleware/grpc/transport.h"

namespace velqor::provider {

namespace {

inline constexpr std::string_view kEventModule = "驱动事件";
inline constexpr std::string_view kCommandLogModule = "指令日志";

void Succeeded(::driver::Response& resp) {
  resp.set_status(true);
  resp.set_code(200);
}

}  // namespace

Error DriverProvider::CheckConnected(const Context& ctx, const std::string& project) const {
  auto meta = metadata::GetMetaData(ctx);
  if (!meta.ok() || meta->ProjectId != project || meta->DriverId.empty()) {
    return model::ErrServiceNotFound();
  }
  VELQOR_RETURN_IF_ERROR(driver_bll_->Registry().Get(project)->GetCaller(
      meta->ServiceId, meta->DriverId, middleware::grpc::GetPeerAddr(ctx)));
  return {};
}

::grpc::ServerUnaryReactor* DriverProvider::Event(::grpc::CallbackServerContext* c,
                                                  const ::driver::Request* req,
                                                  ::driver::Response* resp) {
  if (!options_.events) {
    return Unary(c, req, resp, [](const Context&, const ::driver::Request&, ::driver::Response&) {
      return ErrNotImplemented("Event");
    });
  }
  return Unary(c, req, resp,
               [this](const Context& call, const ::driver::Request& q, ::driver::Response& r) -> Error {
                 service::entitys::DriverEvent report;
                 VELQOR_RETURN_IF_ERROR(json::Unmarshal(q.data(), report));
                 VELQOR_RETURN_IF_ERROR(CheckConnected(call, q.project()));
                 Context ctx = logger::NewPMContext(call, q.project(), std::string(kEventModule));
                 VELQOR_RETURN_IF_ERROR(options_.events->Handler(ctx, q.project(), report));
                 Succeeded(r);
                 return {};
               });
}

::grpc::ServerUnaryReactor* DriverProvider::CommandLog(::grpc::CallbackServerContext* c,
                                                       const ::driver::Request* req,
                                                       ::driver::Response* resp) {
  if (!options_.instruct_logs) {
    return Unary(c, req, resp, [](const Context&, const ::driver::Request&, ::driver::Response&) {
      return ErrNotImplemented("CommandLog");
    });
  }
  return Unary(c, req, resp,
               [this](const Context& call, const ::driver::Request& q, ::driver::Response& r) -> Error {
                 entity::Log report;
                 VELQOR_RETURN_IF_ERROR(json::Unmarshal(q.data(), report));
                 VELQOR_RETURN_IF_ERROR(CheckConnected(call, q.project()));
                 Context ctx = logger::NewPMContext(call, q.project(), std::string(kCommandLogModule));
                 VELQOR_RETURN_IF_ERROR(options_.instruct_logs->Handler(ctx, q.project(), report));
                 Succeeded(r);
                 return {};
               });
}

}  // namespace velqor::provider
