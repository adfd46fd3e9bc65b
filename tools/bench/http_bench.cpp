// Serves a trivial route, either behind the full HTTP chain (token check and rate limit on,
// against the Redis ring in VELQOR_BENCH_REDIS) or bare, for load tools such as wrk.
//   http_bench full|bare <seconds>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "service/app/httpserver/http_server.h"
#include "service/httpx/httpx.h"
#include "service/init/auther/auther.h"
#include "service/middleware/http/token.h"

using namespace velqor;

namespace {
// Gives the full mode the same path, status and body that the bare mode registers by hand in main,
// so a difference between the two runs comes from the chain around the route. Change both
// together.
class PingRouter : public app::IRouter {
 public:
  std::string Prefixes() override { return "/driver"; }
  Error Register(web::Engine& e) override {
    return e.Handle("GET", "/driver/ping", {[](web::Ctx& c) { httpx::ResJSONText(c, 200, R"({"status":"OK"})"); }});
  }
};
}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "full";
  // Defaults to 10 seconds. atoi turns text that is not a number into 0, so "bare abc" starts the
  // server and stops it at once.
  int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  const char* redis = std::getenv("VELQOR_BENCH_REDIS");
  std::unique_ptr<web::Server> server;
  // Only the exact word "bare" selects the bare engine; any other first argument, a misspelling
  // included, runs the full chain.
  if (mode == "bare") {
    auto e = std::make_shared<web::Engine>();
    if (Error err = e->Handle("GET", "/driver/ping", {[](web::Ctx& c) { httpx::ResJSONText(c, 200, R"({"status":"OK"})"); }})) {
      std::fprintf(stderr, "%s\n", err.Text().c_str());
      return 2;
    }
    web::ServerOptions o;
    // Port 0 lets the system choose a free port, which is why the port is printed after Start.
    o.address = "127.0.0.1:0";
    server = std::make_unique<web::Server>(e, o);
  } else {
    // Checked only on this branch, so the bare mode runs without Redis, and before the pointer is
    // used as an address.
    if (!redis) {
      std::fprintf(stderr, "VELQOR_BENCH_REDIS=host:port is needed\n");
      return 2;
    }
    service::redisdb::Redis rc;
    rc.Addrs = {redis};
    auto made = service::redisdb::NewRedisDB(rc);
    if (!made.ok()) {
      std::fprintf(stderr, "%s\n", made.error().Text().c_str());
      return 2;
    }
    std::shared_ptr<service::redisdb::Client> cli = made->value;
    service::auther::JWTAuth jc;
    jc.SigningKey = "bench-key";
    jc.Expired = 3600;
    auto auther = *service::auther::NewAuth(cli, jc);
    service::redisdb::RateLimiter rl;
    rl.Enable = true;
    // Set very high so that the limiter stays in the request path while the load tool is not
    // expected to reach the limit. The same count goes into app.RateLimiter below.
    rl.Count = 100000000;
    auto ring = service::redisdb::NewRing(rl, rc);
    if (!ring.ok()) {
      std::fprintf(stderr, "%s\n", ring.error().Text().c_str());
      return 2;
    }
    service::config::Config app;
    app.Server.HTTP.Host = "127.0.0.1";
    app.RateLimiter.Enable = true;
    app.RateLimiter.Count = 100000000;
    app.Redis = rc;
    // Issued by the same auther that TokenMiddleware is given, so the load tool can present the
    // printed token.
    auto token = (*auther->GenerateToken(Context(), {"project"}, "default", "bench"))->GetAccessToken();
    std::printf("TOKEN %s\n", token.c_str());
    auto built = app::InitHttpServer(
        {std::make_shared<PingRouter>(), {middleware::http::TokenMiddleware(auther, "root")}},
        app::RingScripts(ring->value), app, {}, app::RingSharesMarks(ring->value, app));
    if (!built.ok()) {
      std::fprintf(stderr, "%s\n", built.error().Text().c_str());
      return 2;
    }
    server = std::move(built.value());
  }
  if (Error e = server->Start()) {
    std::fprintf(stderr, "%s\n", e.Text().c_str());
    return 2;
  }
  std::printf("PORT %d\n", server->port());
  // Stdout to a pipe is block buffered; without the flush a script waiting for the TOKEN and PORT
  // lines would see them only at exit.
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  server->Stop();
  return 0;
}
