// reload_bench: distributing the start configuration of a large group, measured in one process.
//
// The service's gRPC server with the driver provider, N fake driver processes (start stream
// only, each its own process and connection) and the distribution of configuration with the
// group's tables in memory (no core service, no store). One round is one `reload`: the cache
// cleared and refilled, every instance's start configuration encoded, sent and answered.
//
//   reload_bench [--devices 10000] [--instances 5] [--tables 100] [--tags 5] [--rounds 5]
//
// Per distribution it prints the median and worst round (wall time, and the service process's
// CPU time), the CPU time of encoding alone with each table encoded once per reload, and of
// encoding every table again for each configuration that carries it (the cost that sharing
// saves), the bytes sent, and the peak resident memory above the process's size before the
// round (the kernel's high-water mark, reset before each round).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "internal/bll/driver_reload.h"
#include "internal/grpc/provider/driver_provider.h"
#include "json/json.h"
#include "logger/logger.h"
#include "service/app/grpcserver/grpc_server.h"
#include "tools/bench/bench_service.h"

extern char** environ;

namespace velqor::bench {
namespace {

using Steady = std::chrono::steady_clock;

long ProcStatus(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return 0;
}
double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}
double ProcessCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Resets the high-water mark of the resident set to the current size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }


pid_t SpawnDriver(const std::string& address, const std::string& service) {
  std::vector<std::string> args = {FAKEDRIVER_BIN, "--address", address, "--project", "bench",
                                   "--driver",     "modbus",    "--name",  "bench",    "--service",
                                   service,        "--streams", "start"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, FAKEDRIVER_BIN, &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

bll::Tables MakeTables(int tables, int devices, int tags) {
  bll::Tables out;
  for (int i = 0; i < tables; ++i) {
    entity::TableSchema t;
    t.ID = "table-" + std::to_string(i);
    t.Device.Driver = "modbus";
    t.Device.Settings = entity::Object{{"interval", 1000}, {"protocol", "tcp"}};
    std::vector<entity::Object> tag_list;
    for (int k = 0; k < tags; ++k) {
      tag_list.push_back({{"id", "tag" + std::to_string(k)},
                          {"name", "数据点" + std::to_string(k)},
                          {"type", "number"},
                          {"address", 40001 + k}});
    }
    t.Device.Tags = tag_list;
    t.Devices.emplace();
    int per = devices / tables + (i < devices % tables ? 1 : 0);
    for (int j = 0; j < per; ++j) {
      entity::TableDataSchemaConfig d;
      d.ID = t.ID + "-dev-" + std::to_string(j);
      d.Name = "设备 " + std::to_string(j);
      d.Device.Settings = entity::Object{{"host", "10.0." + std::to_string(j % 250) + ".1"},
                                         {"slave", j % 247 + 1}};
      t.Devices->push_back(std::move(d));
    }
    out.push_back(std::move(t));
  }
  return out;
}

int Main(int argc, char** argv) {
  CLI::App app{"Start configurations of one large group, distributed over real streams"};
  int devices = 10000, instances = 5, tables = 100, tags = 5, rounds = 5;
  app.add_option("--devices", devices);
  app.add_option("--instances", instances);
  app.add_option("--tables", tables);
  app.add_option("--tags", tags);
  app.add_option("--rounds", rounds);
  CLI11_PARSE(app, argc, argv);

  Service svc;
  std::vector<pid_t> drivers;
  bll::Instances group;
  for (int i = 0; i < instances; ++i) {
    std::string id = "s" + std::to_string(i);
    drivers.push_back(SpawnDriver(svc.address, id));
    entity::DriverInstanceSchema inst;
    inst.ID = id;
    inst.Name = "bench-" + id;
    inst.GroupId = "g";
    inst.DriverType = "modbus";
    inst.RunMode = i == 0 ? "one" : "node";
    group.push_back(inst);
  }
  auto until = Steady::now() + std::chrono::seconds(60);
  while (svc.registry->Get("bench")->ServiceMap().size() < static_cast<size_t>(instances)) {
    if (Steady::now() > until) {
      std::fprintf(stderr, "the drivers did not connect\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  auto dist = std::make_shared<bll::DriverDistribution>(
      svc.bll, std::make_shared<model::DriverCache>(), nullptr, nullptr, nullptr,
      bll::ReloadSettings{});
  bll::Tables data = MakeTables(tables, devices, tags);
  nlohmann::json group_device = {{"settings", {{"port", 502}}}};
  std::printf("reload_bench: %d devices in %d tables (%d tags each) over %d instances\n", devices,
              tables, tags, instances);

  for (const char* mode : {"average", "all"}) {
    group.front().Distributed = mode;
    // Encoding alone, on the configurations this distribution makes.
    Context ctx;
    double e0 = ThreadCpuMs();
    std::vector<std::shared_ptr<const entity::SharedTable>> shared;
    for (const auto& t : data) shared.push_back(std::make_shared<const entity::SharedTable>(t));
    double tables_ms = ThreadCpuMs() - e0;
    bll::StartConfigs configs = std::string(mode) == "all"
                                    ? dist->all(ctx, "bench", group, shared)
                                    : dist->loadBalance(ctx, "bench", group, shared);
    size_t bytes = 0;
    e0 = ThreadCpuMs();
    for (const auto& [id, c] : configs) bytes += json::Marshal(c)->size();
    double encode_ms = tables_ms + ThreadCpuMs() - e0;
    // The same tables encoded again for every configuration that carries them.
    double u0 = ThreadCpuMs();
    size_t again = 0;
    for (const auto& [id, c] : configs) {
      for (const auto& t : c.Tables) again += json::Marshal(*t->table)->size();
    }
    double unshared_ms = ThreadCpuMs() - u0;

    std::vector<double> times, cpu;
    long peak_kib = 0;
    for (int r = 0; r <= rounds; ++r) {  // round 0 warms up
      long before = ProcStatus("VmRSS:");
      ResetPeak();
      auto t0 = Steady::now();
      double c0 = ProcessCpuMs();
      Error err = dist->reload(ctx, "bench", group, group_device, data);
      double ms = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
      double cpu_ms = ProcessCpuMs() - c0;
      if (err) {
        std::fprintf(stderr, "reload failed: %s\n", err.Text().c_str());
        return 1;
      }
      if (r == 0) continue;
      times.push_back(ms);
      cpu.push_back(cpu_ms);
      peak_kib = std::max(peak_kib, ProcStatus("VmHWM:") - before);
    }
    std::sort(times.begin(), times.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf(
        "reload: distributed=%s median_ms=%.1f max_ms=%.1f cpu_ms=%.1f encode_cpu_ms=%.1f "
        "encode_each_time_cpu_ms=%.1f sent_mib=%.2f peak_rss_growth_mib=%.1f rss_mib=%.1f\n",
        mode, times[times.size() / 2], times.back(), cpu[cpu.size() / 2], encode_ms, unshared_ms,
        bytes / 1048576.0, peak_kib / 1024.0, ProcStatus("VmRSS:") / 1024.0);
    (void)again;
  }
  for (pid_t p : drivers) ::kill(p, SIGTERM);
  for (pid_t p : drivers) ::waitpid(p, nullptr, 0);
  return 0;
}

}  // namespace
}  // namespace velqor::bench

int main(int argc, char** argv) { return velqor::bench::Main(argc, argv); }
