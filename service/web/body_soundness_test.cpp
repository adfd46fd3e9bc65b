// The server's body budget: a request is charged as its body arrives, the charge goes back on
// every way a request ends, a body that could never fit is 413, and the memory hand-back after
// a spike runs on a worker, one at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "service/web/http_client.h"
#include "testsupport/sockets.h"
#include "service/web/web.h"
#include "testsupport/gate.h"
#include "testsupport/poll.h"

namespace velqor::web {
namespace {

using namespace std::chrono_literals;
using namespace velqor::testsupport;
using testsupport::Gate;
using testsupport::PollUntil;

struct Running {
  std::shared_ptr<Engine> engine = std::make_shared<Engine>();
  std::unique_ptr<Server> server;
  std::string base;
  Gate gate;  // /gate waits here
  explicit Running(ServerOptions o) {
    engine->NoRoute({[](Ctx& c) { c.Data(404, "text/plain", "no route"); }});
    EXPECT_FALSE(engine->Handle("POST", "/echo", {[](Ctx& c) {
      c.Data(200, "text/plain", std::to_string(c.request().body.size()));
    }}));
    EXPECT_FALSE(engine->Handle("POST", "/throw", {[](Ctx&) { throw std::runtime_error("boom"); }}));
    EXPECT_FALSE(engine->Handle("POST", "/gate", {[this](Ctx& c) {
      gate.Wait();
      c.Data(200, "text/plain", "opened");
    }}));
    o.address = "127.0.0.1:0";
    server = std::make_unique<Server>(engine, o);
    EXPECT_TRUE(server->Start().ok());
    base = "http://127.0.0.1:" + std::to_string(server->port());
  }
  int port() const { return server->port(); }
  size_t held() const { return server->body_memory_held(); }
};

// The charge is what has arrived (times the hold factor), not what the header announced; it
// is held until the answer is made.
TEST(ServerBodyBudgetTest, TheChargeGrowsWithWhatHasArrived) {
  ServerOptions o;
  o.body_memory_limit = 1 << 20;  // 1048576
  o.body_memory_per_client = 1 << 20;
  o.body_hold_factor = 2;
  o.body_grace = 60s;
  o.body_reserve = 1;  // next to none: large bodies may take the whole budget, as the sums below do
  Running r(o);
  int a = ConnectFrom(r.port());
  ASSERT_GE(a, 0);
  ASSERT_TRUE(SendAll(a, PostHead("/echo", 400000, "Expect: 100-continue\r\n")));
  ASSERT_EQ(StatusOf(ReadUntil(a, AnswerOrContinue)), 100);
  EXPECT_EQ(r.held(), 0u) << "a header alone holds nothing";
  ASSERT_TRUE(SendAll(a, std::string(100000, 'a')));
  ASSERT_TRUE(PollUntil([&] { return r.held() == 200000; })) << r.held();

  // 800000 more fit beside A's 200000; 1000000 more do not, though they would fit alone.
  auto fits = Fetch("POST", r.base + "/echo", {}, std::string(400000, 'b'));
  EXPECT_EQ(fits.status, 200) << fits.error;
  int over = ConnectFrom(r.port());
  ASSERT_GE(over, 0);
  SendAll(over, PostHead("/echo", 500000) + std::string(500000, 'c'));
  std::string refused = ReadUntil(over);
  EXPECT_EQ(StatusOf(refused), 503) << refused.substr(0, 200);
  ::close(over);
  EXPECT_EQ(r.held(), 200000u);

  ASSERT_TRUE(SendAll(a, std::string(300000, 'a')));
  std::string done = ReadUntil(a);
  EXPECT_NE(done.find("\r\n\r\n400000"), std::string::npos) << done.substr(0, 200);
  ::close(a);
  EXPECT_TRUE(PollUntil([&] { return r.held() == 0; })) << r.held();
}

// Every way a request ends gives its share back.
TEST(ServerBodyBudgetTest, TheChargeIsReleasedOnEveryPath) {
  ServerOptions o;
  o.body_memory_limit = 1 << 20;
  o.body_memory_per_client = 1 << 20;
  o.body_grace = 60s;
  o.body_reserve = 1;  // next to none: large bodies may take the whole budget, as the sums below do
  Running r(o);
  struct Case {
    const char* name;
    std::string sent;
    int status;          // the answer expected
    bool client_closes;  // the client goes away after sending instead
  } cases[] = {
      {"answered", PostHead("/echo", 300000) + std::string(300000, 'a'), 200, false},
      {"handler throws", PostHead("/throw", 300000) + std::string(300000, 'a'), 500, false},
      {"client leaves mid-body", PostHead("/echo", 300000) + std::string(150000, 'a'), 0, true},
      {"over the budget mid-body", PostHead("/echo", 1000000) + std::string(1000000, 'a'), 503, false},
      {"malformed chunk", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" +
                              std::string(16, 'a') + "\r\nzz\r\n", 400, false},
  };
  // A takes most of the budget, so that "over the budget" is refused mid-body.
  int a = ConnectFrom(r.port());
  ASSERT_GE(a, 0);
  ASSERT_TRUE(SendAll(a, PostHead("/echo", 300000) + std::string(299999, 'a')));
  ASSERT_TRUE(PollUntil([&] { return r.held() == 299999; })) << r.held();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ConnectFrom(r.port());
    ASSERT_GE(fd, 0);
    SendAll(fd, c.sent);
    if (c.client_closes) {
      ASSERT_TRUE(PollUntil([&] { return r.held() > 299999; })) << "the part sent was charged";
    } else {
      std::string got = ReadUntil(fd);
      EXPECT_EQ(StatusOf(got), c.status) << got.substr(0, 200);
    }
    ::close(fd);
    EXPECT_TRUE(PollUntil([&] { return r.held() == 299999; })) << r.held();
  }

