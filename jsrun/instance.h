// What one engine instance keeps on its own thread. Internal to jsrun.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "errors/error.h"
#include "jsrun/crc.h"
#include "jsrun/mozjs.h"

namespace velqor::jsrun::detail {

// Why a running script is being ended from outside.
class JobQueue;

enum class StopReason : int { kNone = 0, kTimeout = 1, kCanceled = 2 };

struct Instance {
  explicit Instance(JSContext* c) : cx(c), global(c), handler(c), memory_info(c) {}

  // The instance of the context a native runs in.
  static Instance& Of(JSContext* cx) { return *static_cast<Instance*>(JS_GetContextPrivate(cx)); }

  // Ends the running script at its next interrupt check or wakes its sleep. Any thread.
  void Interrupt(StopReason why) {
    int expected = 0;
    stop.compare_exchange_strong(expected, static_cast<int>(why));
    JS_RequestInterruptCallback(cx);
    { std::lock_guard lk(sleep_mu); }
    sleep_cv.notify_all();
  }
  StopReason Stopping() const { return static_cast<StopReason>(stop.load()); }
  // Asks the running script to measure its memory at its next interrupt check. Any thread.
  void RequestMeasure() {
    measure.store(true);
    JS_RequestInterruptCallback(cx);
  }

  JSContext* const cx;
  JS::PersistentRootedObject global;
  JS::PersistentRootedValue handler;
  // The engine's own counters; its "mallocBytes" is what the zones account to their cells
  // (buffer contents, flat strings' characters).
  JS::PersistentRootedObject memory_info;
  crc::TableCache<uint16_t> crc16;
  crc::TableCache<uint32_t> crc32;
  crc::TableCache<uint64_t> crc64;

  // Set by a native that ends the script without an exception the script could catch.
  std::string abort_message;
  JobQueue* jobs = nullptr;  // the instance's promise jobs, on the same thread's stack
  bool interrupted = false;    // the interrupt callback ended a run
  bool out_of_memory = false;  // the engine reported an out-of-memory
  bool unfinished = false;     // a run left jobs past their bound
  std::atomic<bool> spoiled{false};
  std::atomic<size_t> heap_bytes{0};
  size_t memory_cap = 0;  // bytes of the heap and its buffers together; 0: none
  size_t measured = 0;          // the last measure of the heap and its buffers (MeasureBytes)
  size_t measured_counted = 0;  // what the engine's counters showed then (CountedBytes)
  std::chrono::steady_clock::duration measure_cost{};  // what that measure took
  bool owed = false;  // script ran since the last measure (the idle instance takes one)
  // Script run time since the last measure, and where the stretch being run now started.
  std::chrono::steady_clock::duration unmeasured_run{};
  std::chrono::steady_clock::time_point run_mark;
  std::atomic<bool> measure{false};  // a measure was asked for since the last one
  std::atomic<int> stop{0};
  std::mutex sleep_mu;
  std::condition_variable sleep_cv;
};

}  // namespace velqor::jsrun::detail
