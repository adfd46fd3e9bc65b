// What one caller can hold of the server: a body that stops arriving, the part of the body
// budget large bodies cannot take, whose share a request behind a proxy is charged to, idle
// connections, and request framing that leaves a body's end unknown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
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
  std::atomic<int> served{0};
  explicit Running(ServerOptions o) {
    engine->NoRoute({[](Ctx& c) { c.Data(404, "text/plain", "no route"); }});
    EXPECT_FALSE(engine->Handle("POST", "/echo", {[this](Ctx& c) {
      ++served;
      c.Data(200, "text/plain", std::to_string(c.request().body.size()));
    }}));
    EXPECT_FALSE(engine->Handle("GET", "/ok", {[this](Ctx& c) {
      ++served;
      c.Data(200, "text/plain", "ok");
    }}));
    o.address = "127.0.0.1:0";
    server = std::make_unique<Server>(engine, o);
    EXPECT_TRUE(server->Start().ok());
    base = "http://127.0.0.1:" + std::to_string(server->port());
  }
  int port() const { return server->port(); }
  size_t held() const { return server->body_memory_held(); }
};

// A POST of a whole body from `from`; the answer's status, 0 when none came.
int PostFrom(int port, const char* from, size_t length, const std::string& extra = "") {
  int fd = ConnectFrom(port, from);
  if (fd < 0) return -1;
  SendAll(fd, PostHead("/echo", length, extra) + std::string(length, 'p'));
  int status = StatusOf(ReadUntil(fd));
  ::close(fd);
  return status;
}

// What follows an interim "100 Continue" in `s`.
std::string Final(const std::string& s) {
  if (s.rfind("HTTP/1.1 100", 0) != 0) return s;
  size_t end = s.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : s.substr(end + 4);
}

// A body cut by its bounds: answered 408 with the connection closing, and then closed.
void ExpectCutWith408(int fd) {
  std::string got = Final(ReadUntil(fd, [](const std::string& s) { return WholeAnswer(Final(s)); }, 8000));
  EXPECT_EQ(StatusOf(got), 408) << got.substr(0, 200);
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got.substr(0, 200);
  EXPECT_TRUE(ClosedByPeer(fd, 8000)) << "a cut body kept its connection";
}

// True when loopback addresses other than 127.0.0.1 can be bound.
bool SecondLoopback() {
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
  bool ok = ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(probe);
  return ok;
}

// A body that receives nothing for the stall time is answered 408 and its connection ends,
// however much time its bytes earned; one whose parts keep coming is read whole even when it
// takes longer. The bounds follow the server's clock: the test moves it.
TEST(ServerBodyStallTest, ABodyThatStopsArrivingIsClosedOneThatKeepsArrivingIsRead) {
  auto clock = std::make_shared<ManualClock>();
  ServerOptions o;
  o.clock = clock;
  // The other bounds are far beyond the test: only the stall bound can end a connection, and
  // only by the clock, since the test takes seconds of real time at most.
  o.read_timeout = 24h;
  o.header_timeout = 24h;
  o.body_grace = 24h;
  o.body_stall_timeout = 60s;
  o.body_stall_bytes = 1000;
  Running r(o);
  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {
      {"most of the body", PostHead("/echo", 200001) + std::string(200000, 'a')},
      {"after 100 Continue", PostHead("/echo", 5000, "Expect: 100-continue\r\n")},
      {"most of a chunked body",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n30d41\r\n" + std::string(200001, 'c')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ConnectFrom(r.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.sent));
    // The interim answer comes at once; the final one only once the stall bound has passed.
    if (c.sent.find("100-continue") != std::string::npos) {
      std::string cont = ReadUntil(fd, AnswerOrContinue);
      ASSERT_EQ(cont.rfind("HTTP/1.1 100", 0), 0u) << cont.substr(0, 200);
    }
    // Stall periods pass until the server answers.
    int periods = 0;
    EXPECT_TRUE(PollUntil([&] {
      clock->Advance(o.body_stall_timeout);
      ++periods;
      pollfd answered{fd, POLLIN, 0};
      return ::poll(&answered, 1, 20) > 0 || periods >= 100;
    }, 60s, 1ms) && periods < 100) << "a stalled body kept its connection";
    ExpectCutWith408(fd);
    ::close(fd);
    EXPECT_TRUE(PollUntil([&] { return r.held() == 0; })) << r.held();
  }

  int fd = ConnectFrom(r.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, PostHead("/echo", 8 * 1000)));
  const auto started = clock->Now();
  for (size_t i = 0; i < 8; ++i) {
    // Paced: each part comes within the stall time of the one before, the whole takes longer.
    ASSERT_TRUE(PollUntil([&] { return r.held() == i * 1000; }, 60s, 1ms)) << r.held();
    clock->Advance(50s);
    ASSERT_TRUE(SendAll(fd, std::string(1000, 'k')));
  }
  std::string got = ReadUntil(fd);
  EXPECT_GT(clock->Now() - started, o.body_stall_timeout);
  EXPECT_EQ(StatusOf(got), 200) << got.substr(0, 200);
  EXPECT_NE(got.find("\r\n\r\n8000"), std::string::npos) << got.substr(0, 200);
  ::close(fd);
}

