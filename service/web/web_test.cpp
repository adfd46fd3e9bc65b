#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "service/web/http_client.h"
#include "service/web/web.h"

namespace velqor::web {
namespace {

// Runs a request through the engine without a network.
Response Serve1(Engine& e, const std::string& method, const std::string& target, std::string* route = nullptr) {
  Request r;
  r.method = method;
  r.target = target;
  size_t q = target.find('?');
  r.path = UnescapePath(target.substr(0, q));
  if (q != std::string::npos) {
    r.raw_query = target.substr(q + 1);
    r.query = ParseQuery(r.raw_query);
  }
  Ctx c(std::move(r), Context());
  e.Serve(c);
  if (route) *route = c.response().body;
  return c.response();
}

Handler Echo(std::string name) {
  return [name](Ctx& c) {
    std::string body = name;
    for (const char* p : {"id", "name", "any"}) {
      if (!c.Param(p).empty()) body += std::string(" ") + p + "=" + c.Param(p);
    }
    c.Data(200, "text/plain", body);
  };
}

TEST(RouterTest, RoutingTable) {
  Engine e;
  e.NoRoute({[](Ctx& c) { c.Data(404, "text/plain", "none"); }});
  auto g = e.Group("/driver");
  g.GET("/instance/list", Echo("static"));
  g.GET("/instance/:id", Echo("param"));
  g.GET("/instance/:id/devices", Echo("param-devices"));
  g.GET("/instance/list/x", Echo("static-x"));
  g.POST("/command", Echo("post"));
  g.GET("/swagger/*any", Echo("swagger"));
  g.GET("/files/", Echo("dir"));
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/driver/instance/list", 200, "static"},
      {"GET", "/driver/instance/abc", 200, "param id=abc"},
      {"GET", "/driver/instance/list/devices", 200, "param-devices id=list"},  // backtracks
      {"GET", "/driver/instance/list/x", 200, "static-x"},
      {"GET", "/driver/instance/%E4%B8%AD", 200, "param id=中"},
      {"GET", "/driver/command", 404, "none"},  // known path, other method
      {"POST", "/driver/command", 200, "post"},
      {"GET", "/driver/swagger/index.html", 200, "swagger any=/index.html"},
      {"GET", "/driver/swagger/a/b", 200, "swagger any=/a/b"},
      {"GET", "/driver/nope", 404, "none"},
      {"GET", "/driver/instance/", 404, "none"},
  };
  for (const auto& c : cases) {
    Response r = Serve1(e, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
  Response red = Serve1(e, "GET", "/driver/instance/list/?a=1");
  EXPECT_EQ(red.status, 301);
  EXPECT_EQ(red.headers.find("Location")->second, "/driver/instance/list?a=1");
  Response red2 = Serve1(e, "POST", "/driver/command/");
  EXPECT_EQ(red2.status, 307);
  Response red3 = Serve1(e, "GET", "/driver/files");
  EXPECT_EQ(red3.status, 301);
  EXPECT_EQ(red3.headers.find("Location")->second, "/driver/files/");
}

TEST(RouterTest, MiddlewareOrderAbortAndNoRouteChain) {
  Engine e;
  std::vector<std::string> seen;
  e.Handle("GET", "/bare", {[&](Ctx& c) { seen.push_back("bare"); c.Data(200, "t", ""); }});
  e.Use([&](Ctx& c) { seen.push_back("outer-in"); c.Next(); seen.push_back("outer-out"); });
  e.Use([&](Ctx& c) {
    seen.push_back("guard");
    if (c.Query("deny") == "1") {
      c.Data(401, "t", "denied");
      c.Abort();
    }
  });
  e.NoRoute({[&](Ctx& c) { seen.push_back("noroute"); c.Data(404, "t", ""); }});
  e.Handle("GET", "/x", {[&](Ctx& c) { seen.push_back("handler"); c.Data(200, "t", ""); }});
  Serve1(e, "GET", "/bare");
  EXPECT_EQ(seen, (std::vector<std::string>{"bare"})) << "routes added before Use have no chain";
  seen.clear();
  Serve1(e, "GET", "/x");
  EXPECT_EQ(seen, (std::vector<std::string>{"outer-in", "guard", "handler", "outer-out"}));
  seen.clear();
  EXPECT_EQ(Serve1(e, "GET", "/x?deny=1").status, 401);
  EXPECT_EQ(seen, (std::vector<std::string>{"outer-in", "guard", "outer-out"}));
  seen.clear();
  Serve1(e, "GET", "/missing");
  EXPECT_EQ(seen, (std::vector<std::string>{"outer-in", "guard", "noroute", "outer-out"}));
}

TEST(ServerTest, ServesKeepsAliveAndSurvivesAThrowingHandler) {
  auto e = std::make_shared<Engine>();
  e->Handle("GET", "/ok", {[](Ctx& c) { c.JSON(200, R"({"ip":")" + c.ClientIP() + "\"}"); }});
  e->Handle("GET", "/throw", {[](Ctx&) { throw std::runtime_error("boom"); }});
  e->Handle("POST", "/echo", {[](Ctx& c) { c.Data(200, "text/plain", c.request().body); }});
  e->Handle("GET", "/slow", {[](Ctx& c) {
              bool ended = c.context().WaitFor(std::chrono::seconds(60));
              c.Data(200, "text/plain", ended ? "deadline" : "no-deadline");
            }});
  auto clock = std::make_shared<ManualClock>();
  ServerOptions o;
  o.address = "127.0.0.1:0";
  o.body_limit = 1024;
  o.request_timeout = std::chrono::seconds(1);
  o.clock = clock;
  Server s(e, o);
  ASSERT_TRUE(s.Start().ok());
  std::string base = "http://127.0.0.1:" + std::to_string(s.port());
  auto r = Fetch("GET", base + "/ok");
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, R"({"ip":"127.0.0.1"})");
  EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(Fetch("GET", base + "/throw").status, 500);
  EXPECT_EQ(Fetch("GET", base + "/ok").status, 200) << "the server keeps serving";
  EXPECT_EQ(Fetch("POST", base + "/echo", {}, "hello").body, "hello");
  EXPECT_EQ(Fetch("POST", base + "/echo", {}, std::string(4096, 'x')).status, 413);
  // Each request ends its deadline before it answers: the one left is the slow request's.
  EXPECT_EQ(clock->Alarms(), 0);
  auto slow = std::async(std::launch::async, [&] { return Fetch("GET", base + "/slow").body; });
  ASSERT_TRUE(clock->WaitForAlarms(1, std::chrono::seconds(60)));
  clock->Advance(std::chrono::seconds(1));
  EXPECT_EQ(slow.get(), "deadline");

