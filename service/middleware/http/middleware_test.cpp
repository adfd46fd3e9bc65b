/*
 * Runs middleware chains in a real server on a loopback port and checks what an HTTP client
 * receives. A test registers its middlewares and routes through ChainTest::Start, then sends
 * requests with web::Fetch and compares status, headers or body. Log records and spans are
 * collected in the same process by a LogCapture sink and a SpanRecorder, so they can be matched
 * with the answers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "base/ids.h"
#include "logger/logger.h"
#include "service/httpx/httpx.h"
#include "service/middleware/http/i18n.h"
#include "service/middleware/http/middleware.h"
#include "service/trace/test_support.h"
#include "service/web/http_client.h"
#include "testsupport/log_capture.h"

namespace velqor::middleware::http {
namespace {

// Expects gzip framing (15 + 16), so a bare zlib stream would not decode. The output buffer is 1
// << 20 = 1048576 bytes, which bounds the body a test can compare; total_out then trims it to the
// real length.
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

// A frame of its own in optimised builds too, where a handler's lambda merges into its caller.
const int kKaboomLine = __LINE__ + 2;
[[gnu::noinline]] void Kaboom() {
  throw std::runtime_error("kaboom");
}

// Holds the engine and server of one test. GoogleTest builds a new fixture for each test, so no
// chain carries over into another.
class ChainTest : public ::testing::Test {
 protected:
  void Start(std::function<void(web::Engine&)> setup) {
    engine_ = std::make_shared<web::Engine>();
    // Routes and middlewares are registered before the server starts, so no request can meet a
    // half-built chain.
    setup(*engine_);
    web::ServerOptions o;
    // Port 0 lets the system choose a free port, which is read back after Start to build base_.
    o.address = "127.0.0.1:0";
    server_ = std::make_unique<web::Server>(engine_, o);
    ASSERT_TRUE(server_->Start().ok());
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }
  std::shared_ptr<web::Engine> engine_;
  // Declared after engine_, so it is destroyed first and the engine outlives the server.
  std::unique_ptr<web::Server> server_;
  std::string base_;
};

TEST_F(ChainTest, NotFoundTraceHeaderAndRecovery) {
  auto sink = std::make_shared<testsupport::LogCapture>();
  logger::SetSink(sink, logger::InfoLevel);
  Start([](web::Engine& e) {
    e.NoMethod({NoMethodHandler});
    e.NoRoute({NoRouteHandler});
    // Stands outside recovery, which is what lets the trace header survive the throw in
    // "/driver/boom".
    e.Use(TraceMiddleware(false, {AllowPathPrefixNoSkipper({"/driver"})}));
    e.Use(RecoveryMiddleware());
    ASSERT_FALSE(e.Handle("GET", "/driver/boom", {[](web::Ctx& c) {
               // Set before the throw, to show that a header from the failed handler does not
               // reach the client.
               c.SetHeader("X-Partial", "1");
               Kaboom();
             }}));
    ASSERT_FALSE(e.Handle("POST", "/driver/only-post", {[](web::Ctx& c) { httpx::ResJSON(c, 200, nlohmann::json{{"ok", true}}); }}));
    ASSERT_FALSE(e.Handle("GET", "/other", {[](web::Ctx& c) { c.Data(200, "text/plain", "x"); }}));
  });
  auto nf = web::Fetch("GET", base_ + "/driver/nope");
  EXPECT_EQ(nf.status, 404);
  auto body = nlohmann::json::parse(nf.body);
  EXPECT_EQ(body["code"], 100030003);
  EXPECT_EQ(body["message"], "未找到请求路由");
  // The no-route answer passes through the installed middlewares too, hence a trace header on a
  // 404. It is counted first because reading an absent header could look the same as reading an
  // empty one.
  ASSERT_EQ(nf.headers.count("x-trace-id"), 1u);
  EXPECT_EQ(nf.Header("x-trace-id"), "") << "tracing off: no span, no trace id";
  EXPECT_EQ(web::Fetch("GET", base_ + "/driver/only-post").status, 404) << "wrong method is a missing route";
  auto other = web::Fetch("GET", base_ + "/other");
  // "/other" lies outside the "/driver" prefix, so the trace middleware is skipped and the header
  // is absent, not empty.
  EXPECT_EQ(other.headers.count("x-trace-id"), 0u);

  auto boom = web::Fetch("GET", base_ + "/driver/boom");
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(nlohmann::json::parse(boom.body)["code"], 500);
  EXPECT_EQ(boom.headers.count("x-partial"), 0u);
  EXPECT_EQ(boom.headers.count("x-trace-id"), 1u) << "kept when recovery drops the rest";
  EXPECT_EQ(web::Fetch("POST", base_ + "/driver/only-post").status, 200) << "next request is served";
  // Without this flag the loop would pass when no such record was logged at all.
  bool panic_logged = false;
  for (const auto& r : sink->Records()) {
    if (r.msg == "[panic]: kaboom") {
      panic_logged = true;
      // The expected line number is kKaboomLine, computed as __LINE__ + 2, so the throw in Kaboom
      // must stay exactly two lines below that declaration; a line inserted between them breaks
      // the match.
      std::string stack = r.Field("stack");
      // The first frame is the handler's throw: file and line, then the source text.
      EXPECT_THAT(stack, ::testing::MatchesRegex(
                             ".*service/middleware/http/middleware_test\\.cpp:" + std::to_string(kKaboomLine) +
                             " \\(0x[0-9a-f]+\\)\n"
                             "\t.*Kaboom.*: throw std::runtime_error\\(\"kaboom\"\\);\n(.|\n)*"))
          << stack;
    }
  }
  EXPECT_TRUE(panic_logged);
}

TEST_F(ChainTest, MessagesComeFromTheRequestsBundleOrKeepTheErrorsText) {
  namespace fs = std::filesystem;
  // The unique name keeps runs at the same time from sharing a directory.
  fs::path dir = fs::temp_directory_path() / ("i18n_chain_" + ids::NewUUID());
  fs::create_directories(dir);
  // The bundle keys are the error codes in decimal, the same digits the requests below put in
  // their path.
  std::ofstream(dir / "en.yaml") << "100030002: not found\n";
  std::ofstream(dir / "zh.yaml") << "100030002: 资源不存在\n100030005: 参数错误\n";
  auto langs = Languages::Load(dir.string());
  // Removed before the assertion, so a failed load leaves no files behind. The requests below must
  // therefore be answered from what Load has already read.
  fs::remove_all(dir);
  ASSERT_TRUE(langs.ok()) << langs.error().Text();
  Start([&](web::Engine& e) {
    e.Use(I18nLocalize(*langs));
    // The path parameter becomes the error code, so one route serves all the cases. "own text" is
    // the error's own message, seen when no bundle supplies one.
    ASSERT_FALSE(e.Handle("GET", "/driver/:code", {[](web::Ctx& c) {
               httpx::ResError(c, errors::NewResponse(400, std::stoll(c.Param("code")),
                                                      nlohmann::json::object(), "own text"));
             }}));
  });
  struct Case {
    const char* query;
    const char* code;
    const char* want;
  } cases[] = {
      {"?lang=en", "100030002", "not found"},
      {"?lang=en", "100030005", "own text"},  // the English bundle lacks the id: no Chinese
      {"?lang=fr", "100030005", "参数错误"},  // no French bundle: the default language
      {"", "100030002", "资源不存在"},        // no language asked for: the default language
      {"?lang=zh", "100030009", "own text"},
  };
  for (const auto& c : cases) {
    auto r = web::Fetch("GET", base_ + "/driver/" + c.code + c.query);
    EXPECT_EQ(nlohmann::json::parse(r.body)["message"], c.want) << c.code << c.query;
  }
}

// With tracing on, a request runs in a server span: a child of the caller's "traceparent", or
// the root of a new trace when there is none (or it is malformed). The answer names the span's
// trace, and records logged inside the request carry the span's ids.
TEST_F(ChainTest, TracedRequestsRunInAServerSpan) {
  namespace tr = service::trace;
  // Created before the requests, since the spans they produce are read back from it.
  tr::testing::SpanRecorder recorder;
  auto sink = std::make_shared<testsupport::LogCapture>();
  logger::SetSink(sink, logger::InfoLevel);
  Start([](web::Engine& e) {
    e.NoRoute({NoRouteHandler});
    e.Use(TraceMiddleware(true, {AllowPathPrefixNoSkipper({"/driver"})}));
    ASSERT_FALSE(e.Handle("GET", "/driver/items/:id", {[](web::Ctx& c) {
               logger::WithContext(c.context()).Infof("inside %s", c.Param("id"));
               c.Data(200, "text/plain", "ok");
             }}));
    ASSERT_FALSE(e.Handle("GET", "/driver/down", {[](web::Ctx& c) { c.Data(503, "text/plain", "down"); }}));
    ASSERT_FALSE(e.Handle("GET", "/other", {[](web::Ctx& c) { c.Data(200, "text/plain", "x"); }}));
  });
  const std::string caller_trace = "4bf92f3577b34da6a3ce929d0e0e4736";
  const std::string caller_span = "00f067aa0ba902b7";
  // Laid out as version, trace id, parent span id and flags. The malformed header below stops
  // after the trace id.
  const std::string parent = "00-" + caller_trace + "-" + caller_span + "-01";

  // The requests run one after the other, and the checks below rely on that order: spans[0] is
  // items/7, spans[1] is items/8 and spans[2] is down.
  auto child = web::Fetch("GET", base_ + "/driver/items/7", {{"traceparent", parent}});
  auto root = web::Fetch("GET", base_ + "/driver/items/8");
  auto malformed = web::Fetch("GET", base_ + "/driver/down", {{"traceparent", "00-" + caller_trace}});
  auto skipped = web::Fetch("GET", base_ + "/other", {{"traceparent", parent}});
  ASSERT_EQ(child.status, 200);
  EXPECT_EQ(skipped.headers.count("x-trace-id"), 0u);

  std::vector<tr::SpanData> spans = recorder.Spans();
  // Fatal on a mismatch, because spans[0] to spans[2] are indexed below.
  ASSERT_EQ(spans.size(), 3u) << "one span per traced request, none for a skipped path";
  const tr::SpanData& c = spans[0];
  EXPECT_EQ(c.kind, tr::SpanKind::kServer);
  // The name carries the route pattern, not the requested "/driver/items/7".
  EXPECT_EQ(c.name, "GET /driver/items/:id");
  EXPECT_EQ(c.context.TraceIDHex(), caller_trace);
  EXPECT_EQ(c.parent.SpanIDHex(), caller_span);
  EXPECT_TRUE(c.parent.remote);
  // The server span joins the caller's trace but has an id of its own.
  EXPECT_NE(c.context.SpanIDHex(), caller_span);
  EXPECT_EQ(child.Header("x-trace-id"), caller_trace);

  EXPECT_FALSE(spans[1].parent.valid());
  EXPECT_NE(spans[1].context.TraceIDHex(), caller_trace);
  EXPECT_EQ(root.Header("x-trace-id"), spans[1].context.TraceIDHex());
  EXPECT_FALSE(spans[2].parent.valid()) << "a malformed traceparent starts a new trace";
  EXPECT_EQ(malformed.Header("x-trace-id"), spans[2].context.TraceIDHex());
  EXPECT_EQ(spans[2].status, tr::StatusCode::kError) << "a 5xx answer is a failed span";
  // TraceMiddleware sets a status only for an exception or an answer of 500 and above, so a 200
  // leaves it unset.
  EXPECT_EQ(spans[0].status, tr::StatusCode::kUnset);

  // Maps message to field to value. The id in the text ("inside 7", "inside 8") tells the records
  // of the two requests apart.
  std::map<std::string, std::map<std::string, std::string>> logged;
  for (const auto& r : sink->Records()) {
    for (const auto& [k, v] : r.fields) logged[r.msg][k] = r.Field(k);
  }
  // Checked first, since operator[] below would create an empty entry for a missing message.
  ASSERT_EQ(logged.count("inside 7"), 1u);
  EXPECT_EQ(logged["inside 7"]["traceId"], caller_trace);
  EXPECT_EQ(logged["inside 7"]["spanId"], c.context.SpanIDHex());
  EXPECT_EQ(logged["inside 8"]["traceId"], spans[1].context.TraceIDHex());
  EXPECT_EQ(logged["inside 8"]["spanId"], spans[1].context.SpanIDHex());
}

TEST_F(ChainTest, CorsPreflightAndOrigins) {
  // "get" is in lower case to show that methods are upper-cased: the preflight below must list
  // "GET,POST".
  auto cors = Cors({{"http://a.example"}, {"get", "POST"}, {"Authorization"}, true, 600});
  ASSERT_TRUE(cors.ok());
  Start([&](web::Engine& e) {
    e.Use(*cors);
    // Only GET is registered, so the 204 to OPTIONS comes from the middleware and not from a
    // route.
    ASSERT_FALSE(e.Handle("GET", "/driver/x", {[](web::Ctx& c) { c.Data(200, "text/plain", "ok"); }}));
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
  // One repeated letter shrinks to far less than the 200 bytes allowed below, so the size alone
  // shows that the body was compressed.
  std::string big(5000, 'a');
  Start([&](web::Engine& e) {
    e.Use(Gzip({{".png"}, {"/driver/raw"}}));
    for (const char* p : {"/driver/x", "/driver/img.png", "/driver/raw/y"}) {
      // The handlers refer to big instead of copying it; it lives until the last request of this
      // test is answered.
      ASSERT_FALSE(e.Handle("GET", p, {[&](web::Ctx& c) { c.Data(200, "text/plain", big); }}));
    }
  });
  auto z = web::Fetch("GET", base_ + "/driver/x", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(z.Header("content-encoding"), "gzip");
  EXPECT_LT(z.body.size(), 200u);
  EXPECT_EQ(Gunzip(z.body), big);
  // Each row has its own reason for a plain answer: no Accept-Encoding, an excluded extension, an
  // excluded path prefix, an event stream, a connection upgrade.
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
