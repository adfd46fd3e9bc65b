/*
 * Builds the driver service's shared parts and answers its heartbeats and device look-ups. The
 * constructor gathers the registry, queues, task group and limits into one stream environment,
 * which the accepts then hand to the streams. A server calls AddQueues while it is being built and
 * ServeQueues once it runs; EndStreams marks the registry as stopping before it ends what is open,
 * and StopQueues closes the queues. Heartbeats and look-ups identify their caller by the address
 * its streams come from, and report through the registry record found that way.
 */
#include "internal/grpc/provider/driver_provider.h"

#include <utility>

#include "errors/format.h"
#include "errors/clip.h"
#include "logger/logger.h"

namespace velqor::provider {

// Values are joined as they are, with no quoting, so the text is for logs and not for parsing.
// Project p1, type modbus, name 串口 and service s1 give {ProjectId:p1 DriverId:modbus DriverName:串口
// ServiceId:s1}.
std::string MetaText(const metadata::MetaData& m) {
  return Sprintf("{ProjectId:%s DriverId:%s DriverName:%s ServiceId:%s}", m.ProjectId, m.DriverId,
                 m.DriverName, m.ServiceId);
}

Error ErrNotImplemented(std::string_view method) {
  return errors::NewResponse(501, 0, nullptr, kNotImplemented, method);
}

// Members are initialised in the order the class declares them, so options_ is filled before
// queues_ and tasks_ read it; the parameter itself has been moved from by then. Zero background
// threads becomes one. driver_bll must not be null, as the body asks it for its registry.
DriverProvider::DriverProvider(std::shared_ptr<bll::Driver> driver_bll,
                               std::shared_ptr<bll::DriverInstanceReader> instances,
                               std::shared_ptr<bll::DriverReloader> reloader,
                               DriverProviderOptions options)
    : driver_bll_(std::move(driver_bll)),
      instances_(std::move(instances)),
      reloader_(std::move(reloader)),
      options_(std::move(options)),
      queues_(options_.stream_queues),
      tasks_(std::max<size_t>(options_.background_threads, 1)) {
  // The environment holds plain pointers to this object's members and to what its shared pointers
  // own, so it is valid only while the provider lives at the same address.
  env_.registry = &driver_bll_->Registry();
  env_.tasks = &tasks_;
  env_.instances = instances_.get();
  env_.reloader = reloader_.get();
  env_.service = this;
  env_.queues = &queues_;
  env_.methods = this;
  env_.open = &open_;
  env_.queue_bytes = options_.stream_queue_bytes;
  env_.window_bytes = options_.stream_window_bytes;
  env_.message_bytes = options_.max_message_bytes;
  env_.stall = options_.stream_stall;
  env_.clock = options_.clock;
  // With the default of 1024 stream ends and seven streams to a driver process, a trim comes after
  // about 146 drivers have gone.
  open_.TrimAfter(options_.trim_after_stream_ends, &tasks_, options_.trim_memory);
  // The full path is what a gRPC client sends, package and service first: "Event" becomes
  // /driver.DriverService/Event.
  const std::string svc = "/driver.DriverService/";
  TakeOnHeaders(this, svc + "HealthCheck", &DriverProvider::HealthCheck);
  TakeOnHeaders(this, svc + "Event", &DriverProvider::Event);
  TakeOnHeaders(this, svc + "CommandLog", &DriverProvider::CommandLog);
  TakeOnHeaders(this, svc + "UpdateTableData", &DriverProvider::UpdateTableData);
  TakeOnHeaders(this, svc + "FindTableData", &DriverProvider::FindTableData);
  TakeOnHeaders(this, svc + "BatchCommand", &DriverProvider::BatchCommand);
  TakeOnHeaders(this, svc + "ChangeCommand", &DriverProvider::ChangeCommand);
  TakeOnHeaders(this, svc + "HttpProxy", &DriverProvider::HttpProxy);
}

// The server may already have stopped the queues through StopQueues, so this Stop can be the
// second one. The drain then waits no longer than options_.drain for background work.
DriverProvider::~DriverProvider() {
  queues_.Stop();
  tasks_.Drain(options_.drain);
}

namespace {

// Does nothing for a kind the record has no stream of, or whose stream is over. The Ended test is
// a shortcut: the stream may still end between it and the Finish.
template <StreamKind K>
void EndStream(const model::Service& record, const ::grpc::Status& status) {
  std::shared_ptr<model::StreamServer<K>> sender = record.GetStreamServer<K>();
  if (!sender || sender->Ended().Done()) return;
  // Every sender the provider registers is a stream's outbox; its Finish is safe to repeat.
  // `sender` keeps the outbox alive across the call; the stream it finishes, on another
  // thread than its own, is kept alive by the Finish it is owed and, while it is still
  // registering, by its own thread's reference (DriverStream::Register).
  using Outbox = StreamOutbox<typename StreamTraits<K>::Request>;
  // A sender of another type gives a null cast and is left alone.
  if (auto* outbox = dynamic_cast<Outbox*>(sender.get())) outbox->Finish(status);
}

}  // namespace

// Ends the streams of one record, which may have just some of the seven. The kind is a template
// argument, so a new kind needs its own line here and in AcceptStreams.
void EndStreams(const model::Service& record, const ::grpc::Status& status) {
  EndStream<StreamKind::kSchema>(record, status);
  EndStream<StreamKind::kStart>(record, status);
  EndStream<StreamKind::kRun>(record, status);
  EndStream<StreamKind::kWriteTag>(record, status);
  EndStream<StreamKind::kBatchRun>(record, status);
  EndStream<StreamKind::kDebug>(record, status);
  EndStream<StreamKind::kHttpProxy>(record, status);
}

// Asks for two calls of each of the seven kinds on each queue: four queues give 4 x 2 x 7 = 56
// accepts outstanding.
void AcceptStreams(const StreamEnv& env) {
  // A few calls asked for per method and queue, so that a burst of connecting drivers is taken
  // without waiting for each accept to be asked again.
  constexpr int kAcceptsPerQueue = 2;
  for (size_t i = 0; i < env.queues->Size(); ++i) {
    ::grpc::ServerCompletionQueue* cq = env.queues->At(i);
    for (int n = 0; n < kAcceptsPerQueue; ++n) {
      DriverStream<StreamKind::kSchema>::Accept(env, cq);
      DriverStream<StreamKind::kStart>::Accept(env, cq);
      DriverStream<StreamKind::kRun>::Accept(env, cq);
      DriverStream<StreamKind::kWriteTag>::Accept(env, cq);
      DriverStream<StreamKind::kBatchRun>::Accept(env, cq);
      DriverStream<StreamKind::kDebug>::Accept(env, cq);
      DriverStream<StreamKind::kHttpProxy>::Accept(env, cq);
    }
  }
}

// gRPC takes completion queues only while the server is being built, so this has to run before the
// builder starts it.
void DriverProvider::AddQueues(::grpc::ServerBuilder& builder) { queues_.AddTo(builder); }

// The queues start first so that something is there to take the accepts' completions. The server
// must already be running, because gRPC allows calls to be requested only then.
void DriverProvider::ServeQueues() {
  queues_.Start();
  AcceptStreams(env_);
}

void DriverProvider::StopQueues() { queues_.Stop(); }

// Ends the streams of the whole provider; inside the class this name hides the free EndStreams,
// which ends those of one record.
void DriverProvider::EndStreams() {
  // Before the ends wake their waiters: they tell their callers the service is stopping.
  driver_bll_->Registry().BeginStop();
  open_.EndAll();
}

::grpc::ServerUnaryReactor* DriverProvider::HealthCheck(::grpc::CallbackServerContext* c,
                                                        const ::driver::HealthCheckRequest* req,
                                                        ::driver::HealthCheckResponse* resp) {
  // CheckHealth has no error to return, so the call succeeds even for an unknown service and the
  // caller must read the reply's status.
  return Unary(c, req, resp,
               [this](const Context& ctx, const ::driver::HealthCheckRequest& q,
                      ::driver::HealthCheckResponse& r) -> Error {
                 CheckHealth(ctx, q, r);
                 return {};
               });
}

// With a project, the service is looked up in that project alone. Without one, all projects are
// searched and exactly one record must remain after the address check. Success stamps the record
// and returns early; both failures leave a reason and fall through to the end.
void DriverProvider::CheckHealth(const Context& call, const ::driver::HealthCheckRequest& req,
                                 ::driver::HealthCheckResponse& resp) {
  const std::string& service = req.service();
  const std::string& project = req.projectid();
  // The call has no token: the name it sends is logged only in part.
  const std::string named = text::Clipped(service, text::kMaxCallerText);
  Context ctx = logger::NewModuleContext(call, std::string(kHealthModule));
  logger::WithContext(ctx).Debugf(kHealthBeat, named);
  json::TimePoint now = options_.clock->Now();
  model::ProjectService& registry = driver_bll_->Registry();
  model::ProjectDriverError& recorded = driver_bll_->DriverErrors();

  // The call has no token: only a host that the instance's streams come from speaks for it,
  // as in the reports; a check from elsewhere would keep a gone driver alive and take its
  // recorded errors.
  const std::string peer = middleware::grpc::GetPeerAddr(call);
  std::string reason;
  if (!project.empty()) {
    ctx = logger::NewProjectContext(ctx, project);
    Result<std::shared_ptr<model::Service>> svc = registry.Get(project)->GetCaller(service, "", peer);
    if (svc.ok()) {
      (*svc)->SetHealthTime(now);
      logger::WithContext(ctx).Debugf(kHealthOK, named, MetaText((*svc)->Meta()));
      resp.set_status(::driver::HealthCheckResponse::SERVING);
      // The recorded errors are handed over, not copied: the next heartbeat carries only those
      // recorded since.
      for (auto& e : recorded.Get(project).Get(service)) *resp.add_errors() = std::move(e);
      return;
    }
    logger::WithContext(logger::NewErrorContext(ctx, svc.error()))
        .Errorf(kHealthLookupFailed, named);
    reason = svc.error().Text();
  } else {
    std::vector<std::shared_ptr<model::Service>> found = registry.GetService(service);
    // Filtering comes before counting, so the same id in two projects is ambiguous only if both
    // are connected from the caller's host. With s1 of p1 on one host and s1 of p2 on another,
    // each host's heartbeat finds its own.
    std::erase_if(found, [&](const std::shared_ptr<model::Service>& svc) { return !svc->ConnectedFrom(peer); });
    if (found.size() == 1) {
      const std::shared_ptr<model::Service>& svc = found.front();
      logger::WithContext(logger::NewProjectContext(ctx, svc->Meta().ProjectId))
          .Debugf(kHealthOK, named, MetaText(svc->Meta()));
      svc->SetHealthTime(now);
      resp.set_status(::driver::HealthCheckResponse::SERVING);
      for (auto& e : recorded.GetService(service)) *resp.add_errors() = std::move(e);
      return;
    }
    if (found.size() > 1) {
      std::string list = "[";
      for (size_t i = 0; i < found.size(); ++i) {
        if (i) list += " ";
        list += MetaText(found[i]->Meta());
      }
      list += "]";
      logger::WithContext(ctx).Errorf(kHealthMany, named, list);
      reason = std::string(kManyServices);
    } else {
      logger::WithContext(ctx).Errorf(kHealthNone, named);
      reason = std::string(kNoServices);
    }
  }
  // Reached only when no single record was found: no health time was set and the recorded errors
  // stay for a later heartbeat.
  resp.set_status(::driver::HealthCheckResponse::SERVICE_UNKNOWN);
  ::driver::Error* e = resp.add_errors();
  e->set_code(::driver::Error::Health);
  e->set_message(reason);
}

namespace {

// The handler of a method not offered yet; it names the method.
auto NotImplemented(std::string_view method) {
  // The view is captured, not the text, so the name must outlive the call; the callers here pass
  // literals. The auto parameters let one handler fit any request and response type.
  return [method](const Context&, const auto&, auto&) -> Error { return ErrNotImplemented(method); };
}

}  // namespace

::grpc::ServerUnaryReactor* DriverProvider::FindTableData(::grpc::CallbackServerContext* c,
                                                          const ::driver::TableDataRequest* req,
                                                          ::driver::Response* resp) {
  if (!options_.devices) return Unary(c, req, resp, NotImplemented("FindTableData"));
  return Unary(c, req, resp,
               [this](const Context& call, const ::driver::TableDataRequest& q,
                      ::driver::Response& r) -> Error {
                 Context ctx = logger::NewModuleContext(call, std::string(kFindDeviceModule));
                 if (q.projectid().empty()) return errors::New(std::string(kNoProjectId));
                 // Only from a host that the instance's streams come from (the call has no
                 // token).
                 VELQOR_ASSIGN_OR_RETURN(
                     std::shared_ptr<model::Service> svc,
                     driver_bll_->Registry().Get(q.projectid())->GetCaller(
                         q.service(), "", middleware::grpc::GetPeerAddr(call)));
                 // A reference into the record, which svc keeps alive until the handler returns,
                 // even if the driver disconnects meanwhile.
                 const metadata::MetaData& meta = svc->Meta();
                 if (meta.ProjectId.empty() || meta.DriverId.empty()) {
                   return errors::New(std::string(kNotRegistered));
                 }
                 ctx = logger::NewTDContext(logger::NewProjectContext(ctx, meta.ProjectId),
                                            q.tableid(), q.tabledataid());
                 // The registered driver type, whatever the request names.
                 VELQOR_ASSIGN_OR_RETURN(
                     std::string device,
                     options_.devices->FindDeviceConfig(ctx, meta.ProjectId, meta.DriverId,
                                                        q.service(), q.tableid(),
                                                        q.tabledataid()));
                 // The reply is filled only after the last step that can fail, so an error leaves
                 // it untouched.
                 r.set_status(true);
                 r.set_code(200);
                 r.set_result(std::move(device));
                 return {};
               });
}

}  // namespace velqor::provider
