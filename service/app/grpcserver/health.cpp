#include "service/app/grpcserver/health.h"

#include <optional>
#include <utility>

#include "service/util/grpcx/grpcx.h"

namespace velqor::app {

namespace health = ::grpc::health::v1;
using Response = health::HealthCheckResponse;

// One Watch stream. The service calls Push with its lock held, so a watcher is never freed
// while it is being told; a watcher forgets itself (under that lock) before it is freed.
class HealthService::Watcher final : public ::grpc::ServerWriteReactor<Response> {
 public:
  Watcher(HealthService* owner, std::string service) : owner_(owner), service_(std::move(service)) {}

  const std::string& service() const { return service_; }

  // Sends s, or keeps it for when the write in flight is done; `last` ends the stream after it.
  void Push(Status s, bool last) {
    std::unique_lock<std::mutex> l(mu_);
    if (finished_) return;
    if (!last && told_ == s) return;  // only changes are sent
    told_ = s;
    if (last) ending_ = true;
    if (writing_) {
      pending_ = s;
      return;
    }
    WriteLocked(s, l);
  }

  void OnWriteDone(bool ok) override {
    std::unique_lock<std::mutex> l(mu_);
    writing_ = false;
    if (finished_) return;
    if (!ok) {
      finished_ = true;
      l.unlock();
      Finish(::grpc::Status::CANCELLED);
      return;
    }
    if (pending_) {
      Status s = *pending_;
      pending_.reset();
      WriteLocked(s, l);
      return;
    }
    if (ending_) {
      finished_ = true;
      l.unlock();
      Finish(::grpc::Status::OK);
    }
  }

  void OnCancel() override {
    std::unique_lock<std::mutex> l(mu_);
    pending_.reset();
    ending_ = true;
    // A write in flight completes as failed and finishes the call there.
    if (finished_ || writing_) return;
    finished_ = true;
    l.unlock();
    Finish(::grpc::Status::CANCELLED);
  }

  void OnDone() override {
    owner_->Forget(this);
    delete this;
  }

 private:
  // Starts one write of s (the stream's last when ending_); releases l.
  void WriteLocked(Status s, std::unique_lock<std::mutex>& l) {
    out_.set_status(s);
    writing_ = true;
    bool last = ending_;
    if (last) finished_ = true;
    l.unlock();
    if (last) {
      StartWriteAndFinish(&out_, ::grpc::WriteOptions(), ::grpc::Status::OK);
    } else {
      StartWrite(&out_);
    }
  }

  HealthService* owner_;
  const std::string service_;
  std::mutex mu_;
  Response out_;  // the message of the write in flight
  std::optional<Status> pending_;
  std::optional<Status> told_;  // the latest status pushed
  bool writing_ = false;
  bool ending_ = false;
  bool finished_ = false;
};

HealthService::HealthService() {
  statuses_[""] = Response::SERVING;
  TakeOnHeaders(this, "/grpc.health.v1.Health/Check", &HealthService::Check);
}

HealthService::~HealthService() = default;

void HealthService::AddService(const std::string& service) {
  std::lock_guard<std::mutex> l(mu_);
  statuses_[service] = statuses_[""];
}

HealthService::Status HealthService::StatusOf(const std::string& service) const {
  auto it = statuses_.find(service);
  return it == statuses_.end() ? Response::SERVICE_UNKNOWN : it->second;
}

::grpc::ServerUnaryReactor* HealthService::Check(::grpc::CallbackServerContext* sc,
                                               const health::HealthCheckRequest* req,
                                               Response* resp) {
  return Unary(sc, req, resp,
               [this](const Context&, const health::HealthCheckRequest& q, Response& r) -> Error {
                 std::lock_guard<std::mutex> l(mu_);
                 Status s = StatusOf(q.service());
                 if (s == Response::SERVICE_UNKNOWN) {
                   return service::util::grpcx::NewStatusError(::grpc::StatusCode::NOT_FOUND,
                                                               "unknown service");
                 }
                 r.set_status(s);
                 return {};
               });
}

::grpc::ServerWriteReactor<Response>* HealthService::Watch(::grpc::CallbackServerContext*,
                                                          const health::HealthCheckRequest* req) {
  auto* w = new Watcher(this, req->service());
  std::lock_guard<std::mutex> l(mu_);
  watchers_.insert(w);
  w->Push(StatusOf(w->service()), shutdown_);
  return w;
}

void HealthService::SetServing(bool serving) {
  std::lock_guard<std::mutex> l(mu_);
  if (shutdown_) return;
  Status s = serving ? Response::SERVING : Response::NOT_SERVING;
  for (auto& [name, status] : statuses_) status = s;
  for (Watcher* w : watchers_) w->Push(StatusOf(w->service()), false);
}

void HealthService::Shutdown() {
  std::lock_guard<std::mutex> l(mu_);
  if (shutdown_) return;
  shutdown_ = true;
  for (auto& [name, status] : statuses_) status = Response::NOT_SERVING;
  for (Watcher* w : watchers_) w->Push(StatusOf(w->service()), true);
}

void HealthService::Forget(Watcher* w) {
  std::lock_guard<std::mutex> l(mu_);
  watchers_.erase(w);
}

}  // namespace velqor::app
