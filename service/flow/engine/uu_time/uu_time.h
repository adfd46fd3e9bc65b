// Start timestamps of flow runs: nanoseconds since 1970 whose millisecond is exact and whose
// part below the millisecond tells processes and starts apart: (a random byte of the process
// mod 99) * 10000 + (an atomic per-process counter mod 9999). Two starts in one millisecond of
// one process differ unless 9999 starts lie between them.
#pragma once

#include <cstdint>

#include "base/clock.h"

namespace velqor::service::flow::uu_time {

// Safe to call from any number of threads.
int64_t GetTime(const Clock& clock = *Clock::Real());

// The process's random byte (for tests of the layout of GetTime's values).
uint8_t ProcessUnique();

}  // namespace velqor::service::flow::uu_time
