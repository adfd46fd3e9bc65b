// Context: an immutable, cheaply copied chain that carries cancellation, a deadline, log
// fields, trace ids, incoming and outgoing call metadata and typed values through every
// operation that may block, call out or log.
//
// Copies share state; deriving (WithCancel, WithValue, ...) never changes the parent.
// Cancellation flows from parent to children. Waits observe it without polling.
//
// Deadlines: WithTimeout(ctx, d) and WithDeadline(ctx, t) follow real time on the steady clock.
// WithTimeout(ctx, d, clock) and WithDeadline(ctx, t, clock) follow an injected Clock: with the
// real clock that is the same real time; with a ManualClock the deadline passes exactly when
// Advance or Set reaches it, and the context has ended before that call returns. The context
// shares ownership of the clock (std::shared_ptr), so a clock lives as long as any context whose
// deadline it carries; code that takes a clock passes its injected one. A child never outlives a
// deadline of its parent, whichever clock either follows.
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
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/error.h"

namespace velqor {

class Clock;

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
  // Unregisters. Once it returns the callback is not running and never will: a pending one is
  // erased, one running on another thread is waited for (even while the context is running
  // its other callbacks). Called from inside the callback itself it returns at once.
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

  // True once cancelled or past the deadline. Done and Err only look: OnDone callbacks run on
  // the thread that cancels, the timer's or the clock's, never inside them, so both may be
  // called under a lock that a callback takes.
  bool Done() const;
  // Canceled(), DeadlineExceeded() or no error while not done.
  Error Err() const;
  // The earliest deadline as a steady-clock time, for bounding real-time waits (socket and RPC
  // timeouts). A deadline on a manual clock reads as now plus the time it has left there.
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
// The deadline follows `clock` (null: the real clock); see the top of this file.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            std::chrono::system_clock::time_point deadline,
                                            std::shared_ptr<Clock> clock);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::system_clock::duration d,
                                           std::shared_ptr<Clock> clock);

// The deadline as a time of the system clock, the form gRPC takes: the time left now, counted
// from now. Nothing when the context has no deadline.
std::optional<std::chrono::system_clock::time_point> SystemDeadline(const Context& ctx);

namespace detail {

struct ContextNode {
  enum class Kind { kValue, kField, kTrace, kIncoming, kOutgoing };
  struct FieldData {
    std::string name;
    nlohmann::json value;
  };
  struct TraceData {
    std::string trace_id, span_id;
  };
  std::shared_ptr<const ContextNode> parent;
  Kind kind = Kind::kValue;
  const void* key = nullptr;
  // Only what the kind carries: long-lived contexts (one per driver stream) hold several nodes.
  // std::any for kValue, FieldData, TraceData, Metadata for kIncoming and kOutgoing.
  std::variant<std::any, FieldData, TraceData, Metadata> data;

  const std::any& value() const { return std::get<std::any>(data); }
  const FieldData& field() const { return std::get<FieldData>(data); }
  const TraceData& trace() const { return std::get<TraceData>(data); }
  const Metadata& md() const { return std::get<Metadata>(data); }
};

// A deadline on a clock that moves only when told (one whose AddAlarm gives an id).
struct ClockDeadline {
  std::shared_ptr<Clock> clock;
  std::chrono::system_clock::time_point at;
};

// The deadlines a state observes: its own and its ancestors', the earliest one of each clock.
struct Deadlines {
  std::optional<Context::TimePoint> steady;
  std::vector<ClockDeadline> on_clocks;
};

class CancelState : public std::enable_shared_from_this<CancelState> {
 public:
  explicit CancelState(Deadlines deadlines) : deadlines_(std::move(deadlines)) {}
  ~CancelState();

  // Ends the state (when not yet ended), then runs its callbacks once.
  void Cancel(const Error& why);
  bool Done() const { return done_.load(std::memory_order_acquire); }
  bool DeadlinePassed() const;
  Error Err() const;
  const Deadlines& deadlines() const { return deadlines_; }
  // The earliest deadline in steady time; see Context::Deadline.
  std::optional<Context::TimePoint> deadline() const;
  // Marks the state ended when one of its deadlines has passed, leaving the callbacks to the
  // timer or the alarm; true when done.
  bool CheckDeadlines();
  bool WaitUntil(Context::TimePoint until);
  uint64_t Add(std::function<void()> fn, bool& already_done);
  void Remove(uint64_t id);
  // Links this state under its parent so that the parent's end ends it too.
  void Attach(const std::shared_ptr<CancelState>& parent);
  // Has the steady timer end this state at deadlines().steady.
  void StartTimer();
  // Has `clock` end this state at `at` (a clock that moves with real time says no: false).
  bool StartAlarm(const std::shared_ptr<Clock>& clock, std::chrono::system_clock::time_point at);

 private:
  // Marks the state ended and wakes its waiters.
  void End(const Error& why);
  // Once, after End: stops the timer and the alarm, runs the callbacks, leaves the parent.
  void Finish();

  // Set before the context is handed out, not changed after (other threads only Cancel).
  Deadlines deadlines_;
  std::atomic<bool> done_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Error err_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
  bool finished_ = false;  // the callbacks have been taken to be run
  uint64_t running_ = 0;  // id of the callback being run, 0 when none
  std::thread::id runner_;
  std::condition_variable run_cv_;
  DoneCallback parent_link_;
  // Guarded by mu_: the timer or the alarm may fire before their ids are stored.
  uint64_t timer_id_ = 0;
  std::shared_ptr<Clock> alarm_clock_;
  uint64_t alarm_id_ = 0;
};

}  // namespace detail
}  // namespace velqor
