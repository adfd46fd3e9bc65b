#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "service/app/httpserver/http_server.h"
#include "service/httpx/httpx.h"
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
  EXPECT_EQ(boom.Header("x-trace-id").size(), 32u);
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

}  // namespace
}  // namespace velqor::app
