// The process-wide side of the script engine: started once, it initialises the engine, compiles
// the script libraries of the file set once (later instances only decode and run the result),
// owns the watchdog that bounds handler calls and the threads of the engine instances.
// Internal to jsrun: it exposes the engine's own types.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "errors/error.h"
#include "jsrun/mozjs.h"

namespace velqor::jsrun::engine {

// One script library: its file in the set and the global its bundle defines.
struct Bundle {
  const char* file;
  const char* global;
};
// In the order every instance runs them.
const std::vector<Bundle>& Bundles();

// Initialises the engine and compiles the libraries; an error text is "read %s err,%s" or
// "compile %s err,%s". Later calls return the first call's outcome.
Error Start();
// Waits until no instance is left, then shuts the engine down. The engine cannot start again.
void Stop();
bool Running();

// The runtime that every instance's runtime is made a child of (shares immutable engine data).
JSRuntime* ParentRuntime();

// Instantiates library i in cx's current realm and runs it; false with the engine's exception.
bool RunBundle(JSContext* cx, size_t i);

// Runs `fire` at `deadline` (and every `repeat` after it, when that is not zero) unless
// disarmed first. Disarm returns only once `fire` is no longer running, so whatever it touches
// may be freed afterwards.
using WatchId = uint64_t;
WatchId Arm(std::chrono::steady_clock::time_point deadline, std::function<void()> fire,
            std::chrono::steady_clock::duration repeat = {});
void Disarm(WatchId id);

// A joinable thread with a stack large enough for the engine; bookkeeping lets Stop wait for all.
class Thread {
 public:
  Thread() = default;
  // `counted` threads are waited for by Stop.
  explicit Thread(std::function<void()> body, bool counted = true);
  Thread(Thread&& o) noexcept;
  Thread& operator=(Thread&& o) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();  // joins
  void Join();
  bool Joinable() const { return started_; }

 private:
  unsigned long handle_ = 0;  // pthread_t
  bool started_ = false;
};

// Stack given to each engine thread and the part of it scripts may use. The quota is kept
// small: each error a script throws at the end of its stack costs time in proportion to the
// stack's depth, and a script that catches over-recursion and recurses again throws such
// errors with no interrupt check between them, so it would run far past its time limit
// (26 s past 3 s at 8 MiB). At 1 MiB one such script still took twice its limit, and sixteen
// at once ten times, each new instance faulting in its deep stack under the process's
// address-space lock. Half of that still leaves thousands of frames of plain script.
inline constexpr size_t kThreadStack = 16u << 20;
inline constexpr size_t kStackQuota = 512u << 10;

// The engine's text for the pending exception of cx (cleared): "<Error text> at <file>:<line>:<col>".
std::string TakeExceptionText(JSContext* cx);

}  // namespace velqor::jsrun::engine
