/*
 * Runs the etcd client against a live server and checks connecting, key access, failover, member
 * sync, watches, leases, cancellation and login. Connect makes the plain clients; tests that need
 * special settings call NewConn themselves. Where a link has to break, a Relay stands between
 * client and server, so the server itself keeps running. Watch callbacks arrive on another thread
 * and pass their events through Events, on which the test thread blocks until enough have come.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "service/etcd/client.h"
#include "service/etcd/test_env.h"

namespace velqor::service::etcd {
namespace {

using namespace std::chrono_literals;
using testing::EtcdAddr;
using testing::UniquePrefix;

// An empty list means the shared test server. A failed connection is recorded with EXPECT, since
// ASSERT can't be used in a function that returns a value, and gives null; callers must therefore
// assert on the pointer before using it.
std::shared_ptr<Client> Connect(std::vector<std::string> endpoints = {}) {
  Config cfg;
  cfg.Endpoints = endpoints.empty() ? std::vector<std::string>{EtcdAddr()} : endpoints;
  cfg.DialTimeout = 3;
  auto c = NewConn(cfg);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? *c : nullptr;
}

// Collects watch responses for a test to wait on.
struct Events {
  // Guards got and compactions, which the watch's task writes while the test reads. Tests take it
  // too when they inspect got directly, because the watch is still running then.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> got;
  int compactions = 0;

  void On(const WatchResponse& r) {
    std::lock_guard lk(mu);
    if (r.compact_revision) ++compactions;
    for (const auto& e : r.events) got.push_back(e);
    cv.notify_all();
  }
  // Waits for at least n events in total since the start, not n new ones. Events that came before
  // the call count, so a notification sent early isn't missed. False means the time ran out.
  bool WaitFor(size_t n, std::chrono::milliseconds d = 5s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return got.size() >= n; });
  }
};

TEST(EtcdClientTest, ConnectFailuresCarryTheCreationText) {
  auto start = std::chrono::steady_clock::now();
  Config dead;
  dead.Endpoints = {"127.0.0.1:" + std::to_string(testing::DeadPort())};
  dead.DialTimeout = 1;
  auto c = NewConn(dead);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "创建etcd客户端错误: dial " + dead.Endpoints[0] + ": context deadline exceeded");
  // The cause must stay recognisable by Is beneath the creation prefix, not just readable in the
  // text.
  EXPECT_TRUE(c.error().Is(errors::DeadlineExceeded()));
  // gRPC's own connect wait, in real time: the bound only has to tell "bounded" from "stuck".
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 30s) << "the dial is bounded by DialTimeout";

  auto none = NewConn(Config{});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "创建etcd客户端错误: etcdclient: no available endpoints");

  // New has to hand on the failure of NewConn rather than return a started client.
  auto o = New(Config{});
  EXPECT_FALSE(o.ok());
}

TEST(EtcdClientTest, ReadsWritesAndDeletesKeysAndPrefixes) {
  VELQOR_REQUIRE_ETCD();
  auto c = Connect();
  ASSERT_TRUE(c);
  Context ctx;
  std::string p = UniquePrefix("kv");
  // "b" is written before "a" so that the sorted result below can't be mistaken for the order of
  // writing.
  ASSERT_TRUE(c->Put(ctx, p + "b", "2").ok());
  ASSERT_TRUE(c->Put(ctx, p + "a", "1").ok());
  ASSERT_TRUE(c->Put(ctx, p + "a/x", "3").ok());
  // A sibling whose name only starts like the prefix's last segment stays outside it.
  std::string outside = p.substr(0, p.size() - 1) + "0";
  // '0' is the byte right after '/'. For a prefix such as "/kv/" this key is "/kv0", the first one
  // past the prefix's range, so a range end that is off by one would read or delete it.
  ASSERT_TRUE(c->Put(ctx, outside, "no").ok());

  auto one = c->Get(ctx, p + "a");
  ASSERT_TRUE(one.ok()) << one.error().Text();
  ASSERT_EQ(one->kvs.size(), 1u);
  EXPECT_EQ(one->kvs[0].value, "1");

  auto all = c->Get(ctx, p, true);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->kvs.size(), 3u);
  // Byte order puts "a" before "a/x", as a key sorts ahead of its own extensions, and "b" last.
  EXPECT_EQ(all->kvs[0].key, p + "a");
  EXPECT_EQ(all->kvs[1].key, p + "a/x");
  EXPECT_EQ(all->kvs[2].key, p + "b");
  EXPECT_GT(all->revision, 0);

  auto n = c->Delete(ctx, p, true);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3);
  EXPECT_TRUE(c->Get(ctx, p, true)->kvs.empty());
  EXPECT_EQ(c->Get(ctx, outside)->kvs.size(), 1u);
  (void)c->Delete(ctx, outside);
}

TEST(EtcdClientTest, ADeadEndpointIsPassedOverForALiveOne) {
  VELQOR_REQUIRE_ETCD();
  std::string dead = "127.0.0.1:" + std::to_string(testing::DeadPort());
  // The dead endpoint comes first, so connecting succeeds only if the client goes on to the second
  // within the same dial.
  auto c = Connect({dead, EtcdAddr()});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ActiveEndpoint(), EtcdAddr());
  std::string k = UniquePrefix("failover") + "k";
  ASSERT_TRUE(c->Put(Context(), k, "v").ok());
  EXPECT_EQ(c->Get(Context(), k)->kvs.at(0).value, "v");
  (void)c->Delete(Context(), k);
}

TEST(EtcdClientTest, CallsMoveToTheNextEndpointWhenTheActiveOneGoes) {
  VELQOR_REQUIRE_ETCD();
  // Both relays lead to the same server, so either can vanish without the data changing.
  auto r1 = std::make_unique<testing::Relay>(EtcdAddr());
  auto r2 = std::make_unique<testing::Relay>(EtcdAddr());
  const std::string a1 = r1->addr(), a2 = r2->addr();
  auto c = Connect({a1, a2});
  ASSERT_TRUE(c);
  // Which endpoint the client picks first is left open; the test drops whichever is in use.
  std::string first = c->ActiveEndpoint();
  ASSERT_TRUE(first == a1 || first == a2);
  // The member in use disappears.
  (first == a1 ? r1 : r2).reset();
  std::string k = UniquePrefix("failover") + "k";
  // This is the first call after the loss, so it has to notice the broken link and be repeated on
  // the other relay without returning an error.
  auto put = c->Put(Context(), k, "v");
  ASSERT_TRUE(put.ok()) << put.error().Text();
  EXPECT_EQ(c->ActiveEndpoint(), first == a1 ? a2 : a1);
  (void)c->Delete(Context(), k);
}

TEST(EtcdClientTest, AutoSyncReplacesTheConfiguredEndpointsByTheMembers) {
  VELQOR_REQUIRE_ETCD();
  // The client is given only a relay; the member advertises its own address.
  auto relay = std::make_unique<testing::Relay>(EtcdAddr());
  Config cfg;
  cfg.Endpoints = {relay->addr()};
  cfg.DialTimeout = 3;
  // The interval is in nanoseconds, unlike DialTimeout in seconds: 100ms becomes 100000000.
  cfg.AutoSyncInterval = std::chrono::nanoseconds(100ms).count();
  auto c = NewConn(cfg);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls because the refresh runs on the client's own task. The loop also ends at the deadline,
  // and the assertion after it tells the two outcomes apart.
  while ((*c)->Endpoints() != std::vector<std::string>{EtcdAddr()} &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ((*c)->Endpoints(), std::vector<std::string>{EtcdAddr()});
  EXPECT_EQ((*c)->ActiveEndpoint(), EtcdAddr());
  // The relay is no longer needed: calls reach the member directly.
  relay.reset();
  std::string k = UniquePrefix("autosync") + "k";
  auto put = (*c)->Put(Context(), k, "v");
  ASSERT_TRUE(put.ok()) << put.error().Text();
  (void)(*c)->Delete(Context(), k);
}

TEST(EtcdClientTest, WatchSeesPutAndDelete) {
  VELQOR_REQUIRE_ETCD();
  auto c = Connect();
  ASSERT_TRUE(c);
  std::string p = UniquePrefix("watch");
  Events ev;
  // The callback holds ev by reference. As w is declared after ev, it is destroyed first and its
  // task has ended before ev goes; keep this order.
  auto w = c->Watch(p, {.prefix = true}, [&](const WatchResponse& r) { ev.On(r); });
  // No start revision is needed: Watch returns once the server has accepted it, so this put falls
  // inside the watch.
  ASSERT_TRUE(c->Put(Context(), p + "k", "v1").ok());
  ASSERT_TRUE(c->Delete(Context(), p + "k").ok());
  ASSERT_TRUE(ev.WaitFor(2));
  std::lock_guard lk(ev.mu);
  ASSERT_EQ(ev.got.size(), 2u);
  EXPECT_EQ(ev.got[0].type, Event::Type::kPut);
  EXPECT_EQ(ev.got[0].kv.key, p + "k");
  EXPECT_EQ(ev.got[0].kv.value, "v1");
  EXPECT_EQ(ev.got[1].type, Event::Type::kDelete);
  EXPECT_EQ(ev.got[1].kv.key, p + "k");
}

TEST(EtcdClientTest, WatchComesBackAfterTheLinkBreaksWithoutLosingChanges) {
  VELQOR_REQUIRE_ETCD();
  testing::Relay relay(EtcdAddr());
  // Only the watching client goes through the relay; the writer connects directly and can still
  // make changes during the cut.
  auto watching = Connect({relay.addr()});
  auto writer = Connect();
  ASSERT_TRUE(watching && writer);
  std::string p = UniquePrefix("rewatch");
  Events ev;
  auto w = watching->Watch(p, {.prefix = true}, [&](const WatchResponse& r) { ev.On(r); });
  ASSERT_TRUE(writer->Put(Context(), p + "1", "a").ok());
  ASSERT_TRUE(ev.WaitFor(1));

  // Refusing comes before cutting, otherwise the client could reconnect at once and the changes
  // below would be seen over a live link.
  relay.SetRefuse(true);
  relay.Cut();
  // Changes made while the watcher is cut off arrive once it is back.
  ASSERT_TRUE(writer->Put(Context(), p + "2", "b").ok());
  ASSERT_TRUE(writer->Delete(Context(), p + "1").ok());
  // Keeps the link down for a while after the changes, so that they are history by the time the
  // watch resumes.
  std::this_thread::sleep_for(300ms);
  relay.SetRefuse(false);
  // The total of 3 is one event from before the cut and two made during it.
  ASSERT_TRUE(ev.WaitFor(3, 10s));
  std::lock_guard lk(ev.mu);
  // Resuming at the last seen revision would repeat the first put and give 4; resuming from "now"
  // would lose the two changes.
  ASSERT_EQ(ev.got.size(), 3u) << "each change exactly once";
  EXPECT_EQ(ev.got[1].kv.key, p + "2");
  EXPECT_EQ(ev.got[2].type, Event::Type::kDelete);
  (void)writer->Delete(Context(), p, true);
}

TEST(EtcdClientTest, WatchFromAnEarlierRevisionReplaysHistory) {
  VELQOR_REQUIRE_ETCD();
  auto c = Connect();
  ASSERT_TRUE(c);
  std::string p = UniquePrefix("history");
  auto rev = c->Put(Context(), p + "old", "x");
  ASSERT_TRUE(rev.ok());
  Events ev;
  // The start revision is inclusive: the put's own revision brings back that very put, although it
  // happened before the watch.
  auto w = c->Watch(p, {.prefix = true, .start_revision = *rev},
                    [&](const WatchResponse& r) { ev.On(r); });
  ASSERT_TRUE(ev.WaitFor(1));
  std::lock_guard lk(ev.mu);
  EXPECT_EQ(ev.got[0].kv.key, p + "old");
  (void)c->Delete(Context(), p, true);
}

TEST(EtcdClientTest, LeasesKeepKeysUntilRevoked) {
  VELQOR_REQUIRE_ETCD();
  auto c = Connect();
  ASSERT_TRUE(c);
  std::string k = UniquePrefix("lease") + "k";
  auto lease = c->Grant(Context(), 30);
  ASSERT_TRUE(lease.ok()) << lease.error().Text();
  ASSERT_TRUE(c->Put(Context(), k, "v", *lease).ok());
  EXPECT_EQ(c->Get(Context(), k)->kvs.at(0).lease, *lease);
  auto ttl = c->KeepAliveOnce(Context(), *lease);
  ASSERT_TRUE(ttl.ok()) << ttl.error().Text();
  EXPECT_EQ(*ttl, 30);
  // An Error is true when it holds a failure, so ASSERT_FALSE means the revoke succeeded.
  ASSERT_FALSE(c->Revoke(Context(), *lease));
  // Revoking a lease deletes the keys attached to it; the key was never deleted by itself.
  EXPECT_TRUE(c->Get(Context(), k)->kvs.empty());
  auto gone = c->KeepAliveOnce(Context(), *lease);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().Is(ErrLeaseNotFound()));
}

TEST(EtcdClientTest, CallsEndWithTheirContext) {
  VELQOR_REQUIRE_ETCD();
  auto c = Connect();
  ASSERT_TRUE(c);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the call, so the result doesn't depend on how fast the server answers.
  cancel();
  auto r = c->Get(ctx, "/x");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(errors::Canceled())) << r.error().Text();
  EXPECT_FALSE(c->Close());
  // Uses a fresh context, so the failure can only come from Close.
  auto closed = c->Get(Context(), "/x");
  EXPECT_FALSE(closed.ok());
}

TEST(EtcdClientTest, LogsInWithUserAndPassword) {
  if (std::system("command -v etcd >/dev/null 2>&1") != 0) GTEST_SKIP() << "etcd not installed";
  // Authentication applies to the whole server, so a private one is used; enabling it on the
  // shared server would lock out the other tests.
  testing::PrivateEtcd srv;
  ASSERT_TRUE(srv.WaitReady());
  // etcd refuses to enable authentication until a root user exists, so the order of these two
  // commands matters.
  ASSERT_TRUE(srv.Ctl("user add root:rootpw"));
  ASSERT_TRUE(srv.Ctl("auth enable"));

  Config cfg;
  cfg.Endpoints = {srv.addr()};
  cfg.DialTimeout = 3;
  cfg.Username = "root";
  cfg.Password = "wrong";
  // The login is part of making the client, so a wrong password fails here and not at the first
  // call.
  auto bad = NewConn(cfg);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(),
            "创建etcd客户端错误: etcdserver: authentication failed, invalid user ID or password");

  cfg.Password = "rootpw";
  auto good = NewConn(cfg);
  ASSERT_TRUE(good.ok()) << good.error().Text();
  ASSERT_TRUE((*good)->Put(Context(), "/k", "v").ok());
  EXPECT_EQ((*good)->Get(Context(), "/k")->kvs.at(0).value, "v");

  // Without logging in, the same server refuses.
  Config anon;
  anon.Endpoints = {srv.addr()};
  anon.DialTimeout = 3;
  auto a = NewConn(anon);
  // With no user name there is no login to fail, so connecting works and the refusal shows only at
  // the Get.
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE((*a)->Get(Context(), "/k").ok());
}

}  // namespace
}  // namespace velqor::service::etcd
