// Test helpers: the service binary (DRIVER_BIN) started as a child process, its output sent to
// files the test reads afterwards.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace velqor::driver_test {

inline std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Forks and runs the binary with `args` and exactly `env` in directory `cwd`, standard output
// and error written to the files `out` and `err`. The child's pid; the child exits with 127
// when it cannot change to `cwd` or run the binary. `files`, when given, is the child's
// descriptor limit (soft and hard), as `ulimit -n` would set it.
inline pid_t SpawnDriver(const std::vector<std::string>& args, const std::vector<std::string>& env,
                         const std::filesystem::path& cwd, const std::filesystem::path& out,
                         const std::filesystem::path& err,
                         std::optional<rlimit> files = std::nullopt) {
  // Everything the child needs is made before the fork: the child of a process with threads
  // may only make system calls (an allocation there can wait for good on a lock another
  // thread held at the fork).
  std::string bin = std::filesystem::absolute(DRIVER_BIN).string();
  std::vector<std::string> a = {bin};
  a.insert(a.end(), args.begin(), args.end());
  std::vector<std::string> envs = env;
  std::vector<char*> av, ev;
  for (auto& s : a) av.push_back(s.data());
  av.push_back(nullptr);
  for (auto& s : envs) ev.push_back(s.data());
  ev.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, STDOUT_FILENO);
    ::dup2(e, STDERR_FILENO);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    if (files && ::setrlimit(RLIMIT_NOFILE, &*files) != 0) ::_exit(127);
    ::execve(bin.c_str(), av.data(), ev.data());
    ::_exit(127);
  }
  return pid;
}

// Sends SIGTERM and waits up to bound for the exit; the exit status, or -1 when it did not end
// in time (then it is killed) or did not exit normally.
inline int StopDriver(pid_t pid, std::chrono::milliseconds bound) {
  ::kill(pid, SIGTERM);
  int status = 0;
  auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace velqor::driver_test
