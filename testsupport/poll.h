// Waiting in tests for what another thread or process makes true: a server that has taken a
// connection, a stream that has registered, a job that has run. PollUntil is for catching up
// only; time a test wants to pass is advanced on a ManualClock, never waited for.
//
// The bounds are upper bounds for a loaded two-core machine under the sanitizers: a condition
// that holds returns as soon as it is seen, so a roomy bound costs nothing when a test passes.
#pragma once

#include <chrono>
#include <functional>

namespace velqor::testsupport {

inline constexpr std::chrono::milliseconds kPollBound{10000};

// Checks `cond` every `step` until it holds (true) or `bound` has passed; then checks once
// more, so that a condition met at the last moment still counts.
bool PollUntil(const std::function<bool()>& cond, std::chrono::milliseconds bound = kPollBound,
               std::chrono::milliseconds step = std::chrono::milliseconds(2));

}  // namespace velqor::testsupport
