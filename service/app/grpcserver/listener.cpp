#include "service/app/grpcserver/listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <grpcpp/server_builder.h>

#include "errors/format.h"
#include "base/descriptors.h"
#include "logger/logger.h"
#include "service/app/grpcserver/gate.h"

namespace velqor::app {

namespace {

using namespace std::chrono_literals;

constexpr auto kPauseMin = 10ms;
constexpr auto kPauseMax = 1000ms;
// How often the open connections are counted again while at the bound.
constexpr auto kBoundRecheck = 50ms;
// How often, while connections are tracked, the closed ones are forgotten.
constexpr auto kIdlePrune = 1000ms;
// Below this many entries the list is not counted again on its growth alone.
constexpr size_t kPruneFloor = 64;
// Refusals of one address over its share less than this apart are one burst, logged once.
constexpr auto kRefusalBurst = 10s;
// A connection shut down to make room is given this long to be closed by grpc++ before
// another one is shut in its place.
constexpr auto kRoomGrace = 1000ms;

bool Wildcard(const std::string& host) {
  return host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]";
}

// A bound, listening socket for addr with the given port; -1 and errno on failure.
int Listen(const sockaddr* addr, socklen_t len, bool dual_stack) {
  int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (addr->sa_family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, dual_stack ? &zero : &one, sizeof one);
  }
  if (::bind(fd, addr, len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

void SetPort(sockaddr* addr, int port) {
  if (addr->sa_family == AF_INET) reinterpret_cast<sockaddr_in*>(addr)->sin_port = htons(port);
  if (addr->sa_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(addr)->sin6_port = htons(port);
}

// Failures that leave the socket as it was: the next accept may well succeed.
bool Passing(int err) {
  return err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM ||
         err == ENETDOWN || err == ENOPROTOOPT || err == EHOSTDOWN || err == ENONET ||
         err == EHOSTUNREACH || err == EOPNOTSUPP || err == ENETUNREACH;
}

}  // namespace

size_t DefaultGrpcMaxConnections() { return DefaultConnectionBound(); }

Result<std::unique_ptr<ConnectionListener>> ConnectionListener::Bind(const std::string& host,
                                                                     int port,
                                                                     size_t max_connections,
                                                                     size_t per_client,
                                                                     const std::vector<std::string>& exempt) {
  std::unique_ptr<ConnectionListener> l(new ConnectionListener());
  l->max_connections_ = max_connections > 0 ? max_connections : DefaultGrpcMaxConnections();
  l->per_client_ = std::min(l->max_connections_,
                            per_client > 0 ? per_client
                                           : std::max<size_t>(l->max_connections_ / 4, 8));
  l->exempt_ = AddressList(exempt);
  l->shares_ = std::make_unique<Budget>(Budget::Limits{.total = l->max_connections_, .share = l->per_client_});
  std::string failure;
  auto fail = [&](const char* what) { failure = Sprintf("%s: %s", what, std::strerror(errno)); };

  if (Wildcard(host)) {
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(port);
    int fd = Listen(reinterpret_cast<sockaddr*>(&any6), sizeof any6, true);
    if (fd < 0) {
      // No IPv6 on this host: every IPv4 interface.
      sockaddr_in any4{};
      any4.sin_family = AF_INET;
      any4.sin_addr.s_addr = htonl(INADDR_ANY);
      any4.sin_port = htons(port);
      fd = Listen(reinterpret_cast<sockaddr*>(&any4), sizeof any4, false);
    }
    if (fd < 0) {
      fail("bind");
    } else {
      l->sockets_.push_back(fd);
    }
  } else {
    std::string name = host;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      failure = Sprintf("resolve %s: %s", name, gai_strerror(rc));
    } else {
      int chosen = port;
      for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        sockaddr_storage ss{};
        std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
        SetPort(reinterpret_cast<sockaddr*>(&ss), chosen);
        int fd = Listen(reinterpret_cast<sockaddr*>(&ss), ai->ai_addrlen, false);
        if (fd < 0) {
          // A second address of the name (::1 beside 127.0.0.1) that cannot be had is skipped,
          // as long as one address listens.
          fail("bind");
          continue;
        }
        l->sockets_.push_back(fd);
        if (chosen == 0) chosen = BoundPort(fd);
      }
      ::freeaddrinfo(res);
    }
  }
  if (l->sockets_.empty()) return errors::New(failure.empty() ? "no address to listen on" : failure);
  l->port_ = BoundPort(l->sockets_.front());
  l->wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (l->wake_ < 0) return errors::Errorf("eventfd: %s", std::strerror(errno));
  return l;
}

ConnectionListener::~ConnectionListener() {
  Stop();
  for (int fd : sockets_) ::close(fd);
  if (wake_ >= 0) ::close(wake_);
}

void ConnectionListener::Serve(::grpc::experimental::ExternalConnectionAcceptor* acceptor, ReceiveGate* gate) {
  if (loop_.joinable()) return;
  loop_ = std::thread([this, acceptor, gate] { Loop(acceptor, gate); });
}

void ConnectionListener::Stop() {
  if (!loop_.joinable()) return;
  uint64_t one = 1;
  while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  loop_.join();
}

size_t ConnectionListener::Prune() {
  last_prune_ = std::chrono::steady_clock::now();
  // A closed connection's entry goes, and its share charge with it.
  handed_.erase(std::remove_if(handed_.begin(), handed_.end(),
                               [](const Handed& h) {
                                 struct stat st;
                                 return ::fstat(h.fd, &st) != 0 || st.st_ino != h.ino || st.st_dev != h.dev;
                               }),
                handed_.end());
  // A burst that is over gives its room back.
  if (handed_.capacity() > kPruneFloor && handed_.capacity() > 4 * handed_.size()) {
    handed_.shrink_to_fit();
  }
  next_prune_ = std::max(kPruneFloor, 2 * handed_.size());
  tracked_.store(handed_.size(), std::memory_order_relaxed);
  return handed_.size();
}

Budget::Charge ConnectionListener::Admit(const std::string& client) {
  Budget::Charge c = shares_->Open(client);
  if (c.Grow(1) == Budget::Refusal::kNone) return c;
  // Some of them may have closed since the last count; counted again at most every
  // kBoundRecheck, so that a flood of refused connections does not make each accept a count.
  if (std::chrono::steady_clock::now() - last_prune_ >= kBoundRecheck) {
    Prune();
    if (c.Grow(1) == Budget::Refusal::kNone) return c;
  }
  return Budget::Charge();
}

void ConnectionListener::Refused(const std::string& client) {
  const auto now = std::chrono::steady_clock::now();
  auto [it, fresh] = refused_.try_emplace(client, now);
  const bool burst = fresh || now - it->second >= kRefusalBurst;
  it->second = now;
  if (burst) {
    logger::Warnf(kGrpcClientShareFull, client, static_cast<int64_t>(shares_->held(client)));
    for (auto i = refused_.begin(); i != refused_.end();) {
      i = now - i->second >= kRefusalBurst ? refused_.erase(i) : std::next(i);
    }
  }
}

bool ConnectionListener::MakeRoom() {
  size_t most = 0;
  for (const Handed& h : handed_) {
    if (h.share.held() > 0) most = std::max(most, shares_->held(h.share.key()));
  }
  if (most == 0) return false;  // only exempt addresses' connections are open
  const Handed* victim = nullptr;
  uint32_t idle_ms = 0;
  for (const Handed& h : handed_) {
    if (h.share.held() == 0 || shares_->held(h.share.key()) != most) continue;
    tcp_info ti{};
    socklen_t len = sizeof ti;
    if (::getsockopt(h.fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) continue;
    if (!victim || ti.tcpi_last_data_recv > idle_ms) {
      victim = &h;
      idle_ms = ti.tcpi_last_data_recv;
    }
  }
  if (!victim) return false;
  // The duplicate holds the socket while its inode is checked and it is shut down: the
  // descriptor itself may have been closed and reused since the last count.
  int d = ::fcntl(victim->fd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return false;
  struct stat st;
  const bool same = ::fstat(d, &st) == 0 && st.st_ino == victim->ino && st.st_dev == victim->dev;
  if (same) ::shutdown(d, SHUT_RDWR);
  ::close(d);
  return same;
}

void ConnectionListener::Track(int fd, Budget::Charge share) {
  struct stat st;
  if (::fstat(fd, &st) == 0) handed_.push_back({fd, st.st_dev, st.st_ino, std::move(share)});
  tracked_.store(handed_.size(), std::memory_order_relaxed);
  // Counting again each time the list doubles keeps it within twice the open connections at
  // an amortised fstat or two per accept, however many have come and gone.
  if (handed_.size() >= std::max(next_prune_, kPruneFloor)) Prune();
}

// Not under the vptr check: it probes memory through a pipe and reports the sound acceptor as
// bad while the process has no descriptor left, the state this loop is built to live through.
__attribute__((no_sanitize("vptr"))) void ConnectionListener::Loop(
    ::grpc::experimental::ExternalConnectionAcceptor* acceptor, ReceiveGate* gate) {
  std::chrono::milliseconds backoff{0};  // the pause after the last failed accept
  bool paused = false;
  int64_t failures = 0;
  bool at_bound = false;
  // At the bound: until when no connection is shut for one waiting (the last one shut has
  // not closed yet, or there was none to shut).
  std::chrono::steady_clock::time_point room_after{};
  std::vector<pollfd> fds;
  for (;;) {
    bool listen = true;
    bool full = false;  // at the bound this round
    int timeout = -1;
    if (paused) {
      listen = false;
      timeout = static_cast<int>(backoff.count());
    } else if (handed_.size() >= max_connections_ && Prune() >= max_connections_) {
      if (!at_bound) logger::Warnf(kGrpcConnectionBound, static_cast<int64_t>(max_connections_));
      at_bound = full = true;
      // The backlog is only watched: a connection waiting there has one closed for it.
      listen = std::chrono::steady_clock::now() >= room_after;
      timeout = static_cast<int>(kBoundRecheck.count());
    } else {
      at_bound = false;
      if (!handed_.empty()) timeout = static_cast<int>(kIdlePrune.count());
    }
    fds.clear();
    fds.push_back({wake_, POLLIN, 0});
    if (listen) {
      for (int s : sockets_) fds.push_back({s, POLLIN, 0});
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) {
      // Nothing but a fault of ours makes poll fail; waiting keeps the loop from spinning
      // while the stop can still be heard.
      ::poll(fds.data(), 1, static_cast<int>(kPauseMax.count()));
      continue;
    }
    if (fds[0].revents & POLLIN) return;
    if (full) {
      if (n > 0) room_after = std::chrono::steady_clock::now() + (MakeRoom() ? kRoomGrace : kBoundRecheck);
      continue;
    }
    if (!listen) {
      if (n == 0) paused = false;  // the pause (or the wait at the bound) is over
      continue;
    }
    if (n == 0) {
      // No new connection for a while: the ones that closed meanwhile are forgotten.
      Prune();
      continue;
    }
    for (size_t i = 1; i < fds.size() && !paused; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      while (handed_.size() < max_connections_) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        int c = ::accept4(fds[i].fd, reinterpret_cast<sockaddr*>(&from), &from_len,
                          SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) {
          int err = errno;
          if (err == EAGAIN || err == EWOULDBLOCK) break;
          if (Passing(err)) continue;
          // Out of descriptors or memory: the connection waits in the backlog meanwhile.
          backoff = backoff.count() == 0 ? std::chrono::milliseconds(kPauseMin)
                                         : std::min<std::chrono::milliseconds>(backoff * 2, kPauseMax);
          paused = true;
          if (failures++ == 0) logger::Errorf(kGrpcAcceptFailed, std::string(std::strerror(err)));
          break;
        }
        if (failures > 0) {
          logger::Infof(kGrpcAcceptRecovered, failures);
          failures = 0;
        }
        backoff = std::chrono::milliseconds(0);
        const sockaddr* peer = reinterpret_cast<const sockaddr*>(&from);
        Budget::Charge share;
        const bool exempt = exempt_.Contains(peer);
        if (!exempt) {
          std::string client = ClientKey(peer);
          share = Admit(client);
          if (share.held() == 0) {
            ::close(c);  // over its address's share
            Refused(client);
            continue;
          }
        }
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Track(c, std::move(share));
        if (gate) gate->Watch(c, peer, exempt);
        ::grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
        p.listener_fd = fds[i].fd;
        p.fd = c;
        acceptor->HandleNewConnection(&p);
      }
    }
  }
}

}  // namespace velqor::app
