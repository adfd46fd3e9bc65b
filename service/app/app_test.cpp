// The application shell's clean-up order and its profiling server, beside gRPC and alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logger/logger.h"
#include "service/app/app.h"
#include "service/httpx/httpx.h"
#include "service/web/http_client.h"
#include "testsupport/gate.h"
#include "testsupport/log_capture.h"
#include "testsupport/poll.h"

namespace velqor::app {
namespace {

using namespace std::chrono_literals;

using testsupport::PollUntil;

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// A port on loopback, held listening while the object lives.
struct HeldPort {
  int fd = -1;
  int port = 0;
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::listen(fd, 4);
    port = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd); }
};

// The ports the application's servers bound, as it tells them once they serve: the tests give
// port 0, so the system picks a port no other process holds (a port picked free beforehand may
// be taken by a test running beside before the application binds it).
class Serving {
 public:
  std::function<void(const std::vector<std::string>&)> Hook() {
    // Shared with the application's task, which may outlive a test that failed early.
    return [told = told_](const std::vector<std::string>& endpoints) {
      std::lock_guard lk(told->mu);
      told->endpoints = endpoints;
    };
  }
  // The port of the first endpoint of the scheme ("http" for "http://127.0.0.1:41234"), once
  // told; 0 when not told in time.
  int Port(const std::string& scheme) const {
    int port = 0;
    PollUntil([&] {
      std::lock_guard lk(told_->mu);
      for (const auto& e : told_->endpoints) {
        if (port == 0 && e.rfind(scheme + "://", 0) == 0) port = std::atoi(e.c_str() + e.rfind(':') + 1);
      }
      return port > 0;
    });
    return port;
  }

 private:
  struct Told {
    std::mutex mu;
    std::vector<std::string> endpoints;
  };
  std::shared_ptr<Told> told_ = std::make_shared<Told>();
};

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool Refuses(int port) {
  int fd = Connect(port);
  if (fd < 0) return true;
  ::close(fd);
  return false;
}


using testsupport::Gate;

class Routes : public IRouter {
 public:
  std::string Prefixes() override { return "/driver"; }
  Error Register(web::Engine& e) override {
    return e.Handle("GET", "/driver/ok", {[](web::Ctx& c) { httpx::ResJSON(c, 200, nlohmann::json{{"ok", true}}); }});
  }
};

class NoServices : public GrpcIRouter {
 public:
  Error Register(GrpcServer&) override { return {}; }
};

service::config::Config Settings() {
  service::config::Config app;
  app.ServerName = "app-test";
  app.Server.HTTP.Host = "127.0.0.1";
  app.Server.GRPC.Host = "127.0.0.1";
  return app;
}

TEST(InitAppTest, TheRateLimitRingOutlivesTheRequestsOfTheStop) {
  const char* redis = std::getenv("VELQOR_TEST_REDIS");
  if (!redis) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << "VELQOR_TEST_REDIS is not set";
    GTEST_SKIP() << "VELQOR_TEST_REDIS is not set";
  }
  auto app = Settings();
  app.RateLimiter.Enable = true;
  app.RateLimiter.Count = 100000;
  app.Redis.Addrs = {redis};
  Gate gate;
  Http http{std::make_shared<Routes>(), {[&](web::Ctx& c) {
              // The service's own middlewares run before the rate check.
              if (c.GetHeader("x-gate") == "1") gate.Wait();
              c.Next();
            }}};
  Serving serving;
  AppOptions ao;
  ao.on_run_failure = [](const Error& e) { ADD_FAILURE() << e.Text(); };
  ao.on_serving = serving.Hook();
  auto started = InitApp(nullptr, &http, nullptr, app, ao);
  ASSERT_TRUE(started.ok()) << started.error().Text();
  CleanFunc clean = started->clean;
  const int port = serving.Port("http");
  ASSERT_GT(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/driver/ok";
  const std::string project = "ringorder" + std::to_string(::getpid());
  ASSERT_TRUE(PollUntil([&] { return web::Fetch("GET", url, {{"x-request-project", project}}).status == 200; }));

  web::ClientResponse res;
  std::thread client([&] { res = web::Fetch("GET", url, {{"x-gate", "1"}, {"x-request-project", project}}, "", 30000); });
  ASSERT_TRUE(PollUntil([&] { return gate.arrived == 1; }));
  std::thread stopper([&] { clean(); });
  // Once new connections are refused the stop is under way; the request then reaches the
  // rate check.
  EXPECT_TRUE(PollUntil([&] { return Refuses(port); }));
  gate.Open();
  client.join();
  stopper.join();
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.Header("x-ratelimit-remaining"), "") << "the rate check found its ring open";
}

