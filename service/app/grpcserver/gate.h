// Charges the bytes of every gRPC message still arriving to the address that sends them, as
// grpc++ reads them.
//
// grpc++ shows a message only once it is whole, opens its flow window to whatever size a
// message announces, and past its resource quota ends streams of its own choosing (a driver's
// idle ones first); it has no hook for what arrives. So the gate takes the transport's own
// reads: grpc++'s imports of recvmsg, sendmsg and close are rewritten (base/imports.h), and on
// a connection the listener handed over, each read is followed through its HTTP/2 frame
// headers and each message's 5-byte prefix, in place, on grpc++'s own thread. A message still
// arriving is charged whole, from the prefix that announces its size, unless the rest of it
// came in the same read, to its sender's address (ClientKey, or the connection itself for an
// exempt address) in one Budget: a share per address, and a reserve that only small messages of
// addresses holding little are served from (heartbeats and reports of drivers not yet known).
// Once a connection carries a driver's registered streams (MarkDriver), its messages are
// charged to a budget of the drivers' own instead, which no other caller takes and of which one
// address holds the same share. A message that does not fit closes its sender's connection
// before grpc++ keeps any of it, so it is that caller's calls that end, never a stream of
// another connection, and what grpc++ holds of messages arriving never reaches its quota. The
// charge ends with the message's last byte (then the call's own admission charges it), or with
// its stream: ended by its sender (END_STREAM, RST_STREAM), by the server (trailers,
// RST_STREAM, as grpc++ writes them), or with the connection.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/budget.h"
#include "errors/error.h"

namespace velqor::app {

inline constexpr char kGrpcReceiveRefused[] =
    "gRPC连接来自%s, 该地址正在接收的消息已占%d字节, 又一条%d字节的消息超出Server.GRPC.MaxReceiveMemory的%s限制, 关闭该连接";

class ReceiveGate {
 public:
  struct Options {
    size_t memory = 0;       // what messages still arriving may hold together
    size_t min_message = 0;  // one message of this size always fits one address's share
  };
  // Rewrites grpc++'s imports (once a process) and makes the budget of one server.
  static Result<std::unique_ptr<ReceiveGate>> Start(Options options);
  ReceiveGate(const ReceiveGate&) = delete;
  ReceiveGate& operator=(const ReceiveGate&) = delete;

  // Follows the reads of `fd`, an accepted socket from `peer` about to be handed to grpc++,
  // until grpc++ closes it. Connections still followed when the gate goes keep their charges
  // until then.
  void Watch(int fd, const sockaddr* peer, bool exempt);

  // The connection grpc++ names `peer` ("ipv4:10.0.0.1:5000") carries a driver's registered
  // streams: its messages from now on are charged to the drivers' own budget (the same size and
  // share per address), which no other caller takes, so that what others send never refuses a
  // driver's answer, and a driver host holding much is refused rather than other hosts' drivers.
  static void MarkDriver(std::string_view peer);

  const Budget& budget() const { return *budget_; }

 private:
  ReceiveGate() = default;
  std::unique_ptr<Budget> budget_;
  std::unique_ptr<Budget> drivers_;
};

}  // namespace velqor::app
