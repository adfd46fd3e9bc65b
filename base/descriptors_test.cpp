// The default connection bound of each server leaves descriptors for the rest of the process.
#include "base/descriptors.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace velqor {
namespace {

TEST(DescriptorsTest, BothServersFullLeaveAReserve) {
  const struct {
    uint64_t limit;
    size_t each;
  } cases[] = {
      {1024, 384},            // the usual soft limit: a quarter kept
      {512, 192},             // the reserve's floor of 128
      {256, 64},              // at most half the limit is reserved
      {64, 16},
      {3, 1},                 // never none
      {0, 1},
      {65536, 4096},          // the cap
      {uint64_t{1} << 40, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    size_t each = DefaultConnectionBound(c.limit);
    EXPECT_EQ(each, c.each);
    if (c.limit >= 64) {
      // What both servers may hold together, and what that leaves.
      EXPECT_GE(c.limit - 2 * each, std::min<uint64_t>(c.limit / 2, 128));
    }
  }
}

// The process's own soft limit is what the servers read.
TEST(DescriptorsTest, ReadsTheSoftFileLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 1000;
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < low.rlim_cur) GTEST_SKIP();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  size_t each = DefaultConnectionBound();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(each, 375u);  // (1000 - 250) / 2
}

}  // namespace
}  // namespace velqor