  // A client that goes away while its handler runs: the share goes when the handler returns.
  int g = ConnectFrom(r.port());
  ASSERT_GE(g, 0);
  ASSERT_TRUE(SendAll(g, PostHead("/gate", 200000) + std::string(200000, 'g')));
  ASSERT_TRUE(PollUntil([&] { return r.gate.arrived.load() == 1; }));
  EXPECT_EQ(r.held(), 499999u);
  ::close(g);
  r.gate.Open();
  EXPECT_TRUE(PollUntil([&] { return r.held() == 299999; })) << r.held();

  ::close(a);
  EXPECT_TRUE(PollUntil([&] { return r.held() == 0; })) << r.held();
}

// A body whose charge could never fit, beside nothing else, is 413 (a 503 is tried again for
// ever), from its header when it announces its length; one that just fits is served.
TEST(ServerBodyBudgetTest, ABodyThatCouldNeverFitIs413) {
  ServerOptions o;
  o.body_memory_limit = 1200000;
  o.body_memory_per_client = 900000;
  o.body_hold_factor = 3;
  Running r(o);
  struct Case {
    const char* name;
    std::string head;
    std::string body;  // sent only after a "100 Continue"
    int status;
  } cases[] = {
      {"just fits the client's share", PostHead("/echo", 300000, "Expect: 100-continue\r\n"), std::string(300000, 'a'),
       200},
      {"over the client's share", PostHead("/echo", 300001, "Expect: 100-continue\r\n"), "", 413},
      {"over the whole budget", PostHead("/echo", 500000, "Expect: 100-continue\r\n"), "", 413},
      {"chunked, growing over",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n50000\r\n" + std::string(0x50000, 'c') +
           "\r\n",
       "", 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ConnectFrom(r.port());
    ASSERT_GE(fd, 0);
    SendAll(fd, c.head);
    std::string got = ReadUntil(fd, AnswerOrContinue);
    if (StatusOf(got) == 100) {
      SendAll(fd, c.body);
      got = ReadUntil(fd);
    }
    EXPECT_EQ(StatusOf(got), c.status) << got.substr(0, 200);
    if (c.status == 413) {
      EXPECT_NE(got.find("Connection: close"), std::string::npos) << got.substr(0, 200);
      EXPECT_TRUE(ClosedByPeer(fd, 5000));
    }
    ::close(fd);
    EXPECT_TRUE(PollUntil([&] { return r.held() == 0; })) << r.held();
  }
}

// The hand-back of freed memory after a spike runs on a worker: a slow one leaves the io
// thread serving. Spikes over while one waits to run are handed back by that one.
TEST(ServerTrimTest, TheHandBackRunsOnAWorkerOneAtATime) {
  Gate trim_gate;
  std::atomic<int> trims{0};
  ServerOptions o;
  o.io_threads = 1;
  o.trim_after = 1000;
  o.trim_memory = [&] {
    ++trims;
    trim_gate.Wait();
  };
  Running r(o);
  // A body that leaves mid-way is released on the io thread.
  auto leave = [&] {
    int fd = ConnectFrom(r.port());
    ASSERT_GE(fd, 0);
    SendAll(fd, PostHead("/echo", 5000) + std::string(2000, 'a'));
    ASSERT_TRUE(PollUntil([&] { return r.held() > 0; }));
    ::close(fd);
    ASSERT_TRUE(PollUntil([&] { return r.held() == 0; }));
  };
  leave();
  ASSERT_TRUE(PollUntil([&] { return trims.load() == 1; }));
  // The trim is blocked; the one io thread still reads and answers, and later spikes queue
  // one trim more at most.
  for (int i = 0; i < 3; ++i) {
    auto served = Fetch("POST", r.base + "/echo", {}, std::string(2000, 'b'), 5000);
    EXPECT_EQ(served.status, 200) << served.error;
    leave();
  }
  EXPECT_EQ(trims.load(), 1);
  trim_gate.Open();
  EXPECT_TRUE(PollUntil([&] { return trims.load() == 2; })) << trims.load();
  leave();
  EXPECT_TRUE(PollUntil([&] { return trims.load() == 3; })) << trims.load();
}

}  // namespace
}  // namespace velqor::web
