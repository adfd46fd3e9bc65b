#include <gtest/gtest.h>
#include <zlib.h>

#include "logger/logger.h"
#include "service/httpx/httpx.h"
#include "service/middleware/http/middleware.h"
#include "service/web/http_client.h"
#include "testsupport/log_capture.h"

namespace velqor::middleware::http {
namespace {

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

class ChainTest : public ::testing::Test {
 protected:
  void Start(std::function<void(web::Engine&)> setup) {
    engine_ = std::make_shared<web::Engine>();
    setup(*engine_);
    web::ServerOptions o;
    o.address = "127.0.0.1:0";
    server_ = std::make_unique<web::Server>(engine_, o);
    ASSERT_TRUE(server_->Start().ok());
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }
  std::shared_ptr<web::Engine> engine_;
  std::unique_ptr<web::Server> server_;
  std::string base_;
};

TEST_F(ChainTest, NotFoundTraceHeaderAndRecovery) {
  auto sink = std::make_shared<testsupport::LogCapture>();
  logger::SetSink(sink, logger::InfoLevel);
  Start([](web::Engine& e) {
    e.NoMethod({NoMethodHandler});
    e.NoRoute({NoRouteHandler});
    e.Use(TraceMiddleware({AllowPathPrefixNoSkipper({"/driver"})}));
    e.Use(RecoveryMiddleware());
    e.Handle("GET", "/driver/boom", {[](web::Ctx& c) {
               c.SetHeader("X-Partial", "1");
               throw std::runtime_error("kaboom");
             }});
    e.Handle("POST", "/driver/only-post", {[](web::Ctx& c) { httpx::ResJSON(c, 200, nlohmann::json{{"ok", true}}); }});
    e.Handle("GET", "/other", {[](web::Ctx& c) { c.Data(200, "text/plain", "x"); }});
  });
  auto nf = web::Fetch("GET", base_ + "/driver/nope");
  EXPECT_EQ(nf.status, 404);
  auto body = nlohmann::json::parse(nf.body);
  EXPECT_EQ(body["code"], 100030003);
  EXPECT_EQ(body["message"], "未找到请求路由");
  EXPECT_EQ(nf.Header("x-trace-id").size(), 32u);
  EXPECT_EQ(web::Fetch("GET", base_ + "/driver/only-post").status, 404) << "wrong method is a missing route";
  auto other = web::Fetch("GET", base_ + "/other");
  EXPECT_EQ(other.headers.count("x-trace-id"), 0u);

  auto boom = web::Fetch("GET", base_ + "/driver/boom");
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(nlohmann::json::parse(boom.body)["code"], 500);
  EXPECT_EQ(boom.headers.count("x-partial"), 0u);
  EXPECT_EQ(boom.Header("x-trace-id").size(), 32u);
  EXPECT_EQ(web::Fetch("POST", base_ + "/driver/only-post").status, 200) << "next request is served";
  bool panic_logged = false;
  for (const auto& r : sink->Records()) {
    if (r.msg == "[panic]: kaboom") {
      panic_logged = true;
      EXPECT_NE(r.Field("stack"), "");
    }
  }
  EXPECT_TRUE(panic_logged);
}

TEST_F(ChainTest, CorsPreflightAndOrigins) {
  auto cors = Cors({{"http://a.example"}, {"get", "POST"}, {"Authorization"}, true, 600});
  ASSERT_TRUE(cors.ok());
  Start([&](web::Engine& e) {
    e.Use(*cors);
    e.Handle("GET", "/driver/x", {[](web::Ctx& c) { c.Data(200, "text/plain", "ok"); }});
  });
  auto pre = web::Fetch("OPTIONS", base_ + "/driver/x", {{"Origin", "http://a.example"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.Header("access-control-allow-origin"), "http://a.example");
  EXPECT_EQ(pre.Header("access-control-allow-methods"), "GET,POST");
  EXPECT_EQ(pre.Header("access-control-allow-headers"), "Authorization");
  EXPECT_EQ(pre.Header("access-control-max-age"), "600");
  EXPECT_EQ(pre.Header("access-control-allow-credentials"), "true");
  auto simple = web::Fetch("GET", base_ + "/driver/x", {{"Origin", "http://a.example"}});
  EXPECT_EQ(simple.body, "ok");
  EXPECT_EQ(simple.Header("access-control-allow-origin"), "http://a.example");
  EXPECT_EQ(web::Fetch("GET", base_ + "/driver/x", {{"Origin", "http://evil.example"}}).status, 403);
  EXPECT_EQ(web::Fetch("GET", base_ + "/driver/x").body, "ok") << "no Origin, no CORS";

  EXPECT_EQ(Cors({}).error().Text(), "conflict settings: all origins disabled");
  EXPECT_FALSE(Cors({{"a.example"}}).ok());
}

TEST_F(ChainTest, GzipAndItsExclusions) {
  std::string big(5000, 'a');
  Start([&](web::Engine& e) {
    e.Use(Gzip({{".png"}, {"/driver/raw"}}));
    for (const char* p : {"/driver/x", "/driver/img.png", "/driver/raw/y"}) {
      e.Handle("GET", p, {[&](web::Ctx& c) { c.Data(200, "text/plain", big); }});
    }
  });
  auto z = web::Fetch("GET", base_ + "/driver/x", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(z.Header("content-encoding"), "gzip");
  EXPECT_LT(z.body.size(), 200u);
  EXPECT_EQ(Gunzip(z.body), big);
  struct Case {
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
  } plain[] = {
      {"/driver/x", {}},
      {"/driver/img.png", {{"Accept-Encoding", "gzip"}}},
      {"/driver/raw/y", {{"Accept-Encoding", "gzip"}}},
      {"/driver/x", {{"Accept-Encoding", "gzip"}, {"Accept", "text/event-stream"}}},
      {"/driver/x", {{"Accept-Encoding", "gzip"}, {"Connection", "Upgrade"}}},
  };
  for (const auto& c : plain) {
    auto r = web::Fetch("GET", base_ + c.path, c.headers);
    EXPECT_EQ(r.headers.count("content-encoding"), 0u) << c.path;
    EXPECT_EQ(r.body, big) << c.path;
  }
}

}  // namespace
}  // namespace velqor::middleware::http
