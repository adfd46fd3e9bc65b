// The sending side of one driver stream: a queue with one write in flight.
//
// Exchanges on any task call Send; the stream's reactor starts each write and reports its end.
// The outbox outlives the reactor (the registry and running exchanges hold it), so it never
// touches the reactor once the call has been finished: the reactor is asked to finish only
// when no write is in flight, and no write starts after that.
//
// A driver that stops reading stops the writes, not the senders: the queue is bounded in bytes
// (a send over the bound fails at once), and a message whose sender has stopped waiting leaves
// the queue unwritten, so a driver never acts on a request its caller has given up on.
//
// A completed write only means the transport took the message: it may sit in the transport's
// buffers (and the driver's, while the driver does not read) and reach the driver long after
// its caller gave up. So the outbox also bounds what it has handed over and not yet seen taken,
// a window in bytes: a driver's answer shows that it has read the request it answers and every
// request written before it on the stream, which frees their share. While the window is full
// the next message waits in the queue, where a caller who gives up can still take it back; at
// most a window of requests (or one request, when a single one is larger) can reach a driver
// after their callers were told they timed out.
//
// A driver that reads requests and never answers them (drops them) would hold the window for
// good, and every later request of the stream would wait unsent. So once the window has
// stayed full (a request held back by it, or a single request filling it alone) with no
// answer for the stall bound, the outbox asks the reactor to end the call: the stream ends as
// any other does, its waiters wake, and the driver connects again. Every answer starts the
// bound afresh; a caller taking its request back does not.
//
// Exchanges Post: the message is queued (and its write started when none is in flight) and
// the poster goes on to wait for the answer alone; no thread waits for the write. A failed
// write ends the stream, which is what wakes those waits. A poster that gives up Withdraws.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <grpcpp/support/status.h>

#include "base/clock.h"
#include "base/context.h"
#include "errors/error.h"
#include "errors/format.h"
#include "internal/model/model/stream.h"

namespace velqor::provider {

inline constexpr char kStreamEnded[] = "driver stream has ended";
inline constexpr char kWriteFailed[] = "driver stream write failed";
inline constexpr char kQueueFull[] = "driver stream queue is full";
inline constexpr char kMessageTooLarge[] =
    "driver stream message too large: %d bytes encoded, over the limit of %d bytes";

// Bytes a stream may hold queued (and in flight) when nothing else is said.
inline constexpr size_t kDefaultQueueBytes = size_t{64} << 20;
// Bytes a stream may have handed to the transport and not seen taken, when nothing else is
// said: the initial flow-control window of an HTTP/2 stream.
inline constexpr size_t kDefaultWindowBytes = size_t{64} << 10;

template <class Req>
class StreamOutbox final : public model::StreamSender<Req> {
 public:
  // The reactor's side. StartWriting and Finishing are called with no lock of the outbox held.
  class Target {
   public:
    // msg stays valid until WriteDone; more: another message follows at once, so the
    // transport may hold this one back to send both together.
    virtual void StartWriting(const Req* msg, bool more) = 0;
    virtual void Finishing(::grpc::Status status) = 0;
    // The window has stayed full for `stall` with no answer: end the call from this side (its
    // reads then fail and the stream ends as any other). From the stall timer's thread, never
    // once Finish has been called; it must not block or call back into the outbox.
    virtual void Abandon(std::chrono::milliseconds stall) = 0;

   protected:
    ~Target() = default;
  };

  // max_bytes bounds the serialised size of the messages queued and in flight; a message
  // alone in the queue is taken whatever its size. message_bytes (0: none) is the transport's
  // limit of one message: a larger one is refused before it is queued, since its write would
  // fail and end the stream, and with it every exchange of the driver. window_bytes bounds
  // those written and not yet seen taken (see above); a message is written whatever its size
  // when nothing else is outstanding. stall (0: never) is the bound on a full window without
  // an answer, measured on clock.
  explicit StreamOutbox(Target* target, size_t max_bytes = kDefaultQueueBytes,
                        size_t message_bytes = 0, size_t window_bytes = kDefaultWindowBytes,
                        std::chrono::milliseconds stall = std::chrono::milliseconds(0),
                        std::shared_ptr<Clock> clock = Clock::Real())
      : target_(target),
        max_bytes_(max_bytes),
        message_bytes_(message_bytes),
        window_bytes_(window_bytes),
        stall_(stall),
        clock_(std::move(clock)),
        watch_(std::make_shared<StallWatch>()) {
    auto [ended, end] = WithCancel(Context::Background());
    ended_ = std::move(ended);
    end_ = std::move(end);
    watch_->target = target;
  }
  ~StreamOutbox() override {
    std::lock_guard<std::mutex> l(mu_);
    ForgetTargetLocked();
  }
  StreamOutbox(const StreamOutbox&) = delete;
  StreamOutbox& operator=(const StreamOutbox&) = delete;

