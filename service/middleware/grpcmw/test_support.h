// Small real implementations of the limiter and token interfaces, for tests of the chain and
// of the server. Not part of the library.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "errors/format.h"
#include "service/middleware/grpcmw/middlewares.h"
#include "service/middleware/grpcmw/token.h"

namespace velqor::service::grpcmw::testing {

// Generic cell rate over a clock: rate = burst = limit per second. `fail` makes the store fail.
class MemoryLimiter final : public RateLimiter {
 public:
  explicit MemoryLimiter(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
  // With limit 4, t is 250 ms and b one second. Four calls at the same instant pass with 3, 2, 1
  // and 0 remaining; for the fifth d is -250 ms, so it is refused with RetryAfter 250 ms. The
  // limit must be above zero, since it divides the second.
  Result<RateResult> Allow(const Context&, const std::string& key, int64_t limit) override {
    std::lock_guard<std::mutex> l(mu_);
    // Recorded before the failure test, so Keys also lists the calls that SetFail made fail.
    keys_.push_back(key);
    if (fail_) return errors::New("redis: connection refused");
    auto now = clock_->Now();
    Clock::Duration t = std::chrono::duration_cast<Clock::Duration>(std::chrono::seconds(1)) / limit;
    // Built from the already rounded t, so the burst is a whole number of steps and d / t comes
    // out exact for calls at one instant.
    Clock::Duration b = t * limit;
    auto it = tat_.find(key);
    // Taking the later of the two stops an idle key from gathering more than one burst.
    Clock::TimePoint a = std::max(it == tat_.end() ? now : it->second, now);
    Clock::TimePoint n = a + t;
    Clock::Duration d = now - (n - b);
    RateResult r;
    if (d < Clock::Duration::zero()) {
      // Allowed and Remaining keep their zeros, and tat_ is left alone, so repeated refused calls
      // do not lengthen the wait. The cast drops fractions: a wait under one millisecond reads as
      // 0.
      r.RetryAfter = std::chrono::duration_cast<std::chrono::milliseconds>(-d);
      return r;
    }
    tat_[key] = n;
    r.Allowed = 1;
    // RetryAfter keeps its default of -1, which marks the call as allowed.
    r.Remaining = d / t;
    return r;
  }
  void SetFail(bool f) {
    std::lock_guard<std::mutex> l(mu_);
    fail_ = f;
  }
  std::vector<std::string> Keys() const {
    std::lock_guard<std::mutex> l(mu_);
    return keys_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Clock> clock_;
  // For each key, the time at which its allowed calls are used up; a key not seen yet starts at
  // now.
  std::map<std::string, Clock::TimePoint> tat_;
  std::vector<std::string> keys_;
  bool fail_ = false;
};

// Opaque tokens held in memory: the token service's contract without signatures.
class MemoryAuther final : public TokenAuther {
 public:
  std::string Issue(TokenClaims c) {
    std::lock_guard<std::mutex> l(mu_);
    // The number follows from the map's size, which only grows, so no token is handed out twice.
    std::string t = "tok-" + std::to_string(tokens_.size() + 1);
    tokens_[t] = std::move(c);
    return t;
  }
  Result<TokenClaims> ParseUserID(const Context&, const std::string& token) override {
    std::lock_guard<std::mutex> l(mu_);
    auto it = tokens_.find(token);
    if (it == tokens_.end()) {
      return errors::NewResponse(401, 100010002, nullptr, "无效令牌或者签名方法");
    }
    return it->second;
  }
  Result<std::string> GenerateToken(const Context&, const std::string& type,
                                    const std::string& project,
                                    const std::string& user) override {
    {
      // Scoped so that the mutex is free again when Issue locks it below.
      std::lock_guard<std::mutex> l(mu_);
      if (fail_generate_) return errors::NewResponse(401, 100010004, nullptr, "sign failed");
    }
    return Issue({type, project, user});
  }
  void SetFailGenerate(bool f) {
    std::lock_guard<std::mutex> l(mu_);
    fail_generate_ = f;
  }

 private:
  std::mutex mu_;
  std::map<std::string, TokenClaims> tokens_;
  // Affects GenerateToken alone; Issue still works, so a test can hold a valid token while the
  // exchange fails.
  bool fail_generate_ = false;
};

}  // namespace velqor::service::grpcmw::testing
