#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "logger/logger.h"
#include "service/web/http_client.h"
#include "service/web/web.h"
#include "testsupport/gate.h"
#include "testsupport/log_capture.h"
#include "testsupport/poll.h"

namespace velqor::web {
namespace {

// Runs a request through the engine without a network.
Response Serve1(Engine& e, const std::string& method, const std::string& target, std::string* route = nullptr) {
  // The fields are filled by hand because no server parses the target here. "/x?deny=1" has its
  // '?' at 2, so the path is "/x" and the raw query "deny=1"; without a '?' the position is npos
  // and substr takes the whole target as the path.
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

// The answer names the route that ran and the parameters it saw, so one string comparison checks
// both: the route "param" asked with id "abc" answers "param id=abc". Only parameters called id,
// name or any show up, so a test route with another name needs it added to the list.
Handler Echo(std::string name) {
  return [name](Ctx& c) {
    std::string body = name;
    for (const char* p : {"id", "name", "any"}) {
      if (!c.Param(p).empty()) body += std::string(" ") + p + "=" + c.Param(p);
    }
    c.Data(200, "text/plain", body);
  };
}

// Static, parameter and catch-all routes overlap on purpose here, so that an answer from the wrong
// one differs in its body and not just in its status.
TEST(RouterTest, RoutingTable) {
  Engine e;
  e.NoRoute({[](Ctx& c) { c.Data(404, "text/plain", "none"); }});
  // The group's prefix goes before each path below, so "/instance/list" is asked for as
  // "/driver/instance/list".
  auto g = e.Group("/driver");
  ASSERT_FALSE(g.GET("/instance/list", Echo("static")));
  ASSERT_FALSE(g.GET("/instance/:id", Echo("param")));
  ASSERT_FALSE(g.GET("/instance/:id/devices", Echo("param-devices")));
  ASSERT_FALSE(g.GET("/instance/list/x", Echo("static-x")));
  ASSERT_FALSE(g.POST("/command", Echo("post")));
  ASSERT_FALSE(g.GET("/swagger/*any", Echo("swagger")));
  ASSERT_FALSE(g.GET("/files/", Echo("dir")));
  // In the backtracking row the static "list" matches first but has nothing called "devices" below
  // it, so the lookup returns to ":id" with id "list". A catch-all value keeps its leading slash
  // ("/index.html"). "/driver/instance/" is a plain 404: an empty segment does not fill ":id", and
  // no route exists without the slash to redirect to.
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
  // The redirect drops the slash before the '?' and keeps the query behind it.
  Response red = Serve1(e, "GET", "/driver/instance/list/?a=1");
  EXPECT_EQ(red.status, 301);
  EXPECT_EQ(red.headers.find("Location")->second, "/driver/instance/list?a=1");
  // A POST is redirected with 307, which obliges the client to repeat the method and the body; 301
  // lets many clients turn it into a GET.
  Response red2 = Serve1(e, "POST", "/driver/command/");
  EXPECT_EQ(red2.status, 307);
  // The opposite direction: the route was registered with the slash, so the redirect adds it.
  Response red3 = Serve1(e, "GET", "/driver/files");
  EXPECT_EQ(red3.status, 301);
  EXPECT_EQ(red3.headers.find("Location")->second, "/driver/files/");
}

// Each handler appends its name to one list, so comparing the list checks which handlers ran and
// in what order.
TEST(RouterTest, MiddlewareOrderAbortAndNoRouteChain) {
  Engine e;
  std::vector<std::string> seen;
  // Registered before both Use calls: a route takes the global middlewares present at its
  // registration, so this one must run alone.
  ASSERT_FALSE(e.Handle("GET", "/bare", {[&](Ctx& c) { seen.push_back("bare"); c.Data(200, "t", ""); }}));
  e.Use([&](Ctx& c) { seen.push_back("outer-in"); c.Next(); seen.push_back("outer-out"); });
  // The guard never calls Next, yet the handler still runs after it: the Next called by the outer
  // middleware goes on through the chain when the guard returns.
  e.Use([&](Ctx& c) {
    seen.push_back("guard");
    if (c.Query("deny") == "1") {
      c.Data(401, "t", "denied");
      // Abort moves the chain's index past its end, so the route's handler is skipped. The outer
      // middleware is still inside its own Next call and gets control back, hence "outer-out" in
      // the denied run.
      c.Abort();
    }
  });
  e.NoRoute({[&](Ctx& c) { seen.push_back("noroute"); c.Data(404, "t", ""); }});
  ASSERT_FALSE(e.Handle("GET", "/x", {[&](Ctx& c) { seen.push_back("handler"); c.Data(200, "t", ""); }}));
  Serve1(e, "GET", "/bare");
  EXPECT_EQ(seen, (std::vector<std::string>{"bare"})) << "routes added before Use have no chain";
  seen.clear();
  Serve1(e, "GET", "/x");
  EXPECT_EQ(seen, (std::vector<std::string>{"outer-in", "guard", "handler", "outer-out"}));
  seen.clear();
  EXPECT_EQ(Serve1(e, "GET", "/x?deny=1").status, 401);
  EXPECT_EQ(seen, (std::vector<std::string>{"outer-in", "guard", "outer-out"}));
  seen.clear();
  // No route matches, but the global middlewares still run around the no-route handler, so a guard
  // also covers unknown paths.
  Serve1(e, "GET", "/missing");
  EXPECT_EQ(seen, (std::vector<std::string>{"outer-in", "guard", "noroute", "outer-out"}));
}

// Each case fills a fresh engine with the `before` routes, tries one more registration and then
// sends a probe. Handlers registered earlier answer "old" and the attempted one "new", so the
// probe's body tells whose route is in the table.
TEST(RouterTest, RegistrationRefusesConflictsAndLeavesTheTableAsItWas) {
  struct Route {
    const char* method;  // "ANY": every method
    const char* path;
  };
  struct Case {
    const char* name;
    std::vector<Route> before;
    Route route;
    // Matched as a substring of the error text, so a row can give the whole message or just the
    // part that matters.
    const char* error;  // part of the refusal; nullptr: registered
    // A request after the attempt and the answer it must get.
    const char* probe_method;
    const char* probe;
    // For a refused route this is "old" or "404", which shows that nothing of it was left behind:
    // after "/a/:name/y" is refused, "/a/v/y" must still be unknown.
    const char* answer;
  } cases[] = {
      {"two names at one position", {{"GET", "/a/:id"}}, {"GET", "/a/:name"},
       "GET /a/:name: parameter :name conflicts with :id of the routes under GET /a/:id",
       "GET", "/a/v", "old id=v"},
      {"two names below a shared position", {{"GET", "/a/:id/x"}}, {"GET", "/a/:name/y"},
       "conflicts with :id", "GET", "/a/v/y", "404"},
      {"two catch-all names", {{"GET", "/f/*any"}}, {"GET", "/f/*rest"}, "conflicts with *any", "GET",
       "/f/p/q", "old any=/p/q"},
      {"same path twice", {{"GET", "/a/:id"}}, {"GET", "/a/:id"}, "http route GET /a/:id is registered twice",
       "GET", "/a/v", "old id=v"},
      {"after Any", {{"ANY", "/x"}}, {"GET", "/x"}, "registered twice", "GET", "/x", "old"},
      {"catch-all not last", {}, {"GET", "/f/*any/x"}, "*any must be the last segment", "GET", "/f/a/x",
       "404"},
      {"parameter without a name", {}, {"GET", "/a/:"}, "a parameter needs a name", "GET", "/a/v", "404"},
      {"other method, other name", {{"GET", "/a/:id"}}, {"POST", "/a/:name"}, nullptr, "POST", "/a/v",
       "new name=v"},
      {"deeper route, same name", {{"GET", "/a/:id"}}, {"GET", "/a/:id/x"}, nullptr, "GET", "/a/v/x",
       "new id=v"},
      {"static beside a parameter", {{"GET", "/a/:id"}}, {"GET", "/a/list"}, nullptr, "GET", "/a/v",
       "old id=v"},
      {"trailing slash is another path", {{"GET", "/a"}}, {"GET", "/a/"}, nullptr, "GET", "/a/", "new"},
  };
  for (const auto& c : cases) {
    Engine e;
    e.NoRoute({[](Ctx& x) { x.Data(404, "text/plain", "404"); }});
    for (const auto& r : c.before) {
      // "ANY" is a marker of this table and not a method the engine is given; it is registered
      // through a group with an empty prefix, so the path stays as written.
      Error before = std::string(r.method) == "ANY" ? e.Group("").Any(r.path, Echo("old"))
                                                   : e.Handle(r.method, r.path, {Echo("old")});
      ASSERT_FALSE(before) << c.name << ": " << before.Text();
    }
    Error err = e.Handle(c.route.method, c.route.path, {Echo("new")});
    if (c.error) {
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << c.name << ": " << err.Text();
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    }
    EXPECT_EQ(Serve1(e, c.probe_method, c.probe).body, c.answer) << c.name;
  }

  // A group's routes meet the engine's own under their joined path.
  Engine e;
  // Nested prefixes join to "/driver/a/:id". The same path registered on the engine must then be
  // refused as a duplicate, and "/driver/a/:name" as a second name at that position.
  ASSERT_FALSE(e.Group("/driver").Group("/a").GET("/:id", Echo("group")));
  EXPECT_TRUE(e.Handle("GET", "/driver/a/:id", {Echo("engine")}));
  EXPECT_TRUE(e.Group("/driver").GET("/a/:name", Echo("group")));
}

// One server goes through plain answers, a throwing handler, a body over the limit, a deadline,
// parallel clients and finally a stop, so each step also shows that the ones before it did no
// lasting harm.
TEST(ServerTest, ServesKeepsAliveAndSurvivesAThrowingHandler) {
  auto e = std::make_shared<Engine>();
  ASSERT_FALSE(e->Handle("GET", "/ok", {[](Ctx& c) { c.JSON(200, R"({"ok":true})"); }}));
  ASSERT_FALSE(e->Handle("GET", "/throw", {[](Ctx&) { throw std::runtime_error("boom"); }}));
  ASSERT_FALSE(e->Handle("POST", "/echo", {[](Ctx& c) { c.Data(200, "text/plain", c.request().body); }}));
  std::atomic<bool> slow_started{false};
  // WaitFor's result becomes the body, so the client can tell whether the context ended or the
  // wait ran out.
  ASSERT_FALSE(e->Handle("GET", "/slow", {[&slow_started](Ctx& c) {
              slow_started = true;
              bool ended = c.context().WaitFor(std::chrono::seconds(60));
              c.Data(200, "text/plain", ended ? "deadline" : "no-deadline");
            }}));
  // Deadlines run on this clock and move only when the test advances it, so the one-second timeout
  // cannot strike a slow machine during the other requests.
  auto clock = std::make_shared<ManualClock>();
  ServerOptions o;
  o.address = "127.0.0.1:0";
  // Small enough that the 4096-byte body below is refused with 413 while "hello" passes.
  o.body_limit = 1024;
  o.request_timeout = std::chrono::seconds(1);
  o.clock = clock;
  Server s(e, o);
  ASSERT_TRUE(s.Start().ok());
  std::string base = "http://127.0.0.1:" + std::to_string(s.port());
  auto r = Fetch("GET", base + "/ok");
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
  // The exception must end as an answer to this one request and not leave the worker thread, where
  // it would terminate the process.
  EXPECT_EQ(Fetch("GET", base + "/throw").status, 500);
  EXPECT_EQ(Fetch("GET", base + "/ok").status, 200) << "the server keeps serving";
  EXPECT_EQ(Fetch("POST", base + "/echo", {}, "hello").body, "hello");
  EXPECT_EQ(Fetch("POST", base + "/echo", {}, std::string(4096, 'x')).status, 413);
  // Each request ends its deadline before it answers: the one left is the slow request's.
  EXPECT_EQ(clock->Alarms(), 0);
  auto slow = std::async(std::launch::async, [&] { return Fetch("GET", base + "/slow").body; });
  // The header's bound is an alarm as well, until the request is read: the one left once the
  // handler runs is the request's deadline.
  ASSERT_TRUE(testsupport::PollUntil([&] { return slow_started.load(); }, std::chrono::seconds(60)));
  ASSERT_TRUE(clock->WaitForAlarms(1, std::chrono::seconds(60)));
  // Advancing exactly the request timeout brings the deadline due. Done before the request had
  // arrived, the deadline would lie a second beyond the new time and nothing would move the clock
  // there.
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
  // 16 clients with 20 requests each; a single failed or refused request makes the sum fall short
  // of 320.
  EXPECT_EQ(ok, 320);
  s.Stop();
  // Fetch reports a failure to get an answer in `error`, with an empty string for success, so a
  // non-empty one is what is wanted here.
  EXPECT_FALSE(Fetch("GET", base + "/ok", {}, "", 1000).error.empty()) << "stopped server refuses";
}

// The first server binds port 0 and reports what it got; the second is given that number while the
// first still listens, so the clash does not depend on a fixed port being taken.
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
  // The kernel completes the handshake as soon as there is room in the listen queue, so success
  // here does not mean that the server has accepted the connection yet.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    // The descriptor is already closed at this point; on success the caller owns it and must close
    // it.
    return -1;
  }
  return fd;
}

// True when the peer ended the connection within the wait.
bool ClosedByPeer(int fd, int wait_ms) {
  // poll also wakes for an end of stream or an error. recv then gives 0 for an orderly close and
  // -1 for a reset, and both count as closed. Unread answer bytes would give 1 and so "still
  // open": read the answer first.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, wait_ms) <= 0) return false;
  char b;
  return ::recv(fd, &b, 1, 0) <= 0;
}

// Repeated over several rounds because the moment at which Stop meets the running requests differs
// each time. The engine is shared by the rounds, the server is new in each.
TEST(ServerTest, StopUnderLoadEndsEveryConnectionPromptly) {
  auto e = std::make_shared<Engine>();
  ASSERT_FALSE(e->Handle("GET", "/ok", {[](Ctx& c) { c.Data(200, "text/plain", "ok"); }}));
  ASSERT_FALSE(e->Handle("GET", "/slow", {[](Ctx& c) {
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
              c.Data(200, "text/plain", "slow");
            }}));
  for (int round = 0; round < 8; ++round) {
    ServerOptions o;
    o.address = "127.0.0.1:0";
    // Fewer threads at the start than the six clients, half of which ask for the route that sleeps
    // 50 ms, so requests may be queued as well as running when Stop comes.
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
          // A request cut off or refused by the stop is expected and counts as neither; only a
          // complete answer with another status is odd.
          if (r.error.empty()) {
            if (r.status == 200) ++served;
            else ++odd;
          }
        }
      });
    }
    // Stop should fall into real traffic, so ten answers must have come first; 1000 turns of 5 ms
    // bound the wait at about five seconds.
    for (int w = 0; served < 10 && w < 1000; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(served, 10) << "round " << round;
    auto t0 = std::chrono::steady_clock::now();
    s.Stop();
    // Well inside the 30 s read timeout that would otherwise end the idle connection.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << "round " << round;
    EXPECT_TRUE(ClosedByPeer(idle, 2000)) << "round " << round;
    ::close(idle);
    // The clients loop until this is set, so it must come before the joins or they would never
    // return.
    done = true;
    for (auto& t : clients) t.join();
    EXPECT_EQ(odd, 0) << "an answer other than the handler's, round " << round;
    EXPECT_FALSE(Fetch("GET", base + "/ok", {}, "", 1000).error.empty()) << "round " << round;
  }
}

