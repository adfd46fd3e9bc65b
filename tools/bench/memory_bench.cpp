// memory_bench: what connected drivers cost the service while idle.
//
// The service's gRPC server with the driver provider in this process; fake-driver processes
// connect N drivers (each its own connection, all seven streams open) in steps up to the
// largest N. At each step, once every driver is registered and one exchange has gone to each
// of them, it prints the process's resident memory and threads beyond those of the idle server,
// per driver.
//
//   memory_bench [--drivers 1000,5000,10000]
//
// The last line is `memory: kib_per_driver=<x> rss_10k_mib=<y>` for the largest step (the
// name keeps 10k whatever the step).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <absl/synchronization/mutex.h>

#include "tools/bench/bench_service.h"
#include "tools/bench/bench_support.h"

// Under AddressSanitizer, freed memory would wait in a quarantine of up to 256 MiB and be
// counted as the drivers' own.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

int main(int argc, char** argv) {
  using namespace velqor;
  using namespace velqor::bench;
  CLI::App app{"Service memory and threads per connected fake driver"};
  std::string steps_s = "1000,5000,10000";
  std::string fakedriver = FAKEDRIVER_BIN;
  int per_process = 1250;
  app.add_option("--drivers", steps_s, "numbers of connected drivers, rising");
  app.add_option("--fakedriver", fakedriver, "the fake driver program");
  app.add_option("--per-process", per_process, "drivers per fake-driver process");
  CLI11_PARSE(app, argc, argv);
  logger::SetSink(std::make_shared<QuietSink>(), logger::ErrorLevel);
  std::vector<int> steps;
  {
    std::stringstream ss(steps_s);
    std::string item;
    while (std::getline(ss, item, ',')) steps.push_back(std::stoi(item));
  }

  Service svc;
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long rss0 = RssKiB(), threads0 = Threads();
  std::printf("cores: %d; idle server: %ld KiB, %ld threads\n", UsableCores(), rss0, threads0);
  std::printf("%8s %10s %12s %10s %12s %10s\n", "drivers", "rss MiB", "KiB/driver", "threads",
              "thr/driver", "connect s");
  std::vector<std::unique_ptr<DriverFleet>> fleets;
  int connected = 0;
  double kib_per = 0, rss_mib = 0;
  for (int n : steps) {
    if (n <= connected) continue;
    auto t0 = Steady::now();
    const int more = n - connected;
    fleets.push_back(std::make_unique<DriverFleet>(
        fakedriver, svc.address, more, (more + per_process - 1) / per_process,
        "m" + std::to_string(fleets.size()) + "s"));
    std::vector<std::string> ready;
    if (!WaitFor([&] { return (ready = svc.Ready()).size() == size_t(n); },
                 std::chrono::seconds(120))) {
      std::fprintf(stderr, "only %zu of %d drivers registered\n", ready.size(), n);
      return 1;
    }
    double connect_s = std::chrono::duration<double>(Steady::now() - t0).count();
    // One exchange each, so that every run stream has been written and read once.
    Context ctx = WithTimeout(Context::Background(), std::chrono::seconds(30)).first;
    std::atomic<size_t> next{0}, failed{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 16; ++c) {
      callers.emplace_back([&] {
        for (size_t i; (i = next.fetch_add(1)) < ready.size();) {
          if (!svc.bll->GrpcRun(ctx, "bench", ready[i], "t", "d", "n", R"({"op":1})").ok()) {
            failed.fetch_add(1);
          }
        }
      });
    }
    for (auto& t : callers) t.join();
    if (failed) std::fprintf(stderr, "%zu exchanges failed\n", failed.load());
    std::fprintf(stderr, "exchanges done at %.1f s\n",
                 std::chrono::duration<double>(Steady::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    connected = n;
    const long rss = RssKiB(), threads = Threads();
    kib_per = double(rss - rss0) / n;
    rss_mib = rss / 1024.0;
    std::printf("%8d %10.1f %12.1f %10ld %12.4f %10.1f\n", n, rss_mib, kib_per, threads,
                double(threads - threads0) / n, connect_s);
    std::fflush(stdout);
  }
  auto t_stop = Steady::now();
  // The figures are taken: the drivers may drop their connections rather than close them.
  for (auto& f : fleets) f->Stop(SIGKILL);
  fleets.clear();
  std::fprintf(stderr, "drivers stopped in %.1f s\n",
               std::chrono::duration<double>(Steady::now() - t_stop).count());
  std::printf("memory: kib_per_driver=%.1f rss_10k_mib=%.0f\n", kib_per, rss_mib);
  return 0;
}
