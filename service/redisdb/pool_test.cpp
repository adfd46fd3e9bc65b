// The pool against a server that accepts connections and never answers: every call must end
// by its time-out or its context, and must give its connection slot back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "service/redisdb/own_redis.h"
#include "service/redisdb/redisdb.h"
#include "testsupport/poll.h"

namespace velqor::service::redisdb {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using testsupport::PollUntil;

// Accepts on a loopback port, reads and drops whatever comes, writes nothing. Counts the
// connections it saw, and how many were open at most at once.
class SilentServer {
 public:
  SilentServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 64) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (::pipe(wake_) != 0) ADD_FAILURE() << "pipe";
    thread_ = std::thread([this] { Loop(); });
  }
  ~SilentServer() {
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
    for (int fd : clients_) ::close(fd);
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }
  int open() const { return open_.load(); }
  int max_open() const { return max_open_.load(); }
  // Bytes read from all clients: a request that has arrived.
  size_t received() const { return received_.load(); }

 private:
  void Loop() {
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) {
        int fd = ::accept(listen_, nullptr, nullptr);
        if (fd >= 0) {
          clients_.push_back(fd);
          ++accepted_;
          int now = ++open_;
          int prev = max_open_.load();
          while (now > prev && !max_open_.compare_exchange_weak(prev, now)) {
          }
        }
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        char buf[4096];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) received_ += static_cast<size_t>(n);
        if (n <= 0) {
          ::close(fds[i].fd);
          clients_.erase(std::find(clients_.begin(), clients_.end(), fds[i].fd));
          --open_;
        }
      }
    }
  }

  int listen_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::vector<int> clients_;
  std::atomic<int> accepted_{0}, open_{0}, max_open_{0};
  std::atomic<size_t> received_{0};
  std::thread thread_;
};

std::shared_ptr<Client> ClientFor(const SilentServer& s, Options opts) {
  auto c = NewClient(Redis{"", {s.addr()}, "", 0}, opts);
  EXPECT_TRUE(c.ok());
  return c.ok() ? *c : nullptr;
}

TEST(PoolTimeouts, DeadlineEndsTheCallAndFreesTheSlot) {
  SilentServer server;
  Options opts;
  opts.pool_size = 1;
  auto client = ClientFor(server, opts);

  auto clock = std::make_shared<ManualClock>();
  for (int i = 0; i < 3; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s, clock);
    const size_t before = server.received();
    auto call = std::async(std::launch::async, [&, c = ctx] { return client->Get(c, "k"); });
    // Dialled and the request has arrived, so the call waits for an answer that never comes. (A
    // deadline passing before the request is written leaves the connection unused and idle.)
    ASSERT_TRUE(PollUntil([&] { return server.accepted() == i + 1 && server.received() > before; }));
    clock->Advance(30s);
    auto r = call.get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(errors::DeadlineExceeded())) << r.error().Text();
    // The slot is free again: with a pool of one, the next call dials instead of waiting.
    EXPECT_EQ(client->Stats().total, 0u);
  }
  EXPECT_EQ(server.accepted(), 3);
  // Each abandoned connection was closed, never reused.
  EXPECT_TRUE(PollUntil([&] { return server.open() == 0; }));
}

// A peer that closes with the request unread makes the next writes fail with EPIPE; that must be
// the call's error, never a SIGPIPE that ends the whole process.
TEST(PoolTimeouts, WritingToAPeerThatHasGoneFailsOnlyTheCall) {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread closer([l] {
    int fd = ::accept(l, nullptr, nullptr);
    if (fd >= 0) ::close(fd);
  });
  Options opts;
  opts.pool_size = 1;
  auto client = NewClient(Redis{"", {"127.0.0.1:" + std::to_string(ntohs(a.sin_port))}, "", 0}, opts);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  // Several megabytes cannot all sit in the socket buffers: writing goes on after the reset.
  auto r = (*client)->Set(Context::Background(), "k", std::string(8 << 20, 'x'), 0s);
  closer.join();
  ::close(l);
  EXPECT_FALSE(r.ok());
}

TEST(PoolTimeouts, ReadTimeoutWithoutDeadline) {
  SilentServer server;
  Options opts;
  opts.pool_size = 2;
  opts.read_timeout = 200ms;
  auto client = ClientFor(server, opts);

  // The socket's own read time-out, in real time: only a lower bound holds on a loaded machine.
  auto t0 = SteadyClock::now();
  auto r = client->Set(Context::Background(), "k", "v", 0ms);
  auto took = SteadyClock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("i/o timeout"), std::string::npos) << r.error().Text();
  EXPECT_FALSE(r.error().Is(errors::DeadlineExceeded()));
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 30s);
  EXPECT_EQ(client->Stats().total, 0u);
  EXPECT_TRUE(PollUntil([&] { return server.open() == 0; }));
}