using namespace std::chrono_literals;

using testsupport::PollUntil;

using testsupport::Gate;

// MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE would
// end the test process. A failed send just stops, and the caller notices by the answer it does not
// get.
void SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Reads from fd until `want` holds on what has arrived, the peer closes, or the wait ends.
std::string ReadUntil(int fd, const std::function<bool(const std::string&)>& want, int wait_ms = 10000) {
  // The end is fixed once and the time left is worked out anew each turn, so a peer sending a byte
  // now and then cannot stretch the wait. On a timeout or close whatever has arrived is returned,
  // so callers must check the content.
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (!want(got)) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    end - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// True once a whole answer (head and a Content-Length body) is in `s`.
bool WholeAnswer(const std::string& s) {
  size_t head = s.find("\r\n\r\n");
  if (head == std::string::npos) return false;
  size_t cl = s.find("Content-Length: ");
  // Without a length in the head the head counts as the whole answer; a match beyond `head` is
  // text in the body and not a header.
  if (cl == std::string::npos || cl > head) return true;
  // 16 is the length of "Content-Length: " and 4 that of the blank line's "\r\n\r\n"; stoul stops
  // at the CR after the digits. With the head ending at 34 and a length of 2, the answer is whole
  // at 40 bytes.
  return s.size() >= head + 4 + std::stoul(s.substr(cl + 16));
}

// A whole answer, or the head of an interim "100 Continue".
bool AnswerOrContinue(const std::string& s) {
  // An interim answer has no body, so it is complete at its blank line. The real answer follows
  // later on the same connection and has to be read separately.
  if (s.rfind("HTTP/1.1 100", 0) == 0) return s.find("\r\n\r\n") != std::string::npos;
  return WholeAnswer(s);
}

// Engine and server for one test: handlers are registered on `engine`, then Start is called, then
// `base` can be used. The server is declared after the engine and so is destroyed before it.
struct Running {
  std::shared_ptr<Engine> engine = std::make_shared<Engine>();
  std::unique_ptr<Server> server;
  std::string base;
  void Start(ServerOptions o) {
    // Overrides any address in the options: port 0 lets the system pick a free one, so tests
    // running side by side do not collide.
    o.address = "127.0.0.1:0";
    server = std::make_unique<Server>(engine, o);
    ASSERT_TRUE(server->Start().ok());
    base = "http://127.0.0.1:" + std::to_string(server->port());
  }
};

// A connection that does succeed is closed again at once, so polling with this leaves none open.
bool Refuses(int port) {
  int fd = ConnectIdle(port);
  if (fd < 0) return true;
  ::close(fd);
  return false;
}

TEST(ServerStopTest, RunningRequestsWriteTheirAnswersWithinTheGrace) {
  Running r;
  Gate gate;
  std::atomic<bool> ended_early{false};
  ASSERT_FALSE(r.engine->Handle("GET", "/slow", {[&](Ctx& c) {
                     gate.Wait();
                     // Read after the gate has opened, which happens during the stop, so it tells
                     // whether the stop ended the context too early.
                     ended_early = c.context().Done();
                     c.Data(200, "text/plain", "slow answer");
                   }}));
  ServerOptions o;
  o.shutdown_timeout = 60s;  // a pass below shows the stop waited for the answer, not the grace
  r.Start(o);
  ClientResponse res;
  std::thread client([&] { res = Fetch("GET", r.base + "/slow", {}, "", 30000); });
  // The handler must be running before Stop is called; a request still on its way could be turned
  // away instead of finished.
  ASSERT_TRUE(PollUntil([&] { return gate.arrived == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  std::thread stopper([&] { r.server->Stop(); });
  // Refused connections prove that the stop has begun. Opening the gate earlier could let the
  // answer finish before it, and the test would show nothing about the grace.
  EXPECT_TRUE(PollUntil([&] { return Refuses(r.server->port()); })) << "new connections are refused at once";
  gate.Open();
  client.join();
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_EQ(res.error, "");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "slow answer");
  EXPECT_EQ(res.Header("connection"), "close");
  EXPECT_FALSE(ended_early) << "the request's context lasts through the grace";
}

// The handlers wait on nothing but their context, so the grace is bound to pass with requests
// still running.
TEST(ServerStopTest, AfterTheGraceContextsEndAndStopReturns) {
  Running r;
  std::atomic<int> waiting{0};
  std::mutex mu;
  std::string why;
  ASSERT_FALSE(r.engine->Handle("GET", "/wait", {[&](Ctx& c) {
                     ++waiting;
                     // Returns early when the context ends. The 20 seconds are a fallback so that
                     // a context that never ends fails the test instead of hanging it.
                     c.context().WaitFor(20s);
                     // Three handlers on different worker threads write the same string.
                     std::lock_guard lk(mu);
                     why = c.context().Err() ? c.context().Err().Text() : "not ended";
                     c.Data(503, "text/plain", why);
                   }}));
  r.Start({});
  // Sized before the threads start: each one writes into its own element by reference, and a
  // vector that grew would move them.
  std::vector<ClientResponse> res(3);
  std::vector<std::thread> clients;
  for (auto& x : res) clients.emplace_back([&] { x = Fetch("GET", r.base + "/wait", {}, "", 30000); });
  ASSERT_TRUE(PollUntil([&] { return waiting == 3; }));
  constexpr auto kGrace = 1000ms;
  auto t0 = std::chrono::steady_clock::now();
  Error err = r.server->Shutdown(kGrace);
  auto took = std::chrono::steady_clock::now() - t0;
  // After the joins every answer has been received, so `why` and `res` can be read without the
  // lock.
  for (auto& t : clients) t.join();
  // Two different errors are expected: Shutdown itself reports DeadlineExceeded, while the
  // requests see their contexts as Canceled. No request timeout is set, so a deadline of their own
  // cannot be the cause.
  EXPECT_TRUE(err.Is(errors::DeadlineExceeded())) << err.Text();
  EXPECT_GE(took, kGrace - 50ms);
  EXPECT_LT(took, kGrace + 6s) << "stop returns within the grace and a margin";
  EXPECT_EQ(why, errors::Canceled().Text());
  for (const auto& x : res) {
    EXPECT_EQ(x.status, 503) << x.error;
    EXPECT_EQ(x.body, errors::Canceled().Text()) << "the answer given after the end of the context is written";
  }
}

TEST(ServerStopTest, AClientGoingAwayEndsItsRequestContext) {
  Running r;
  std::atomic<int> waiting{0};
  std::atomic<bool> canceled{false};
  ASSERT_FALSE(r.engine->Handle("GET", "/wait", {[&](Ctx& c) {
                     ++waiting;
                     c.context().WaitFor(20s);
                     canceled = c.context().Err().Is(errors::Canceled());
                     c.Data(200, "text/plain", "late");
                   }}));
  ASSERT_FALSE(r.engine->Handle("GET", "/ok", {[](Ctx& c) { c.Data(200, "text/plain", "ok"); }}));
  r.Start({});
  int fd = ConnectIdle(r.server->port());
  ASSERT_GE(fd, 0);
  // Sent by hand because the test has to close the connection in the middle of the request, once
  // the handler is known to be waiting.
  SendAll(fd, "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(PollUntil([&] { return waiting == 1; }));
  ::close(fd);
  EXPECT_TRUE(PollUntil([&] { return canceled.load(); })) << "the handler's context ends with its client";
  // The server goes on serving other clients.
  EXPECT_EQ(Fetch("GET", r.base + "/ok").status, 200);
}

TEST(ServerStopTest, KeepAliveOffClosesIdleConnectionsAndEveryAnswer) {
  Running r;
  ASSERT_FALSE(r.engine->Handle("GET", "/ok", {[](Ctx& c) { c.Data(200, "text/plain", "ok"); }}));
  r.Start({});
  int idle = ConnectIdle(r.server->port());
  ASSERT_GE(idle, 0);
  // While keep-alive is on the answer carries no Connection header; the same request further down
  // must then say "close".
  EXPECT_EQ(Fetch("GET", r.base + "/ok").Header("connection"), "");
  // That answer came on a later connection, so the idle one has been taken up before it.
  r.server->SetKeepAlivesEnabled(false);
  EXPECT_TRUE(ClosedByPeer(idle, 5000));
  ::close(idle);
  auto res = Fetch("GET", r.base + "/ok");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("connection"), "close");
}

// User and system time of the whole process, so the server's threads are counted wherever a loop
// might spin.
double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The descriptor of the socket listening on the port.
int ListenerOf(int port) {
  // The server does not hand out its listening socket, so the process's own descriptors are
  // searched. The result still belongs to the server and must not be closed by the caller.
  int found = -1;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      int fd = std::atoi(e->d_name);
      sockaddr_in a{};
      socklen_t len = sizeof a;
      int listening = 0;
      socklen_t ilen = sizeof listening;
      // "." and ".." turn into 0 through atoi and are skipped with the standard streams. Accepted
      // connections share the listener's local port, so SO_ACCEPTCONN is what tells the two apart.
      if (fd > 2 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
          ntohs(a.sin_port) == port && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ilen) == 0 &&
          listening) {
        found = fd;
      }
    }
    ::closedir(d);
  }
  return found;
}

