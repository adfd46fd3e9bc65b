// Event and CommandLog of DriverProvider: the reports a connected driver sends, stored by the
// business objects of the command records and driver events.
#include <algorithm>
#include <string>
#include <vector>

#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/provider/driver_provider.h"
#include "logger/logger.h"
#include "service/middleware/grpc/transport.h"

namespace velqor::provider {

namespace {

inline constexpr std::string_view kEventModule = "驱动事件";
inline constexpr std::string_view kCommandLogModule = "指令日志";

// Called as the last step of a handler, once the store has returned without error, so a response
// that carries status true and code 200 stands for a report that was accepted.
void Succeeded(::driver::Response& resp) {
  resp.set_status(true);
  resp.set_code(200);
}

}  // namespace

// The method names listed here also feed DriverMethods, so adding or removing one changes both the
// receive limit and the set of driver methods.
app::GrpcMethods::ReceiveLimits DriverProvider::MessageLimits() const {
  // What a connected driver calls itself; the rest are other services' calls.
  return Each(::driver::DriverService::service_full_name(),
              {"HealthCheck", "Event", "CommandLog", "UpdateTableData", "FindTableData"},
              app::kRecordMessageBytes);
}

// Takes the names from MessageLimits and drops the byte limits, which keeps the two lists from
// drifting apart.
std::vector<std::string> DriverProvider::DriverMethods() const {
  std::vector<std::string> out;
  for (auto& [method, bytes] : MessageLimits()) out.push_back(method);
  return out;
}

// Ties a call to a connected driver of the project named in the request and returns the caller's
// ServiceId, which CommandLog then uses as the instance.
Result<std::string> DriverProvider::CheckConnected(const Context& ctx,
                                                   const std::string& project) const {
  auto meta = metadata::GetMetaData(ctx);
  // The ok() test must stay first, because the other two read through meta. Missing metadata,
  // another project and an empty DriverId all give the same error.
  if (!meta.ok() || meta->ProjectId != project || meta->DriverId.empty()) {
    return model::ErrServiceNotFound();
  }
  // The metadata alone is not enough: the project's registry must also accept this service, driver
  // and peer address together, or its error goes back to the caller.
  VELQOR_RETURN_IF_ERROR(driver_bll_->Registry().Get(project)->GetCaller(
      meta->ServiceId, meta->DriverId, middleware::grpc::GetPeerAddr(ctx)));
  return meta->ServiceId;
}

bool DriverProvider::Serves(const std::string& project, const std::string& instance,
                            const std::string& table, const std::string& device) const {
  // With no cache or no instance name there is nothing to match, so the answer is no.
  if (!options_.cache || instance.empty()) return false;
  std::vector<std::string> given = options_.cache->Instances(project, table, device);
  // Exact match: with instances "a" and "b" for the device, "b" is served and "c" is not.
  return std::find(given.begin(), given.end(), instance) != given.end();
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
                 // Only success or failure matters here; the returned instance is dropped.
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
                 // The instance is kept this time, since the check on the serial number below
                 // needs it.
                 VELQOR_ASSIGN_OR_RETURN(std::string instance, CheckConnected(call, q.project()));
                 // A driver reports only on what was sent to it, not on any serial of the project.
                 VELQOR_ASSIGN_OR_RETURN(
                     bool sent, options_.instruct_logs->SerialFor(
                                    call, q.project(), report.SerialNo,
                                    [&](const std::string& table, const std::string& device) {
                                      // The lambda holds q and instance by reference, so SerialFor
                                      // may use it only while this handler is still running.
                                      return Serves(q.project(), instance, table, device);
                                    }));
                 // A failed lookup has already returned its own error; a plain "no" gets the same
                 // error as a caller without valid metadata.
                 if (!sent) return model::ErrServiceNotFound();
                 Context ctx = logger::NewPMContext(call, q.project(), std::string(kCommandLogModule));
                 VELQOR_RETURN_IF_ERROR(options_.instruct_logs->Handler(ctx, q.project(), report));
                 Succeeded(r);
                 return {};
               });
}

}  // namespace velqor::provider
