// Test helper: a redis-server of the test's own on a free loopback port, so that stopping or
// freezing it harms no other test. The process is thawed and ended when the object goes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace velqor::service::redisdb::testing {

class OwnRedis {
 public:
  // The free port is only free when it is picked: under a loaded suite another process can take
  // it before the server binds it, and the server then exits. That is retried on a new port.
  OwnRedis() {
    for (int tries = 0; tries < 5; ++tries) {
      port_ = FreePort();
      Spawn();
      if (pid_ <= 0 || UpOrGone()) return;
      pid_ = 0;  // it exited and was reaped
    }
  }
  OwnRedis(const OwnRedis&) = delete;
  OwnRedis& operator=(const OwnRedis&) = delete;
  ~OwnRedis() { Stop(); }

  // A new server on the same port, empty: every connection of the old one is closed.
  void Restart() {
    Stop();
    Spawn();
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);  // a stopped process would not act on SIGTERM
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  bool started() const { return pid_ > 0; }
  bool Accepts() const {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(port_);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
  }
  void Freeze() { ::kill(pid_, SIGSTOP); }
  void Thaw() { ::kill(pid_, SIGCONT); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void Spawn() {
    std::string port = std::to_string(port_);
    std::vector<std::string> args = {"redis-server", "--bind", "127.0.0.1", "--port", port,
                                     "--save", "", "--appendonly", "no"};
    std::vector<char*> argv;
    for (auto& x : args) argv.push_back(x.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "redis-server", &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
  }

  static int FreePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
  }

  // True once the server accepts; false when it exited first (within 20 s, true on a slow start).
  bool UpOrGone() const {
    for (int i = 0; i < 400; ++i) {
      if (Accepts()) return true;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return false;
      ::usleep(50 * 1000);
    }
    return true;
  }

  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  }

  pid_t pid_ = 0;
  int port_ = 0;
};

}  // namespace velqor::service::redisdb::testing