  // Queues msg and waits until it is written or the write failed. A message that would take
  // the queue over its bound fails at once with kQueueFull. When ctx ends first, the message
  // leaves the queue unwritten unless its write has already begun; either way Send returns
  // no error and the caller's wait for an answer then sees ctx.
  Error Send(const Context& ctx, const Req& msg) override {
    const size_t bytes = msg.ByteSizeLong();
    if (Error err = CheckSize(bytes)) return err;
    auto wait = std::make_shared<WriteWait>();
    typename std::list<Entry>::iterator mine;
    const Req* start = nullptr;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return errors::New(kStreamEnded);
      if (!queue_.empty() && bytes > max_bytes_ - std::min(queued_bytes_, max_bytes_)) {
        return errors::New(kQueueFull);
      }
      mine = queue_.insert(queue_.end(), Entry{msg, wait, bytes});
      queued_bytes_ += bytes;
      wait->queued = true;
      start = NextLocked();
      WatchLocked();
    }
    if (start) target_->StartWriting(start, false);
    {
      // Declared before the lock: releasing the callback waits for a running one, which takes
      // the lock.
      DoneCallback on_ctx = ctx.OnDone([wait] {
        std::lock_guard<std::mutex> l(wait->mu);
        wait->cv.notify_all();
      });
      std::unique_lock<std::mutex> l(wait->mu);
      wait->cv.wait(l, [&] { return wait->state != WriteWait::kQueued || ctx.Done(); });
      if (wait->state == WriteWait::kFailed) return errors::New(kWriteFailed);
      if (wait->state == WriteWait::kWritten) return {};
    }
    // The caller has stopped waiting: a message that has not begun to be written goes.
    std::lock_guard<std::mutex> l(mu_);
    if (wait->queued && !wait->in_flight) {
      queued_bytes_ -= mine->bytes;
      wait->queued = false;
      queue_.erase(mine);
    }
    return {};
  }

