// For tests: a token store that counts the revocation lookups made through it, each a round
// trip of its own (those made inside the rate limiter's script do not pass here).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "service/pkg/auth/redisx/store.h"

namespace velqor::service::auth::redisx {

class CountingStore final : public jwtauth::Storer {
 public:
  explicit CountingStore(std::shared_ptr<Store> inner) : inner_(std::move(inner)) {}
  Result<bool> Check(const Context& ctx, const std::string& token) override {
    ++checks;
    return inner_->Check(ctx, token);
  }
  Error Set(const Context& ctx, const std::string& token, std::chrono::milliseconds exp) override {
    return inner_->Set(ctx, token, exp);
  }
  std::string RevocationKey(const std::string& token) const override { return inner_->RevocationKey(token); }
  std::atomic<int> checks{0};

 private:
  std::shared_ptr<Store> inner_;
};

}  // namespace velqor::service::auth::redisx
