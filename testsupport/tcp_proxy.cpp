/*
 * Relays TCP between clients of a loopback port and a target port on the same host, and can delay
 * answers, cut off what a client sends or drop an answer along with its connection. Start opens
 * the listener and one thread accepts; each connection then gets its own thread, which moves bytes
 * through two buffers in a poll loop. The loops test a stop flag between polls of at most 50 ms,
 * which lets the destructor join them.
 */
#include "testsupport/tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velqor::testsupport {
namespace {

using Steady = std::chrono::steady_clock;

// How often the threads look at the stop flag while nothing happens.
constexpr int kTickMs = 50;

void NonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writes what it can of buf without blocking and drops it from buf; false on a failed write.
bool Flush(int fd, std::string& buf) {
  // One send may take only part of buf. A full socket buffer also returns true with bytes left
  // over, and the relay then polls for POLLOUT.
  while (!buf.empty()) {
    ssize_t n = send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
    if (n > 0) {
      buf.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<TcpProxy> TcpProxy::Start(int target_port, std::string* why) {
  std::unique_ptr<TcpProxy> p(new TcpProxy());
  p->target_ = target_port;
  p->listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a is zero, so the kernel picks a free one and getsockname reads it back. On
  // failure the destructor closes the listener if it was opened.
  if (p->listener_ < 0 || bind(p->listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(p->listener_, 128) != 0 || getsockname(p->listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (why) *why = "the proxy cannot listen";
    return nullptr;
  }
  p->port_ = ntohs(a.sin_port);
  // The raw pointer stays valid because the destructor joins this thread before the object goes
  // away.
  p->acceptor_ = std::thread([raw = p.get()] { raw->Accept(); });
  return p;
}

TcpProxy::~TcpProxy() {
  stop_ = true;
  // The acceptor ends first, so no relay can be added after the swap below. The relays are joined
  // outside the lock because they take mu_ themselves.
  if (acceptor_.joinable()) acceptor_.join();
  if (listener_ >= 0) close(listener_);
  std::vector<std::thread> relays;
  {
    std::lock_guard<std::mutex> l(mu_);
    relays.swap(relays_);
  }
  for (auto& t : relays) t.join();
}

void TcpProxy::HoldAnswersAfter(std::string pattern, std::chrono::milliseconds hold) {
  std::lock_guard<std::mutex> l(mu_);
  pattern_ = std::move(pattern);
  hold_ = hold;
}

std::pair<std::string, std::chrono::milliseconds> TcpProxy::Rule() const {
  std::lock_guard<std::mutex> l(mu_);
  return {pattern_, hold_};
}

void TcpProxy::Accept() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, kTickMs) <= 0) continue;
    int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::lock_guard<std::mutex> l(mu_);
    relays_.emplace_back([this, c] { Relay(c); });
  }
}

void TcpProxy::Relay(int client) {
  int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(target_));
  std::string source;
  {
    std::lock_guard<std::mutex> l(mu_);
    source = source_;
  }
  sockaddr_in from{};
  from.sin_family = AF_INET;
  // An empty source leaves the choice of address to the kernel. Otherwise the address must parse
  // and bind; its port stays zero, so any free one is used.
  const bool bound = source.empty() || (inet_pton(AF_INET, source.c_str(), &from.sin_addr) == 1 &&
                                        bind(server, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0);
  if (server < 0 || !bound || connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (server >= 0) close(server);
    close(client);
    return;
  }
  int one = 1;
  // Small pieces go out at once instead of being gathered, so the relay adds little delay of its
  // own.
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  NonBlocking(client);
  NonBlocking(server);
  std::string up, down;   // bytes read and not yet written: to the server, to the client
  std::string seen;       // the client's last bytes, so that a pattern split over reads is found
  Steady::time_point held_until{};
  bool client_eof = false, server_eof = false;
  // This and drop_after are read once per connection, so a later change affects new connections
  // only. The hold rule is fetched again at each client read and reaches open ones too.
  const size_t cut_after = cut_after_.load();
  std::string drop_after;
  {
    std::lock_guard<std::mutex> l(mu_);
    drop_after = drop_after_;
  }
  std::string drop_seen;  // the client's bytes until drop_after was found
  bool drop_armed = false, dropping = false;
  size_t from_client = 0;  // bytes the client has sent, passed on or not
  char buf[16384];
  while (!stop_) {
    const auto now = Steady::now();
    const bool holding = now < held_until;
    // The next read waits while a side's bytes wait to go out, so that nothing piles up.
    pollfd fds[2] = {{client, 0, 0}, {server, 0, 0}};
    if (!client_eof && up.empty()) fds[0].events |= POLLIN;
    if (!down.empty() && !holding) fds[0].events |= POLLOUT;
    if (!server_eof && down.empty()) fds[1].events |= POLLIN;
    if (!up.empty()) fds[1].events |= POLLOUT;
    int wait = kTickMs;
    if (holding) {
      // The cast rounds down, so 0.4 ms left would give a zero timeout and a busy loop; the added
      // 1 prevents that.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(held_until - now).count() + 1;
      if (left < wait) wait = static_cast<int>(left);
    }
    int n = poll(fds, 2, wait);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    bool failed = false;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = recv(client, buf, sizeof buf, 0);
      if (r > 0) {
        size_t pass = static_cast<size_t>(r);
        // Zero means no cut. With a cut at 10 and 6 bytes already received, a read of 8 passes on
        // 4 and later reads pass on nothing, though the connection stays open.
        if (cut_after > 0) pass = from_client >= cut_after ? 0 : std::min(pass, cut_after - from_client);
        from_client += static_cast<size_t>(r);
        up.append(buf, pass);
        // Dropping starts with the client read after the one that completed the pattern, so the
        // answer to the matching bytes can still pass if it comes before the client sends more.
        if (drop_armed) {
          dropping = true;
          drop_armed = false;
        } else if (!drop_after.empty() && !dropping) {
          drop_seen.append(buf, static_cast<size_t>(r));
          if (drop_seen.find(drop_after) != std::string::npos) {
            drop_armed = true;
          } else if (drop_seen.size() >= drop_after.size()) {
            // Keeps one byte less than the pattern, enough to match across reads: with 12 bytes
            // seen and a pattern of 5, 8 are erased and 4 stay.
            drop_seen.erase(0, drop_seen.size() - drop_after.size() + 1);
          }
        }
        auto [pattern, hold] = Rule();
        if (!pattern.empty()) {
          seen.append(buf, static_cast<size_t>(r));
          if (seen.find(pattern) != std::string::npos) {
            // A new match restarts the hold from now. Clearing seen keeps the same bytes from
            // matching twice.
            held_until = Steady::now() + hold;
            ++holds_;
            seen.clear();
          } else if (seen.size() >= pattern.size()) {
            seen.erase(0, seen.size() - pattern.size() + 1);
          }
        }
      } else if (r == 0) {
        client_eof = true;
      } else if (errno != EAGAIN && errno != EINTR) {
        failed = true;
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = recv(server, buf, sizeof buf, 0);
      // The server has answered, so it has handled the request, but the client sees only a closed
      // connection.
      if (r > 0 && dropping) {
        ++drops_;
        break;
      }
      if (r > 0) {
        down.append(buf, static_cast<size_t>(r));
      } else if (r == 0) {
        server_eof = true;
      } else if (errno != EAGAIN && errno != EINTR) {
        failed = true;
      }
    }
    // Client bytes go out even during a hold; only answers wait.
    if (failed || !Flush(server, up)) break;
    // The clock is read again because this pass may have just started a hold, which must also
    // cover an answer read in the same pass.
    if (Steady::now() >= held_until && !Flush(client, down)) break;
    // A side that ended is ended toward the other once what it sent went out (the client's
    // end goes to the server at once: nothing more comes after it).
    if (client_eof && up.empty()) break;
    if (server_eof && down.empty()) break;
  }
  close(client);
  close(server);
}

}  // namespace velqor::testsupport
