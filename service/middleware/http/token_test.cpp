/*
 * Checks which tokens the HTTP and gRPC token middlewares let through and what a refused caller
 * gets back. The first test makes tokens with an auther backed by Redis and sends them through a
 * fresh engine per request, first with the token optional, then with it required. The second needs
 * no store: it hands the same signed token to both middlewares and compares their verdicts. A flag
 * or counter set by the innermost handler shows whether a request got through.
 */
#include <gtest/gtest.h>

#include "api/api.pb.h"
#include "service/httpx/httpx.h"
#include "service/init/auther/auther.h"
#include "service/middleware/grpc/token.h"
#include "service/middleware/grpc/transport.h"
#include "service/middleware/http/token.h"
#include "service/pkg/auth/jwtauth/jwtauth.h"

namespace velqor::middleware::http {
namespace {

// Filled by the route handler: reached stays false when a middleware answers first, and
// authorization holds the header as the middleware left it, not as it was sent.
struct Seen {
  bool reached = false;
  std::string authorization;
};

web::Response Serve1(const web::Handler& mw, web::Headers h, const std::string& query, Seen& seen,
                     bool require = false) {
  web::Engine e;
  e.Use(ProjectIDGuard());
  e.Use(mw);
  // RequireToken runs after mw because it judges what mw accepted; without it, a request with no
  // token reaches the route.
  if (require) e.Use(RequireToken());
  EXPECT_FALSE(e.Handle("GET", "/driver/x", {[&](web::Ctx& c) {
             seen.reached = true;
             seen.authorization = c.GetHeader("Authorization");
             c.Data(200, "text/plain", "ok");
           }}));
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

// For refusals only: the route's own answer is the plain text "ok", on which parse would throw.
int64_t Code(const web::Response& r) { return nlohmann::json::parse(r.body)["code"].get<int64_t>(); }

TEST(TokenMiddlewareTest, Table) {
  const char* addr = std::getenv("VELQOR_TEST_REDIS");
  if (!addr) {
    const char* ci = std::getenv("CI");
    // On CI a missing Redis must fail, since a skipped test could pass unnoticed there.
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
  // The user u2 keeps this text different from p1's: equal claims signed in the same second with
  // the same key give the same token, and revoking one would revoke both.
  auto revoked = (*a->GenerateToken(ctx, {"project"}, "p1", "u2"))->GetAccessToken();
  ASSERT_TRUE(a->DestroyToken(ctx, revoked).ok());
  // Same store and claims but another key, so the refusal comes from the signature.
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
  // For p9 the middleware swaps the platform token for a new project token, whose user is the
  // "root" given to TokenMiddleware.
  auto r = Serve1(mw, {{"Authorization", "Bearer " + spm}}, "x-request-project=p9", seen);
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(seen.authorization.rfind("Bearer ", 0), 0u);
  // Dropping the 7 characters of "Bearer " leaves the bare token; parsing it with the same auther
  // also checks its signature and that it is not revoked.
  auto parsed = a->ParseUserID(ctx, seen.authorization.substr(7));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->project_id, "p9");
  EXPECT_EQ(parsed->user_id, "root");
  EXPECT_EQ(parsed->custom.TokenType, "project");

  // Behind RequireToken only a token the middleware accepted opens the route.
  struct Required {
    std::string name;
    web::Headers h;
    std::string query;
    int status;
  } required[] = {
      {"no token", {{"x-request-project", "p1"}}, "", 401},
      {"header without scheme hides the query token", {{"Authorization", p1}}, "x-request-project=p1&token=" + p1, 401},
      {"project token", {{"Authorization", "Bearer " + p1}}, "x-request-project=p1", 200},
      {"query token", {}, "x-request-project=p1&token=" + p1, 200},
      {"exchanged platform token", {{"Authorization", "Bearer " + spm}}, "x-request-project=p9", 200},
  };
  for (const auto& c : required) {
    Seen seen;
    auto r = Serve1(mw, c.h, c.query, seen, true);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(seen.reached, c.status == 200) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(Code(r), 100010002) << c.name;
    }
  }
  made->clean();
}

// A unary call that only counts whether its method ran.
class CountingCall final : public grpc::UnaryCall {
 public:
  const google::protobuf::Message& Request() const override { return msg_; }
  google::protobuf::Message& Reply() override { return msg_; }
  Error Invoke(const Context&) override {
    ++calls;
    return {};
  }
  int calls = 0;

 private:
  api::Response msg_;
};

// One rule on both servers: only "spm" and "project" tokens open anything.
TEST(TokenTypes, SameVerdictOverHttpAndGrpc) {
  // With no store the revocation check is skipped, so this test runs without Redis; signature and
  // times are still checked.
  auto made = service::auth::jwtauth::JWTAuth::New(nullptr, {service::auth::jwtauth::SetSigningKey("k")});
  ASSERT_TRUE(made.ok());
  std::shared_ptr<service::auth::Auther> a = *made;
  auto http_mw = TokenMiddleware(a, "root");
  auto grpc_chain = grpc::Chain({grpc::TokenMiddleware(grpc::FromAuther(a), "root")});
  struct Case {
    // Compared as exact text: other letter case or a trailing space makes a different type.
    const char* type;
    bool passes;
  } cases[] = {
      {"spm", true},    {"project", true}, {"", false},       {"admin", false},
      {"SPM", false},   {"Project", false}, {"project ", false},
  };
  for (const auto& c : cases) {
    // GenerateToken signs any type as given, so even "admin" gets a valid signature and its
    // refusal is about the type alone.
    auto token = a->GenerateToken(Context(), {c.type}, "p1", "u1");
    ASSERT_TRUE(token.ok()) << c.type;
    const std::string t = (*token)->GetAccessToken();

    Seen seen;
    auto r = Serve1(http_mw, {{"Authorization", "Bearer " + t}, {"x-request-project", "p1"}}, "", seen);
    EXPECT_EQ(seen.reached, c.passes) << "http, type \"" << c.type << "\"";
    if (!c.passes) {
      EXPECT_EQ(r.status, 401) << c.type;
      EXPECT_EQ(Code(r), 100010002) << c.type;
    }

    // The metadata carries the bare token, while the HTTP header above puts the scheme before it.
    // The project equals the token's, so a mismatch cannot cause the refusal.
    Metadata md{{"authorization", t}, {"x-request-project", "p1"}};
    Context call_ctx = grpc::WithTransport(Context().WithIncomingMetadata(md), {"/d.S/M", md, "ipv4:127.0.0.1:1"});
    CountingCall call;
    Error err = grpc_chain(call_ctx, call);
    // For "spm" the method runs once and the error text is empty; for "SPM" it does not run and
    // the text names the unknown type.
    EXPECT_EQ(call.calls, c.passes ? 1 : 0) << "grpc, type \"" << c.type << "\"";
    EXPECT_EQ(err.Text(), c.passes ? "" : grpc::kUnknownTokenTypeText) << c.type;
  }
}

}  // namespace
}  // namespace velqor::middleware::http
