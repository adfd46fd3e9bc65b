#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "base/ids.h"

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
    ASSERT_EQ(o, [&] { std::string l = o; for (auto& c : l) c = static_cast<char>(std::tolower(c)); return l; }());
  }
  EXPECT_FALSE(IsObjectIDHex("zz"));
  EXPECT_FALSE(IsObjectIDHex("0123456789abcdef0123456g"));
}

}  // namespace
}  // namespace velqor::ids
