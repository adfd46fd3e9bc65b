// The rate limiter's ring against two plain instances.
#include <gtest/gtest.h>

#include "base/ids.h"
#include "service/redisdb/redisdb.h"
#include "service/redisdb/test_env.h"

namespace velqor::service::redisdb {
namespace {

using testing::SplitAddrs;

// A limiter that is off gives a null ring, yet its cleanup must still be callable.
TEST(NewRing, OffMakesNothing) {
  auto off = NewRing(RateLimiter{false, 10, 1}, Redis{"", {"127.0.0.1:1"}, "", 0});
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(off->value, nullptr);
  off->clean();
}

TEST(NewRing, ShardsKeepTheirKeysInTheLimiterDatabase) {
  VELQOR_REQUIRE_ENV(addrs, "VELQOR_TEST_REDIS_RING");
  const std::vector<std::string> nodes = SplitAddrs(addrs);
  ASSERT_EQ(nodes.size(), 2u);
  // The cluster setting does not change the ring: each address is one shard.
  auto made = NewRing(RateLimiter{true, 10, 3}, Redis{"CLUSTER", nodes, "", 0});
  ASSERT_TRUE(made.ok());
  std::shared_ptr<Ring> ring = made->value;
  ASSERT_NE(ring, nullptr);
  ASSERT_EQ(ring->shards().size(), 2u);
  EXPECT_EQ(ring->shards()[0].name, "0");
  EXPECT_EQ(ring->shards()[1].name, "1");
  EXPECT_EQ(ring->shards()[0].pool->addr(), nodes[0]);

  Context ctx;
  // A fresh prefix for each run keeps keys left by an earlier run from being counted; the 60
  // second expiry removes them later.
  const std::string prefix = "rate:" + ids::NewUUID() + ":";
  std::map<std::string, int> per_shard;
  constexpr int kKeys = 100;
  for (int i = 0; i < kKeys; ++i) {
    std::string key = prefix + std::to_string(i) + ":rate";
    auto r = ring->Do(ctx, Cmd{{"SET", key, "x", "EX", "60"}});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    ++per_shard[ring->ShardFor(key)->name];
  }
  // An even split would be 50 keys each. The bound of 10 leaves wide room for chance, as the
  // random prefix changes the split from run to run.
  EXPECT_GT(per_shard["0"], 10);
  EXPECT_GT(per_shard["1"], 10);

  // Each key sits on the shard the ring names for it, in database 3, and nowhere else.
  std::map<std::string, std::unique_ptr<Conn>> direct;
  Options db3;
  db3.db = 3;
  for (const std::string& n : nodes) {
    auto c = Conn::Dial(ctx, n, db3);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    direct[n] = std::move(c.value());
  }
  for (int i = 0; i < kKeys; ++i) {
    std::string key = prefix + std::to_string(i) + ":rate";
    // ShardFor depends only on the key and the shard names, so it names the same shard that the
    // SET above went to.
    const std::string& home = ring->ShardFor(key)->pool->addr();
    for (const std::string& n : nodes) {
      auto r = direct[n]->Do(ctx, {"EXISTS", key});
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->integer, n == home ? 1 : 0) << key << " on " << n;
    }
  }
  Options db0;
  auto c0 = Conn::Dial(ctx, nodes[0], db0);
  ASSERT_TRUE(c0.ok());
  // EXISTS with two keys returns how many of them exist, so 0 means that neither is in database 0
  // of this node.
  EXPECT_EQ((*c0)->Do(ctx, {"EXISTS", prefix + "0:rate", prefix + "1:rate"})->integer, 0);

  // Scripts survive a flushed script cache.
  Script incr("return redis.call('INCRBY', KEYS[1], ARGV[1])");
  const std::string counter = prefix + "counter";
  // With the cache empty, EVALSHA is answered with NOSCRIPT and RunScript has to fall back to the
  // full text.
  for (auto& [n, conn] : direct) ASSERT_TRUE(conn->Do(ctx, {"SCRIPT", "FLUSH"}).ok());
  auto first = ring->RunScript(ctx, incr, {counter}, {"5"});
  ASSERT_TRUE(first.ok()) << first.error().Text();
  // INCRBY counts a missing key as 0, so the first call gives 5 and the second 5 + 2 = 7.
  EXPECT_EQ(first->integer, 5);
  auto second = ring->RunScript(ctx, incr, {counter}, {"2"});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->integer, 7);
  // EVAL leaves the script in the server's cache, which is why its digest is now known on the
  // counter's shard.
  auto loaded = direct[ring->ShardFor(counter)->pool->addr()]->Do(ctx, {"SCRIPT", "EXISTS", incr.sha()});
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->elements.at(0).integer, 1);

  made->clean();
  // The local shared_ptr keeps the ring alive past the cleanup, so this meets the closed flag and
  // not a destroyed object.
  EXPECT_TRUE(ring->Do(ctx, Cmd{{"GET", counter}}).error().Is(ErrClosed()));
}

TEST(NewRing, UnreachableShardFailsItsCalls) {
  auto made = NewRing(RateLimiter{true, 10, 0}, Redis{"", {"127.0.0.1:1"}, "", 0});
  ASSERT_TRUE(made.ok());  // nothing is contacted when the ring is made
  auto r = made->value->Do(Context(), Cmd{{"GET", "rate:p:rate"}});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("127.0.0.1:1"), std::string::npos) << r.error().Text();
  made->clean();

  // With no addresses ShardFor has nothing to choose from and returns null, which Do reports as
  // all shards being down.
  auto empty = NewRing(RateLimiter{true, 10, 0}, Redis{"", {}, "", 0});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->value->Do(Context(), Cmd{{"GET", "k"}}).error().Text(), "redis: all ring shards are down");
  empty->clean();
}

}  // namespace
}  // namespace velqor::service::redisdb
