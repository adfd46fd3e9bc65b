#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "service/app/httpserver/http_server.h"
#include "service/httpx/httpx.h"
#include "service/trace/test_support.h"
#include "service/web/http_client.h"

namespace velqor::app {
namespace {

namespace fs = std::filesystem;

class TestRouter : public IRouter {
 public:
  std::string Prefixes() override { return "/driver"; }
  Error Register(web::Engine& e) override {
    auto g = e.Group("/driver");
    g.GET("/missing", [](web::Ctx& c) { httpx::ResError(c, errors::ErrNotFound()); });
    g.GET("/boom", [](web::Ctx&) { throw std::runtime_error("x"); });
    return Error();
  }
};

struct Running {
  std::unique_ptr<web::Server> server;
  std::string base;
};

Running Start(service::config::Config app, std::vector<web::Handler> mws = {}) {
  app.Server.HTTP.Host = "127.0.0.1";
  app.Server.HTTP.Port = 0;
  auto s = InitHttpServer({std::make_shared<TestRouter>(), std::move(mws)}, {}, app);
  EXPECT_TRUE(s.ok()) << s.error().Text();
  if (!s.ok()) return {};
  Running r{std::move(*s), ""};
  EXPECT_TRUE(r.server->Start().ok());
  r.base = "http://127.0.0.1:" + std::to_string(r.server->port());
  return r;
}

fs::path Bundles(const std::vector<std::pair<std::string, std::string>>& files) {
  fs::path dir = fs::temp_directory_path() / ("velqor-i18n-" + std::to_string(::getpid()) + "-" +
                                              std::to_string(std::rand()));
  fs::create_directories(dir);
  for (const auto& [name, text] : files) std::ofstream(dir / name) << text;
  return dir;
}

TEST(InitHttpServerTest, LanguageSelection) {
  fs::path dir = Bundles({{"en.yaml", "\"100030002\": \"Resource not found\"\n"},
                          {"zh.yaml", "\"100030002\": \"找不到资源\"\n"}});
  service::config::Config app;
  app.LocaleDir = dir.string();
  Running r = Start(app);
  struct Case {
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string message;
  } cases[] = {
      {"", {}, "找不到资源"},
      {"", {{"Accept-Language", "en-US,en;q=0.9"}}, "Resource not found"},
      {"", {{"Accept-Language", "fr"}}, "Resource not found"},  // nothing matches: first bundle
      {"?lang=fr", {{"Accept-Language", "en"}}, "找不到资源"},     // no fr bundle: the default
      {"?lang=en", {{"Accept-Language", "zh"}}, "Resource not found"},
      {"", {{"x-request-locale", "en"}}, "Resource not found"},
  };
  for (const auto& c : cases) {
    auto res = web::Fetch("GET", r.base + "/driver/missing" + c.query, c.headers);
    EXPECT_EQ(nlohmann::json::parse(res.body)["message"], c.message) << c.query;
  }
  fs::remove_all(dir);
}

TEST(InitHttpServerTest, StartRefusesBadSettings) {
  struct Case {
    std::function<void(service::config::Config&)> set;
  } cases[] = {
      {[](auto& a) { a.RunMode = "prod"; }},
      {[](auto& a) { a.CORS.Enable = true; }},
      {[](auto& a) { a.LocaleDir = Bundles({{"not a tag!.yaml", "a: b\n"}}).string(); }},
      {[](auto& a) { a.LocaleDir = Bundles({{"en-us.yaml", "a: b\n"}}).string(); }},
  };
  for (const auto& c : cases) {
    service::config::Config app;
    c.set(app);
    EXPECT_FALSE(InitHttpServer({std::make_shared<TestRouter>(), {}}, {}, app).ok());
  }
}

TEST(InitHttpServerTest, ChainOrderPprofAndTrace) {
  service::config::Config app;
  app.Pprof.Enable = true;
  bool token_ran = false;
  Running r = Start(app, {[&](web::Ctx& c) {
                       token_ran = true;
                       if (c.GetHeader("Authorization") == "bad") {
                         httpx::ResError(c, errors::NewResponse(401, 100010002, nullptr, "无效令牌或者签名方法"));
                         return;
                       }
                       c.Next();
                     }});
  auto nf = web::Fetch("GET", r.base + "/driver/nowhere", {{"Authorization", "bad"}});
  EXPECT_EQ(nf.status, 401) << "unknown paths pass the service's middlewares first";
  auto boom = web::Fetch("GET", r.base + "/driver/boom");
  EXPECT_EQ(boom.status, 500);
  ASSERT_EQ(boom.headers.count("x-trace-id"), 1u);
  EXPECT_EQ(boom.Header("x-trace-id"), "") << "tracing is off";
  token_ran = false;
  auto pp = web::Fetch("GET", r.base + "/driver/pprof/", {{"Authorization", "bad"}});
  EXPECT_EQ(pp.status, 200);
  EXPECT_FALSE(token_ran) << "profiling routes stand before the chain";
  EXPECT_EQ(pp.headers.count("x-trace-id"), 0u);
  auto st = nlohmann::json::parse(pp.body);
  EXPECT_GT(st["OpenFiles"].get<int>(), 0);
  EXPECT_TRUE(st.contains("Threads"));

  service::config::Config off;
  Running r2 = Start(off);
  EXPECT_EQ(web::Fetch("GET", r2.base + "/driver/pprof/").status, 404);
}

// Trace.Enable switches the server spans on: the answer then names the span that continued
// the caller's trace; with tracing off it names none.
TEST(InitHttpServerTest, TraceSettingSwitchesTheServerSpans) {
  service::trace::testing::SpanRecorder recorder;
  const std::string caller_trace = "4bf92f3577b34da6a3ce929d0e0e4736";
  for (bool on : {true, false}) {
    service::config::Config app;
    app.Trace.Enable = on;
    Running r = Start(app);
    auto res = web::Fetch("GET", r.base + "/driver/missing",
                          {{"traceparent", "00-" + caller_trace + "-00f067aa0ba902b7-01"}});
    EXPECT_EQ(res.Header("x-trace-id"), on ? caller_trace : "") << "tracing " << on;
  }
  std::vector<service::trace::SpanData> spans = recorder.Spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "GET /driver/missing");
  EXPECT_EQ(spans[0].context.TraceIDHex(), caller_trace);
}

}  // namespace
}  // namespace velqor::app

