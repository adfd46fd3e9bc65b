// The seven kinds of driver stream, the sending end of one stream, and the tables of requests
// that wait for an answer on a stream.
//
// A driver process opens one stream of each kind. The service sends requests down it and the
// driver answers on the same stream, repeating the request id; the answer is handed to the
// pending table of that kind, which passes it to the one waiter filed under that id.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "driver/driver.pb.h"
#include "errors/error.h"

namespace velqor::model {

enum class StreamKind : size_t { kSchema, kStart, kRun, kWriteTag, kBatchRun, kDebug, kHttpProxy };
inline constexpr size_t kStreamKinds = 7;

// Request: what the service sends; Result: what the driver answers.
template <StreamKind K>
struct StreamTraits;
template <>
struct StreamTraits<StreamKind::kSchema> {
  using Request = ::driver::SchemaRequest;
  using Result = ::driver::SchemaResult;
  static constexpr std::string_view kName = "SchemaStream";
};
template <>
struct StreamTraits<StreamKind::kStart> {
  using Request = ::driver::StartRequest;
  using Result = ::driver::StartResult;
  static constexpr std::string_view kName = "StartStream";
};
template <>
struct StreamTraits<StreamKind::kRun> {
  using Request = ::driver::RunRequest;
  using Result = ::driver::RunResult;
  static constexpr std::string_view kName = "RunStream";
};
template <>
struct StreamTraits<StreamKind::kWriteTag> {
  using Request = ::driver::RunRequest;
  using Result = ::driver::RunResult;
  static constexpr std::string_view kName = "WriteTagStream";
};
template <>
struct StreamTraits<StreamKind::kBatchRun> {
  using Request = ::driver::BatchRunRequest;
  using Result = ::driver::BatchRunResult;
  static constexpr std::string_view kName = "BatchRunStream";
};
template <>
struct StreamTraits<StreamKind::kDebug> {
  using Request = ::driver::Debug;
  using Result = ::driver::Debug;
  static constexpr std::string_view kName = "DebugStream";
};
template <>
struct StreamTraits<StreamKind::kHttpProxy> {
  using Request = ::driver::HttpProxyRequest;
  using Result = ::driver::HttpProxyResult;
  static constexpr std::string_view kName = "HttpProxyStream";
};

std::string_view StreamName(StreamKind k);

// A message handed to a stream by Post; the sender that took it can take it back (Withdraw).
class Posted {
 public:
  virtual ~Posted() = default;
};

// The service's end of one open stream, as far as senders of requests need it. The transport
// (a server reactor) implements it; the registry only stores and hands it out.
//
// Send and Post may be called from many tasks at once; the implementation writes one message at
// a time, whole. They are never called with a registry lock held. They fail once the stream
// has ended.
template <class Request>
class StreamSender {
 public:
  virtual ~StreamSender() = default;
  // Writes msg on the stream; returns when it is written or has failed, or when ctx ends. A
  // message whose write has not begun when ctx ends is not written at all; one that cannot be
  // queued (the stream's queue is full) fails at once.
  virtual Error Send(const Context& ctx, const Request& msg) = 0;
  // Hands msg to the stream without waiting for its write, so that an exchange waits once, for
  // the answer: a write that fails ends the stream (Ended), which wakes that wait. Fails at
  // once when the stream has ended or its queue is full. The default sends and waits for the
  // write (Send with no deadline) and gives nothing to withdraw.
  virtual Result<std::shared_ptr<Posted>> Post(Request msg) {
    VELQOR_RETURN_IF_ERROR(Send(Context::Background(), msg));
    return std::shared_ptr<Posted>();
  }
  // The poster of p (a result of this sender's Post, or null) has stopped waiting: a message
  // whose write has not begun leaves unwritten; one being written or written is left alone.
  // True when the message was never handed to the transport (withdrawn now, or dropped
  // unwritten when the stream ended), so that its poster can say it was not sent; false when
  // it may have reached the driver, or nothing tells.
  virtual bool Withdraw(const std::shared_ptr<Posted>& p) {
    (void)p;
    return false;
  }
  // A context that ends when the stream ends, whatever the reason. Waiters for answers to
  // requests sent here watch it, so that they end with the stream rather than hang.
  virtual Context Ended() const = 0;
  // True when the end of this stream also reaches its pending table (PendingRequests::
  // EndStream with this sender as the stream), so that a request filed there under it needs
  // no watch of its own on Ended(): one registration per request on a context that every
  // request of the stream shares is what this saves.
  virtual bool EndsPending() const { return false; }
};

template <StreamKind K>
using StreamServer = StreamSender<typename StreamTraits<K>::Request>;

// How a wait for an answer ended.
enum class Wake { kAnswer, kContextDone, kStreamEnded };

// The answer channel of one pending request: room for exactly one message, never blocking the
// side that offers it; the answer is taken by the waiting thread (Wait).
template <class Msg>
class AnswerSlot {
 public:
  AnswerSlot() = default;
  AnswerSlot(const AnswerSlot&) = delete;
  AnswerSlot& operator=(const AnswerSlot&) = delete;
  // The registrations on the contexts go first, waiting for an end that is running.
  ~AnswerSlot() = default;

