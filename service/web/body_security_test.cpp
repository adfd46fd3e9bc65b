// What a client can hold of the server's body budget: a body must keep arriving, and one
// client address holds at most its share.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "service/web/http_client.h"
#include "testsupport/sockets.h"
#include "service/web/web.h"
#include "testsupport/poll.h"

namespace velqor::web {
namespace {

using namespace std::chrono_literals;
using namespace velqor::testsupport;
using testsupport::PollUntil;

struct Running {
  std::shared_ptr<Engine> engine = std::make_shared<Engine>();
  std::unique_ptr<Server> server;
  std::string base;
  explicit Running(ServerOptions o) {
    engine->NoRoute({[](Ctx& c) { c.Data(404, "text/plain", "no route"); }});
    EXPECT_FALSE(engine->Handle("POST", "/echo", {[](Ctx& c) {
      c.Data(200, "text/plain", std::to_string(c.request().body.size()));
    }}));
    o.address = "127.0.0.1:0";
    server = std::make_unique<Server>(engine, o);
    EXPECT_TRUE(server->Start().ok());
    base = "http://127.0.0.1:" + std::to_string(server->port());
  }
  int port() const { return server->port(); }
  size_t held() const { return server->body_memory_held(); }
};

// A body that stops arriving ends its connection after the grace and the time its bytes
// earned, well before the read timeout, and what it held goes back.
TEST(ServerBodyArrivalTest, ABodyThatStopsArrivingEndsItsConnection) {
  ServerOptions o;
  o.read_timeout = 120s;       // far beyond the test's bound: only the arrival bound can end it
  o.body_grace = 300ms;
  o.body_min_rate = 100000;    // 2000 bytes earn 20 ms
  Running r(o);
  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {
      {"header alone", PostHead("/echo", 5000)},
      {"part of the body", PostHead("/echo", 5000) + std::string(2000, 'a')},
      {"after 100 Continue", PostHead("/echo", 5000, "Expect: 100-continue\r\n")},
      {"part of a chunked body",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" + std::string(2000, 'c') + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ConnectFrom(r.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.sent));
    EXPECT_TRUE(ClosedByPeer(fd, 15000)) << "the connection outlived its body's time";
    ::close(fd);
    EXPECT_TRUE(PollUntil([&] { return r.held() == 0; })) << r.held();
  }
  // A body that arrives at once is untouched by the bound.
  auto whole = Fetch("POST", r.base + "/echo", {}, std::string(50000, 'b'));
  EXPECT_EQ(whole.status, 200) << whole.error;
  EXPECT_EQ(whole.body, "50000");
}

// One client address (here 127.0.0.2) holds at most its share: its next body is refused while
// another address is still served from the rest of the budget.
TEST(ServerBodyShareTest, OneClientAddressHoldsAtMostItsShare) {
  ServerOptions o;
  o.body_memory_limit = 1 << 20;
  o.body_memory_per_client = 400000;
  o.body_grace = 60s;
  Running r(o);
  int a = ConnectFrom(r.port(), "127.0.0.2");
  if (a < 0) GTEST_SKIP() << "no second loopback address";
  ASSERT_TRUE(SendAll(a, PostHead("/echo", 350000) + std::string(349999, 'a')));
  ASSERT_TRUE(PollUntil([&] { return r.held() == 349999; })) << r.held();

  int b = ConnectFrom(r.port(), "127.0.0.2");
  ASSERT_GE(b, 0);
  SendAll(b, PostHead("/echo", 100000) + std::string(100000, 'b'));
  std::string refused = ReadUntil(b);
  EXPECT_EQ(StatusOf(refused), 503) << refused.substr(0, 200);
  EXPECT_TRUE(ClosedByPeer(b, 5000));
  ::close(b);

  auto other = Fetch("POST", r.base + "/echo", {}, std::string(300000, 'c'));
  EXPECT_EQ(other.status, 200) << other.error;
  EXPECT_EQ(other.body, "300000");

  ASSERT_TRUE(SendAll(a, "a"));
  std::string done = ReadUntil(a);
  EXPECT_EQ(StatusOf(done), 200) << done.substr(0, 200);
  EXPECT_NE(done.find("\r\n\r\n350000"), std::string::npos) << done.substr(0, 200);
  ::close(a);
  EXPECT_TRUE(PollUntil([&] { return r.held() == 0; })) << r.held();
}

}  // namespace
}  // namespace velqor::web
