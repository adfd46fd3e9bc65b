#include <gtest/gtest.h>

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
  EXPECT_FALSE(IsObjectIDHex("0123456789abcdef0123456g"));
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
  for (int i = 0; i < 5000; ++i) bytes.insert(RandomHex(1));
  EXPECT_EQ(bytes.count("00"), 0u);
  EXPECT_EQ(bytes.size(), 255u);
}

}  // namespace
}  // namespace velqor::ids
