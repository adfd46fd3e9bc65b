/*
 * Keeps the counts behind Budget and decides each request to hold more. The constructor settles
 * the limits in a shared State, and Open hands out charges that point to it. A charge passes its
 * own size along with the amount when it grows or shrinks, since State knows sums per key and for
 * large charges but not single charges. Checks and updates of the counts happen under one lock, so
 * a refusal changes nothing.
 */
#include "base/budget.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace velqor {

struct Budget::Charge::State {
  Limits limits;
  size_t open = 0;     // total - reserve: what large charges may hold together
  size_t largest = 0;  // the most one charge can be given
  std::mutex mu;
  size_t used = 0;                                // under mu
  size_t large_used = 0;                          // what the large charges hold; under mu
  std::unordered_map<std::string, size_t> keys;  // under mu; no zero entries

  // Without a reserve no charge is large, whatever its size.
  bool Large(size_t n) const { return limits.reserve > 0 && n > limits.large; }

  size_t Held(const std::string& key) {
    std::lock_guard lk(mu);
    auto it = keys.find(key);
    return it == keys.end() ? 0 : it->second;
  }

  Refusal Grow(const std::string& key, size_t from, size_t n) {
    // The sum is capped at SIZE_MAX, so a huge n cannot wrap round to a small size and pass the
    // next check.
    const size_t to = n > SIZE_MAX - from ? SIZE_MAX : from + n;
    // Read without the lock: limits, open and largest are set in the constructor and not changed
    // later.
    if (to > largest) return Refusal::kNeverFits;
    std::lock_guard lk(mu);
    auto it = keys.find(key);
    const size_t mine = it == keys.end() ? 0 : it->second;
    if (n > limits.share - mine) return Refusal::kShare;
    if (Large(to)) {
      // This charge's own part is taken out first, because its whole new size is compared with
      // what the other large charges leave.
      const size_t others = large_used - (Large(from) ? from : 0);
      if (to > open - std::min(open, others)) return Refusal::kReserve;
    }
    if (n > limits.total - used) return Refusal::kTotal;
    // With open 224, used 223 and reserve_share 4, a small charge growing by 2 passes if its key
    // holds 1 (2 <= 3) and is refused if it holds 3 (2 > 1).
    if (!Large(to) && n > open - std::min(open, used) && n > limits.reserve_share - std::min(limits.reserve_share, mine)) {
      return Refusal::kReserve;
    }
    // A charge counts here in full or not at all. With large 4, growing from 3 to 5 adds 5, not 2;
    // Release undoes it the same way.
    if (Large(to)) large_used = large_used - (Large(from) ? from : 0) + to;
    used += n;
    if (it == keys.end()) {
      keys.emplace(key, n);
    } else {
      it->second += n;
    }
    return Refusal::kNone;
  }

  // From `from` held down to `from - n`.
  void Release(const std::string& key, size_t from, size_t n) {
    std::lock_guard lk(mu);
    used -= std::min(n, used);
    if (Large(from)) large_used -= std::min(from, large_used);
    if (Large(from - n)) large_used += from - n;
    if (auto it = keys.find(key); it != keys.end()) {
      it->second -= std::min(n, it->second);
      if (it->second == 0) keys.erase(it);
    }
  }
};

Budget::Budget(Limits l) : state_(std::make_shared<Charge::State>()) {
  if (l.share == 0 || l.share > l.total) l.share = l.total;
  l.reserve = std::min(l.reserve, l.total);
  if (l.reserve_share == 0 || l.reserve_share > l.reserve) l.reserve_share = l.reserve;
  auto& s = *state_;
  s.limits = l;
  s.open = l.total - l.reserve;
  // One charge fits when it is within the share and either stays in the open part or is
  // small and within a key's part of the reserve.
  const size_t open_one = std::min(l.share, s.open);
  // With total 256, share 192, reserve 32, large 4 and reserve_share 4, open is 224, open_one 192
  // and small_one 4, so largest is 192.
  const size_t small_one = l.reserve > 0 ? std::min({l.share, l.large, std::max(s.open, l.reserve_share)}) : 0;
  s.largest = std::max(open_one, small_one);
}

Budget::Charge Budget::Open(std::string key) { return Charge(state_, std::move(key)); }

size_t Budget::held() const {
  std::lock_guard lk(state_->mu);
  return state_->used;
}

size_t Budget::held(const std::string& key) const { return state_->Held(key); }

size_t Budget::Charge::key_held() const { return state_ ? state_->Held(key_) : 0; }

size_t Budget::largest() const { return state_->largest; }

const Budget::Limits& Budget::limits() const { return state_->limits; }

Budget::Charge::Charge(Charge&& o) noexcept
    : state_(std::move(o.state_)), key_(std::move(o.key_)), held_(std::exchange(o.held_, 0)) {}

Budget::Charge& Budget::Charge::operator=(Charge&& o) noexcept {
  if (this != &o) {
    // Gives back the old holding while state_ and key_ still name where it was counted.
    Release();
    state_ = std::move(o.state_);
    key_ = std::move(o.key_);
    held_ = std::exchange(o.held_, 0);
  }
  return *this;
}

Budget::Refusal Budget::Charge::Grow(size_t n) {
  if (!state_) return Refusal::kTotal;
  // Leaving here keeps zero entries out of the key map.
  if (n == 0) return Refusal::kNone;
  Refusal r = state_->Grow(key_, held_, n);
  if (r == Refusal::kNone) held_ += n;
  return r;
}

void Budget::Charge::Shrink(size_t n) {
  n = std::min(n, held_);
  if (n == 0) return;
  state_->Release(key_, held_, n);
  held_ -= n;
}

void Budget::Charge::Release() {
  if (held_ == 0) return;
  // Passing n as both sizes brings the charge to zero. Default-made and moved-from charges hold 0
  // and return above, before the null state_ is used.
  const size_t n = std::exchange(held_, 0);
  state_->Release(key_, n, n);
}

const char* RefusalName(Budget::Refusal r) {
  switch (r) {
    case Budget::Refusal::kNone:
      return "none";
    case Budget::Refusal::kTotal:
      return "total";
    case Budget::Refusal::kShare:
      return "share";
    case Budget::Refusal::kReserve:
      return "reserve";
    case Budget::Refusal::kNeverFits:
      return "never fits";
  }
  return "unknown";
}

}  // namespace velqor
