/*
 * Runs the id makers from several threads at once and collects the results in sets, so that a
 * duplicate shows as a smaller size. Time-based ids are also decoded and held against clock
 * readings taken around the run, and random hex is checked for length, alphabet and the ban on
 * zeros.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "base/ids.h"
#include "errors/text.h"

namespace velqor::ids {
namespace {

TEST(IdsTest, UniqueAcrossThreadsAndWellFormed) {
  std::mutex mu;
  std::set<std::string> uuids, oids;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      // Each thread gathers its ids locally and locks once at the end; a lock around each insert
      // would keep the threads from meeting inside the makers.
      std::vector<std::string> u, o;
      for (int i = 0; i < 5000; ++i) {
        u.push_back(NewUUID());
        o.push_back(NewObjectID());
      }
      std::lock_guard lk(mu);
      uuids.insert(u.begin(), u.end());
      oids.insert(o.begin(), o.end());
    });
  }
  for (auto& t : ts) t.join();
  // 8 threads times 5000 ids.
  EXPECT_EQ(uuids.size(), 40000u);
  EXPECT_EQ(oids.size(), 40000u);
  const std::string& u = *uuids.begin();
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[8], '-');
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  for (const auto& o : oids) {
    ASSERT_TRUE(IsObjectIDHex(o)) << o;
    ASSERT_EQ(o, text::AsciiLower(o));
  }
  EXPECT_FALSE(IsObjectIDHex("zz"));
  // This one has the right length, 24, and fails only on its last digit; the one before fails on
  // length.
  EXPECT_FALSE(IsObjectIDHex("0123456789abcdef0123456g"));
}

// The time a v1 UUID carries, read back from its three time fields.
std::chrono::system_clock::time_point TimeOfV1(const std::string& u) {
  auto hex = [&](size_t pos, size_t n) { return std::stoull(u.substr(pos, n), nullptr, 16); };
  // The fields stand lowest first in the text: characters 0 to 7 are the low 32 bits, 9 to 12 the
  // middle 16, and 15 to 17 the high 12, read from 15 to skip the version digit at 14.
  uint64_t ticks = (hex(15, 3) << 48) | (hex(9, 4) << 32) | hex(0, 8);
  constexpr uint64_t kGregorianOffset = 122192928000000000ULL;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::nanoseconds((ticks - kGregorianOffset) * 100)));
}

TEST(IdsTest, TimeBasedUUIDsCarryTheTimeAndStayUniqueWithinOneTick) {
  auto before = std::chrono::system_clock::now();
  std::mutex mu;
  std::set<std::string> all;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      std::vector<std::string> u;
      for (int i = 0; i < 5000; ++i) u.push_back(NewUUIDv1());
      std::lock_guard lk(mu);
      all.insert(u.begin(), u.end());
    });
  }
  for (auto& t : ts) t.join();
  auto after = std::chrono::system_clock::now();
  EXPECT_EQ(all.size(), 20000u) << "ids of one tick differ by their clock sequence";
  std::string node;
  for (const auto& u : all) {
    ASSERT_EQ(u.size(), 36u) << u;
    ASSERT_EQ(u[14], '1') << u;
    ASSERT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    auto t = TimeOfV1(u);
    // The tick is 100 ns: the carried time may fall up to one tick before `before`.
    ASSERT_GE(t, before - std::chrono::microseconds(1)) << u;
    ASSERT_LE(t, after) << u;
    // The first id sets the node that the others must repeat.
    if (node.empty()) node = u.substr(24);
    ASSERT_EQ(u.substr(24), node) << "one node id per process";
  }
  EXPECT_EQ(std::stoul(node.substr(0, 2), nullptr, 16) & 1, 1u) << "a random node has the multicast bit";
}

TEST(IdsTest, RandomHexIsLowerCaseAndNeverAllZero) {
  std::set<std::string> traces;
  for (int i = 0; i < 1000; ++i) {
    std::string t = RandomHex(16);
    ASSERT_EQ(t.size(), 32u);
    ASSERT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    traces.insert(t);
  }
  EXPECT_EQ(traces.size(), 1000u);
  EXPECT_EQ(RandomHex(8).size(), 16u);
  EXPECT_EQ(RandomHex(0), "");
  // One byte is zero once in 256 draws; an id of zeros is no id, so it is drawn again.
  std::set<std::string> bytes;
  // 255 values are possible, and 5000 draws miss one of them less than once in a million runs, so
  // the exact count below holds in practice.
  for (int i = 0; i < 5000; ++i) bytes.insert(RandomHex(1));
  EXPECT_EQ(bytes.count("00"), 0u);
  EXPECT_EQ(bytes.size(), 255u);
}

}  // namespace
}  // namespace velqor::ids