// Binds port 0, reads back the number the kernel chose and lets it go, so the number is a good
// guess and not a reservation.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Every accept failing at once, as when the process is out of descriptors. (Running out for
// real cannot be done here: the sanitisers need descriptors of their own to check calls.) A
// listening socket shut down for reading fails each accept at once until it listens again.
TEST(ServerAcceptTest, FailingAcceptsPauseAndAreLoggedOncePerBurst) {
  // The sink is in place before the server starts, so no line about a failing accept can be
  // missed.
  auto log = std::make_shared<testsupport::LogCapture>();
  logger::SetSink(log, logger::InfoLevel);
  auto e = std::make_shared<Engine>();
  ASSERT_FALSE(e->Handle("GET", "/ok", {[](Ctx& c) { c.Data(200, "text/plain", "ok"); }}));
  ServerOptions o;
  // A port named in the address stays bound across the shutdown below (one the system picks
  // for port 0 is given up). Free when picked, it may be taken before the bind by another test
  // process: then a new one is picked.
  std::unique_ptr<Server> started;
  int port = 0;
  for (int tries = 0; tries < 5 && !started; ++tries) {
    port = FreePort();
    o.address = "127.0.0.1:" + std::to_string(port);
    started = std::make_unique<Server>(e, o);
    // Dropping the server that failed to bind keeps the loop going with another port, five tries
    // in all.
    if (!started->Start().ok()) started.reset();
  }
  ASSERT_TRUE(started) << "no free port could be bound";
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(Fetch("GET", base + "/ok").status, 200);
  int lfd = ListenerOf(port);
  ASSERT_GE(lfd, 0);
  ASSERT_EQ(::shutdown(lfd, SHUT_RD), 0);

  bool failed = PollUntil([&] { return log->Count(logger::Level::kError, "接受连接失败") > 0; });
  double cpu0 = CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  // A span of wall time is what the measure needs: a loop re-arming at once burns it all.
  std::this_thread::sleep_for(1s);
  double cpu = CpuSeconds() - cpu0;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(failed) << "the failing accept is logged";
  // Over about one second of wall time this allows roughly a quarter second of CPU; a loop
  // retrying without a pause would use close to the whole second on one thread.
  EXPECT_LT(cpu, 0.25 * wall) << "the accept loop pauses between failures";

  ASSERT_EQ(::listen(lfd, 128), 0);
  // Polled, since the server may still be in a pause of up to a second when the socket starts to
  // listen again.
  EXPECT_TRUE(PollUntil([&] { return Fetch("GET", base + "/ok", {}, "", 1000).status == 200; }))
      << "accepting resumes";
  EXPECT_EQ(log->Count(logger::Level::kError, "接受连接失败"), 1) << "one line for the whole burst";
  EXPECT_EQ(log->Count(logger::Level::kInfo, "恢复接受连接"), 1);
}

