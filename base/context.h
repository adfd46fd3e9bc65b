// Context: an immutable, cheaply copied chain that carries cancellation, a deadline, log
// fields, trace ids, incoming and outgoing call metadata and typed values through every
// operation that may block, call out or log.
//
// Copies share state; deriving (WithCancel, WithValue, ...) never changes the parent.
// Cancellation flows from parent to children. Waits observe it without polling.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/error.h"

namespace velqor {

namespace detail {
struct ContextNode;
class CancelState;
}  // namespace detail

// Call metadata: keys are lower-case; a key may carry several values in order.
using Metadata = std::multimap<std::string, std::string>;

// Removes its callback from the context when destroyed (or at Reset).
class DoneCallback {
 public:
  DoneCallback() = default;
  DoneCallback(std::weak_ptr<detail::CancelState> st, uint64_t id) : st_(std::move(st)), id_(id) {}
  DoneCallback(DoneCallback&& o) noexcept : st_(std::move(o.st_)), id_(std::exchange(o.id_, 0)) {}
  DoneCallback& operator=(DoneCallback&& o) noexcept;
  DoneCallback(const DoneCallback&) = delete;
  DoneCallback& operator=(const DoneCallback&) = delete;
  ~DoneCallback() { Reset(); }
  // Unregisters; when the callback is running on another thread, waits until it has returned.
  void Reset();

 private:
  std::weak_ptr<detail::CancelState> st_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // The background context: never cancelled, no deadline, no values.
  Context();
  static Context Background() { return Context(); }

  // True once cancelled or past the deadline.
  bool Done() const;
  // Canceled(), DeadlineExceeded() or no error while not done.
  Error Err() const;
  std::optional<TimePoint> Deadline() const;

  // Blocks until done or until `until`; true when done.
  bool WaitUntil(TimePoint until) const;
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    return WaitUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
  }
  // Blocks until done. A background context never is: do not call Wait on one.
  void Wait() const;

  // Runs fn once when the context becomes done (at once, on this thread, when it already is).
  // The callback must be quick and must not block.
  [[nodiscard]] DoneCallback OnDone(std::function<void()> fn) const;

  // Typed values, keyed by the address of a key object.
  Context WithValue(const void* key, std::any value) const;
  const std::any* Value(const void* key) const;
  template <class T>
  const T* ValueAs(const void* key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Log fields: later values of one key replace earlier ones; order of first appearance kept.
  Context WithField(std::string key, nlohmann::json value) const;
  std::vector<std::pair<std::string, nlohmann::json>> Fields() const;
  const nlohmann::json* Field(std::string_view key) const;

  // Trace ids (hex texts) of the current span.
  Context WithTrace(std::string trace_id, std::string span_id) const;
  std::string TraceID() const;
  std::string SpanID() const;

  // Metadata received with the call, and metadata to send with outgoing calls.
  Context WithIncomingMetadata(Metadata md) const;
  Context WithOutgoingMetadata(Metadata md) const;
  // Outgoing metadata plus one more pair.
  Context AppendOutgoing(std::string key, std::string value) const;
  const Metadata& IncomingMetadata() const;
  const Metadata& OutgoingMetadata() const;
  // The first incoming value of key, or empty.
  std::string Incoming(const std::string& key) const;

  // Internal: used by WithCancel and friends.
  Context(std::shared_ptr<const detail::ContextNode> node, std::shared_ptr<detail::CancelState> st)
      : node_(std::move(node)), cancel_(std::move(st)) {}
  const std::shared_ptr<detail::CancelState>& cancel_state() const { return cancel_; }
  const std::shared_ptr<const detail::ContextNode>& node() const { return node_; }

 private:
  std::shared_ptr<const detail::ContextNode> node_;
  std::shared_ptr<detail::CancelState> cancel_;  // nearest cancellable ancestor, may be null
};

using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::TimePoint deadline);
template <class Rep, class Period>
std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::duration<Rep, Period> d) {
  return WithDeadline(parent, Context::Clock::now() +
                                  std::chrono::duration_cast<Context::Clock::duration>(d));
}

// The deadline as a time of the system clock, the form gRPC takes: the time left now, counted
// from now. Nothing when the context has no deadline.
std::optional<std::chrono::system_clock::time_point> SystemDeadline(const Context& ctx);

namespace detail {

struct ContextNode {
  enum class Kind { kValue, kField, kTrace, kIncoming, kOutgoing };
  std::shared_ptr<const ContextNode> parent;
  Kind kind = Kind::kValue;
  const void* key = nullptr;
  std::any value;
  std::string name;
  nlohmann::json field;
  std::string trace_id, span_id;
  Metadata md;
};

class CancelState : public std::enable_shared_from_this<CancelState> {
 public:
  explicit CancelState(std::optional<Context::TimePoint> deadline) : deadline_(deadline) {}
  ~CancelState();

  void Cancel(const Error& why);
  bool Done() const { return done_.load(std::memory_order_acquire); }
  Error Err() const;
  std::optional<Context::TimePoint> deadline() const { return deadline_; }
  bool WaitUntil(Context::TimePoint until);
  uint64_t Add(std::function<void()> fn, bool& already_done);
  void Remove(uint64_t id);
  // Links this state under its parent so that the parent's end ends it too.
  void Attach(const std::shared_ptr<CancelState>& parent);

 private:
  std::optional<Context::TimePoint> deadline_;
  std::atomic<bool> done_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Error err_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t running_ = 0;  // id of the callback being run, 0 when none
  std::thread::id runner_;
  std::condition_variable run_cv_;
  DoneCallback parent_link_;
  uint64_t timer_id_ = 0;
  friend std::pair<Context, CancelFunc> velqor::WithDeadline(const Context&, Context::TimePoint);
};

}  // namespace detail
}  // namespace velqor
