/*
 * Runs gRPC completion queues with one thread each, which hands every completed operation to its
 * tag, in the order AddTo, server build, Start, server shutdown, Stop.
 */
#include "internal/grpc/provider/stream_queues.h"

#include <algorithm>
#include <mutex>

namespace velqor::provider {

size_t DefaultStreamQueues() {
  size_t cores = std::thread::hardware_concurrency();
  // An unknown core count reads as 0 and gives 2; 12 cores give 6, 64 give 16.
  return std::clamp<size_t>(cores / 2, 2, 16);
}

StreamQueues::StreamQueues(size_t count) : count_(std::max<size_t>(count, 1)) {}

StreamQueues::~StreamQueues() { Stop(); }

void StreamQueues::AddTo(::grpc::ServerBuilder& builder) {
  for (size_t i = 0; i < count_; ++i) queues_.push_back(builder.AddCompletionQueue());
}

void StreamQueues::Start() {
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    open_ = true;
  }
  for (auto& q : queues_) threads_.emplace_back([cq = q.get()] { Drain(cq); });
}

void StreamQueues::Stop() {
  {
    // The exclusive lock waits out posts running in IfOpen; later ones find open_ false.
    std::unique_lock<std::shared_mutex> l(mu_);
    if (stopped_) return;
    stopped_ = true;
    open_ = false;
  }
  for (auto& q : queues_) q->Shutdown();
  if (threads_.empty()) {
    // Never started: whatever the queues hold completes here.
    for (auto& q : queues_) Drain(q.get());
  }
  for (auto& t : threads_) t.join();
  threads_.clear();
}

// Next returns false only once the queue is shut down and empty, so Stop must call Shutdown before
// it joins or drains.
void StreamQueues::Drain(::grpc::ServerCompletionQueue* cq) {
  void* tag = nullptr;
  bool ok = false;
  while (cq->Next(&tag, &ok)) static_cast<QueueTag*>(tag)->Run(ok);
}

}  // namespace velqor::provider
