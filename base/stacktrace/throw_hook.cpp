// The wrapper around the C++ runtime's throw entry point. It lives alone in this file: the
// compiler declares the entry point itself, with its own parameter types, in any file that
// throws or includes the runtime's ABI header.
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>

#include "base/stacktrace/throw_record.h"

namespace velqor::stacktrace::detail {

namespace {

thread_local ThrowRecord t_last{nullptr, nullptr, 0, {}};

// The first stack walk loads the unwinder library; doing it at start keeps that out of the
// first throw.
[[maybe_unused]] const bool kWarm = [] {
  void* f[1];
  return backtrace(f, 1) >= 0;
}();

}  // namespace

const ThrowRecord& LastThrow() { return t_last; }

}  // namespace velqor::stacktrace::detail

// The program's definition takes precedence over the runtime's for every caller, shared
// libraries included; the runtime's own (or a sanitizer's, which wraps it in turn) is the next
// one in the lookup order.
extern "C" [[noreturn, gnu::noinline]] void __cxa_throw(void* object, void* type,
                                                       void (*destroy)(void*)) {
  using Throw = void (*)(void*, void*, void (*)(void*));
  static const Throw next = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  auto& r = velqor::stacktrace::detail::t_last;
  r.object = object;
  r.site = __builtin_return_address(0);
  r.n = backtrace(r.frames, velqor::stacktrace::detail::kMaxThrowFrames);
  if (!next) std::abort();  // a program without the runtime's throw cannot throw at all
  next(object, type, destroy);
  __builtin_unreachable();
}