TEST(PoolTimeouts, CancelEndsABlockedCall) {
  SilentServer server;
  Options opts;
  opts.read_timeout = 1h;  // only the cancel can end the call in the test's time
  auto client = ClientFor(server, opts);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto call = std::async(std::launch::async, [&, c = ctx] { return client->Get(c, "k"); });
  // Wait for the request, not the dial: a cancel before the write leaves a sound connection
  // that rightly goes back to the pool.
  ASSERT_TRUE(PollUntil([&] { return server.accepted() == 1 && server.received() > 0; }));
  cancel();
  ASSERT_EQ(call.wait_for(60s), std::future_status::ready) << "the cancel did not end the read";
  auto r = call.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(errors::Canceled())) << r.error().Text();
  EXPECT_EQ(client->Stats().total, 0u);
}

TEST(PoolTimeouts, FullPoolMakesCallersWaitNotDial) {
  SilentServer server;
  Options opts;
  opts.pool_size = 2;
  auto client = ClientFor(server, opts);

  // Two callers hold both connections until released; four more wait for a slot and give
  // up at their deadlines without ever dialling.
  auto [hold, release] = WithCancel(Context::Background());
  std::vector<std::thread> holders, waiters;
  std::atomic<int> canceled{0}, deadline_errors{0};
  for (int i = 0; i < 2; ++i) {
    holders.emplace_back([&, hold = hold] { canceled += client->Get(hold, "k").error().Is(errors::Canceled()); });
  }
  ASSERT_TRUE(PollUntil([&] { return server.accepted() == 2; }));
  auto clock = std::make_shared<ManualClock>();
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 30s, clock);
      deadline_errors += client->Get(ctx, "k").error().Is(errors::DeadlineExceeded());
    });
  }
  ASSERT_TRUE(PollUntil([&] { return client->Stats().waiting == 4; }));
  clock->Advance(30s);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(deadline_errors.load(), 4);
  EXPECT_EQ(server.accepted(), 2);
  EXPECT_EQ(client->Stats().timeouts, 4u);
  release();
  for (auto& t : holders) t.join();
  EXPECT_EQ(canceled.load(), 2);
  EXPECT_EQ(server.max_open(), 2);
  EXPECT_EQ(client->Stats().total, 0u);

  // Without a deadline a waiter gives up after the pool time-out.
  opts.pool_size = 1;
  opts.pool_timeout = 150ms;
  auto small = ClientFor(server, opts);
  auto [held, let_go] = WithCancel(Context::Background());
  std::thread holder([&, c = held] { (void)small->Get(c, "k"); });
  ASSERT_TRUE(PollUntil([&] { return small->Stats().in_use == 1; }));
  auto r = small->Get(Context::Background(), "k");
  let_go();
  holder.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrPoolTimeout())) << r.error().Text();
  EXPECT_EQ(small->Stats().total, 0u);
}

TEST(PoolTimeouts, DialFailureFreesTheSlot) {
  Options opts;
  opts.pool_size = 1;
  auto c = NewClient(Redis{"", {"127.0.0.1:1"}, "", 0}, opts);
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 3; ++i) {
    auto r = (*c)->Get(Context::Background(), "k");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find("redis: dial 127.0.0.1:1"), std::string::npos) << r.error().Text();
  }
  EXPECT_EQ((*c)->Stats().total, 0u);
}

// A restarted server has closed every idle connection of the pool, which is not probed when
// leased: reads that meet one go once more on a new connection, so none fails; other commands
// may have run before the close, so at most the one call that met it fails, is not repeated,
// and the pool drops all the old connections at once.
TEST(PoolRestart, NoMoreThanTheCallThatMetAClosedConnectionFails) {
  testing::OwnRedis redis;
  ASSERT_TRUE(redis.started());
  ASSERT_TRUE(PollUntil([&] { return redis.Accepts(); }, 10s)) << "redis-server did not come up";
  Options opts;
  opts.pool_size = 4;
  auto pool = Pool::Make(redis.addr(), opts);
  const Context ctx = Context::Background();
  auto fill = [&] {
    std::vector<Pool::Lease> held;
    for (int i = 0; i < 4; ++i) {
      auto l = pool->Get(ctx);
      ASSERT_TRUE(l.ok()) << l.error().Text();
      held.push_back(std::move(*l));
    }
    EXPECT_EQ(pool->Stats().idle, 0u);
  };
  struct Case {
    const char* name;
    Args cmd;
    int max_failures;
  } cases[] = {
      {"reads are repeated", {"GET", "pool-restart:k"}, 0},
      {"writes are not", {"INCR", "pool-restart:n"}, 1},
  };
  for (const auto& c : cases) {
    fill();
    ASSERT_EQ(pool->Stats().idle, 4u) << c.name;
    redis.Restart();
    ASSERT_TRUE(PollUntil([&] { return redis.Accepts(); }, 10s)) << "redis-server did not come back";
    int failures = 0, done = 0;
    for (int i = 0; i < 8; ++i) {
      auto r = pool->Do(ctx, c.cmd);
      if (!r.ok() || r->IsError()) {
        ++failures;
      } else {
        ++done;
      }
    }
    EXPECT_LE(failures, c.max_failures) << c.name;
    EXPECT_LE(pool->Stats().total, 1u) << c.name << ": the old connections are gone";
    if (c.cmd[0] == "INCR") {
      auto n = pool->Do(ctx, {"GET", "pool-restart:n"});
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(n->str, std::to_string(done)) << "no write ran twice or got lost";
    }
  }
}

}  // namespace
}  // namespace velqor::service::redisdb
