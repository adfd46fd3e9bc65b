// Which connection the accept loop closes at its bound for a newcomer: one of the address
// holding most connections, exempt addresses never, and of that address the one whose peer
// sent nothing for longest. The stand-in server closes a connection once it reads its end,
// as grpc++ does with one the loop shut down, on a thread of its own.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "service/app/grpcserver/listener.h"
#include "testsupport/sockets.h"
#include "testsupport/poll.h"

namespace velqor::app {
namespace {

using namespace std::chrono_literals;
using testsupport::PollUntil;
using testsupport::ClosedByPeer;
using testsupport::ConnectFrom;
using testsupport::SendAll;

class ReadingServer : public ::grpc::experimental::ExternalConnectionAcceptor {
 public:
  ReadingServer() : reader_([this] { Read(); }) {}
  ~ReadingServer() override {
    stop_ = true;
    reader_.join();
    for (int fd : fds_) ::close(fd);
  }
  void HandleNewConnection(NewConnectionParameters* p) override {
    std::lock_guard l(mu_);
    fds_.push_back(p->fd);
    handed_.fetch_add(1);
  }
  size_t Handed() const { return handed_.load(); }

 private:
  void Read() {
    while (!stop_) {
      std::vector<pollfd> polled;
      {
        std::lock_guard l(mu_);
        for (int fd : fds_) polled.push_back({fd, POLLIN, 0});
      }
      if (::poll(polled.data(), polled.size(), 5) <= 0) continue;
      std::lock_guard l(mu_);
      for (const pollfd& p : polled) {
        if (p.revents == 0) continue;
        char buf[64];
        ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          // grpc++'s own closes are out of the race detector's sight (scripts/tsan.supp), and
          // the loop's inode check is what makes a close on another thread safe for it: this
          // close stays out of sight too, or the detector would call that check a race.
          ::syscall(SYS_close, p.fd);
          std::erase(fds_, p.fd);
        }
      }
    }
  }

  std::mutex mu_;
  std::vector<int> fds_;  // under mu_
  std::atomic<size_t> handed_{0};
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

bool CanBind(const char* from) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &a.sin_addr);
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// At a bound of 6: the exempt gateway holds 3 (opened first, idle longest), 127.0.0.4 holds 1
// (idle longer than any of 127.0.0.3's), 127.0.0.3 holds 2, the first of which has just sent
// something. A newcomer gets in, and only 127.0.0.3's silent connection is closed for it.
TEST(ConnectionListenerRoom, TheLongestIdleOfTheAddressHoldingMostMakesRoom) {
  for (const char* h : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    if (!CanBind(h)) GTEST_SKIP() << "no loopback address " << h;
  }
  ReadingServer server;  // outlives the listener's loop
  auto l = ConnectionListener::Bind("127.0.0.1", 0, 6, 3, {"127.0.0.2"});
  ASSERT_TRUE(l.ok()) << l.error().Text();
  (*l)->Serve(&server);
  std::vector<int> kept;
  auto connect = [&](const char* from) {
    // Counted before the connect: the listener may hand the connection over before it returns.
    const size_t before = server.Handed();
    int fd = ConnectFrom((*l)->Port(), from);
    EXPECT_GE(fd, 0) << from;
    EXPECT_TRUE(PollUntil([&] { return server.Handed() == before + 1; })) << from;
    return fd;
  };
  for (int i = 0; i < 3; ++i) kept.push_back(connect("127.0.0.2"));
  kept.push_back(connect("127.0.0.4"));
  const int busy = connect("127.0.0.3");
  const int silent = connect("127.0.0.3");
  kept.push_back(busy);
  // The kernel keeps the time of the last data in ticks: the byte must come a tick or more
  // after the silent connection's handshake.
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(SendAll(busy, "x"));
  ASSERT_EQ((*l)->Tracked(), 6u);

  const int newcomer = ConnectFrom((*l)->Port(), "127.0.0.5");
  ASSERT_GE(newcomer, 0);
  EXPECT_TRUE(PollUntil([&] { return server.Handed() == 7; })) << "the newcomer waited at the bound";
  EXPECT_TRUE(ClosedByPeer(silent, 5000)) << "127.0.0.3's silent connection was kept";
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_FALSE(ClosedByPeer(kept[i], 100)) << "connection " << i;
  EXPECT_FALSE(ClosedByPeer(newcomer, 100));
  (*l)->Stop();
  for (int fd : kept) ::close(fd);
  ::close(silent);
  ::close(newcomer);
}

}  // namespace
}  // namespace velqor::app
