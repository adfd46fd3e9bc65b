// Internal to the module: the record that the throw wrapper (throw_hook.cpp) leaves for
// CaughtStack.
#pragma once

namespace velqor::stacktrace::detail {

inline constexpr int kMaxThrowFrames = 128;

// The last throw of one thread. Plain data: it is written inside the throw, where nothing may
// allocate or fail.
struct ThrowRecord {
  const void* object;
  void* site;  // the return address into the throwing frame
  int n;
  void* frames[kMaxThrowFrames];
};

// This thread's record.
const ThrowRecord& LastThrow();

}  // namespace velqor::stacktrace::detail
