// What callers may hold together (bytes or units), kept under one lock: a total, a share per
// caller key, and a reserve that large holders cannot take, with a share per key of its own.
// A holder takes a Charge, grows it as it really holds more, and gives it back by dropping it.
//
//   Budget b({.total = 256 << 20, .share = 192 << 20, .reserve = 32 << 20, .large = 4 << 20,
//             .reserve_share = 4 << 20});
//   Budget::Charge c = b.Open(client);
//   if (auto r = c.Grow(n); r != Budget::Refusal::kNone) return r == kNeverFits ? 413 : 503;
//
// The rules, for a charge growing to `after` while the budget holds `used`:
// - never fits: `after` is more than any one charge could ever be given (largest());
// - share: the key would hold more than `share`;
// - reserve: a large charge (one holding more than `large`) would make the large ones hold more
//   than total - reserve together; or a small one would bring `used` into the reserve (past
//   total - reserve) while its key would hold more than `reserve_share` in all;
// - total: `used` would pass `total`.
// A client that holds much can thus still fill the open part with small charges, but the
// reserve serves only keys that hold little.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace velqor {

class Budget {
 public:
  struct Limits {
    size_t total = 0;          // what all charges may hold together
    size_t share = 0;          // what the charges of one key may hold; 0: total
    size_t reserve = 0;        // the part of total that large charges cannot take (at most total)
    size_t large = 0;          // a charge holding more than this is large (with a reserve only)
    size_t reserve_share = 0;  // what a key may hold in all to be served from the reserve; 0: reserve
  };

  // The limit a charge met; kNone when it was granted.
  enum class Refusal { kNone, kTotal, kShare, kReserve, kNeverFits };

  // A count held for one key, given back when dropped or released. Moves, never copies; one
  // owner at a time (the budget itself is thread-safe, a charge is not).
  class Charge {
   public:
    Charge() = default;
    Charge(Charge&& o) noexcept;
    Charge& operator=(Charge&& o) noexcept;
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    ~Charge() { Release(); }

    // Holds n more; on a refusal holds what it held. A default-made charge refuses with kTotal.
    [[nodiscard]] Refusal Grow(size_t n);
    // Gives n of what it holds back (all of it when n is more).
    void Shrink(size_t n);
    // Gives everything back; the charge stays open for its key and may grow again.
    void Release();
    size_t held() const { return held_; }
    // What every charge of this one's key holds together; 0 for a default-made charge.
    size_t key_held() const;
    const std::string& key() const { return key_; }

   private:
    friend class Budget;
    struct State;
    Charge(std::shared_ptr<State> s, std::string key) : state_(std::move(s)), key_(std::move(key)) {}
    std::shared_ptr<State> state_;  // a charge may outlive its budget: the counts live here
    std::string key_;
    size_t held_ = 0;
  };

  explicit Budget(Limits limits);
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // An empty charge for `key`.
  Charge Open(std::string key);

  // What all charges, and those of one key, hold now.
  size_t held() const;
  size_t held(const std::string& key) const;
  // The most one charge could ever be given; a charge asking for more is refused kNeverFits.
  size_t largest() const;
  const Limits& limits() const;

 private:
  std::shared_ptr<Charge::State> state_;
};

// "none", "total", "share", "reserve", "never fits": for log lines.
const char* RefusalName(Budget::Refusal r);

}  // namespace velqor
