#include "base/in_flight.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/gate.h"
#include "testsupport/poll.h"

namespace velqor {
namespace {

struct Reads {
  InFlight<int> shared;
  std::atomic<int> made{0};
  testsupport::Gate gate;  // holds every read until opened
  std::function<Result<int>(const Context&)> Read(int value) {
    return [this, value](const Context& c) -> Result<int> {
      ++made;
      gate.Wait();
      if (c.Done()) return c.Err();
      return value;
    };
  }
};

// Callers of one key while its read runs share it; another key is its own read; once a read
// has ended the next caller reads again.
TEST(InFlightTest, CallersOfOneKeyShareTheReadInFlight) {
  Reads r;
  std::vector<Result<int>> got(4, Result<int>(errors::New("unset")));
  std::vector<std::thread> ts;
  ts.emplace_back([&] { got[0] = r.shared.Do(Context(), "a", r.Read(1)); });
  ASSERT_TRUE(testsupport::PollUntil([&] { return r.made.load() == 1; }));
  for (int i = 1; i < 3; ++i) ts.emplace_back([&, i] { got[i] = r.shared.Do(Context(), "a", r.Read(100 + i)); });
  ts.emplace_back([&] { got[3] = r.shared.Do(Context(), "b", r.Read(2)); });
  ASSERT_TRUE(testsupport::PollUntil([&] { return r.made.load() == 2 && r.gate.arrived.load() == 2; }));
  ASSERT_TRUE(testsupport::PollUntil([&] { return r.shared.Waiting() == 2; }));
  r.gate.Open();
  for (auto& t : ts) t.join();
  EXPECT_EQ(r.made.load(), 2);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(got[i].ok()) << i;
    EXPECT_EQ(*got[i], 1) << i;
  }
  ASSERT_TRUE(got[3].ok());
  EXPECT_EQ(*got[3], 2);
  EXPECT_EQ(r.shared.Running(), 0u);
  auto again = r.shared.Do(Context(), "a", r.Read(7));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 7);
  EXPECT_EQ(r.made.load(), 3);
}

// A waiter that goes away gets its own context's error; when the first caller goes away
// mid-read, the others read again rather than take its cancellation.
TEST(InFlightTest, AnEndedContextEndsOnlyItsOwnCaller) {
  Reads r;
  auto [first, cancel_first] = WithCancel(Context());
  auto [quitter, cancel_quitter] = WithCancel(Context());
  Result<int> a(errors::New("unset")), b(errors::New("unset")), c(errors::New("unset"));
  std::thread ta([&] { a = r.shared.Do(first, "k", r.Read(1)); });
  ASSERT_TRUE(testsupport::PollUntil([&] { return r.made.load() == 1; }));
  std::thread tb([&] { b = r.shared.Do(quitter, "k", r.Read(2)); });
  std::thread tc([&] { c = r.shared.Do(Context(), "k", r.Read(3)); });
  ASSERT_TRUE(testsupport::PollUntil([&] { return r.shared.Waiting() == 2; }));
  cancel_quitter();
  tb.join();
  EXPECT_EQ(b.error(), errors::Canceled());
  cancel_first();
  r.gate.Open();
  ta.join();
  tc.join();
  EXPECT_EQ(a.error(), errors::Canceled());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(*c, 3);  // its own read, made after the first caller's ended
  EXPECT_EQ(r.made.load(), 2);
}

}  // namespace
}  // namespace velqor
