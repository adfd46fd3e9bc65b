// The token service as start-up makes it, with its revocation store in a real Redis.
#include "service/init/auther/auther.h"
#include "service/redisdb/own_redis.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/ids.h"
#include "errors/format.h"
#include "service/pkg/auth/jwtauth/jwtauth.h"
#include "service/redisdb/test_env.h"

extern char** environ;

namespace velqor::service::auther {
namespace {

using namespace std::chrono_literals;

// Gives the response code of a token failure and checks on the way that its status is 401. An
// error that carries no response fails the test and gives 0, so the caller's comparison still
// runs.
int64_t CodeOf(const Error& err) {
  const errors::ResponseError* re = errors::AsResponse(err);
  EXPECT_NE(re, nullptr) << err.Text();
  if (!re) return 0;
  EXPECT_EQ(re->StatusCode, 401);
  return re->Code;
}

// Decodes the part of the token before its first dot, which in a JWT is the header.
std::string HeaderOf(const std::string& token) {
  std::string h;
  auth::jwtauth::DecodeSegment(token.substr(0, token.find('.')), h);
  return h;
}

// Each test gets its own Redis client, manual clock and key prefix. Token times follow the manual
// clock, while Redis expires keys in real time, so a test can age a token without waiting.
class AutherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELQOR_REQUIRE_ENV(addr, "VELQOR_TEST_REDIS");
    auto made = redisdb::NewRedisDB(redisdb::Redis{"", {addr}, "", 0});
    ASSERT_TRUE(made.ok()) << made.error().Text();
    redis_ = made->value;
    clean_ = made->clean;
    clock_ = std::make_shared<ManualClock>();
    cfg_.SigningKey = "auther-test-key";
    cfg_.Expired = 60;
    // A fresh UUID for each test keeps its marks apart from those of other tests and earlier runs
    // in the same database.
    cfg_.RedisPrefix = "auther_test:" + ids::NewUUID() + ":";
  }
  void TearDown() override {
    // gtest runs TearDown even after a failed ASSERT in SetUp, when clean_ may still be empty.
    if (clean_) clean_();
  }
  // Every service made here shares the test's client and clock, so two of them differ only by
  // their settings. The check is an EXPECT because an ASSERT cannot be used in a function that
  // returns a value.
  std::shared_ptr<auth::Auther> Make(const JWTAuth& cfg) {
    auto a = NewAuth(redis_, cfg, clock_);
    EXPECT_TRUE(a.ok()) << a.error().Text();
    return a.ok() ? *a : nullptr;
  }
  std::string Mint(auth::Auther& a) {
    auto info = a.GenerateToken(ctx_, auth::Custom{"project"}, "p1", "u1");
    EXPECT_TRUE(info.ok());
    return info.ok() ? (*info)->GetAccessToken() : "";
  }
  // The key's remaining life in milliseconds. Redis itself answers -2 for a missing key and -1 for
  // a key without expiry, so -100 marks a failed call unmistakably.
  int64_t PTTL(const std::string& key) {
    auto p = redis_->Pipeline();
    p->Do(redisdb::Cmd{{"PTTL", key}});
    auto r = p->Exec(ctx_);
    return r.ok() ? (*r)[0].integer : -100;
  }

  Context ctx_;
  std::shared_ptr<redisdb::Client> redis_;
  CleanFunc clean_;
  std::shared_ptr<ManualClock> clock_;
  JWTAuth cfg_;
};

TEST_F(AutherTest, SettingsChooseMethodAndRequireAKey) {
  JWTAuth no_key = cfg_;
  no_key.SigningKey.clear();
  auto refused = NewAuth(redis_, no_key, clock_);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Text().find("JWTAuth.SigningKey is empty"), std::string::npos);

  struct Case {
    const char* setting;
    const char* alg;
  };
  // The last three settings match no known name and must all fall back to HS512.
  for (const Case& c : {Case{"HS256", "HS256"}, Case{"HS384", "HS384"}, Case{"HS512", "HS512"},
                        Case{"", "HS512"}, Case{"hs256", "HS512"}, Case{"RS256", "HS512"}}) {
    JWTAuth cfg = cfg_;
    cfg.SigningMethod = c.setting;
    auto a = Make(cfg);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(HeaderOf(Mint(*a)), Sprintf(R"({"alg":"%s","typ":"JWT"})", c.alg)) << c.setting;
  }
}

