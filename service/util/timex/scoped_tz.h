// Test helper: runs a scope under another local zone (TZ) and restores the previous one.
// The C library reads TZ only at tzset(), so the change is made and undone there. Not for use
// while other threads read the local zone.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace velqor::service::util::timex {

class ScopedTZ {
 public:
  explicit ScopedTZ(const char* zone) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) setenv("TZ", old_->c_str(), 1); else unsetenv("TZ");
    tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace velqor::service::util::timex
