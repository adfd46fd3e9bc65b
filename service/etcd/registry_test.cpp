/*
 * Tests how public endpoints become extra registry entries, and how registered keys survive in
 * etcd. The RegistrarTest cases call ExtraEntries directly and need no server. The RegistryTest
 * cases share a live client and a service name made for each test, then disturb the key or its
 * lease from outside through that client. Repairs happen on the registry's own thread, so these
 * tests poll etcd until the expected state appears or a deadline passes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "json/json.h"
#include "service/etcd/registry.h"
#include "service/etcd/test_env.h"

namespace velqor::service::etcd {
namespace {

using namespace std::chrono_literals;
using testing::EtcdAddr;

TEST(RegistrarTest, ExtraEntriesFollowTheEndpointRules) {
  struct Case {
    const char* name;
    std::vector<std::string> urls;
    Endpoint ep;
    std::vector<std::string> want;  // empty with skipped=true: no entry at all
    // An empty want cannot tell two outcomes apart: an endpoint with a host but no known port
    // still yields one entry without URLs, while one without a host yields no entry.
    bool skipped = false;
  };
  const std::vector<std::string> both = {"http://192.168.1.2:8080", "grpc://192.168.1.2:9090"};
  // In the out-of-range case 65536 is one above the highest port and -1 is below the lowest, so
  // both fall back to the instance's 8080 and 9090, just as 0 does.
  std::vector<Case> cases = {
      {"http port from the instance, grpc port from the endpoint",
       {"http://192.168.1.2:8080"}, {{}, "10.0.0.5", 0, 9000},
       {"http://10.0.0.5:8080", "grpc://10.0.0.5:9000"}},
      {"both ports from the endpoint", both, {{}, "pub.example", 80, 81},
       {"http://pub.example:80", "grpc://pub.example:81"}},
      {"both from the instance", both, {{}, "pub.example", 0, 0},
       {"http://pub.example:8080", "grpc://pub.example:9090"}},
      {"ports out of range fall back", both, {{}, "h", 65536, -1},
       {"http://h:8080", "grpc://h:9090"}},
      {"ipv6 host in brackets", both, {{}, "fe80::1", 0, 0},
       {"http://[fe80::1]:8080", "grpc://[fe80::1]:9090"}},
      {"https counts as http", {"https://a:8443"}, {{}, "h", 0, 0}, {"http://h:8443"}},
      {"the last url of a kind wins", {"grpc://a:1", "grpc://a:2"}, {{}, "h", 0, 0}, {"grpc://h:2"}},
      {"no ports anywhere: an entry without urls", {}, {{}, "h", 0, 0}, {}},
      {"empty host: nothing", both, {{}, "", 80, 81}, {}, true},
  };
  // The instance's metadata differs from the endpoint's, so an entry that copied the wrong map
  // would fail the metadata check below.
  ServiceInstance inst{"self", "driver", "", {{"zone", "a"}}, {}};
  for (const auto& c : cases) {
    inst.endpoints = c.urls;
    Endpoint ep = c.ep;
    ep.Metadata = {{"public", "yes"}};
    // The counter restarts for each case, so "id1" shows that the entry took its id from the first
    // call of new_id.
    int n = 0;
    auto got = ExtraEntries(inst, {ep}, [&] { return "id" + std::to_string(++n); });
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    if (c.skipped) {
      EXPECT_TRUE(got->empty()) << c.name;
      continue;
    }
    ASSERT_EQ(got->size(), 1u) << c.name;
    const auto& e = got->front();
    EXPECT_EQ(e.endpoints, c.want) << c.name;
    EXPECT_EQ(e.id, "id1") << c.name;
    EXPECT_EQ(e.name, "driver");
    EXPECT_EQ(e.metadata, ep.Metadata) << "an extra entry carries its endpoint's metadata";
  }
}

TEST(RegistrarTest, UnparsableInstanceURLFails) {
  struct Case {
    std::string url, want;
  };
  std::vector<Case> cases = {
      {"grpc://[::1:9000", R"(parse "grpc://[::1:9000": missing ']' in host)"},
      {"http://h:80x", R"(parse "http://h:80x": invalid port ":80x" after host)"},
      {"127.0.0.1:8080", R"(parse "127.0.0.1:8080": first path segment in URL cannot contain colon)"},
      {"://h:1", R"(parse "://h:1": missing protocol scheme)"},
  };
  for (const auto& c : cases) {
    ServiceInstance inst{"self", "driver", "", {}, {c.url}};
    // The endpoint brings valid ports of its own, yet the call must fail: the instance's URLs are
    // all parsed before any endpoint is looked at.
    auto got = ExtraEntries(inst, {Endpoint{{}, "h", 1, 2}}, [] { return "x"; });
    ASSERT_FALSE(got.ok()) << c.url;
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // With the bracket closed, the port is read after "]", so the colons inside the address do not
  // confuse it. The instance has no http URL, so the http port stays 0 and only the grpc URL is
  // built.
  ServiceInstance v6{"self", "driver", "", {}, {"grpc://[::1]:9000"}};
  auto ok = ExtraEntries(v6, {Endpoint{{}, "h", 0, 0}}, [] { return "x"; });
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->at(0).endpoints, std::vector<std::string>{"grpc://h:9000"});
}

class RegistryTest : public ::testing::Test {
 protected:
  // Without an etcd address the test fails in CI and is skipped elsewhere, so a CI run cannot pass
  // with these tests left out.
  void SetUp() override {
    if (EtcdAddr().empty()) {
      if (testing::InCI()) FAIL() << "VELQOR_TEST_ETCD is not set";
      GTEST_SKIP() << "VELQOR_TEST_ETCD is not set";
    }
    Config cfg;
    cfg.Endpoints = {EtcdAddr()};
    cfg.DialTimeout = 3;
    auto c = NewConn(cfg);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    client_ = *c;
    // A service name of its own keeps parallel runs apart.
    name_ = "svc-" + ids::NewUUID();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after SetUp failed or skipped, and client_ is still null then.
    if (client_) (void)client_->Delete(Context(), ServicePrefix(name_), true);
  }
  // A failed read is recorded as a test failure and gives an empty list. EXPECT is used because
  // ASSERT macros return without a value, which a function with a result cannot do.
  std::vector<KeyValue> Entries() {
    auto got = client_->Get(Context(), ServicePrefix(name_), true);
    EXPECT_TRUE(got.ok());
    return got.ok() ? got->kvs : std::vector<KeyValue>{};
  }
  std::shared_ptr<Client> client_;
  std::string name_;
};

TEST_F(RegistryTest, RegisterWritesTheEntriesAndDeregisterRemovesOnlyTheInstance) {
  auto registry = std::make_shared<Registry>(client_);
  // The second endpoint has no host and adds nothing. The first gives no http port, so its entry
  // takes 8080 from the instance but keeps its own grpc port 9000.
  Registrar registrar(registry, {Endpoint{{{"public", "1"}}, "10.0.0.5", 0, 9000},
                                 Endpoint{{}, "", 1, 2}});
  ServiceInstance inst{"inst-1", name_, "", {{"zone", "a"}},
                       {"http://127.0.0.1:8080", "grpc://127.0.0.1:9090"}};
  // An Error converts to true when something went wrong, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(registrar.Register(Context(), inst));

  auto kvs = Entries();
  ASSERT_EQ(kvs.size(), 2u) << "the instance and one extra entry";
  auto self = client_->Get(Context(), EntryKey(name_, "inst-1"));
  ASSERT_EQ(self->kvs.size(), 1u);
  EXPECT_GT(self->kvs[0].lease, 0);
  // Comparing parsed trees makes the order of the members irrelevant, while still requiring the
  // empty version to be present.
  nlohmann::json doc = nlohmann::json::parse(self->kvs[0].value);
  EXPECT_EQ(doc, nlohmann::json::parse(R"({"id":"inst-1","name":")" + name_ +
                                       R"(","version":"","metadata":{"zone":"a"},)"
                                       R"("endpoints":["http://127.0.0.1:8080","grpc://127.0.0.1:9090"]})"));
  ServiceInstance extra;
  // The extra entry's id is generated, so its key cannot be known beforehand; it is the one that
  // is not the instance's.
  for (const auto& kv : kvs) {
    if (kv.key != EntryKey(name_, "inst-1")) {
      ASSERT_FALSE(json::Unmarshal(kv.value, extra));
    }
  }
  EXPECT_EQ(extra.id.size(), 36u);
  EXPECT_EQ(extra.endpoints, (std::vector<std::string>{"http://10.0.0.5:8080", "grpc://10.0.0.5:9000"}));
  EXPECT_EQ(extra.metadata, (std::map<std::string, std::string>{{"public", "1"}}));

  auto listed = registry->GetService(Context(), name_);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 2u);

  // The registry is still alive here and goes on refreshing the extra entry's lease, so only the
  // instance's key may vanish.
  ASSERT_FALSE(registrar.Deregister(Context(), inst));
  kvs = Entries();
  ASSERT_EQ(kvs.size(), 1u) << "the extra entry stays until its lease lapses";
  EXPECT_EQ(kvs[0].key, EntryKey(name_, extra.id));
}

TEST_F(RegistryTest, ALostLeaseIsReplacedAndTheEntryComesBack) {
  RegistryOptions opts;
  opts.keepalive_interval = 200ms;
  Registry registry(client_, opts);
  ServiceInstance inst{"inst-2", name_, "", {}, {"grpc://127.0.0.1:9090"}};
  ASSERT_FALSE(registry.Register(Context(), inst));
  std::string key = EntryKey(name_, inst.id);
  int64_t first = registry.LeaseOf(key);
  ASSERT_GT(first, 0);

  // Revoking a lease makes etcd delete the keys attached to it. Once a restore or a refresh
  // reports the lease as not found, Run grants a new one and writes the key under it. The second
  // round revokes that replacement, which shows that the loop still guards the entry after a
  // recovery.
  for (int round = 0; round < 2; ++round) {
    int64_t lease = registry.LeaseOf(key);
    ASSERT_FALSE(client_->Revoke(Context(), lease));
    auto deadline = std::chrono::steady_clock::now() + 5s;
    std::vector<KeyValue> back;
    // The registry records the new lease just after its put returns, so wait for both.
    while (std::chrono::steady_clock::now() < deadline) {
      back = client_->Get(Context(), key)->kvs;
      if (!back.empty() && back[0].lease == registry.LeaseOf(key)) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(back.size(), 1u) << "registered again within a few seconds (round " << round << ")";
    EXPECT_NE(back[0].lease, lease);
    EXPECT_EQ(back[0].lease, registry.LeaseOf(key));
  }
  // Deregister joins the entry's thread before it deletes the key, so the read right after it
  // cannot meet a late rewrite.
  ASSERT_FALSE(registry.Deregister(Context(), inst));
  EXPECT_TRUE(client_->Get(Context(), key)->kvs.empty());
  EXPECT_EQ(registry.LeaseOf(key), 0);
}

TEST_F(RegistryTest, AKeyDeletedByHandIsWrittenAgainUnderItsLease) {
  // The default TTL of 15 s gives 15000 / 3 = 5000 ms between refreshes, against a wait of 3 s in
  // each round.
  Registry registry(client_);  // the default refresh (5 s) would not bring it back in time
  ServiceInstance inst{"inst-4", name_, "", {}, {"grpc://127.0.0.1:9090"}};
  ASSERT_FALSE(registry.Register(Context(), inst));
  std::string key = EntryKey(name_, inst.id);
  int64_t lease = registry.LeaseOf(key);
  auto before = client_->Get(Context(), key);
  ASSERT_EQ(before->kvs.size(), 1u);

  // The registry's own rewrite also reaches the watch, but it carries the expected value and lease
  // and so is not taken for a change. The second round shows that a later delete is still noticed.
  for (int round = 0; round < 2; ++round) {
    // A count of 1 also proves that the key was there to delete.
    ASSERT_EQ(*client_->Delete(Context(), key), 1) << "round " << round;
    std::vector<KeyValue> back;
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (back.empty() && std::chrono::steady_clock::now() < deadline) {
      back = client_->Get(Context(), key)->kvs;
      if (back.empty()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(back.size(), 1u) << "written again at once, not after a refresh (round " << round << ")";
    EXPECT_EQ(back[0].value, before->kvs[0].value);
    EXPECT_EQ(back[0].lease, lease) << "the lease still lives";
  }
}

TEST_F(RegistryTest, AKeyOverwrittenByHandIsWrittenBackUnderItsLease) {
  Registry registry(client_);  // the default refresh (5 s) would not repair it in time
  ServiceInstance inst{"inst-5", name_, "", {}, {"grpc://127.0.0.1:9090"}};
  ASSERT_FALSE(registry.Register(Context(), inst));
  std::string key = EntryKey(name_, inst.id);
  int64_t lease = registry.LeaseOf(key);
  auto before = client_->Get(Context(), key);
  ASSERT_EQ(before->kvs.size(), 1u);
  const std::string own = before->kvs[0].value;

  // The 60 s outlast the four waits of at most 3 s each, so this lease is still alive when the
  // last case uses it.
  auto other = client_->Grant(Context(), 60);
  ASSERT_TRUE(other.ok()) << other.error().Text();
  struct Case {
    const char* name;
    std::string value;
    int64_t lease;
  };
  // The watch compares both value and lease. The first case differs in both, the second in the
  // value alone, and the last two in the lease alone, so neither comparison could be dropped
  // unnoticed.
  const std::vector<Case> cases = {
      {"junk value under no lease", "junk", 0},
      {"junk value under our lease", "{\"id\":\"someone-else\"}", lease},
      {"our value without the lease", own, 0},
      {"our value under another lease", own, *other},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(client_->Put(Context(), key, c.value, c.lease).ok()) << c.name;
    std::vector<KeyValue> now;
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
      now = client_->Get(Context(), key)->kvs;
      // The key exists throughout, so its presence proves nothing here; the wait ends only when
      // value and lease are both ours again.
      if (now.size() == 1 && now[0].value == own && now[0].lease == lease) break;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(now.size(), 1u) << c.name;
    EXPECT_EQ(now[0].value, own) << c.name << ": our value is back at once";
    EXPECT_EQ(now[0].lease, lease) << c.name << ": under our own lease";
  }
  // An unchanged lease shows that the repairs put the key back under the existing lease and did
  // not go through a new registration.
  EXPECT_EQ(registry.LeaseOf(key), lease) << "the lease never changed";
  (void)client_->Revoke(Context(), *other);
}

TEST_F(RegistryTest, EntriesLiveWhileKeptAliveAndLapseAfterTheRegistryGoes) {
  RegistryOptions opts;
  // A TTL of 2 s makes the refresh interval 2000 / 3 = 666 ms, so about five refreshes fall within
  // the 3.5 s sleep.
  opts.ttl_seconds = 2;
  ServiceInstance inst{"inst-3", name_, "", {}, {}};
  {
    Registry registry(client_, opts);
    ASSERT_FALSE(registry.Register(Context(), inst));
    std::this_thread::sleep_for(3500ms);  // beyond the TTL: only the keep-alive holds it
    EXPECT_EQ(Entries().size(), 1u);
  }
  // The registry's destructor stops the refreshes but does not delete the key, so the entry goes
  // only when etcd expires the lease. The 6 s limit leaves room beyond the 2 s TTL.
  auto deadline = std::chrono::steady_clock::now() + 6s;
  while (!Entries().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(Entries().empty());
}

}  // namespace
}  // namespace velqor::service::etcd
