// The one shape of "made something that must be released": a creator returns
// Result<Started<T>>, the object together with the clean function that releases it.
//
// A clean function takes nothing, returns nothing and logs its own failures; it runs at
// shutdown, after everything that uses the object has stopped. A creator that fails has
// released what it made and hands back no clean function. A start that makes nothing the
// caller keeps (the application, the injector's steps) returns Result<Started<void>>.
#pragma once

#include <functional>

namespace velqor {

using CleanFunc = std::function<void()>;

template <class T>
struct Started {
  T value;
  CleanFunc clean;
};

template <>
struct Started<void> {
  CleanFunc clean;
};

}  // namespace velqor