TEST(ServerAcceptTest, AtTheConnectionBoundFurtherClientsWaitUntilOneCloses) {
  Running r;
  ASSERT_FALSE(r.engine->Handle("GET", "/ok", {[](Ctx& c) { c.Data(200, "text/plain", "ok"); }}));
  ServerOptions o;
  // The two idle connections below use up the bound, so the third client is the first that has to
  // wait.
  o.max_connections = 2;
  r.Start(o);
  int a = ConnectIdle(r.server->port());
  int b = ConnectIdle(r.server->port());
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  int c = ConnectIdle(r.server->port());  // completes in the listen queue
  ASSERT_GE(c, 0);
  SendAll(c, "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  // 300 ms is far below the default header timeout of 5 s, after which the silent connections
  // would be closed and make room by themselves.
  EXPECT_EQ(ReadUntil(c, WholeAnswer, 300), "") << "a third connection is not taken up";
  ::close(a);
  // The request was sent while the client was still waiting; it stays in the socket's buffer and
  // is answered once the closed connection has made room, without being sent again.
  std::string answer = ReadUntil(c, WholeAnswer);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  ::close(b);
  ::close(c);
}

// An engine with an echo route and a not-found answer, as the service has them.
void EchoRoutes(Engine& e) {
  e.NoRoute({[](Ctx& c) { c.Data(404, "text/plain", "no route"); }});
  // Answers with the size of the body and not its bytes, so "hello" gives "5".
  ASSERT_FALSE(e.Handle("POST", "/echo", {[](Ctx& c) { c.Data(200, "text/plain", std::to_string(c.request().body.size())); }}));
}

TEST(ServerBodyTest, OnlyKnownRoutesReadBodies) {
  Running r;
  EchoRoutes(*r.engine);
  r.Start({});
  // `closes` is true where a body was announced but not read: the server could not tell where the
  // next request starts on that connection. An unknown route with a length of 0 leaves nothing
  // unread and keeps its connection. The 10000000 bytes announced are below the default body
  // limit, so a 413 does not get in the way.
  struct Case {
    std::string request;
    std::string answer_begins;
    bool closes;
  } cases[] = {
      // The body is never sent: the answer comes from the header alone.
      {"POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n", "HTTP/1.1 404", true},
      {"POST /nowhere HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 404", true},
      {"POST /echo/ HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n", "HTTP/1.1 307", true},
      {"POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 404", true},
      // Known routes read their bodies, after "100 Continue" when the client asks for it.
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 200", false},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 100 Continue", false},
      {"POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 404", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    int fd = ConnectIdle(r.server->port());
    ASSERT_GE(fd, 0);
    SendAll(fd, c.request);
    std::string got = ReadUntil(fd, AnswerOrContinue);
    EXPECT_EQ(got.rfind(c.answer_begins, 0), 0u) << got;
    // Now the client may send the body it held back. `got` is then read afresh, so the check below
    // sees the final answer and not the interim one.
    if (got.rfind("HTTP/1.1 100", 0) == 0) {
      SendAll(fd, "hello");
      got = ReadUntil(fd, WholeAnswer);
      EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    }
    if (c.closes) {
      EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
      EXPECT_TRUE(ClosedByPeer(fd, 5000)) << "the unread body ends the connection";
    } else {
      EXPECT_EQ(got.find("Connection: close"), std::string::npos) << got;
    }
    ::close(fd);
  }
}

}  // namespace
}  // namespace velqor::web
