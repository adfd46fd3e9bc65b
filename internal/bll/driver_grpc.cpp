// The exchanges with driver processes over their streams.
#include <utility>

#include "base/ids.h"
#include "errors/format.h"
#include "internal/bll/driver.h"
#include "json/json.h"

namespace velqor::bll {

using model::StreamKind;
using model::StreamTraits;
using model::Wake;

namespace {

// How one family of exchanges reports the failures of the common steps.
struct Faults {
  Error (*no_stream)();
  Error (*send)(const Error& cause);
  Error (*timeout)();
};

Error CodedNoStream() { return errors::New400Response(kCodeNoStream, "%s", kNoStream); }
Error CodedSend(const Error& cause) { return errors::Wrap400Response(cause, kCodeSend); }
Error CodedTimeout() { return errors::New400Response(kCodeTimeout, "%s", kTimeout); }
constexpr Faults kCoded{CodedNoStream, CodedSend, CodedTimeout};

Error PlainNoStream() { return errors::New(std::string(kNoStream)); }
Error PlainSend(const Error& cause) { return errors::Errorf(kSchemaSend, cause.Text()); }
Error PlainTimeout() { return errors::New(std::string(kSchemaTimeout)); }
constexpr Faults kPlain{PlainNoStream, PlainSend, PlainTimeout};

// A failure met once the service has begun to stop: its code (when it has one) stays, its text
// is `text`, so that the caller and the status log see that the service stopped.
Error AtStop(const Error& fault, std::string_view text) {
  const errors::ResponseError* r = errors::AsResponse(fault);
  if (!r) return errors::New(std::string(text));
  errors::ResponseError copy = *r;
  copy.Message = std::string(text);
  copy.ERR = Error();
  return copy.ToError();
}

// A failure before the request was handed to its stream.
Error Unsent(const model::ProjectService& registry, const Error& fault) {
  return registry.Stopping() ? AtStop(fault, kStoppingUnsent) : fault;
}

// The field of a result message that holds the answer document.
template <StreamKind K>
const std::string& Document(const typename StreamTraits<K>::Result& r) {
  if constexpr (K == StreamKind::kDebug || K == StreamKind::kHttpProxy) {
    return r.data();
  } else {
    return r.message();
  }
}

// Posts req (its id filled here) on the record's stream of kind K and waits for the answer,
// the end of ctx or the end of the stream. The pending entry is gone on every way out.
template <StreamKind K>
Result<std::string> Exchange(const Context& ctx, const model::ProjectService& registry,
                             model::Service& svc, typename StreamTraits<K>::Request req,
                             const Faults& faults) {
  std::shared_ptr<model::StreamServer<K>> sender = svc.template GetStreamServer<K>();
  if (!sender) return Unsent(registry, faults.no_stream());
  // A request whose caller's time ran out on the way here is not sent: its caller is told it
  // failed, and on an idle stream the write would begin at once, past taking back. Done reads
  // the deadline on the clock it was set on.
  if (ctx.Done()) return Unsent(registry, faults.timeout());

  std::string id = ids::NewUUID();
  req.set_request(id);
  model::PendingRequests<K>& table = svc.template GetRequest<K>();
  // A sender whose end its table learns of needs no watch per request on its Ended().
  const bool table_told = sender->EndsPending();
  auto slot = table.Add(id, table_told ? sender.get() : nullptr);
  struct Forget {
    model::PendingRequests<K>& table;
    const std::string& id;
    ~Forget() { table.Delete(id); }
  } forget{table, id};

  // Queued, not awaited: the one wait is for the answer, and a failed write ends the stream.
  Result<std::shared_ptr<model::Posted>> posted = sender->Post(std::move(req));
  if (!posted.ok()) return Unsent(registry, faults.send(posted.error()));

  typename StreamTraits<K>::Result answer;
  if (slot->Wait(ctx, sender->Ended(), &answer, !table_told) != Wake::kAnswer) {
    // A request nobody waits for is not written.
    const bool unsent = sender->Withdraw(*posted);
    // The stop sets Stopping before it ends the streams, and the end wakes this wait: a
    // request still queued behind a full window never reached the driver.
    if (!registry.Stopping()) return faults.timeout();
    return AtStop(faults.timeout(), unsent ? kStoppingUnsent : kStoppingUnknown);
  }
  return std::string(Document<K>(answer));
}

// The value of a coded exchange: decode, then judge "code".
Result<nlohmann::json> Judge(const Result<std::string>& doc) {
  VELQOR_RETURN_IF_ERROR(doc);
  Result<GrpcResult> r = DecodeGrpcResult(*doc);
  if (!r.ok()) return errors::Wrap400Response(r.error(), kCodeDecode);
  if (r->code != kCodeSuccess) return errors::New400Response(kCodeDriverFailed, "%s", r->error);
  return std::move(r->result);
}

template <StreamKind K>
Result<nlohmann::json> CodedExchange(model::ProjectService& registry, const Context& ctx,
                                     const std::string& project_id, const std::string& service_id,
                                     typename StreamTraits<K>::Request req) {
  std::shared_ptr<const model::DriverService> project = registry.Get(project_id);
  Result<std::shared_ptr<model::Service>> svc = project->GetServiceById(service_id);
  if (!svc.ok()) return Unsent(registry, svc.error());
  if (!(*svc)->template Awaits<K>()) return Judge(Exchange<K>(ctx, registry, **svc, std::move(req), kCoded));
  // Another connection is taking the instance over and has not brought this stream yet.
  Result<std::shared_ptr<model::Service>> next = project->template AwaitStream<K>(ctx, service_id);
  if (!next.ok()) return Unsent(registry, next.error());
  return Judge(Exchange<K>(ctx, registry, **next, std::move(req), kCoded));
}

}  // namespace

Result<GrpcResult> DecodeGrpcResult(std::string_view text) {
  GrpcResult r;
  VELQOR_RETURN_IF_ERROR(json::Unmarshal(text, r));
  return r;
}

Driver::Driver(std::shared_ptr<model::ProjectService> registry,
               std::shared_ptr<model::ProjectDriverError> driver_errors)
    : registry_(std::move(registry)), driver_errors_(std::move(driver_errors)) {}

Result<std::string> Driver::GrpcSchema(const Context& ctx, const std::string& project_id,
                                       const std::string& driver_id) {
  Result<std::shared_ptr<model::Service>> svc =
      registry_->Get(project_id)->GetService(project_id, driver_id);
  if (!svc.ok()) return Unsent(*registry_, svc.error());
  Result<std::string> doc = Exchange<StreamKind::kSchema>(ctx, *registry_, **svc, {}, kPlain);
  VELQOR_RETURN_IF_ERROR(doc);
  Result<GrpcResult> r = DecodeGrpcResult(*doc);
  if (!r.ok()) return errors::Errorf(kSchemaDecode, r.error().Text());
  if (r->code != kCodeSuccess) return errors::New(r->error);
  if (!r->result.is_string()) return errors::New(std::string(kSchemaNotText));
  return r->result.get<std::string>();
}

Error Driver::GrpcStart(const Context& ctx, const std::string& project_id,
                        const std::string& service_id, const std::string& config) {
  ::driver::StartRequest req;
  req.set_config(config);
  return CodedExchange<StreamKind::kStart>(*registry_, ctx, project_id, service_id,
                                           std::move(req))
      .error();
}

Result<nlohmann::json> Driver::GrpcRun(const Context& ctx, const std::string& project_id,
                                       const std::string& service_id, const std::string& table_id,
                                       const std::string& device_id, const std::string& serial_no,
                                       std::string command) {
  ::driver::RunRequest req;
  req.set_tableid(table_id);
  req.set_id(device_id);
  req.set_serialno(serial_no);
  req.set_command(std::move(command));
  return CodedExchange<StreamKind::kRun>(*registry_, ctx, project_id, service_id, std::move(req));
}

Result<nlohmann::json> Driver::GrpcWriteTag(const Context& ctx, const std::string& project_id,
                                            const std::string& service_id,
                                            const std::string& table_id,
                                            const std::string& device_id,
                                            const std::string& serial_no,
                                            std::string command) {
  ::driver::RunRequest req;
  req.set_tableid(table_id);
  req.set_id(device_id);
  req.set_serialno(serial_no);
  req.set_command(std::move(command));
  return CodedExchange<StreamKind::kWriteTag>(*registry_, ctx, project_id, service_id,
                                              std::move(req));
}

Result<nlohmann::json> Driver::GrpcBatchRun(const Context& ctx, const std::string& project_id,
                                            const std::string& service_id,
                                            const std::string& table_id,
                                            const std::vector<std::string>& device_ids,
                                            const std::string& serial_no,
                                            const std::string& command) {
  ::driver::BatchRunRequest req;
  req.set_tableid(table_id);
  for (const auto& id : device_ids) req.add_id(id);
  req.set_serialno(serial_no);
  req.set_command(command);
  return CodedExchange<StreamKind::kBatchRun>(*registry_, ctx, project_id, service_id,
                                              std::move(req));
}

Result<nlohmann::json> Driver::GrpcDebug(const Context& ctx, const std::string& project_id,
                                         const std::string& service_id, const std::string& data) {
  ::driver::Debug req;
  req.set_data(data);
  return CodedExchange<StreamKind::kDebug>(*registry_, ctx, project_id, service_id,
                                           std::move(req));
}

Result<nlohmann::json> Driver::GrpcHttpProxy(const Context& ctx, const std::string& project_id,
                                             const std::string& service_id,
                                             const std::string& type, const std::string& headers,
                                             const std::string& body) {
  ::driver::HttpProxyRequest req;
  req.set_type(type);
  req.set_headers(headers);
  req.set_data(body);
  return CodedExchange<StreamKind::kHttpProxy>(*registry_, ctx, project_id, service_id,
                                               std::move(req));
}

}  // namespace velqor::bll
