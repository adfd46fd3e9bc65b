// The client against a real single node and a real cluster: the same cases run on both.
#include <atomic>
#include <barrier>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/ids.h"
#include "logger/logger.h"
#include "service/redisdb/redisdb.h"
#include "service/redisdb/test_env.h"
#include "testsupport/log_capture.h"

namespace velqor::service::redisdb {
namespace {

using namespace std::chrono_literals;
using testing::SplitAddrs;

struct Target {
  const char* name;
  const char* env;
  const char* type;
};

// A direct connection for checks behind the client's back.
Result<Reply> AdminDo(const std::string& addr, const Args& args) {
  auto c = Conn::Dial(Context::Background(), addr, Options{});
  VELQOR_RETURN_IF_ERROR(c);
  return (*c)->Do(Context::Background(), args);
}

class ClientTest : public ::testing::TestWithParam<Target> {
 protected:
  void SetUp() override {
    VELQOR_REQUIRE_ENV(addrs, GetParam().env);
    addrs_ = SplitAddrs(addrs);
    Redis cfg;
    cfg.Type = GetParam().type;
    cfg.Addrs = addrs_;
    auto made = NewRedisDB(cfg);
    ASSERT_TRUE(made.ok()) << made.error().Text();
    client_ = made->value;
    clean_ = made->clean;
    prefix_ = "redisdb_test:" + ids::NewUUID() + ":";
  }
  void TearDown() override {
    if (clean_) clean_();
  }
  std::string Key(const std::string& k) const { return prefix_ + k; }
  // Keys of one hash slot, for transactions on a cluster.
  std::string TagKey(const std::string& k) const { return "{" + prefix_ + "}" + k; }