namespace velqor::app {
namespace {

std::shared_ptr<service::redisdb::Ring> MakeRing(const std::string& addrs_csv) {
  service::redisdb::Redis cfg;
  size_t i = 0;
  while (i <= addrs_csv.size()) {
    size_t j = addrs_csv.find(',', i);
    if (j == std::string::npos) j = addrs_csv.size();
    cfg.Addrs.push_back(addrs_csv.substr(i, j - i));
    i = j + 1;
  }
  service::redisdb::RateLimiter rl;
  rl.Enable = true;
  rl.Count = 2;
  auto made = service::redisdb::NewRing(rl, cfg);
  EXPECT_TRUE(made.ok()) << made.error().Text();
  return made.ok() ? made->value : nullptr;
}

TEST(RateLimitTest, BudgetSharedAcrossTwoServersAndStoreOutage) {
  const char* ring_addrs = std::getenv("VELQOR_TEST_REDIS_RING");
  if (!ring_addrs) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << "VELQOR_TEST_REDIS_RING is not set";
    GTEST_SKIP() << "VELQOR_TEST_REDIS_RING is not set";
  }
  auto ring = MakeRing(ring_addrs);
  ASSERT_TRUE(ring);
  service::config::Config app;
  app.RateLimiter.Enable = true;
  app.RateLimiter.Count = 2;
  app.Server.HTTP.Host = "127.0.0.1";
  std::vector<std::unique_ptr<web::Server>> servers;
  std::vector<std::string> bases;
  for (int k = 0; k < 2; ++k) {
    auto s = InitHttpServer({std::make_shared<TestRouter>(), {}}, RingScripts(ring), app);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE((*s)->Start().ok());
    bases.push_back("http://127.0.0.1:" + std::to_string((*s)->port()));
    servers.push_back(std::move(*s));
  }
  // A project name of its own per run keeps earlier runs' budgets out.
  std::string project = "rl" + std::to_string(::getpid());
  std::vector<std::pair<std::string, std::string>> h = {{"x-request-project", project}};
  auto a = web::Fetch("GET", bases[0] + "/driver/missing", h);
  auto b = web::Fetch("GET", bases[1] + "/driver/missing", h);
  auto c = web::Fetch("GET", bases[0] + "/driver/missing", h);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(b.status, 400);
  EXPECT_EQ(a.Header("x-ratelimit-remaining"), "1");
  ASSERT_EQ(c.status, 429) << c.body;
  EXPECT_EQ(nlohmann::json::parse(c.body)["code"], 429);
  EXPECT_EQ(c.Header("x-ratelimit-limit"), "2");
  EXPECT_GT(std::stoi(c.Header("x-ratelimit-delay")), 0);
  EXPECT_EQ(web::Fetch("GET", bases[1] + "/driver/missing", {{"x-request-project", project + "b"}}).status, 400)
      << "another project has its own budget";

  auto dead = MakeRing("127.0.0.1:1");
  auto s = InitHttpServer({std::make_shared<TestRouter>(), {}}, RingScripts(dead), app);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->Start().ok());
  auto out = web::Fetch("GET", "http://127.0.0.1:" + std::to_string((*s)->port()) + "/driver/missing");
  EXPECT_EQ(out.status, 400);
  auto body = nlohmann::json::parse(out.body);
  EXPECT_EQ(body["code"], 100030006);
  EXPECT_EQ(out.headers.count("x-ratelimit-remaining"), 0u);

  service::config::Config off = app;
  off.RateLimiter.Enable = false;
  auto plain = InitHttpServer({std::make_shared<TestRouter>(), {}}, RingScripts(ring), off);
  ASSERT_TRUE((*plain)->Start().ok());
  auto p = web::Fetch("GET", "http://127.0.0.1:" + std::to_string((*plain)->port()) + "/driver/missing", h);
  EXPECT_EQ(p.headers.count("x-ratelimit-remaining"), 0u);
}

}  // namespace
}  // namespace velqor::app