TEST(InitAppTest, BesideGrpcTheProfilingPagesTakeTheShellsHttpSettings) {
  auto app = Settings();
  app.Pprof.Enable = true;
  app.Pprof.Prefix = "/driver";
  app.Pprof.Host = "127.0.0.1";
  HeldPort taken;  // the Pprof address is for a service without servers only
  app.Pprof.Port = taken.port;
  Grpc grpc{std::make_shared<NoServices>(), {}};
  Serving serving;
  AppOptions ao;
  ao.shell_http.address = "127.0.0.1:0";
  auto failed = std::make_shared<std::atomic<bool>>(false);
  ao.on_run_failure = [failed](const Error&) { *failed = true; };
  ao.on_serving = serving.Hook();
  auto started = InitApp(nullptr, nullptr, &grpc, app, ao);
  ASSERT_TRUE(started.ok()) << started.error().Text();
  CleanFunc clean = started->clean;
  const int shell = serving.Port("http");
  EXPECT_FALSE(*failed) << "the run did not try the Pprof address";
  ASSERT_GT(shell, 0);
  EXPECT_NE(shell, taken.port);
  const std::string url = "http://127.0.0.1:" + std::to_string(shell) + "/driver/pprof/";
  EXPECT_EQ(web::Fetch("GET", url).status, 200);
  clean();
  EXPECT_TRUE(Refuses(shell));
}

TEST(InitAppTest, TheProfilingOnlyServerStopsWithinItsDeadline) {
  auto log = std::make_shared<testsupport::LogCapture>();
  logger::SetSink(log, logger::InfoLevel);
  auto app = Settings();
  app.Pprof.Enable = true;
  app.Pprof.Prefix = "/driver";
  app.Pprof.Host = "127.0.0.1";
  app.Pprof.Port = 0;
  Serving serving;
  AppOptions ao;
  ao.pprof_stop_deadline = 300ms;
  ao.on_serving = serving.Hook();
  auto started = InitApp(nullptr, nullptr, nullptr, app, ao);
  ASSERT_TRUE(started.ok()) << started.error().Text();
  CleanFunc clean = started->clean;
  // The line names the address of the settings.
  EXPECT_EQ(log->Count(logger::Level::kInfo, "Pprof HTTP server is running at 127.0.0.1:0."), 1);
  const int port = serving.Port("http");
  ASSERT_GT(port, 0);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(web::Fetch("GET", "http://" + addr + "/driver/pprof/").status, 200);

  // A request whose body never comes: its header is in ("100 Continue" says so) and it holds
  // the stop for the whole deadline.
  int fd = Connect(port);
  ASSERT_GE(fd, 0);
  std::string req = "GET /driver/pprof/ HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  ASSERT_EQ(std::string(buf, static_cast<size_t>(n)).rfind("HTTP/1.1 100", 0), 0u);

  auto t0 = std::chrono::steady_clock::now();
  clean();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 6s);
  EXPECT_EQ(log->Count(logger::Level::kError, "Pprof HTTP server is close err"), 1);
  EXPECT_TRUE(Refuses(port));
  p = {fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_LE(::recv(fd, buf, sizeof buf, 0), 0) << "the unfinished request's connection is closed";
  ::close(fd);
}

}  // namespace
}  // namespace velqor::app
