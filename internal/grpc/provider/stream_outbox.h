// The sending side of one driver stream: a queue with one write in flight.
//
// Exchanges on any task call Send; the stream's reactor starts each write and reports its end.
// The outbox outlives the reactor (the registry and running exchanges hold it), so it never
// touches the reactor once the call has been finished: the reactor is asked to finish only
// when no write is in flight, and no write starts after that.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <grpcpp/support/status.h>

#include "base/context.h"
#include "errors/error.h"
#include "internal/model/model/stream.h"

namespace velqor::provider {

inline constexpr char kStreamEnded[] = "driver stream has ended";
inline constexpr char kWriteFailed[] = "driver stream write failed";

template <class Req>
class StreamOutbox final : public model::StreamSender<Req> {
 public:
  // The reactor's side. Both are called with no lock of the outbox held.
  class Target {
   public:
    // msg stays valid until WriteDone; more: another message follows at once, so the
    // transport may hold this one back to send both together.
    virtual void StartWriting(const Req* msg, bool more) = 0;
    virtual void Finishing(::grpc::Status status) = 0;

   protected:
    ~Target() = default;
  };

  explicit StreamOutbox(Target* target) : target_(target) {
    auto [ended, end] = WithCancel(Context::Background());
    ended_ = std::move(ended);
    end_ = std::move(end);
  }
  StreamOutbox(const StreamOutbox&) = delete;
  StreamOutbox& operator=(const StreamOutbox&) = delete;

  // Queues msg and waits until it is written or the write failed. When ctx ends first the
  // message stays queued and will be written; the caller's wait for an answer then sees ctx.
  Error Send(const Context& ctx, const Req& msg) override {
    auto wait = std::make_shared<WriteWait>();
    const Req* start = nullptr;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return errors::New(kStreamEnded);
      queue_.push_back({msg, wait});
      if (!writing_) {
        writing_ = true;
        start = &queue_.front().msg;
      }
    }
    if (start) target_->StartWriting(start, false);
    // Declared before the lock: releasing the callback waits for a running one, which takes
    // the lock.
    DoneCallback on_ctx = ctx.OnDone([wait] {
      std::lock_guard<std::mutex> l(wait->mu);
      wait->cv.notify_all();
    });
    std::unique_lock<std::mutex> l(wait->mu);
    wait->cv.wait(l, [&] { return wait->state != WriteWait::kQueued || ctx.Done(); });
    if (wait->state == WriteWait::kFailed) return errors::New(kWriteFailed);
    return {};
  }

  Context Ended() const override { return ended_; }

  // The stream ends: everything waiting for an answer on it wakes now.
  void End() { end_(); }

  // The reactor's write of the front message completed.
  void WriteDone(bool ok) {
    std::vector<std::shared_ptr<WriteWait>> failed;
    std::shared_ptr<WriteWait> done;
    const Req* next = nullptr;
    bool more = false;
    bool finish = false;
    ::grpc::Status status;
    {
      std::lock_guard<std::mutex> l(mu_);
      done = std::move(queue_.front().wait);
      queue_.pop_front();
      if (!ok) closed_ = true;
      if (closed_) {
        for (auto& p : queue_) failed.push_back(std::move(p.wait));
        queue_.clear();
      }
      if (!queue_.empty()) {
        next = &queue_.front().msg;
        more = queue_.size() > 1;
      } else {
        writing_ = false;
        if (finish_wanted_ && !finished_) {
          finished_ = finish = true;
          status = std::move(status_);
        }
      }
    }
    Complete(done, ok);
    for (auto& w : failed) Complete(w, false);
    if (!ok) End();
    if (next) {
      target_->StartWriting(next, more);
    } else if (finish) {
      target_->Finishing(std::move(status));  // the reactor may be gone after this
    }
  }

  // No more sends; queued messages fail. The call is finished with status now, or when the
  // write in flight completes. Called once by the reactor; it may be gone after this.
  void Finish(::grpc::Status status) {
    std::vector<std::shared_ptr<WriteWait>> failed;
    bool now = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      closed_ = true;
      // The front message is in flight while writing; the rest never started.
      size_t keep = writing_ ? 1 : 0;
      while (queue_.size() > keep) {
        failed.push_back(std::move(queue_.back().wait));
        queue_.pop_back();
      }
      if (writing_) {
        finish_wanted_ = true;
        status_ = std::move(status);
      } else if (!finished_) {
        finished_ = now = true;
      }
    }
    End();
    for (auto& w : failed) Complete(w, false);
    if (now) target_->Finishing(std::move(status));
  }

  // Messages queued or in flight.
  size_t Queued() const {
    std::lock_guard<std::mutex> l(mu_);
    return queue_.size();
  }

 private:
  struct WriteWait {
    enum State { kQueued, kWritten, kFailed };
    std::mutex mu;
    std::condition_variable cv;
    State state = kQueued;
  };
  struct Entry {
    Req msg;
    std::shared_ptr<WriteWait> wait;
  };

  static void Complete(const std::shared_ptr<WriteWait>& w, bool ok) {
    std::lock_guard<std::mutex> l(w->mu);
    w->state = ok ? WriteWait::kWritten : WriteWait::kFailed;
    w->cv.notify_all();
  }

  Target* const target_;
  Context ended_;
  CancelFunc end_;
  mutable std::mutex mu_;
  std::deque<Entry> queue_;  // front is in flight while writing_
  bool writing_ = false;
  bool closed_ = false;
  bool finish_wanted_ = false;
  bool finished_ = false;
  ::grpc::Status status_;
};

}  // namespace velqor::provider
