// fakedriver: a stand-in driver process on the command line.
//
//   fakedriver --address 127.0.0.1:9000 --project p --driver modbus --name 串口 --service s1
//              --script-json '{"default":{"action":"answer","result":{"ok":true}}}'
//
// Runs until SIGINT or SIGTERM (or --for seconds), then closes its streams cleanly.
// --count N runs N drivers in this process, each on a connection of its own, with the service
// ids <service>0 ... <service>N-1 (load and memory benchmarks).
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

#include <CLI/CLI.hpp>
#include <absl/synchronization/mutex.h>

#include "tools/fakedriver/fake_driver.h"

using velqor::fakedriver::FakeDriver;
using velqor::fakedriver::KindByName;
using velqor::fakedriver::Options;
using velqor::fakedriver::Script;

int main(int argc, char** argv) {
  // The packaged abseil checks lock order on every absl::Mutex lock (all of gRPC's) under one
  // process-wide lock: a stand-in that pays for it runs slower than a driver would.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  CLI::App app{"Stand-in driver process: opens the driver streams and answers by a script"};
  Options opts;
  std::string script_file, script_json, streams;
  bool no_name = false;
  double run_for = 0;
  double heartbeat = 0;
  int count = 1;
  app.add_option("--address", opts.address, "service gRPC address host:port")->required();
  app.add_option("--project", opts.identity.ProjectId, "project id");
  app.add_option("--driver", opts.identity.DriverId, "driver type id");
  app.add_option("--name", opts.identity.DriverName, "driver display name");
  app.add_option("--service", opts.identity.ServiceId, "service id (driver instance id)");
  app.add_flag("--no-name", no_name, "send no driver name at all");
  app.add_option("--streams", streams,
                 "comma-separated streams to open (schema,start,run,writeTag,batchRun,debug,"
                 "httpProxy); default all");
  app.add_option("--script", script_file, "JSON script file");
  app.add_option("--script-json", script_json, "JSON script text");
  app.add_option("--for", run_for, "seconds to run; 0 runs until a signal");
  app.add_option("--heartbeat", heartbeat, "seconds between health checks; 0 sends none");
  app.add_option("--count", count, "drivers to run; above 1 each service id gets its index")
      ->check(CLI::PositiveNumber);
  app.add_option("--request-log", opts.requestLog, "requests kept per driver (newest)");
  CLI11_PARSE(app, argc, argv);

  opts.sendDriverName = !no_name;
  if (!streams.empty()) {
    opts.streams.clear();
    std::stringstream ss(streams);
    std::string name;
    while (std::getline(ss, name, ',')) {
      auto k = KindByName(name);
      if (!k) {
        std::cerr << "fakedriver: unknown stream " << name << "\n";
        return 2;
      }
      opts.streams.push_back(*k);
    }
  }
  std::string text = script_json;
  if (!script_file.empty()) {
    std::ifstream in(script_file);
    if (!in) {
      std::cerr << "fakedriver: cannot read " << script_file << "\n";
      return 2;
    }
    std::stringstream buf;
    buf << in.rdbuf();
    text = buf.str();
  }
  if (!text.empty()) {
    auto s = Script::Parse(text);
    if (!s.ok()) {
      std::cerr << "fakedriver: script: " << s.error().Text() << "\n";
      return 2;
    }
    opts.script = std::move(s).value();
  }

  // Signals are taken synchronously so that shutdown runs on this thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::vector<std::unique_ptr<FakeDriver>> drivers;
  for (int i = 0; i < count; ++i) {
    Options o = opts;
    if (count > 1) o.identity.ServiceId += std::to_string(i);
    drivers.push_back(std::make_unique<FakeDriver>(o));
    if (velqor::Error err = drivers.back()->Start()) {
      std::cerr << "fakedriver: " << err.Text() << "\n";
      return 1;
    }
  }
  FakeDriver& driver = *drivers.front();
  std::cerr << "fakedriver: streams opening to " << opts.address << "\n";
  // Waits for a signal, sending a health check every `heartbeat` seconds meanwhile.
  auto to_timespec = [](double secs) {
    return timespec{static_cast<time_t>(secs),
                    static_cast<long>((secs - static_cast<time_t>(secs)) * 1e9)};
  };
  auto stop_at = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(run_for));
  for (;;) {
    double wait = heartbeat;
    if (run_for > 0) {
      double left = std::chrono::duration<double>(stop_at - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      if (wait <= 0 || left < wait) wait = left;
    }
    if (wait <= 0) {
      int sig = 0;
      sigwait(&set, &sig);
      break;
    }
    timespec ts = to_timespec(wait);
    if (sigtimedwait(&set, nullptr, &ts) >= 0) break;
    if (heartbeat > 0) {
      auto r = driver.HealthCheck();
      if (!r.ok()) {
        std::cerr << "fakedriver: health check: " << r.error().Text() << "\n";
      } else {
        std::cerr << "fakedriver: health " << ::driver::HealthCheckResponse::ServingStatus_Name(r->status())
                  << "\n";
      }
    }
  }
  // Every driver half-closes first, so that a thousand of them close together, not in turn.
  for (auto& d : drivers) {
    for (auto k : d->options().streams) d->CloseStream(k);
  }
  bool clean = true;
  size_t received = 0;
  for (auto& d : drivers) {
    clean = d->Close(std::chrono::seconds(5)) && clean;
    received += d->RequestCount();
  }
  std::cerr << "fakedriver: " << received << " requests received; "
            << (clean ? "closed" : "cancelled") << "\n";
  return 0;
}
