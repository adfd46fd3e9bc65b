#include "base/budget.h"

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velqor {
namespace {

using R = Budget::Refusal;

// total 100, one key 60, a reserve of 20 that charges over 10 cannot take, and a key holding
// at most 5 in all is served from the reserve.
Budget::Limits Small() { return {.total = 100, .share = 60, .reserve = 20, .large = 10, .reserve_share = 5}; }

struct Step {
  std::string charge;  // names a charge; the key is its first letter
  size_t grow;         // 0: drop the charge
  R want;
};

struct Case {
  const char* name;
  Budget::Limits limits;
  std::vector<Step> steps;
  size_t held_after;
};

// Each limit met in turn, each refusal leaving what was held as it was.
TEST(BudgetTest, EachLimitRefusesWithItsName) {
  const std::vector<Case> cases = {
      {"a charge over what one could ever get",
       Small(),
       {{"a1", 61, R::kNeverFits}, {"a1", 60, R::kNone}, {"a1", 1, R::kNeverFits}, {"b1", 81, R::kNeverFits}},
       60},
      {"one key's share over several charges",
       Small(),
       {{"a1", 40, R::kNone}, {"a2", 20, R::kNone}, {"a3", 1, R::kShare}, {"b1", 20, R::kNone}},
       80},
      {"large charges stay out of the reserve, whatever their keys",
       Small(),
       {{"a1", 50, R::kNone}, {"b1", 30, R::kNone}, {"c1", 11, R::kReserve}, {"c1", 5, R::kNone}},
       85},
      {"a charge growing past the large size is counted large from then on",
       Small(),
       {{"a1", 60, R::kNone}, {"b1", 10, R::kNone}, {"b1", 5, R::kNone}, {"c1", 11, R::kReserve},
        {"c1", 5, R::kNone}, {"b1", 0, R::kNone}, {"d1", 11, R::kNone}},
       76},
      {"small charges fill the open part, then the reserve serves only keys holding little",
       Small(),
       {{"a1", 10, R::kNone}, {"a2", 10, R::kNone}, {"a3", 10, R::kNone}, {"a4", 10, R::kNone},
        {"b1", 10, R::kNone}, {"b2", 10, R::kNone}, {"b3", 10, R::kNone}, {"b4", 10, R::kNone},
        {"a5", 1, R::kReserve}, {"c1", 6, R::kReserve}, {"c1", 5, R::kNone}, {"d1", 5, R::kNone},
        {"e1", 5, R::kNone}, {"f1", 5, R::kNone}, {"g1", 1, R::kTotal}},
       100},
      {"a dropped charge gives its room back",
       Small(),
       {{"a1", 60, R::kNone}, {"b1", 21, R::kReserve}, {"a1", 0, R::kNone}, {"b1", 60, R::kNone}},
       60},
      {"without a reserve, the total and the share alone",
       {.total = 10, .share = 6},
       {{"a1", 6, R::kNone}, {"a2", 1, R::kShare}, {"b1", 5, R::kTotal}, {"b1", 4, R::kNone}},
       10},
      {"a share over the total is the total",
       {.total = 10, .share = 50},
       {{"a1", 11, R::kNeverFits}, {"a1", 10, R::kNone}, {"b1", 1, R::kTotal}},
       10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Budget b(c.limits);
    std::map<std::string, Budget::Charge> charges;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      if (s.grow == 0) {
        charges.erase(s.charge);
        continue;
      }
      auto it = charges.find(s.charge);
      if (it == charges.end()) it = charges.emplace(s.charge, b.Open(s.charge.substr(0, 1))).first;
      const size_t before = it->second.held(), total_before = b.held();
      EXPECT_EQ(RefusalName(it->second.Grow(s.grow)), std::string(RefusalName(s.want))) << "step " << i;
      if (s.want != R::kNone) {
        EXPECT_EQ(it->second.held(), before) << "step " << i;
        EXPECT_EQ(b.held(), total_before) << "step " << i;
      }
    }
    EXPECT_EQ(b.held(), c.held_after);
    charges.clear();
    EXPECT_EQ(b.held(), 0u);
    EXPECT_EQ(b.held("a"), 0u);
  }
}

// The largest single charge follows the limits: the open part, or a small charge's part of the
// reserve when that is more.
TEST(BudgetTest, LargestIsWhatOneChargeCanReallyBeGiven) {
  const std::vector<std::pair<Budget::Limits, size_t>> cases = {
      {Small(), 60},
      {{.total = 100, .reserve = 50, .large = 10}, 50},
      {{.total = 100, .reserve = 100, .large = 10, .reserve_share = 8}, 8},
      {{.total = 100, .reserve = 100, .large = 10}, 10},
      {{.total = 7}, 7},
  };
  for (const auto& [limits, largest] : cases) {
    Budget b(limits);
    EXPECT_EQ(b.largest(), largest);
    auto c = b.Open("k");
    EXPECT_EQ(c.Grow(largest), R::kNone);
    EXPECT_EQ(c.Grow(1), R::kNeverFits);
  }
}

// The handle gives back exactly once: when moved from, when released, when dropped, and also
// after its budget has gone.
TEST(BudgetTest, AChargeGivesBackOnceWhereverItEnds) {
  Budget b({.total = 100});
  auto a = b.Open("a");
  ASSERT_EQ(a.Grow(30), R::kNone);
  Budget::Charge moved = std::move(a);
  EXPECT_EQ(a.held(), 0u);  // NOLINT(bugprone-use-after-move): a moved-from charge holds nothing
  EXPECT_EQ(moved.held(), 30u);
  EXPECT_EQ(b.held(), 30u);
  auto other = b.Open("b");
  ASSERT_EQ(other.Grow(20), R::kNone);
  other = std::move(moved);  // other's own 20 go back, moved's 30 stay
  EXPECT_EQ(b.held(), 30u);
  EXPECT_EQ(b.held("a"), 30u);
  EXPECT_EQ(b.held("b"), 0u);
  {  // a charge tells what its key holds in all (a refusal's log line says it)
    auto twin = b.Open("a");
    ASSERT_EQ(twin.Grow(5), R::kNone);
    EXPECT_EQ(twin.held(), 5u);
    EXPECT_EQ(twin.key_held(), 35u);
    EXPECT_EQ(Budget::Charge().key_held(), 0u);
  }
  EXPECT_EQ(b.held("a"), 30u);
  other.Release();
  EXPECT_EQ(b.held(), 0u);
  ASSERT_EQ(other.Grow(100), R::kNone);  // open again for its key
  EXPECT_EQ(b.held("a"), 100u);
  other.Release();
  other.Release();
  EXPECT_EQ(b.held(), 0u);

  Budget::Charge empty;
  EXPECT_EQ(empty.Grow(1), R::kTotal);

  Budget::Charge outlives;
  {
    Budget gone({.total = 10});
    outlives = gone.Open("k");
    ASSERT_EQ(outlives.Grow(5), R::kNone);
  }
  outlives.Release();
  EXPECT_EQ(outlives.held(), 0u);
}

// Shrinking gives part back, and a large charge shrunk to small leaves the large ones' part.
TEST(BudgetTest, AShrunkChargeGivesItsPartBack) {
  Budget b(Small());
  auto a = b.Open("a");
  auto c = b.Open("c");
  ASSERT_EQ(a.Grow(50), R::kNone);
  ASSERT_EQ(c.Grow(31), R::kReserve);  // 50 + 31 large would reach into the reserve
  a.Shrink(45);
  EXPECT_EQ(a.held(), 5u);
  EXPECT_EQ(b.held(), 5u);
  EXPECT_EQ(b.held("a"), 5u);
  EXPECT_EQ(c.Grow(60), R::kNone);  // a no longer counts among the large
  EXPECT_EQ(b.held(), 65u);
  a.Shrink(100);  // more than it holds: all of it
  EXPECT_EQ(a.held(), 0u);
  EXPECT_EQ(b.held(), 60u);
  ASSERT_EQ(a.Grow(20), R::kNone);  // large again, beside c's 60: the whole open part
  EXPECT_EQ(a.Grow(1), R::kReserve);
  c.Release();
  a.Release();
  EXPECT_EQ(b.held(), 0u);
}

// Many holders on many threads: the total is never passed and everything comes back.
TEST(BudgetTest, ThreadsNeverPassTheTotal) {
  Budget b({.total = 1000, .share = 400, .reserve = 200, .large = 50, .reserve_share = 60});
  std::atomic<bool> over{false};
  std::atomic<int> granted{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      std::vector<Budget::Charge> held;
      for (int i = 0; i < 4000; ++i) {
        if (held.size() > 10) held.erase(held.begin());
        held.push_back(b.Open(std::string(1, static_cast<char>('a' + t % 3))));
        if (held.back().Grow(1 + (i * 7 + t) % 90) == R::kNone) ++granted;
        if (b.held() > 1000) over = true;
        if (!held.empty() && i % 3 == 0) (void)held.front().Grow(5);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_FALSE(over.load());
  EXPECT_GT(granted.load(), 0);
  EXPECT_EQ(b.held(), 0u);
  for (const char* k : {"a", "b", "c"}) EXPECT_EQ(b.held(k), 0u) << k;
}

}  // namespace
}  // namespace velqor
