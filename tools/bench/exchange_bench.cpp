// exchange_bench: exchanges with connected drivers against the bare transport, built alike.
//
// Both sides face the same fake-driver processes (tools/fakedriver): N drivers, each on a
// connection of its own with all seven streams open, answering at once. Only the service end
// differs:
//   echo      a bare grpc++ server of the seven streams; K round trips stay in flight, each
//             answer read starting the next request on the next driver's run stream (no
//             registry, no pending table, no waiting thread);
//   exchange  the service's gRPC server with the driver provider; K caller threads each run
//             bll::Driver::GrpcRun in a loop over the N drivers, as the command pipeline does.
// Requests and answers are the same messages of the same sizes on both sides. CPU and context
// switches are this process's (the service end) per round trip; the drivers' are not in them.
//
//   exchange_bench [--drivers 1,100,1000] [--callers 1,16,64] [--seconds 2] [--side both]
//
// --side exchange (or echo) measures one side alone, for profiling it; no ratios then.
// --timeout-ms gives each exchange a deadline of its own, as the command pipeline does.
//
// The last line is `exchange: min_ratio=<x>`, the smallest exchange/echo rate of the grid.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <CLI/CLI.hpp>
#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>

#include "driver/driver.grpc.pb.h"
#include "errors/format.h"
#include "internal/bll/driver.h"
#include "internal/grpc/provider/driver_provider.h"
#include "logger/logger.h"
#include "service/app/grpcserver/grpc_server.h"
#include "tools/bench/bench_service.h"
#include "tools/bench/bench_support.h"
#include "tools/bench/echo_server.h"

namespace velqor::bench {
namespace {

using model::StreamKind;
using model::StreamTraits;

// Driver processes for one measurement: children of their own, spread over a few processes.
int FleetProcesses(int n) { return n >= 100 ? 4 : 1; }

// ---- the service side ---------------------------------------------------------------------

// timeout_ms > 0: each exchange runs under a deadline of its own, as the pipeline's tries do.
Figures RunExchanges(Service& svc, const std::vector<std::string>& targets, int callers,
                     double seconds, int timeout_ms = 0) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> failures{0};
  std::vector<std::vector<double>> lat(callers);
  std::vector<std::thread> threads;
  Usage u0 = Usage::Now();
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      lat[c].reserve(1 << 16);
      Context background;
      for (uint64_t i = c; !stop.load(std::memory_order_relaxed); i += callers) {
        const std::string& service = targets[i % targets.size()];
        auto t0 = Steady::now();
        Context ctx = background;
        CancelFunc cancel;
        if (timeout_ms > 0) {
          std::tie(ctx, cancel) = WithTimeout(background, std::chrono::milliseconds(timeout_ms));
        }
        auto r = svc.bll->GrpcRun(ctx, "bench", service, "t", "d", "n", kCommand);
        if (cancel) cancel();
        auto t1 = Steady::now();
        if (!r.ok()) {
          failures.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        lat[c].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    });
  }
  auto begin = Steady::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double took = std::chrono::duration<double>(Steady::now() - begin).count();
  Usage u1 = Usage::Now();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  return Summarise(all, took, failures, u0, u1);
}

void PrintRow(const char* side, int n, int k, const Figures& f) {
  std::printf("%-9s %5d %4d %12.0f %9.1f %9.1f %8.1f %7.2f %6lu\n", side, n, k, f.per_second,
              f.p50_us, f.p99_us, f.cpu_us, f.switches, static_cast<unsigned long>(f.failures));
  std::fflush(stdout);
}

}  // namespace
}  // namespace velqor::bench

int main(int argc, char** argv) {
  using namespace velqor;
  using namespace velqor::bench;
  CLI::App app{"Exchanges with fake-driver processes beside a bare echo of the same streams"};
  std::string drivers_s = "1,100,1000", callers_s = "1,16,64";
  double seconds = 2;
  std::string fakedriver = FAKEDRIVER_BIN;
  app.add_option("--drivers", drivers_s, "numbers of connected drivers");
  app.add_option("--callers", callers_s, "round trips in flight (callers)");
  app.add_option("--seconds", seconds, "seconds per measurement");
  app.add_option("--fakedriver", fakedriver, "the fake driver program");
  int timeout_ms = 0;
  app.add_option("--timeout-ms", timeout_ms, "a deadline for each exchange (0: none)");
  std::string side = "both";
  app.add_option("--side", side, "both, exchange or echo")
      ->check(CLI::IsMember({"both", "exchange", "echo"}));
  CLI11_PARSE(app, argc, argv);
  logger::SetSink(std::make_shared<QuietSink>(), logger::ErrorLevel);
  // The echo runs under the lock-order setting the service's server sets for itself.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  std::vector<int> driver_counts = ParseList(drivers_s), caller_counts = ParseList(callers_s);

  std::printf("cores: %d\n", UsableCores());
  std::printf("%-9s %5s %4s %12s %9s %9s %8s %7s %6s\n", "side", "N", "K", "round trips/s",
              "p50 us", "p99 us", "cpu us", "csw", "failed");
  double min_ratio = 1e9;
  std::vector<std::string> summary;
  for (int n : driver_counts) {
    std::vector<Figures> echo;
    if (side != "exchange") {
      EchoServer srv;
      auto t0 = Steady::now();
      DriverFleet fleet(fakedriver, srv.Address(), n, FleetProcesses(n));
      if (!WaitFor([&] { return srv.Open() == size_t(7 * n) && srv.RunStreams() == size_t(n); },
                   std::chrono::seconds(60))) {
        std::fprintf(stderr, "echo: %zu of %d streams open\n", srv.Open(), 7 * n);
        return 1;
      }
      std::fprintf(stderr, "echo: %d drivers connected in %.1f s\n", n,
                   std::chrono::duration<double>(Steady::now() - t0).count());
      srv.Run(1, 0.2);  // warm-up
      for (int k : caller_counts) {
        echo.push_back(srv.Run(k, seconds));
        PrintRow("echo", n, k, echo.back());
      }
    }
    if (side != "echo") {
      Service svc;
      absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
      auto t0 = Steady::now();
      DriverFleet fleet(fakedriver, svc.address, n, FleetProcesses(n));
      std::vector<std::string> targets;
      if (!WaitFor([&] { return (targets = svc.Ready()).size() == size_t(n); },
                   std::chrono::seconds(60))) {
        std::fprintf(stderr, "exchange: %zu of %d drivers registered\n", targets.size(), n);
        return 1;
      }
      std::fprintf(stderr, "exchange: %d drivers connected in %.1f s\n", n,
                   std::chrono::duration<double>(Steady::now() - t0).count());
      std::sort(targets.begin(), targets.end());
      RunExchanges(svc, targets, 1, 0.2);  // warm-up
      for (size_t i = 0; i < caller_counts.size(); ++i) {
        Figures f = RunExchanges(svc, targets, caller_counts[i], seconds, timeout_ms);
        PrintRow("exchange", n, caller_counts[i], f);
        if (echo.empty()) continue;
        double ratio = echo[i].per_second > 0 ? f.per_second / echo[i].per_second : 0;
        min_ratio = std::min(min_ratio, ratio);
        summary.push_back(Sprintf("N=%d K=%d %.2fx", n, caller_counts[i], ratio));
      }
    }
  }
  if (side != "both") return 0;
  std::printf("\nexchange/echo:");
  for (const auto& s : summary) std::printf("  %s", s.c_str());
  std::printf("\nexchange: min_ratio=%.2f\n", min_ratio);
  return 0;
}