  std::vector<std::string> addrs_;
  std::shared_ptr<Client> client_;
  CleanFunc clean_;
  std::string prefix_;
  Context ctx_;
};

TEST_P(ClientTest, Strings) {
  auto missing = client_->Get(ctx_, Key("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(Nil()));
  EXPECT_EQ(missing.error().Text(), "redis: nil");

  const std::string binary("a\0b\r\nc", 6);
  auto set = client_->Set(ctx_, Key("s"), binary, 0ms);
  ASSERT_TRUE(set.ok()) << set.error().Text();
  EXPECT_EQ(*set, "OK");
  auto got = client_->Get(ctx_, Key("s"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, binary);

  ASSERT_TRUE(client_->Set(ctx_, Key("ttl"), "v", 1500ms).ok());
  auto p = client_->Pipeline();
  p->Do(Cmd{{"PTTL", Key("ttl")}});
  p->Do(Cmd{{"PTTL", Key("s")}});
  auto ttl = p->Exec(ctx_);
  ASSERT_TRUE(ttl.ok()) << ttl.error().Text();
  EXPECT_GT((*ttl)[0].integer, 1000);
  EXPECT_LE((*ttl)[0].integer, 1500);
  EXPECT_EQ((*ttl)[1].integer, -1);  // no expiration given: none set

  auto nx = client_->SetNX(ctx_, Key("s"), "other", 0ms);
  ASSERT_TRUE(nx.ok());
  EXPECT_FALSE(*nx);
  EXPECT_EQ(*client_->Get(ctx_, Key("s")), binary);
  nx = client_->SetNX(ctx_, Key("nx"), "v", 10s);
  ASSERT_TRUE(nx.ok());
  EXPECT_TRUE(*nx);

  // On a cluster these keys lie in different slots; the counts must still add up.
  auto exists = client_->Exists(ctx_, {Key("s"), Key("ttl"), Key("nx"), Key("missing")});
  ASSERT_TRUE(exists.ok()) << exists.error().Text();
  EXPECT_EQ(*exists, 3);
  auto del = client_->Del(ctx_, {Key("s"), Key("ttl"), Key("missing")});
  ASSERT_TRUE(del.ok()) << del.error().Text();
  EXPECT_EQ(*del, 2);
  EXPECT_EQ(*client_->Exists(ctx_, {Key("s"), Key("ttl")}), 0);

  auto wrong = client_->HSet(ctx_, Key("nx"), FieldValues{{"f", "v"}});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Text().rfind("WRONGTYPE", 0), 0u) << wrong.error().Text();
}

TEST_P(ClientTest, Hashes) {
  const std::string h = Key("h");
  auto added = client_->HSet(ctx_, h, FieldValues{{"f1", "v1"}, {"f2", "v2"}});
  ASSERT_TRUE(added.ok()) << added.error().Text();
  EXPECT_EQ(*added, 2);
  EXPECT_EQ(*client_->HSet(ctx_, h, std::map<std::string, std::string>{{"f1", "v1b"}}), 0);
  EXPECT_EQ(*client_->HGet(ctx_, h, "f1"), "v1b");
  auto absent = client_->HGet(ctx_, h, "nope");
  ASSERT_FALSE(absent.ok());
  EXPECT_TRUE(absent.error().Is(Nil()));

  auto many = client_->HMGet(ctx_, h, {"f1", "nope", "f2"});
  ASSERT_TRUE(many.ok());
  ASSERT_EQ(many->size(), 3u);
  EXPECT_EQ((*many)[0], "v1b");
  EXPECT_FALSE((*many)[1].has_value());
  EXPECT_EQ((*many)[2], "v2");

  auto ok = client_->HMSet(ctx_, h, std::map<std::string, std::string>{{"f3", "v3"}});
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(*ok);
  EXPECT_FALSE(*client_->HSetNX(ctx_, h, "f3", "x"));
  EXPECT_TRUE(*client_->HSetNX(ctx_, h, "f4", "v4"));

  auto all = client_->HGetAll(ctx_, h);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, (std::map<std::string, std::string>{
                      {"f1", "v1b"}, {"f2", "v2"}, {"f3", "v3"}, {"f4", "v4"}}));
  EXPECT_EQ(*client_->HDel(ctx_, h, {"f1", "nope"}), 1);
  auto none = client_->HGetAll(ctx_, Key("no-hash"));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_P(ClientTest, UnlockDeletesOnlyTheOwnersKey) {
  const std::string lock = Key("lock");
  ASSERT_TRUE(*client_->SetNX(ctx_, lock, "owner", 10s));

  // The server may have lost its scripts (restart, SCRIPT FLUSH): the text is sent then.
  for (const std::string& a : addrs_) ASSERT_TRUE(AdminDo(a, {"SCRIPT", "FLUSH"}).ok());

  EXPECT_FALSE(client_->Unlock(ctx_, lock, "intruder"));
  auto still = client_->Get(ctx_, lock);
  ASSERT_TRUE(still.ok()) << still.error().Text();
  EXPECT_EQ(*still, "owner");

  EXPECT_FALSE(client_->Unlock(ctx_, lock, "owner"));
  EXPECT_TRUE(client_->Get(ctx_, lock).error().Is(Nil()));
  EXPECT_FALSE(client_->Unlock(ctx_, lock, "owner"));  // nothing left: no error either

  // The fallback loaded the script, so the next calls go by its digest.
  int64_t loaded = 0;
  for (const std::string& a : addrs_) {
    auto r = AdminDo(a, {"SCRIPT", "EXISTS", UnlockScript().sha()});
    ASSERT_TRUE(r.ok());
    loaded += r->elements.at(0).integer;
  }
  EXPECT_GE(loaded, 1);
}

TEST_P(ClientTest, ExactlyOneSetNXWinsUnderContention) {
  constexpr int kThreads = 32;
  for (int round = 0; round < 10; ++round) {
    const std::string key = Key("race:" + std::to_string(round));
    std::atomic<int> wins{0};
    std::atomic<int> failures{0};
    std::string winner;
    std::mutex mu;
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::string me = "t" + std::to_string(t);
        start.arrive_and_wait();
        auto r = client_->SetNX(ctx_, key, me, 10s);
        if (!r.ok()) {
          ++failures;
        } else if (*r) {
          ++wins;
          std::lock_guard<std::mutex> g(mu);
          winner = me;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(wins.load(), 1) << "round " << round;
    EXPECT_EQ(*client_->Get(ctx_, key), winner);
  }
}

TEST_P(ClientTest, PipelineRepliesInQueuedOrder) {
  auto p = client_->Pipeline();
  const size_t set = p->Set(Key("a"), "1", 0ms);
  const size_t incr = p->Do(Cmd{{"INCR", Key("a")}});
  const size_t wrong = p->HSet(Key("a"), FieldValues{{"f", "v"}});
  const size_t get = p->Get(Key("a"));
  const size_t nil = p->Get(Key("nothing"));
  const size_t hset = p->HSet(Key("h"), FieldValues{{"f", "v"}});
  const size_t del = p->Del({Key("a")});
  auto r = p->Exec(ctx_);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->size(), 7u);
  EXPECT_EQ(*AsString((*r)[set]), "OK");
  EXPECT_EQ(*AsInt((*r)[incr]), 2);
  EXPECT_TRUE((*r)[wrong].ErrorIs("WRONGTYPE"));  // an error reply stays in its place
  EXPECT_EQ(*AsString((*r)[get]), "2");
  EXPECT_TRUE(AsString((*r)[nil]).error().Is(Nil()));
  EXPECT_EQ(*AsInt((*r)[hset]), 1);
  EXPECT_EQ(*AsInt((*r)[del]), 1);
  EXPECT_EQ(p->size(), 0u);

  // Many keys: on a cluster they are spread over every node and must come back in order.
  constexpr int kKeys = 60;
  for (int i = 0; i < kKeys; ++i) p->Set(Key("k" + std::to_string(i)), std::to_string(i * 7), 0ms);
  ASSERT_TRUE(p->Exec(ctx_).ok());
  for (int i = 0; i < kKeys; ++i) p->Get(Key("k" + std::to_string(i)));
  auto got = p->Exec(ctx_);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->size(), static_cast<size_t>(kKeys));
  for (int i = 0; i < kKeys; ++i) EXPECT_EQ((*got)[i].str, std::to_string(i * 7)) << i;

  auto empty = p->Exec(ctx_);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST_P(ClientTest, TransactionRepliesInOrderAndAbortsWhole) {
  auto tx = client_->TxPipeline();
  tx->Set(TagKey("a"), "1", 0ms);
  tx->Do(Cmd{{"INCR", TagKey("a")}});
  tx->Get(TagKey("a"));
  tx->HSet(TagKey("a"), FieldValues{{"f", "v"}});  // fails at run time, the rest still runs
  tx->Get(TagKey("missing"));
  auto r = tx->Exec(ctx_);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->size(), 5u);
  EXPECT_EQ((*r)[0].str, "OK");
  EXPECT_EQ((*r)[1].integer, 2);
  EXPECT_EQ((*r)[2].str, "2");
  EXPECT_TRUE((*r)[3].ErrorIs("WRONGTYPE"));
  EXPECT_EQ((*r)[4].kind, Reply::Kind::kNil);

  // A command the server refuses while queuing aborts the transaction: nothing runs.
  tx->Set(TagKey("b"), "1", 0ms);
  tx->Do(Cmd{{"SET", TagKey("b")}});
  auto aborted = tx->Exec(ctx_);
  ASSERT_FALSE(aborted.ok());
  EXPECT_NE(aborted.error().Text().find("wrong number of arguments"), std::string::npos)
      << aborted.error().Text();
  EXPECT_TRUE(client_->Get(ctx_, TagKey("b")).error().Is(Nil()));
}

TEST_P(ClientTest, CallEndsWithItsContext) {
  // BLPOP blocks on the server longer than the client's read time-out, so a call that ends
  // with the context's error was ended by the context.
  auto clock = std::make_shared<ManualClock>();
  for (bool by_deadline : {true, false}) {
    SCOPED_TRACE(by_deadline);
    auto [ctx, cancel] = by_deadline ? WithTimeout(ctx_, 1h, clock) : WithCancel(ctx_);
    auto p = client_->Pipeline();
    p->Do(Cmd{{"BLPOP", Key("never"), "5"}});
    auto call = std::async(std::launch::async, [&, c = ctx] { return p->Exec(c); });
    // The call holds its connection: the request is on its way or waiting on the server.
    for (auto end = std::chrono::steady_clock::now() + 60s;
         client_->Stats().in_use == 0 && std::chrono::steady_clock::now() < end;) {
      std::this_thread::yield();
    }
    if (by_deadline) {
      clock->Advance(1h);
    } else {
      cancel();
    }
    auto r = call.get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(by_deadline ? errors::DeadlineExceeded() : errors::Canceled()))
        << r.error().Text();
  }
  // The abandoned connections were closed, not kept: none is in use and the client works.
  EXPECT_EQ(client_->Stats().in_use, 0u);
  EXPECT_TRUE(client_->Set(ctx_, Key("after"), "ok", 0ms).ok());
}

INSTANTIATE_TEST_SUITE_P(Deployments, ClientTest,
                         ::testing::Values(Target{"single", "VELQOR_TEST_REDIS", ""},
                                           Target{"cluster", "VELQOR_TEST_REDIS_CLUSTER", "CLUSTER"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- single node only ----

TEST(RedisClient, BrokenConnectionIsDiscarded) {
  VELQOR_REQUIRE_ENV(addr, "VELQOR_TEST_REDIS");
  Options opts;
  opts.pool_size = 1;
  auto made = NewClient(Redis{"", {addr}, "", 0}, opts);
  ASSERT_TRUE(made.ok());
  std::shared_ptr<Client> client = *made;
  Context ctx;
  auto client_id = [&]() -> int64_t {
    auto p = client->Pipeline();
    p->Do(Cmd{{"CLIENT", "ID"}, 0});
    auto r = p->Exec(ctx);
    return r.ok() ? (*r)[0].integer : -1;
  };

  // Closed by the server while idle: noticed when taken, replaced, and the call succeeds.
  const int64_t first = client_id();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(AdminDo(addr, {"CLIENT", "KILL", "ID", std::to_string(first)}).ok());
  std::this_thread::sleep_for(50ms);
  const int64_t second = client_id();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(client->Stats().total, 1u);

  // Closed while a call waits on it: the call fails and the connection does not come back.
  std::thread killer([&] {
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(AdminDo(addr, {"CLIENT", "KILL", "ID", std::to_string(second)}).ok());
  });
  auto p = client->Pipeline();
  p->Do(Cmd{{"BLPOP", "redisdb_test:" + ids::NewUUID(), "5"}});
  auto t0 = std::chrono::steady_clock::now();
  auto r = p->Exec(ctx);
  killer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(client->Stats().total, 0u);
  const int64_t third = client_id();
  EXPECT_GT(third, second);
}

TEST(NewRedisDB, SettingsChooseTheConnection) {
  VELQOR_REQUIRE_ENV(single, "VELQOR_TEST_REDIS");
  const std::string dead = "127.0.0.1:1";
  Context ctx;

  // Only the first address of a single node counts.
  {
    auto made = NewRedisDB(Redis{"", {single, dead, dead}, "", 0});
    ASSERT_TRUE(made.ok()) << made.error().Text();
    EXPECT_TRUE(made->value->Set(ctx, "redisdb_test:" + ids::NewUUID(), "v", 1s).ok());
    made->clean();
  }
  {
    auto made = NewRedisDB(Redis{"", {dead, single}, "", 0});
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().Text().rfind("Redis客户端Ping错误: ", 0), 0u) << made.error().Text();
  }
  EXPECT_FALSE(NewRedisDB(Redis{"", {}, "", 0}).ok());

  // The clean function closes the client; a failing close is only logged.
  auto sink = std::make_shared<testsupport::LogCapture>();
  logger::SetSink(sink, logger::DebugLevel);
  {
    auto made = NewRedisDB(Redis{"", {single}, "", 0});
    ASSERT_TRUE(made.ok());
    made->clean();
    EXPECT_TRUE(made->value->Get(ctx, "k").error().Is(ErrClosed()));
    EXPECT_TRUE(sink->Records().empty());
    made->clean();  // closing twice fails
    auto records = sink->Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, logger::Level::kError);
    EXPECT_EQ(records[0].msg, "关闭redis错误");
  }
}

TEST(NewRedisDB, ClusterTypeIsMatchedWithoutCase) {
  VELQOR_REQUIRE_ENV(cluster, "VELQOR_TEST_REDIS_CLUSTER");
  Context ctx;
  const std::string prefix = "redisdb_test:" + ids::NewUUID() + ":";
  auto failures = [&](const std::string& type) {
    auto made = NewRedisDB(Redis{type, SplitAddrs(cluster), "", 0});
    EXPECT_TRUE(made.ok()) << made.error().Text();
    int failed = 0;
    if (made.ok()) {
      for (int i = 0; i < 30; ++i) failed += !made->value->Set(ctx, prefix + std::to_string(i), "v", 10s).ok();
      made->clean();
    }
    return failed;
  };
  EXPECT_EQ(failures("cluster"), 0);
  EXPECT_EQ(failures("Cluster"), 0);
  // Not the word: a single node, which refuses the keys of the other nodes' slots.
  EXPECT_GT(failures("cluster "), 0);
}

}  // namespace
}  // namespace velqor::service::redisdb
