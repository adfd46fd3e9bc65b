/*
 * Repeats a check with sleeps in between, against a steady clock deadline that changes to the
 * system time cannot move.
 */
#include "testsupport/poll.h"

#include <thread>

namespace velqor::testsupport {

bool PollUntil(const std::function<bool()>& cond, std::chrono::milliseconds bound,
               std::chrono::milliseconds step) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(step);
  }
  return cond();
}

}  // namespace velqor::testsupport