TEST_F(AutherTest, DestroyedTokenIsRevokedUntilItExpires) {
  auto a = Make(cfg_);
  const std::string token = Mint(*a);
  ASSERT_TRUE(a->ParseUserID(ctx_, token).ok());

  clock_->Advance(20s);  // 40 s of life left
  ASSERT_FALSE(a->DestroyToken(ctx_, token));
  auto r = a->ParseUserID(ctx_, token);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOf(r.error()), errors::kCodeTokenInvalid);
  EXPECT_TRUE(r.error().Is(auth::ErrInvalidToken()));

  const std::string key = cfg_.RedisPrefix + token;
  EXPECT_EQ(*redis_->Get(ctx_, key), "1");
  const int64_t ttl = PTTL(key);
  // The token lives 60 s and 20 s have passed, so the mark starts at 40000 ms. Redis counts down
  // in real time, hence the second of slack below.
  EXPECT_GT(ttl, 39000);
  EXPECT_LE(ttl, 40000);

  // Another instance with the same database and prefix refuses it too.
  EXPECT_EQ(CodeOf(Make(cfg_)->ParseUserID(ctx_, token).error()), errors::kCodeTokenInvalid);
  // The mark is looked up by prefix plus token, so under another prefix the same token, signed
  // with the same key, still passes.
  JWTAuth other_prefix = cfg_;
  other_prefix.RedisPrefix += "other:";
  EXPECT_TRUE(Make(other_prefix)->ParseUserID(ctx_, token).ok());

  // A token that cannot be parsed is not recorded.
  EXPECT_EQ(CodeOf(a->DestroyToken(ctx_, token + "x")), errors::kCodeTokenParse);
  EXPECT_EQ(*redis_->Exists(ctx_, {cfg_.RedisPrefix + token + "x"}), 0);
}

TEST_F(AutherTest, RevocationMarkGoesWithTheToken) {
  JWTAuth brief = cfg_;
  brief.Expired = 1;
  auto a = Make(brief);
  const std::string token = Mint(*a);
  ASSERT_FALSE(a->DestroyToken(ctx_, token));
  const std::string key = brief.RedisPrefix + token;
  const int64_t ttl = PTTL(key);
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 1000);
  // Redis drops the mark on its own clock: poll for that, with room for a loaded machine.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Ends when the mark is gone or after 30 s, which is why the key is checked once more below.
  while (*redis_->Exists(ctx_, {key}) != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(*redis_->Exists(ctx_, {key}), 0);

  // Revoked in its very last second: no time is left until "exp", yet the token still
  // passes the claim checks, so the mark must outlive that second and must not be for ever.
  const std::string last = Mint(*a);
  clock_->Advance(1s);  // now == "exp"
  ASSERT_TRUE(a->ParseUserID(ctx_, last).ok());
  ASSERT_FALSE(a->DestroyToken(ctx_, last));
  EXPECT_EQ(CodeOf(a->ParseUserID(ctx_, last).error()), errors::kCodeTokenInvalid);
  const int64_t last_ttl = PTTL(brief.RedisPrefix + last);
  // Rules out both -2, a mark already gone, and -1, a mark that would stay for ever.
  EXPECT_GT(last_ttl, 0);
  EXPECT_LE(last_ttl, 1000);
}

using service::redisdb::testing::OwnRedis;

// Runs its own server because it has to stop it, which would break the other tests on a shared
// one.
TEST(AutherStore, StoppedRedisIsAStoreFailure) {
  OwnRedis server;
  ASSERT_TRUE(server.started());
  std::shared_ptr<redisdb::Client> client;
  CleanFunc clean;
  // The server may need a moment to accept connections: up to 100 tries with 50 ms between them,
  // about 5 s of waiting.
  for (int i = 0; i < 100 && !client; ++i) {
    auto made = redisdb::NewRedisDB(redisdb::Redis{"", {server.addr()}, "", 0});
    if (!made.ok()) {
      std::this_thread::sleep_for(50ms);
      continue;
    }
    client = made->value;
    clean = made->clean;
  }
  ASSERT_NE(client, nullptr) << "redis-server did not come up on " << server.addr();
  auto made = NewAuth(client, JWTAuth{false, "", "key", 60, "", "", 0, "auth:"},
                      std::make_shared<ManualClock>());
  ASSERT_TRUE(made.ok());
  auto a = *made;
  Context ctx;
  const std::string token = (*a->GenerateToken(ctx, auth::Custom{"project"}, "p1", "u1"))->GetAccessToken();
  // The token passes while the store is up, so the failure below can only come from the stop.
  ASSERT_TRUE(a->ParseUserID(ctx, token).ok());

  server.Stop();
  auto r = a->ParseUserID(ctx, token);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOf(r.error()), errors::kCodeTokenStore);
  // A result of 0 from rfind with start 0 means that the text begins with this prefix.
  EXPECT_EQ(r.error().Text().rfind("store错误,", 0), 0u) << r.error().Text();
  // The store's key contains the whole token, so the error must not quote that key.
  EXPECT_EQ(r.error().Text().find(token), std::string::npos);
  EXPECT_FALSE(a->DestroyToken(ctx, token).ok());
  clean();
}

}  // namespace
}  // namespace velqor::service::auther
