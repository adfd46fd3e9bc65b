#include <gtest/gtest.h>

#include "service/httpx/httpx.h"
#include "service/init/auther/auther.h"
#include "service/middleware/http/token.h"

namespace velqor::middleware::http {
namespace {

struct Seen {
  bool reached = false;
  std::string authorization;
};

web::Response Serve1(const web::Handler& mw, web::Headers h, const std::string& query, Seen& seen) {
  web::Engine e;
  e.Use(ProjectIDGuard());
  e.Use(mw);
  e.Handle("GET", "/driver/x", {[&](web::Ctx& c) {
             seen.reached = true;
             seen.authorization = c.GetHeader("Authorization");
             c.Data(200, "text/plain", "ok");
           }});
  web::Request r;
  r.method = "GET";
  r.path = "/driver/x";
  r.headers = std::move(h);
  r.raw_query = query;
  r.query = web::ParseQuery(query);
  web::Ctx c(std::move(r), Context());
  e.Serve(c);
  return c.response();
}

int64_t Code(const web::Response& r) { return nlohmann::json::parse(r.body)["code"].get<int64_t>(); }

TEST(TokenMiddlewareTest, Table) {
  const char* addr = std::getenv("VELQOR_TEST_REDIS");
  if (!addr) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << "VELQOR_TEST_REDIS is not set";
    GTEST_SKIP() << "VELQOR_TEST_REDIS is not set";
  }
  service::redisdb::Redis rc;
  rc.Addrs = {addr};
  auto made = service::redisdb::NewRedisDB(rc);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  std::shared_ptr<service::redisdb::Client> cli = made->value;
  service::auther::JWTAuth cfg;
  cfg.SigningKey = "test-signing-key";
  cfg.Expired = 3600;
  cfg.RedisPrefix = "tokentest:";
  auto auther = service::auther::NewAuth(cli, cfg);
  ASSERT_TRUE(auther.ok());
  auto a = *auther;
  Context ctx;
  auto spm = (*a->GenerateToken(ctx, {"spm"}, "", "u1"))->GetAccessToken();
  auto p1 = (*a->GenerateToken(ctx, {"project"}, "p1", "u1"))->GetAccessToken();
  auto revoked = (*a->GenerateToken(ctx, {"project"}, "p1", "u2"))->GetAccessToken();
  ASSERT_TRUE(a->DestroyToken(ctx, revoked).ok());
  cfg.SigningKey = "another-key";
  auto other = (*(*service::auther::NewAuth(cli, cfg))->GenerateToken(ctx, {"project"}, "p1", "u1"))->GetAccessToken();

  auto mw = TokenMiddleware(a, "root");
  struct Case {
    std::string name;
    web::Headers h;
    std::string query;
    int status;
    int64_t code;
  } cases[] = {
      {"missing token passes", {}, "", 200, 0},
      {"malformed", {{"Authorization", "Bearer not.a.token"}}, "", 401, 100010001},
      {"other key", {{"Authorization", "Bearer " + other}}, "x-request-project=p1", 401, 100010001},
      {"revoked", {{"Authorization", "Bearer " + revoked}}, "x-request-project=p1", 401, 100010002},
      {"project token, own project", {{"Authorization", "Bearer " + p1}, {"x-request-project", "p1"}}, "", 200, 0},
      {"project mismatch", {{"Authorization", "Bearer " + p1}, {"x-request-project", "p2"}}, "", 401, 100010002},
      {"bad project id", {{"x-request-project", "p1;drop"}}, "", 400, 400},
      {"too long project id", {{"x-request-project", std::string(64, 'a')}}, "", 400, 400},
  };
  for (const auto& c : cases) {
    Seen seen;
    auto r = Serve1(mw, c.h, c.query, seen);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(seen.reached, c.status == 200) << c.name;
    if (c.status != 200) {
      EXPECT_EQ(Code(r), c.code) << c.name;
    }
    EXPECT_EQ(r.body.find("not.a.token"), std::string::npos) << "a token never appears in an answer";
  }

  Seen seen;
  auto r = Serve1(mw, {{"Authorization", "Bearer " + spm}}, "x-request-project=p9", seen);
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(seen.authorization.rfind("Bearer ", 0), 0u);
  auto parsed = a->ParseUserID(ctx, seen.authorization.substr(7));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->project_id, "p9");
  EXPECT_EQ(parsed->user_id, "root");
  EXPECT_EQ(parsed->custom.TokenType, "project");
  made->clean();
}

}  // namespace
}  // namespace velqor::middleware::http
