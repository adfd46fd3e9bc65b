// Test helpers: the servers the tests talk to come from the environment. Under CI a missing
// server is a failure, elsewhere the test is skipped.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velqor::service::redisdb::testing {

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

inline bool UnderCI() { return Env("CI") == "true"; }

inline std::vector<std::string> SplitAddrs(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    if (comma > start) out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

}  // namespace velqor::service::redisdb::testing

// Declares `var` with the variable's value, or ends the test (fails under CI, skips elsewhere).
#define VELQOR_REQUIRE_ENV(var, name)                                                  \
  const std::string var = ::velqor::service::redisdb::testing::Env(name);              \
  if (var.empty()) {                                                                   \
    if (::velqor::service::redisdb::testing::UnderCI()) {                              \
      FAIL() << name << " is not set; CI must provide it";                             \
    } else {                                                                           \
      GTEST_SKIP() << name << " is not set";                                           \
    }                                                                                  \
  }