  // Puts msg in the slot when it has never held an answer; otherwise drops it (false). Never
  // waits for the reader: the waiting thread is woken after the lock is let go.
  bool Offer(Msg msg) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (filled_) return false;
      filled_ = true;
      msg_ = std::move(msg);
    }
    cv_.notify_all();
    return true;
  }

  // The stream the request went down has ended (told by its pending table): the waiter wakes
  // with kStreamEnded unless an answer came first.
  void EndOfStream() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (msg_ || ended_) return;
      ended_ = true;
    }
    cv_.notify_all();
  }

  // Blocks until an answer is there, ctx ends or stream_end ends, and says which; an answer
  // that is there wins. On kAnswer, *out receives it (the slot keeps no copy). watch_end false: the slot is filed under a stream whose end its
  // table tells (EndOfStream), so stream_end is only looked at, not watched.
  Wake Wait(const Context& ctx, const Context& stream_end, Msg* out, bool watch_end = true) {
    auto wake = [this] {
      // Taking the lock orders this wake after the waiter's check of ctx.
      { std::lock_guard<std::mutex> l(mu_); }
      cv_.notify_all();
    };
    // Declared before the lock so that they are released after it: a running callback takes
    // mu_, and releasing a callback waits for it to return.
    DoneCallback on_ctx = ctx.OnDone(wake);
    DoneCallback on_end = watch_end ? stream_end.OnDone(wake) : DoneCallback();
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return msg_.has_value() || ctx.Done() || ended_ || stream_end.Done(); });
    if (msg_) {
      if (out) *out = std::move(*msg_);
      msg_.reset();
      return Wake::kAnswer;
    }
    return ctx.Done() ? Wake::kContextDone : Wake::kStreamEnded;
  }

  // True while an offered answer waits to be read.
  bool Ready() const {
    std::lock_guard<std::mutex> l(mu_);
    return msg_.has_value();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool filled_ = false;  // an answer has been offered
  bool ended_ = false;   // EndOfStream came before any answer
  std::optional<Msg> msg_;
};

// The requests of one kind that wait for their answers, by request id. Each entry lives from
// Add to Delete, both called by the exchange that sent the request.
template <StreamKind K>
class PendingRequests {
 public:
  using RequestMsg = typename StreamTraits<K>::Request;
  using ResultMsg = typename StreamTraits<K>::Result;
  using Slot = AnswerSlot<ResultMsg>;

  PendingRequests() = default;
  PendingRequests(const PendingRequests&) = delete;
  PendingRequests& operator=(const PendingRequests&) = delete;

  // Files a fresh slot under the id (replacing an entry of the same id) and returns it.
  // stream: the sender the request goes down when that sender EndsPending (its end then
  // reaches the slot through EndStream), else null.
  std::shared_ptr<Slot> Add(const std::string& request_id, const void* stream = nullptr) {
    auto slot = std::make_shared<Slot>();
    std::shared_ptr<Slot> old;
    {
      std::lock_guard<std::mutex> l(lock_);
      Entry& e = request_[request_id];
      old = std::move(e.slot);
      e.slot = slot;
      e.stream = stream;
    }
    return slot;
  }

  // The stream has ended: every slot filed under it learns so. A slot filed after this call
  // finds the stream's Ended() done instead, as its end came first.
  void EndStream(const void* stream) {
    std::vector<std::shared_ptr<Slot>> ended;
    {
      std::lock_guard<std::mutex> l(lock_);
      for (auto& [id, e] : request_) {
        if (e.stream == stream) ended.push_back(e.slot);
      }
    }
    for (auto& slot : ended) slot->EndOfStream();
  }

  // Hands an answer to the slot filed under its request id. An unknown id, or a slot that
  // already holds an answer, drops the message. Never blocks on the waiter; true when the
  // message was taken.
  bool Result(ResultMsg msg) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard<std::mutex> l(lock_);
      auto it = request_.find(msg.request());
      if (it == request_.end()) return false;
      slot = it->second.slot;
    }
    return slot->Offer(std::move(msg));
  }

  // Forgets the id. Answers that come later find nothing and are dropped.
  void Delete(const std::string& request_id) {
    std::shared_ptr<Slot> old;
    std::lock_guard<std::mutex> l(lock_);
    auto it = request_.find(request_id);
    if (it == request_.end()) return;
    old = std::move(it->second.slot);
    request_.erase(it);
  }

  size_t Size() const {
    std::lock_guard<std::mutex> l(lock_);
    return request_.size();
  }

 private:
  struct Entry {
    std::shared_ptr<Slot> slot;
    const void* stream = nullptr;  // only compared
  };
  mutable std::mutex lock_;
  std::unordered_map<std::string, Entry> request_;
};

// The seven tables by the names the rest of the service uses. They share their names with the
// request messages of package driver but are the waiting lists, not messages.
using SchemaRequest = PendingRequests<StreamKind::kSchema>;
using StartRequest = PendingRequests<StreamKind::kStart>;
using RunRequest = PendingRequests<StreamKind::kRun>;
using WriteTagRequest = PendingRequests<StreamKind::kWriteTag>;
using BatchRunRequest = PendingRequests<StreamKind::kBatchRun>;
using DebugRequest = PendingRequests<StreamKind::kDebug>;
using HttpProxyRequest = PendingRequests<StreamKind::kHttpProxy>;

}  // namespace velqor::model
