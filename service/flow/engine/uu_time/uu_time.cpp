/*
 * Builds 64-bit start timestamps from the clock's milliseconds, a per-process number and a running
 * counter. Both extras come from the system's random source once, before the first use, and are
 * shared by all threads through Shared().
 */
#include "service/flow/engine/uu_time/uu_time.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velqor::service::flow::uu_time {

namespace {

struct State {
  uint8_t processUnique = 0;
  std::atomic<uint32_t> objectIDCounter{0};

  State() {
    unsigned char b[5];
    size_t got = 0;
    while (got < sizeof b) {
      ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
      // A signal may interrupt the call; that is no failure, so it is repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::fprintf(stderr, "cannot initialise the start-timestamp state from the random source: %s\n",
                     std::strerror(errno));
        std::abort();
      }
      got += static_cast<size_t>(n);
    }
    processUnique = b[0];
    uint32_t c = static_cast<uint32_t>(b[1]) | static_cast<uint32_t>(b[2]) << 8 |
                 static_cast<uint32_t>(b[3]) << 16 | static_cast<uint32_t>(b[4]) << 24;
    objectIDCounter.store(c);
  }
};

State& Shared() {
  // A function-local static is built on first use, so a caller running during static
  // initialisation also finds it filled.
  static State s;
  return s;
}

// Filled when the program starts, not at the first flow start.
[[maybe_unused]] const State& kStarted = Shared();

}  // namespace

uint8_t ProcessUnique() { return Shared().processUnique; }

int64_t GetTime(const Clock& clock) {
  State& s = Shared();
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                   clock.Now().time_since_epoch())
                   .count();
  uint32_t n = s.objectIDCounter.fetch_add(1, std::memory_order_relaxed) + 1;  // wraps
  // The extras reach at most 98 * 10000 + 9998 = 989998, so they never spill into the
  // milliseconds. With ms 1, processUnique 200 and n 10000: 1000000 + 20000 + 1 = 1020001.
  return ms * 1000000 + static_cast<int64_t>(s.processUnique % 99) * 10000 +
         static_cast<int64_t>(n % 9999);
}

}  // namespace velqor::service::flow::uu_time
