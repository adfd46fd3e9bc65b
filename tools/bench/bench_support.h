// What the whole-service benchmarks share: fake-driver processes started and stopped around a
// measurement, and the figures of this process (memory, threads, CPU, context switches).
//
// Drivers run in processes of their own so that their CPU, allocator and completion queues are
// not the measured service's; the children inherit this process's CPU affinity, so a run under
// `taskset -c 0,1` keeps them on the same two cores.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velqor::bench {

using Steady = std::chrono::steady_clock;

// "1,16,64" as numbers.
inline std::vector<int> ParseList(const std::string& s) {
  std::vector<int> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(std::stoi(item));
  return out;
}

inline long ProcStatus(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return 0;
}
inline long RssKiB() { return ProcStatus("VmRSS:"); }

// The cores this process may run on (taskset narrows them).
inline int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}
inline long Threads() { return ProcStatus("Threads:"); }

// CPU time and context switches of this process so far.
struct Usage {
  double cpu_s = 0;
  long switches = 0;

  static Usage Now() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    Usage u;
    u.cpu_s = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
              (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    u.switches = ru.ru_nvcsw + ru.ru_nivcsw;
    return u;
  }
};

struct Figures {
  double per_second = 0;
  double p50_us = 0, p99_us = 0;
  double cpu_us = 0;    // CPU of this process per round trip
  double switches = 0;  // its context switches per round trip
  uint64_t failures = 0;
};

inline Figures Summarise(std::vector<double>& lat_us, double seconds, uint64_t failures,
                         const Usage& before, const Usage& after) {
  Figures f;
  f.failures = failures;
  f.per_second = lat_us.size() / seconds;
  if (lat_us.empty()) return f;
  std::sort(lat_us.begin(), lat_us.end());
  f.p50_us = lat_us[lat_us.size() / 2];
  f.p99_us = lat_us[std::min(lat_us.size() - 1, lat_us.size() * 99 / 100)];
  f.cpu_us = (after.cpu_s - before.cpu_s) * 1e6 / lat_us.size();
  f.switches = double(after.switches - before.switches) / lat_us.size();
  return f;
}

// Fake-driver processes: `count` drivers of project "bench" spread over up to `processes`
// children, each driver on a connection of its own, answering every request at once and
// keeping a short request log. Service ids are <tag><child>_<index>.
class DriverFleet {
 public:
  DriverFleet(const std::string& binary, const std::string& address, int count, int processes,
              const std::string& tag = "s") {
    processes = std::max(1, std::min(processes, count));
    for (int p = 0; p < processes; ++p) {
      int n = count / processes + (p < count % processes ? 1 : 0);
      std::vector<std::string> args = {
          binary,        "--address", address,   "--project", "bench", "--driver", "modbus",
          "--name",      "bench",     "--service", tag + std::to_string(p) + "_",
          "--count",     std::to_string(n),      "--request-log", "16",
          "--script-json", R"({"default":{"action":"answer","result":"ok"}})"};
      // A single driver keeps its service id as given; give it the index too.
      if (n == 1) args[10] += "0";
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      // Their chatter would bury the figures.
      posix_spawn_file_actions_t quiet;
      posix_spawn_file_actions_init(&quiet);
      posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
      pid_t pid = 0;
      int rc = posix_spawn(&pid, binary.c_str(), &quiet, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&quiet);
      if (rc != 0) {
        std::fprintf(stderr, "cannot start %s\n", binary.c_str());
        std::exit(1);
      }
      pids_.push_back(pid);
    }
  }
  // Asks every child to close its streams (SIGTERM), or drops them all at once (SIGKILL),
  // without waiting, so that fleets stop together.
  void Stop(int sig = SIGTERM) {
    for (pid_t pid : pids_) kill(pid, sig);
  }
  // Stops and waits; a child that hangs is killed.
  ~DriverFleet() {
    Stop();
    auto until = Steady::now() + std::chrono::seconds(30);
    for (pid_t pid : pids_) {
      int status = 0;
      while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Steady::now() > until) {
          kill(pid, SIGKILL);
          waitpid(pid, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  DriverFleet(const DriverFleet&) = delete;
  DriverFleet& operator=(const DriverFleet&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// Waits until ready() or the bound passes; false on the bound.
template <class F>
bool WaitFor(F&& ready, std::chrono::seconds bound) {
  auto until = Steady::now() + bound;
  while (!ready()) {
    if (Steady::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace velqor::bench