// A body must gain its bytes in every window: one trickled below that rate is closed although
// bytes keep coming, one at the rate is read whole.
TEST(ServerBodyStallTest, ABodyTrickledBelowTheRateIsClosed) {
  ServerOptions o;
  o.read_timeout = 120s;
  o.body_grace = 120s;
  o.body_stall_timeout = 400ms;
  o.body_stall_bytes = 1000;
  Running r(o);
  struct Case {
    const char* name;
    size_t part;  // sent every 50 ms
    bool read;
  } cases[] = {{"10 bytes a time, 80 in a window", 10, false}, {"1000 bytes a time, a window's bytes in each", 1000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ConnectFrom(r.port());
    ASSERT_GE(fd, 0);
    const size_t length = 8000;
    ASSERT_TRUE(SendAll(fd, PostHead("/echo", length)));
    size_t sent = 0;
    bool closed = false;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (sent < length && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
      pollfd answered{fd, POLLIN, 0};  // before the whole body, only a refusal or a close
      if (::poll(&answered, 1, 0) > 0 || !SendAll(fd, std::string(c.part, 't'))) {
        closed = true;
        break;
      }
      sent += c.part;
    }
    if (c.read) {
      std::string got = ReadUntil(fd);
      EXPECT_EQ(StatusOf(got), 200) << got.substr(0, 200);
      EXPECT_NE(got.find("\r\n\r\n8000"), std::string::npos) << got.substr(0, 200);
    } else {
      EXPECT_TRUE(closed) << "a trickled body kept its connection for " << sent << " bytes";
      EXPECT_LT(sent, length / 2);
      ExpectCutWith408(fd);
    }
    ::close(fd);
    EXPECT_TRUE(PollUntil([&] { return r.held() == 0; })) << r.held();
  }
}

// Large bodies fill the budget only up to its reserve: a small request is still served at
// once, while another large one is refused until room is made.
TEST(ServerBodyReserveTest, SmallRequestsAreServedWhileLargeOnesFillTheRest) {
  if (!SecondLoopback()) GTEST_SKIP() << "no second loopback address";
  ServerOptions o;
  o.body_memory_limit = 1 << 20;  // reserve 128 KiB; requests over 16 KiB count as large
  o.body_memory_per_client = 600000;
  o.body_grace = 60s;
  o.body_stall_timeout = 60s;
  Running r(o);
  const size_t large_room = (1 << 20) - (1 << 17);
  int a = ConnectFrom(r.port(), "127.0.0.2");
  ASSERT_GE(a, 0);
  ASSERT_TRUE(SendAll(a, PostHead("/echo", 500001) + std::string(500000, 'a')));
  ASSERT_TRUE(PollUntil([&] { return r.held() == 500000; })) << r.held();
  int b = ConnectFrom(r.port(), "127.0.0.3");
  ASSERT_GE(b, 0);
  ASSERT_TRUE(SendAll(b, PostHead("/echo", large_room - 500000 + 1) + std::string(large_room - 500000, 'b')));
  ASSERT_TRUE(PollUntil([&] { return r.held() == large_room; })) << r.held();

  EXPECT_EQ(PostFrom(r.port(), "127.0.0.4", 16000), 200) << "a small request waits for large ones";
  EXPECT_EQ(PostFrom(r.port(), "127.0.0.4", 40000), 503) << "a large request took the reserve";
  EXPECT_EQ(r.held(), large_room);

  ::close(b);
  ASSERT_TRUE(PollUntil([&] { return r.held() == 500000; })) << r.held();
  EXPECT_EQ(PostFrom(r.port(), "127.0.0.4", 40000), 200) << "room made for large requests";
  ::close(a);
  EXPECT_TRUE(PollUntil([&] { return r.held() == 0; })) << r.held();
}

// Small bodies of two clients fill the part of the budget outside the reserve, but the reserve
// serves only clients that hold little: a third client's small request is served, while the
// two get no more of it.
TEST(ServerBodyReserveTest, SmallBodiesOfFewClientsLeaveTheReserveToOthers) {
  if (!SecondLoopback()) GTEST_SKIP() << "no second loopback address";
  ServerOptions o;
  o.body_memory_limit = 1 << 20;  // reserve 128 KiB; requests over 16 KiB count as large
  o.body_memory_per_client = 600000;
  o.body_grace = 60s;
  o.body_stall_timeout = 60s;
  Running r(o);
  const size_t each = 16000;  // small
  std::vector<int> fds;
  for (int i = 0; i < 66; ++i) {  // more than the whole budget, each client within its share
    int fd = ConnectFrom(r.port(), i % 2 ? "127.0.0.3" : "127.0.0.2");
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_TRUE(SendAll(fd, PostHead("/echo", each + 1) + std::string(each, 's')));
  }
  // Every body is held or refused.
  size_t refused = 0;
  ASSERT_TRUE(PollUntil([&] {
    refused = 0;
    for (int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      refused += ::poll(&p, 1, 0) > 0 ? 1 : 0;
    }
    return refused + r.held() / each == fds.size();
  }, 30s)) << refused << " refused, " << r.held() << " held";
  EXPECT_LE(r.held(), (1u << 20) - (1u << 17)) << "two clients took the reserve";
  EXPECT_EQ(PostFrom(r.port(), "127.0.0.4", 16000), 200) << "the reserve had no room for a third client";
  EXPECT_EQ(PostFrom(r.port(), "127.0.0.2", 16000), 503) << "a client holding much was served from the reserve";
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(PollUntil([&] { return r.held() == 0; })) << r.held();
}

// Behind a trusted proxy the client it names has the share: the proxy's own X-Real-Ip, else
// the last forwarded address that is not a proxy, since a client can write the ones before it;
// a hop may carry a port. From any other peer, the peer is the client whatever it forwards.
TEST(ServerBodyShareTest, ATrustedProxysClientsHaveShares) {
  if (!SecondLoopback()) GTEST_SKIP() << "no second loopback address";
  ServerOptions o;
  o.body_memory_limit = 4 << 20;
  o.body_memory_per_client = 300000;
  o.body_grace = 60s;
  o.body_stall_timeout = 60s;
  o.trusted_proxies = {"127.0.0.2", "127.0.0.5"};
  Running r(o);
  struct Side {
    const char* from;
    std::string headers;
  };
  struct Case {
    const char* name;
    Side holder, next;
    int status;  // the next request's: 200 with a share of its own, 503 in the holder's
  } cases[] = {
      {"two clients of the proxy", {"127.0.0.2", "X-Forwarded-For: 10.0.0.1\r\n"},
       {"127.0.0.2", "X-Forwarded-For: 10.0.0.2\r\n"}, 200},
      {"one client of the proxy", {"127.0.0.2", "X-Forwarded-For: 10.0.0.1\r\n"},
       {"127.0.0.2", "X-Forwarded-For: 10.0.0.1\r\n"}, 503},
      {"the client writes the first hop", {"127.0.0.2", "X-Forwarded-For: 6.6.6.6, 10.0.0.1\r\n"},
       {"127.0.0.2", "X-Forwarded-For: 7.7.7.7, 10.0.0.1\r\n"}, 503},
      {"two proxies in a row", {"127.0.0.2", "X-Forwarded-For: 10.0.0.1, 127.0.0.5\r\n"},
       {"127.0.0.2", "X-Forwarded-For: 10.0.0.1\r\n"}, 503},
      {"the real address", {"127.0.0.2", "X-Real-Ip: 10.0.0.5\r\n"}, {"127.0.0.2", "X-Real-Ip: 10.0.0.6\r\n"}, 200},
      {"a forwarded client is the same one direct", {"127.0.0.2", "X-Forwarded-For: 127.0.0.4\r\n"},
       {"127.0.0.4", ""}, 503},
      {"an untrusted peer forwards", {"127.0.0.3", "X-Forwarded-For: 10.0.0.1\r\n"},
       {"127.0.0.3", "X-Forwarded-For: 10.0.0.2\r\n"}, 503},
      {"an unreadable hop", {"127.0.0.2", "X-Forwarded-For: nonsense\r\n"}, {"127.0.0.2", "X-Forwarded-For: other\r\n"},
       503},
      // The proxy's own header counts before what the client forwarded to it.
      {"the proxy's real address beside the client's forwarding",
       {"127.0.0.2", "X-Real-Ip: 10.0.0.5\r\nX-Forwarded-For: 6.6.6.6\r\n"},
       {"127.0.0.2", "X-Forwarded-For: 7.7.7.7\r\nX-Real-Ip: 10.0.0.5\r\n"}, 503},
      {"the real address names a proxy", {"127.0.0.2", "X-Real-Ip: 127.0.0.5\r\nX-Forwarded-For: 10.0.0.1\r\n"},
       {"127.0.0.2", "X-Real-Ip: 127.0.0.5\r\nX-Forwarded-For: 10.0.0.2\r\n"}, 200},
      {"hops with ports", {"127.0.0.2", "X-Forwarded-For: 10.0.0.1:5678\r\n"},
       {"127.0.0.2", "X-Forwarded-For: 10.0.0.2:5678\r\n"}, 200},
      {"one client with and without a port", {"127.0.0.2", "X-Forwarded-For: 10.0.0.1:5678\r\n"},
       {"127.0.0.2", "X-Forwarded-For: 10.0.0.1\r\n"}, 503},
      {"bracketed IPv6 hops with ports", {"127.0.0.2", "X-Forwarded-For: [2001:db8::1]:80\r\n"},
       {"127.0.0.2", "X-Forwarded-For: [2001:db8:0:1::1]:80\r\n"}, 200},
      {"bare IPv6 hops", {"127.0.0.2", "X-Forwarded-For: 2001:db8::1\r\n"},
       {"127.0.0.2", "X-Forwarded-For: 2001:db8:0:1::1\r\n"}, 200},
      {"a port that is no number", {"127.0.0.2", "X-Forwarded-For: 10.0.0.1:http\r\n"},
       {"127.0.0.2", "X-Forwarded-For: 10.0.0.2:http\r\n"}, 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int holder = ConnectFrom(r.port(), c.holder.from);
    ASSERT_GE(holder, 0);
    ASSERT_TRUE(SendAll(holder, PostHead("/echo", 250001, c.holder.headers) + std::string(250000, 'h')));
    ASSERT_TRUE(PollUntil([&] { return r.held() == 250000; })) << r.held();
    EXPECT_EQ(PostFrom(r.port(), c.next.from, 100000, c.next.headers), c.status);
    ::close(holder);
    ASSERT_TRUE(PollUntil([&] { return r.held() == 0; })) << r.held();
  }
}

// Idle connections from one address hold at most its share of the connection bound, so
// another caller is answered at once; a trusted proxy, which carries many callers, is not held
// to it.
TEST(ServerConnectionShareTest, OneAddressHoldsAtMostItsShareOfTheBound) {
  if (!SecondLoopback()) GTEST_SKIP() << "no second loopback address";
  ServerOptions o;
  o.max_connections = 6;
  o.max_connections_per_client = 2;
  o.header_timeout = 60s;
  o.read_timeout = 60s;
  o.trusted_proxies = {"127.0.0.3"};
  Running r(o);
  std::vector<int> idle;
  for (int i = 0; i < 10; ++i) {
    int fd = ConnectFrom(r.port(), "127.0.0.2");
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  auto answer = Fetch("GET", r.base + "/ok", {}, "", 3000);
  EXPECT_EQ(answer.status, 200) << answer.error;
  int open = 0;
  for (int fd : idle) open += ClosedByPeer(fd, 200) ? 0 : 1;
  EXPECT_EQ(open, 2);
  for (int fd : idle) ::close(fd);

  std::vector<int> proxied;
  for (int i = 0; i < 4; ++i) {
    int fd = ConnectFrom(r.port(), "127.0.0.3");
    ASSERT_GE(fd, 0);
    proxied.push_back(fd);
  }
  for (int fd : proxied) {
    SendAll(fd, "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(StatusOf(ReadUntil(fd)), 200);
    ::close(fd);
  }
}

// Near the connection bound a keep-alive connection idles for the short time only; far from
// it for the idle time.
TEST(ServerConnectionShareTest, KeepAliveConnectionsIdleLessNearTheBound) {
  ServerOptions o;
  o.max_connections = 8;
  o.max_connections_per_client = 8;
  o.idle_timeout = 120s;
  o.crowded_idle_timeout = 300ms;
  Running r(o);
  struct Case {
    const char* name;
    int open;
    bool closed;
  } cases[] = {{"a quarter of the bound", 2, false}, {"three quarters of the bound", 6, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> fds;
    for (int i = 0; i < c.open; ++i) {
      int fd = ConnectFrom(r.port());
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
    }
    for (int fd : fds) {
      ASSERT_TRUE(SendAll(fd, "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_EQ(StatusOf(ReadUntil(fd)), 200);
    }
    // The last one answered began to idle with the most connections open.
    EXPECT_EQ(ClosedByPeer(fds.back(), c.closed ? 8000 : 1000), c.closed);
    for (int fd : fds) ::close(fd);
  }
}

// A connection gets the header time for its first header, and every later header the same
// from its first byte: idle or trickling connections do not keep their place for long.
TEST(ServerConnectionShareTest, AConnectionWithoutAHeaderIsClosedSoon) {
  ServerOptions o;
  o.header_timeout = 300ms;
  o.read_timeout = 120s;
  o.idle_timeout = 120s;
  Running r(o);
  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {
      {"nothing", ""},
      {"part of a header", "GET /ok HTTP/1.1\r\nHost: x\r\n"},
      {"part of a second header", "GET /ok HTTP/1.1\r\nHost: x\r\n\r\nGET /ok HTTP/1.1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ConnectFrom(r.port());
    ASSERT_GE(fd, 0);
    if (!c.sent.empty()) {
      ASSERT_TRUE(SendAll(fd, c.sent));
    }
    EXPECT_TRUE(ClosedByPeer(fd, 8000)) << "the connection outlived its header time";
    ::close(fd);
  }
}

// A Transfer-Encoding that does not end in chunked leaves the body's end unknown whatever
// length stands beside it: answered 400 and closed, and what follows is never served.
TEST(ServerFramingTest, TransferCodingsThatDoNotEndInChunkedAreRefused) {
  Running r(ServerOptions{});
  const std::string next = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;  // up to the blank line
    std::string body;
    bool served;
  } cases[] = {
      {"identity", "Transfer-Encoding: identity\r\nContent-Length: 5\r\n", "hello", false},
      {"chunked, identity", "Transfer-Encoding: chunked, identity\r\nContent-Length: 5\r\n", "hello", false},
      {"gzip", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "hello", false},
      {"xchunked", "Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n", "hello", false},
      {"empty", "Transfer-Encoding: \r\nContent-Length: 5\r\n", "hello", false},
      {"gzip alone", "Transfer-Encoding: gzip\r\n", "hello", false},
      {"chunked", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", true},
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", true},
      {"two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = r.served.load();
    int fd = ConnectFrom(r.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "POST /echo HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n" + c.body + next));
    if (c.served) {
      // The two answers may come in one read.
      auto second_of = [](const std::string& s) {
        const size_t at = s.find("HTTP/1.1 ", 1);
        return at == std::string::npos ? std::string() : s.substr(at);
      };
      std::string got = ReadUntil(fd, [&](const std::string& s) { return WholeAnswer(second_of(s)); });
      EXPECT_EQ(StatusOf(got), 200) << got.substr(0, 200);
      const std::string second = second_of(got);
      EXPECT_EQ(StatusOf(second), 200) << "the pipelined request: " << second.substr(0, 200);
      EXPECT_EQ(r.served.load(), before + 2);
    } else {
      std::string got = ReadUntil(fd);
      EXPECT_EQ(StatusOf(got), 400) << got.substr(0, 200);
      EXPECT_NE(got.find("Connection: close"), std::string::npos) << got.substr(0, 200);
      EXPECT_TRUE(ClosedByPeer(fd, 5000));
      EXPECT_EQ(r.served.load(), before) << "a request was served from an unframed body";
    }
    ::close(fd);
  }
}

}  // namespace
}  // namespace velqor::web
