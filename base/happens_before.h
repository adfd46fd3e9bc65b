// Ordering that ThreadSanitizer cannot see for itself.
//
// gRPC, abseil and protobuf come without ThreadSanitizer, so when an operation is started on
// one thread and completed on another, the race detector sees no order between the two even
// though the library gives one: everything the starting call does comes before the completion.
// A Handoff states that order. The starting side runs its whole call to the library inside
// Send; the completing side calls Received before it touches anything. Everything up to the
// end of Send is then ordered before everything after Received, and the detector still checks
// every other access.
//
// Under ThreadSanitizer a Handoff is a lock held across the starting call, so a completion that
// arrives while the call is still returning waits for it. In every other build it is empty and
// costs nothing. Use it only where the order is real and comes from an uninstrumented library;
// a race in our own code gets a lock or an atomic of its own.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define VELQOR_HAVE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELQOR_HAVE_TSAN 1
#endif
#endif

#ifdef VELQOR_HAVE_TSAN
#include <mutex>

extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace velqor {

class Handoff {
 public:
  Handoff() = default;
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  // Runs start(), the call that hands the operation to the library.
  template <class F>
  void Send(F&& start) {
#ifdef VELQOR_HAVE_TSAN
    // The lock itself may have been made on this thread and never seen by the other one.
    __tsan_release(this);
    std::lock_guard<std::mutex> l(mu_);
#endif
    start();
  }

  // The operation has completed, on this thread.
  void Received() {
#ifdef VELQOR_HAVE_TSAN
    __tsan_acquire(this);
    std::lock_guard<std::mutex> l(mu_);
#endif
  }

 private:
#ifdef VELQOR_HAVE_TSAN
  std::mutex mu_;
#endif
};

}  // namespace velqor