  // Parallel clients are served concurrently by the worker pool.
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 20; ++k) ok += Fetch("GET", base + "/ok").status == 200;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 320);
  s.Stop();
  EXPECT_FALSE(Fetch("GET", base + "/ok", {}, "", 1000).error.empty()) << "stopped server refuses";
}

TEST(ServerTest, PortInUseFailsToStart) {
  auto e = std::make_shared<Engine>();
  ServerOptions o;
  o.address = "127.0.0.1:0";
  Server a(e, o);
  ASSERT_TRUE(a.Start().ok());
  o.address = "127.0.0.1:" + std::to_string(a.port());
  Server b(e, o);
  Error err = b.Start();
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Text().find("address already in use"), std::string::npos) << err.Text();
}

// A connection that is open but idle, as a keep-alive client leaves it.
int ConnectIdle(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the peer ended the connection within the wait.
bool ClosedByPeer(int fd, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, wait_ms) <= 0) return false;
  char b;
  return ::recv(fd, &b, 1, 0) <= 0;
}

TEST(ServerTest, StopUnderLoadEndsEveryConnectionPromptly) {
  auto e = std::make_shared<Engine>();
  e->Handle("GET", "/ok", {[](Ctx& c) { c.Data(200, "text/plain", "ok"); }});
  e->Handle("GET", "/slow", {[](Ctx& c) {
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
              c.Data(200, "text/plain", "slow");
            }});
  for (int round = 0; round < 8; ++round) {
    ServerOptions o;
    o.address = "127.0.0.1:0";
    o.worker_threads = 4;
    Server s(e, o);
    ASSERT_TRUE(s.Start().ok());
    const int port = s.port();
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    int idle = ConnectIdle(port);
    ASSERT_GE(idle, 0);

    std::atomic<bool> done{false};
    std::atomic<int> served{0}, odd{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 6; ++i) {
      clients.emplace_back([&, i] {
        while (!done) {
          auto r = Fetch("GET", base + (i % 2 ? "/slow" : "/ok"), {}, "", 3000);
          if (r.error.empty()) {
            if (r.status == 200) ++served;
            else ++odd;
          }
        }
      });
    }
    for (int w = 0; served < 10 && w < 1000; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(served, 10) << "round " << round;
    auto t0 = std::chrono::steady_clock::now();
    s.Stop();
    // Well inside the 30 s read timeout that would otherwise end the idle connection.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << "round " << round;
    EXPECT_TRUE(ClosedByPeer(idle, 2000)) << "round " << round;
    ::close(idle);
    done = true;
    for (auto& t : clients) t.join();
    EXPECT_EQ(odd, 0) << "an answer other than the handler's, round " << round;
    EXPECT_FALSE(Fetch("GET", base + "/ok", {}, "", 1000).error.empty()) << "round " << round;
  }
}

}  // namespace
}  // namespace velqor::web
