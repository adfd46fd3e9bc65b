// Test helpers: the etcd server of scripts/test-services and keys of one's own.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ids.h"
#include "service/etcd/client.h"

namespace velqor::service::etcd::testing {

// The test server's address, or empty (the caller skips; under CI the test fails).
inline std::string EtcdAddr() {
  const char* a = std::getenv("VELQOR_TEST_ETCD");
  return a ? a : "";
}

inline bool InCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

// A prefix no other test uses.
inline std::string UniquePrefix(const std::string& what) {
  return "/velqor-test/" + what + "/" + ids::NewUUID() + "/";
}

// A port on loopback that nothing listens on (bound, then closed).
inline int DeadPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A TCP relay on loopback in front of a server, whose connections a test can cut to see
// how a client copes with a broken link.
class Relay {
 public:
  explicit Relay(std::string target) : target_(std::move(target)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~Relay() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    acceptor_.join();
    Cut();
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Closes every relayed connection; new ones are accepted while `refuse` is false.
  void Cut() {
    std::lock_guard lk(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  void SetRefuse(bool r) { refuse_ = r; }
  // While stalled, bytes are held back in both directions and connections stay open: the
  // server looks frozen.
  void SetStall(bool s) { stall_ = s; }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(listen_, nullptr, nullptr);
      if (c < 0) continue;
      if (refuse_) {
        ::close(c);
        continue;
      }
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      auto colon = target_.rfind(':');
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(std::stoi(target_.substr(colon + 1))));
      ::inet_pton(AF_INET, target_.substr(0, colon).c_str(), &a.sin_addr);
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(c);
        ::close(s);
        continue;
      }
      std::lock_guard lk(mu_);
      fds_.push_back(c);
      fds_.push_back(s);
      pumps_.emplace_back([this, c, s] { Pump(c, s); });
      pumps_.emplace_back([this, c, s] { Pump(s, c); });
    }
  }
  void Pump(int from, int to) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) break;
      while (stall_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(to, SHUT_RDWR);
    ::shutdown(from, SHUT_RDWR);
  }

  std::string target_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false}, refuse_{false}, stall_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};

// A private single-member etcd in a temporary directory (for tests that change server-wide
// settings such as authentication). Stopped and removed when destroyed.
class PrivateEtcd {
 public:
  PrivateEtcd() {
    dir_ = std::filesystem::temp_directory_path() / ("velqor-etcd-" + ids::NewUUID());
    std::filesystem::create_directories(dir_);
    int client = DeadPort(), peer = DeadPort();
    addr_ = "127.0.0.1:" + std::to_string(client);
    std::string curl = "http://" + addr_;
    std::string purl = "http://127.0.0.1:" + std::to_string(peer);
    std::vector<std::string> args = {
        "etcd", "--name", "default", "--data-dir", (dir_ / "data").string(),
        "--listen-client-urls", curl, "--advertise-client-urls", curl,
        "--listen-peer-urls", purl, "--initial-advertise-peer-urls", purl,
        "--initial-cluster", "default=" + purl, "--logger", "zap",
        "--log-outputs", (dir_ / "log").string()};
    // Made before the fork: the child of a process with threads may only make system calls.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execvp("etcd", argv.data());
      ::_exit(127);
    }
  }
  ~PrivateEtcd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& addr() const { return addr_; }
  // Runs etcdctl against this server; true on exit status 0.
  bool Ctl(const std::string& args) const {
    std::string cmd = "ETCDCTL_API=3 etcdctl --endpoints=" + addr_ + " " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
  // Waits until the server answers.
  bool WaitReady() const {
    for (int i = 0; i < 100; ++i) {
      if (Ctl("endpoint health")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  std::filesystem::path dir_;
  std::string addr_;
  pid_t pid_ = -1;
};

}  // namespace velqor::service::etcd::testing

// Skips (or fails under CI) when no etcd server is given.
#define VELQOR_REQUIRE_ETCD()                                                      \
  do {                                                                             \
    if (::velqor::service::etcd::testing::EtcdAddr().empty()) {                    \
      if (::velqor::service::etcd::testing::InCI()) {                              \
        FAIL() << "VELQOR_TEST_ETCD is not set";                                   \
      }                                                                            \
      GTEST_SKIP() << "VELQOR_TEST_ETCD is not set";                               \
    }                                                                              \
  } while (0)
