// The completion queues that carry the driver streams, each drained by a thread of its own.
//
// Every callback-API call of a process shares one completion queue, and the packaged gRPC
// checks each completed operation against the list of all operations outstanding on its queue
// by a linear search under that queue's lock. Every open stream keeps an operation outstanding
// (its read; streams ask for no end-of-call notice), so with many drivers connected that one
// lock is held across a scan of them all for every message. Spreading the streams over queues
// of their own divides both the scan and the contention.
#pragma once

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "base/happens_before.h"

namespace velqor::provider {

class StreamQueues {
 public:
  explicit StreamQueues(size_t count);
  // Stops, when Stop has not run.
  ~StreamQueues();
  StreamQueues(const StreamQueues&) = delete;
  StreamQueues& operator=(const StreamQueues&) = delete;

  // Before the server is built.
  void AddTo(::grpc::ServerBuilder& builder);
  // Once the server has started: one thread per queue.
  void Start();
  // After the server has shut down: no more accepts, then every queue is shut down and drained.
  void Stop();

  size_t Size() const { return queues_.size(); }
  ::grpc::ServerCompletionQueue* At(size_t i) const { return queues_[i].get(); }

  // Runs post (which starts an operation on one of the queues) unless Stop has begun: Stop
  // shuts the queues down only once no post is running. False when it did not run.
  template <class F>
  bool IfOpen(F&& post) {
    std::shared_lock<std::shared_mutex> l(mu_);
    if (!open_) return false;
    post();
    return true;
  }

 private:
  static void Drain(::grpc::ServerCompletionQueue* cq);

  const size_t count_;
  std::vector<std::unique_ptr<::grpc::ServerCompletionQueue>> queues_;
  std::vector<std::thread> threads_;
  std::shared_mutex mu_;
  bool open_ = false;
  bool stopped_ = false;
};

// An operation started on one of the queues; Complete runs on the queue's thread.
//
// Operations start on any thread and only gRPC's core orders the start before the completion,
// so each is started through Start, which states that order for the race detector (see
// base/happens_before.h).
//
// Starting an operation on a queue that has been shut down is fatal in gRPC, and streams start
// them from background tasks, callers' threads and completions still being drained while the
// server stops. So Start asks the queues first: once they have begun to stop, the operation is
// not handed to gRPC and completes at once, not ok, on the starting thread, as a cancelled
// call's would. Its owner may be gone when Start returns.
class QueueTag {
 public:
  // start(tag) is the call that hands this tag to gRPC.
  template <class F>
  void Start(StreamQueues& queues, F&& start) {
    bool started = queues.IfOpen([&] { handoff_.Send([&] { start(static_cast<void*>(this)); }); });
    if (!started) Complete(false);
  }
  // The queue's thread, for the tag it took.
  void Run(bool ok) {
    handoff_.Received();
    Complete(ok);
  }

 protected:
  ~QueueTag() = default;

 private:
  virtual void Complete(bool ok) = 0;

  Handoff handoff_;
};

// Calls a member function of its owner.
template <class T>
class MemberTag final : public QueueTag {
 public:
  MemberTag(T* owner, void (T::*fn)(bool)) : owner_(owner), fn_(fn) {}

 private:
  void Complete(bool ok) override { (owner_->*fn_)(ok); }

  T* const owner_;
  void (T::*const fn_)(bool);
};

// Queues for a machine: half its cores, at least 2, at most 16.
size_t DefaultStreamQueues();

}  // namespace velqor::provider
