// What one engine instance keeps on its own thread. Internal to jsrun.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "errors/error.h"
#include "jsrun/alloc.h"
#include "jsrun/crc.h"
#include "jsrun/mozjs.h"

namespace velqor::jsrun::detail {

// Why a running script is being ended from outside.
class JobQueue;

enum class StopReason : int { kNone = 0, kTimeout = 1, kCanceled = 2 };

struct Instance {
  Instance(JSContext* c, alloc::Account* a) : cx(c), global(c), handler(c), account(a) {}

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
  // Asks the running script to look at its memory at its next interrupt check. Any thread.
  void RequestMeasure() {
    measure.store(true);
    JS_RequestInterruptCallback(cx);
  }

  JSContext* const cx;
  JS::PersistentRootedObject global;
  JS::PersistentRootedValue handler;
  // What the engine allocated on the instance's thread and has not freed (alloc.h).
  alloc::Account* const account;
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
  size_t memory_cap = 0;  // bytes of the heap, the engine's allocations and the tables; 0: none
  std::atomic<bool> measure{false};  // a look was asked for since the last one
  std::atomic<int> stop{0};
  std::mutex sleep_mu;
  std::condition_variable sleep_cv;
};

}  // namespace velqor::jsrun::detail