  // Queues msg and returns at once; a message that would take the queue over its bound fails
  // with kQueueFull, one after the end with kStreamEnded.
  Result<std::shared_ptr<model::Posted>> Post(Req msg) override {
    const size_t bytes = msg.ByteSizeLong();
    if (Error err = CheckSize(bytes)) return err;
    auto wait = std::make_shared<WriteWait>();
    wait->posted = true;
    const Req* start = nullptr;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return errors::New(kStreamEnded);
      if (!queue_.empty() && bytes > max_bytes_ - std::min(queued_bytes_, max_bytes_)) {
        return errors::New(kQueueFull);
      }
      wait->where = queue_.insert(queue_.end(), Entry{std::move(msg), wait, bytes});
      queued_bytes_ += bytes;
      wait->queued = true;
      start = NextLocked();
      WatchLocked();
    }
    if (start) target_->StartWriting(start, false);
    return std::shared_ptr<model::Posted>(std::move(wait));
  }

  bool Withdraw(const std::shared_ptr<model::Posted>& p) override {
    if (!p) return false;
    auto* wait = static_cast<WriteWait*>(p.get());  // only this outbox's Post makes them
    std::lock_guard<std::mutex> l(mu_);
    if (wait->queued && !wait->in_flight) {
      queued_bytes_ -= wait->where->bytes;
      wait->queued = false;
      queue_.erase(wait->where);
    }
    return !wait->in_flight;  // in_flight stays set once its write has begun
  }

  // The driver answered the request `id`: it has read that request and every one written
  // before it, and the window they held is free again (and the stall bound starts afresh).
  // Unknown ids (answers to nothing outstanding) change nothing.
  void Taken(const std::string& id) {
    const Req* start = nullptr;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = std::find_if(unseen_.begin(), unseen_.end(),
                             [&](const Unseen& u) { return u.id == id; });
      if (it == unseen_.end()) return;
      for (auto u = unseen_.begin(); u != std::next(it); ++u) unseen_bytes_ -= u->bytes;
      unseen_.erase(unseen_.begin(), std::next(it));
      DisarmLocked();
      if (!closed_) start = NextLocked();
      WatchLocked();
    }
    if (start) target_->StartWriting(start, false);
  }

  Context Ended() const override { return ended_; }
  bool EndsPending() const override { return tells_end_.load(std::memory_order_acquire); }

  // fn runs once, at the end of the stream (at once when it has ended already); from then on
  // the outbox says EndsPending. The reactor hands it the telling of its pending table.
  void OnEnd(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!end_told_) {
        on_end_ = std::move(fn);
        tells_end_.store(true, std::memory_order_release);
        return;
      }
    }
    fn();
  }

  // The stream ends: everything waiting for an answer on it wakes now.
  void End() {
    end_();  // first: a request filed after the table is told finds Ended() done
    std::function<void()> tell;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (end_told_) return;
      end_told_ = true;
      tell = std::move(on_end_);
      on_end_ = nullptr;
    }
    if (tell) tell();
  }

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
      done = Take(queue_.begin());
      if (!ok) closed_ = true;
      if (closed_) {
        DisarmLocked();
        while (!queue_.empty()) failed.push_back(Take(queue_.begin()));
      }
      writing_ = false;
      next = NextLocked();
      WatchLocked();
      if (next) {
        more = queue_.size() > 1;
      } else if (queue_.empty() && finish_wanted_ && !finished_) {
        finished_ = finish = true;
        status = std::move(status_);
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
      ForgetTargetLocked();  // the call may be finished once this returns
      // The front message is in flight while writing; the rest never started.
      size_t keep = writing_ ? 1 : 0;
      while (queue_.size() > keep) failed.push_back(Take(std::prev(queue_.end())));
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
  // Their serialised size.
  size_t QueuedBytes() const {
    std::lock_guard<std::mutex> l(mu_);
    return queued_bytes_;
  }
  // Bytes written (or being written) and not yet seen taken.
  size_t UnseenBytes() const {
    std::lock_guard<std::mutex> l(mu_);
    return unseen_bytes_;
  }
  // The stall bound is running: the window is full and no answer has come since it filled.
  bool Stalling() const {
    std::lock_guard<std::mutex> l(mu_);
    return stall_episode_ != 0;
  }

 private:
  struct Entry;
  struct WriteWait final : model::Posted {
    enum State { kQueued, kWritten, kFailed };
    std::mutex mu;
    std::condition_variable cv;
    State state = kQueued;
    bool posted = false;  // nobody waits for the write
    // Under the outbox's lock: in the queue (at where); its write has begun.
    bool queued = false;
    bool in_flight = false;
    typename std::list<Entry>::iterator where;
  };
  struct Entry {
    Req msg;
    std::shared_ptr<WriteWait> wait;
    size_t bytes = 0;
  };

  Error CheckSize(size_t bytes) const {
    if (message_bytes_ == 0 || bytes <= message_bytes_) return {};
    return errors::Errorf(kMessageTooLarge, bytes, message_bytes_);
  }

  struct Unseen {
    std::string id;
    size_t bytes;
  };

  // Begins the front message's write when none is in flight and the window has room; the
  // message to hand to StartWriting, or null. Called with mu_ held.
  const Req* NextLocked() {
    if (writing_ || queue_.empty()) return nullptr;
    Entry& front = queue_.front();
    if (!unseen_.empty() && front.bytes > window_bytes_ - std::min(unseen_bytes_, window_bytes_)) {
      return nullptr;
    }
    writing_ = true;
    front.wait->in_flight = true;
    unseen_.push_back(Unseen{front.msg.request(), front.bytes});
    unseen_bytes_ += front.bytes;
    return &front.msg;
  }

  // What the stall timer's callback reaches. Its lock is taken under mu_, never the other way
  // round: the callback takes only this one, so a timer being released under mu_ can wait
  // for a running callback.
  struct StallWatch {
    std::mutex mu;
    Target* target = nullptr;  // null once the call may be finishing or the outbox has gone
    uint64_t episode = 0;      // the full spell the running timer belongs to; 0: none
  };

  // The window is full: written and unseen requests fill it, or hold the next one back.
  bool FullLocked() const {
    if (unseen_.empty()) return false;
    if (unseen_bytes_ >= window_bytes_) return true;
    return !writing_ && !queue_.empty() && queue_.front().bytes > window_bytes_ - unseen_bytes_;
  }

  // Starts the stall bound when the window is full and none runs; called with mu_ held after
  // every change. Only an answer (Taken) or the end stops a running one.
  void WatchLocked() {
    if (stall_.count() <= 0 || closed_ || stall_episode_ != 0 || !FullLocked()) return;
    const uint64_t episode = ++last_episode_;
    stall_episode_ = episode;
    {
      std::lock_guard<std::mutex> w(watch_->mu);
      watch_->episode = episode;
    }
    auto [timer, cancel] = WithTimeout(Context::Background(), stall_, clock_);
    stall_cancel_ = std::move(cancel);
    // Not under watch_->mu: a deadline already passed runs the callback here.
    stall_hook_ = timer.OnDone([watch = watch_, episode, stall = stall_] {
      std::lock_guard<std::mutex> w(watch->mu);
      if (!watch->target || watch->episode != episode) return;
      watch->episode = 0;
      watch->target->Abandon(stall);
    });
  }

  // Stops the running stall bound; called with mu_ held. Releasing the hook waits for a
  // running callback, which takes only watch_->mu.
  void DisarmLocked() {
    if (stall_episode_ == 0) return;
    stall_episode_ = 0;
    {
      std::lock_guard<std::mutex> w(watch_->mu);
      watch_->episode = 0;
    }
    stall_hook_.Reset();
    if (stall_cancel_) stall_cancel_();
    stall_cancel_ = nullptr;
  }

  // From now on the timer never reaches the target; called with mu_ held.
  void ForgetTargetLocked() {
    DisarmLocked();
    std::lock_guard<std::mutex> w(watch_->mu);
    watch_->target = nullptr;
  }

  // Takes an entry out of the queue; called with mu_ held.
  std::shared_ptr<WriteWait> Take(typename std::list<Entry>::iterator it) {
    std::shared_ptr<WriteWait> w = std::move(it->wait);
    w->queued = false;
    queued_bytes_ -= it->bytes;
    queue_.erase(it);
    return w;
  }

  static void Complete(const std::shared_ptr<WriteWait>& w, bool ok) {
    if (w->posted) return;
    std::lock_guard<std::mutex> l(w->mu);
    w->state = ok ? WriteWait::kWritten : WriteWait::kFailed;
    w->cv.notify_all();
  }

  Target* const target_;
  const size_t max_bytes_;
  const size_t message_bytes_;
  const size_t window_bytes_;
  const std::chrono::milliseconds stall_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<StallWatch> watch_;
  // The stall bound of the current full spell (0: none runs), under mu_.
  uint64_t stall_episode_ = 0;
  uint64_t last_episode_ = 0;
  CancelFunc stall_cancel_;
  DoneCallback stall_hook_;
  Context ended_;
  CancelFunc end_;
  mutable std::mutex mu_;
  // A list, so that a message leaving from the middle keeps the one in flight where it is.
  std::list<Entry> queue_;  // front is in flight while writing_
  size_t queued_bytes_ = 0;
  // Written (or being written) and not seen taken, in the order written.
  std::deque<Unseen> unseen_;
  size_t unseen_bytes_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  bool finish_wanted_ = false;
  bool finished_ = false;
  bool end_told_ = false;  // End has run (and taken on_end_)
  std::function<void()> on_end_;
  std::atomic<bool> tells_end_{false};
  ::grpc::Status status_;
};

}  // namespace velqor::provider
