// A TCP proxy on a loopback port in front of a server, for tests that need a server's answers
// to come late without stopping the server: once a client has sent a chosen text on a
// connection, the server's bytes on that connection are held back for a while and then passed
// on. Everything else goes through as it comes, new connections included (a cancel request
// opened beside a held statement is not held). It can also cut what clients send after a
// number of bytes, for a server that must cope with a client that stops sending mid-message.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velqor::testsupport {

class TcpProxy {
 public:
  // Listens on a free loopback port and relays to 127.0.0.1:target_port; null with the reason
  // in *why when it cannot listen.
  static std::unique_ptr<TcpProxy> Start(int target_port, std::string* why);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }

  // From now on, a connection whose client sends `pattern` gets the server's bytes after it
  // only `hold` later (each time the client sends it again, the hold starts again). An empty
  // pattern ends the holding; answers already held still wait out their time.
  void HoldAnswersAfter(std::string pattern, std::chrono::milliseconds hold);
  // From now on, a new connection passes on the first `bytes` its client sends and drops the
  // rest, while the server's bytes still reach the client; 0: everything passes.
  void CutClientsAfter(size_t bytes) { cut_after_ = bytes; }
  // From now on, a new connection reaches the server from this loopback address
  // ("127.0.0.2"): to the server, its clients are another host. Empty: the system's choice.
  void ConnectFrom(std::string address) {
    std::lock_guard<std::mutex> l(mu_);
    source_ = std::move(address);
  }

  // From now on, on a new connection whose client sends `pattern`, the client's next send
  // reaches the server and the connection is closed as the server answers it, the answer
  // dropped: a statement that ran and whose connection was lost before its answer came. For a
  // client that sends a statement's text once to prepare it and then executes it in a send
  // of its own. Empty: off.
  void DropTheAnswerAfter(std::string pattern) {
    std::lock_guard<std::mutex> l(mu_);
    drop_after_ = std::move(pattern);
  }
  // How many answers were dropped so.
  int drops() const { return drops_.load(); }

  // How many times a hold began.
  int holds() const { return holds_.load(); }

 private:
  TcpProxy() = default;
  void Accept();
  void Relay(int client);
  // The pattern and hold now in force.
  std::pair<std::string, std::chrono::milliseconds> Rule() const;

  int target_ = 0;
  int port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> holds_{0};
  std::atomic<size_t> cut_after_{0};
  std::atomic<int> drops_{0};
  mutable std::mutex mu_;
  std::string pattern_;
  std::chrono::milliseconds hold_{0};
  std::string drop_after_;
  std::string source_;
  std::thread acceptor_;
  std::vector<std::thread> relays_;  // under mu_
};

}  // namespace velqor::testsupport
