// Small real implementations of the rate-limit store and the token service, for tests of the chain and
// of the server. Not part of the library.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "errors/format.h"
#include "service/middleware/grpc/middlewares.h"
#include "service/middleware/grpc/token.h"

namespace velqor::middleware::grpc::testing {

// The rate-limit store in memory: runs the cell rate script's contract (KEYS[1] the state key;
// ARGV burst, rate, period in seconds, cost) on a clock instead of Redis. `SetFail` makes the
// store fail.
class MemoryRateStore : public std::enable_shared_from_this<MemoryRateStore> {
 public:
  // The clock is shared with the test, which can move time between calls without sleeping.
  explicit MemoryRateStore(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  // The store must already be owned by a shared_ptr, since shared_from_this throws otherwise; the
  // runner's own reference then keeps the store alive.
  ScriptRunner Runner() {
    return [self = shared_from_this()](const Context&, const std::string&,
                                       const std::vector<std::string>& keys,
                                       const std::vector<std::string>& args) {
      return self->Run(keys, args);
    };
  }
  void SetFail(bool f) {
    std::lock_guard<std::mutex> l(mu_);
    fail_ = f;
  }
  // A copy in call order, repeats included. Calls refused by the rate are listed, but not those
  // failed by SetFail or by a wrong argument count, because Run returns before recording them.
  std::vector<std::string> Keys() const {
    std::lock_guard<std::mutex> l(mu_);
    return keys_;
  }

 private:
  Result<std::vector<std::string>> Run(const std::vector<std::string>& keys,
                                       const std::vector<std::string>& args) {
    std::lock_guard<std::mutex> l(mu_);
    if (fail_) return errors::New("redis: connection refused");
    if (keys.size() != 1 || args.size() != 4) return errors::New("bad script call");
    const std::string& key = keys[0];
    keys_.push_back(key);
    // All four arguments must be numeric text, as std::stod throws on anything else.
    double burst = std::stod(args[0]), rate = std::stod(args[1]), period = std::stod(args[2]),
           cost = std::stod(args[3]);
    double now = std::chrono::duration<double>(clock_->Now().time_since_epoch()).count();
    double interval = period / rate;
    auto it = tat_.find(key);
    // A stored time in the past counts as now, so idle time never saves up more than one burst.
    double tat = std::max(it == tat_.end() ? now : it->second, now);
    double new_tat = tat + interval * cost;
    // With burst 4, rate 4, period 1 and cost 1, interval is 0.25. At now = 100 the first call
    // gets new_tat 100.25 and diff 0.75, so 3 remain; the fourth gets diff 0 and still passes; the
    // fifth gets diff -0.25 and is refused, with a retry of 0.25 and a reset of 1.
    double diff = now - (new_tat - interval * burst);
    if (diff < 0) return std::vector<std::string>{"0", "0", std::to_string(-diff),
                                                  std::to_string(tat - now)};
    // Stored only for an allowed call, so a refused one does not delay the next.
    tat_[key] = new_tat;
    return std::vector<std::string>{std::to_string(static_cast<int64_t>(cost)),
                                    std::to_string(static_cast<int64_t>(diff / interval)), "-1",
                                    std::to_string(new_tat - now)};
  }

  mutable std::mutex mu_;
  std::shared_ptr<Clock> clock_;
  std::map<std::string, double> tat_;
  std::vector<std::string> keys_;
  bool fail_ = false;
};

// Opaque tokens held in memory: the token service's contract without signatures.
class MemoryAuther final : public TokenAuther {
 public:
  // Tokens are never erased, so the map's size gives a fresh number each time: tok-1, then tok-2.
  std::string Issue(TokenClaims c) {
    std::lock_guard<std::mutex> l(mu_);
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
      // The block releases the lock before Issue takes the same non-recursive mutex; holding it
      // across that call would deadlock.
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
  bool fail_generate_ = false;
};

}  // namespace velqor::middleware::grpc::testing
