// Timing margins of tests, stated once: what a step may take beyond the bound the code under
// test sets itself (a wake-up, a reply written and read), on a machine that runs other work.
// The sanitizer builds run the same code several times slower, so a margin is scaled by the
// build's slowdown rather than widened by hand in each test.
#pragma once

#include <chrono>

namespace velqor::testsupport {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kSlowdown = 5;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kSlowdown = 3;
#else
inline constexpr int kSlowdown = 1;
#endif

// A margin measured on an unsanitized build, for this build.
template <class Rep, class Period>
constexpr std::chrono::milliseconds Scaled(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d) * kSlowdown;
}

// What an answer may come after the deadline the service set itself: its wake-up and the answer
// written, on a loaded machine. Measured from the request's sending (web::ClientResponse's
// answered_after), not from a caller thread's start.
inline constexpr std::chrono::milliseconds kPastDeadline = Scaled(std::chrono::seconds(1));

// What a request may wait before the service has read it whole when many callers connect at
// once: the service's deadline runs from then, a caller's clock from its sending.
inline constexpr std::chrono::milliseconds kBeforeRead = Scaled(std::chrono::milliseconds(1500));

// What a script call cut short by its time limit may take beyond that limit: the watchdog's
// wake-up, the unwinding, the struck engine instance thrown away and a new one made for the
// next run. A script that ran on past its limit took 20 s and more on an idle machine.
inline constexpr std::chrono::milliseconds kPastScriptLimit = Scaled(std::chrono::seconds(5));

}  // namespace velqor::testsupport
