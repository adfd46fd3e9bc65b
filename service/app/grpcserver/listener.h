// The gRPC server's own accept loop.
//
// grpc++'s listener stops for good at the first accept that fails for want of descriptors
// (it logs "Failed accept4" once and never polls the socket again), so a process that ran out
// of descriptors for a moment would take no driver or service connection until a restart.
// This loop binds the sockets itself, accepts on a thread of its own and hands each connection
// to the server through grpc++'s external-connection acceptor. As the HTTP server does, it
// pauses after a failed accept (10 ms, doubling up to 1 s), says so once per burst, and stops
// accepting while `max_connections` connections are open. A connection beyond its address's
// share (ClientKey, base/client_key.h) is closed when accepted, so that one address cannot take
// the whole bound; the addresses listed as exempt (gateways, proxies that many drivers reach
// the service through) have no share. The first such close of an address in a burst is logged.
//
// At the bound, a connection waiting in the backlog has an open one closed for it, as the
// HTTP server does: the longest idle of the address holding most (exempt ones never), one at a
// time. grpc++ owns the descriptors it was handed and says nothing of their traffic, so
// "idle" is the kernel's: TCP_INFO's time since the peer last sent data on the socket (its
// calls, its pings' answers). The connection is shut down, not closed: grpc++ reads its end
// and closes the descriptor itself. The shutdown goes through a duplicate whose inode is
// checked first, so that a descriptor grpc++ closed and the system gave to another socket
// meanwhile is never touched.
//
// grpc++ does not tell when a connection it was handed closes. The loop keeps the descriptor
// and inode of each one it handed over, and counts again which of them are still the same open
// socket (a closed descriptor fails fstat, a reused one names another inode): at the bound,
// whenever the list has doubled since the last count, and once a second while it is not empty.
// Otherwise drivers that come and go would leave one entry each for good.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/budget.h"
#include "base/client_key.h"
#include "errors/error.h"

namespace grpc::experimental {
class ExternalConnectionAcceptor;
}

namespace velqor::app {

inline constexpr char kGrpcAcceptFailed[] = "gRPC服务接受连接失败: %s, 暂停后重试";
inline constexpr char kGrpcAcceptRecovered[] = "gRPC服务恢复接受连接, 此前失败%d次";
inline constexpr char kGrpcConnectionBound[] = "gRPC连接数达到上限%d, 暂停接受新连接";
inline constexpr char kGrpcClientShareFull[] =
    "gRPC连接来自%s, 该地址已有%d个连接, 达到Server.GRPC.MaxConnectionsPerClient上限, 关闭新连接";

// DefaultConnectionBound() (base/descriptors.h): what an unset bound becomes.
size_t DefaultGrpcMaxConnections();

class ReceiveGate;

class ConnectionListener {
 public:
  // Listens on every address `host` names (empty, "0.0.0.0" or "::": every interface, IPv6
  // and IPv4), all on the same port; port 0 takes one the system chooses. max_connections 0:
  // DefaultGrpcMaxConnections(). per_client 0: a quarter of the bound, but at least 8 (never
  // more than the bound). `exempt`: addresses (as AddressText reads them) without a share.
  static Result<std::unique_ptr<ConnectionListener>> Bind(const std::string& host, int port,
                                                          size_t max_connections,
                                                          size_t per_client = 0,
                                                          const std::vector<std::string>& exempt = {});
  // Stops and closes the sockets.
  ~ConnectionListener();
  ConnectionListener(const ConnectionListener&) = delete;
  ConnectionListener& operator=(const ConnectionListener&) = delete;

  int Port() const { return port_; }
  size_t MaxConnections() const { return max_connections_; }
  size_t PerClient() const { return per_client_; }

  // Starts handing accepted connections to `acceptor` (which must outlive Stop); once. With a
  // gate, each one's reads are followed by it (gate.h).
  void Serve(::grpc::experimental::ExternalConnectionAcceptor* acceptor, ReceiveGate* gate = nullptr);
  // Stops accepting and waits for the loop; connections already handed over stay the
  // server's. Idempotent.
  void Stop();

  // The connections handed over and not yet seen closed, as of the loop's last change.
  size_t Tracked() const { return tracked_.load(std::memory_order_relaxed); }

 private:
  struct Handed {
    int fd;
    dev_t dev;
    ino_t ino;
    Budget::Charge share;  // one of the peer's address's share; empty for an exempt address
  };

  ConnectionListener() = default;
  void Loop(::grpc::experimental::ExternalConnectionAcceptor* acceptor, ReceiveGate* gate);
  // Forgets the connections that have closed; the number still open.
  size_t Prune();
  void Track(int fd, Budget::Charge share);
  // One more connection of `client` charged to its share; an empty charge when it is over.
  Budget::Charge Admit(const std::string& client);
  // At the bound with a connection waiting: shuts down the longest idle connection of the
  // address holding most; false when there is none to shut.
  bool MakeRoom();
  // The first refusal of an address in a burst is logged.
  void Refused(const std::string& client);

  std::vector<int> sockets_;
  int wake_ = -1;  // an eventfd: written once by Stop
  int port_ = 0;
  size_t max_connections_ = 0;
  size_t per_client_ = 0;
  AddressList exempt_;
  std::unique_ptr<Budget> shares_;  // handed_ by address, a share of the bound each
  std::vector<Handed> handed_;  // the loop's own
  // When each address was last refused over its share; the loop's own. Addresses at their
  // share are few (at most the bound over the share, and those refused within a burst).
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> refused_;
  std::chrono::steady_clock::time_point last_prune_{};  // the loop's own
  size_t next_prune_ = 0;       // the loop's own: the size at which handed_ is counted again
  std::atomic<size_t> tracked_{0};
  std::thread loop_;
};

}  // namespace velqor::app
