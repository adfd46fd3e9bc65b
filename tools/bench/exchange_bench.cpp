// exchange_bench: exchanges with connected drivers, measured in one process.
//
// The service's gRPC server with the driver provider, N fake drivers connected over loopback
// (each its own connection, all seven streams), and K caller threads issuing GrpcRun in a loop
// for a fixed time. Beside it, a bare grpc++ bidirectional echo (K streams ping-ponging on the
// callback API, no registry, no waiting threads) as the transport's ceiling.
//
//   exchange_bench [--drivers 1,100,1000] [--callers 1,16,64] [--seconds 2] [--targets M]
//
// Memory and threads per driver are the process's growth while the drivers connect, divided
// by N; they include the driver side of each connection, which lives in this process too.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>

#include "driver/driver.grpc.pb.h"
#include "internal/bll/driver.h"
#include "internal/grpc/provider/driver_provider.h"
#include "logger/logger.h"
#include "service/app/grpcserver/grpc_server.h"
#include "tools/fakedriver/fake_driver.h"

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
long RssKiB() { return ProcStatus("VmRSS:"); }
long Threads() { return ProcStatus("Threads:"); }

// CPU seconds the process has used.
double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Figures {
  double per_second = 0;
  double p50_us = 0, p99_us = 0;
  uint64_t failures = 0;
};

Figures Summarise(std::vector<double>& lat_us, double seconds, uint64_t failures) {
  Figures f;
  f.failures = failures;
  f.per_second = lat_us.size() / seconds;
  if (lat_us.empty()) return f;
  std::sort(lat_us.begin(), lat_us.end());
  f.p50_us = lat_us[lat_us.size() / 2];
  f.p99_us = lat_us[std::min(lat_us.size() - 1, lat_us.size() * 99 / 100)];
  return f;
}

class QuietSink final : public logger::Sink {
 public:
  void Write(logger::Level, std::string_view msg,
             const std::vector<std::pair<std::string, nlohmann::json>>&) override {
    std::fprintf(stderr, "log: %.*s\n", static_cast<int>(msg.size()), msg.data());
  }
};

// ---- the service side ---------------------------------------------------------------------

struct Service {
  std::shared_ptr<model::ProjectService> registry = std::make_shared<model::ProjectService>();
  std::shared_ptr<bll::Driver> bll =
      std::make_shared<bll::Driver>(registry, std::make_shared<model::ProjectDriverError>());
  std::unique_ptr<provider::DriverProvider> provider =
      std::make_unique<provider::DriverProvider>(bll, nullptr, nullptr);
  std::unique_ptr<app::GrpcServer> server;
  std::string address;

  Service() {
    struct Router final : app::GrpcIRouter {
      explicit Router(provider::DriverProvider* p) : p(p) {}
      Error Register(app::GrpcServer& s) override {
        s.RegisterService(p);
        return {};
      }
      provider::DriverProvider* p;
    };
    app::GrpcSettings settings;
    settings.Grpc.Host = "127.0.0.1";
    auto s = app::InitGrpcServer(app::Grpc{std::make_shared<Router>(provider.get()), {}}, {},
                                 settings);
    if (!s.ok() || (*s)->Start()) {
      std::fprintf(stderr, "cannot start the server\n");
      std::exit(1);
    }
    server = std::move(*s);
    address = "127.0.0.1:" + std::to_string(server->Port());
  }
  ~Service() {
    server->Stop(std::chrono::seconds(2));
    provider.reset();
  }

  size_t Connected() { return registry->Get("bench").ServiceMap().size(); }
};

// Callers spread their calls round-robin over the first `targets` drivers.
Figures RunExchanges(Service& svc, int targets, int callers, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> failures{0};
  std::vector<std::vector<double>> lat(callers);
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      lat[c].reserve(1 << 16);
      Context ctx;
      for (uint64_t i = c; !stop.load(std::memory_order_relaxed); i += callers) {
        std::string service = "s" + std::to_string(i % targets);
        auto t0 = Steady::now();
        auto r = svc.bll->GrpcRun(ctx, "bench", service, "t", "d", "n", R"({"op":1})");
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
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  return Summarise(all, took, failures);
}

// ---- the bare echo ------------------------------------------------------------------------

// Server: every message read is written straight back with the same id.
class EchoService final : public ::driver::DriverService::CallbackService {
  class Reactor final : public ::grpc::ServerBidiReactor<::driver::RunResult, ::driver::RunRequest> {
   public:
    Reactor() { StartRead(&in_); }
    void OnReadDone(bool ok) override {
      if (!ok) {
        Finish(::grpc::Status::OK);
        return;
      }
      out_.set_request(in_.request());
      StartWrite(&out_);
    }
    void OnWriteDone(bool ok) override {
      if (ok) {
        StartRead(&in_);
      } else {
        Finish(::grpc::Status::OK);
      }
    }
    void OnDone() override { delete this; }

   private:
    ::driver::RunResult in_;
    ::driver::RunRequest out_;
  };

 public:
  ::grpc::ServerBidiReactor<::driver::RunResult, ::driver::RunRequest>* RunStream(
      ::grpc::CallbackServerContext*) override {
    return new Reactor();
  }
};

// Client: one stream doing round trips back to back until told to stop.
class EchoClient final : public ::grpc::ClientBidiReactor<::driver::RunResult, ::driver::RunRequest> {
 public:
  EchoClient(::driver::DriverService::Stub* stub, std::atomic<bool>* stop) : stop_(stop) {
    out_.set_request("echo");
    out_.set_message(R"({"code":200,"result":"ok"})");
    stub->async()->RunStream(&ctx_, this);
    t0_ = Steady::now();
    StartWrite(&out_);
    StartCall();
  }
  void OnWriteDone(bool ok) override {
    if (ok) StartRead(&in_);
  }
  void OnReadDone(bool ok) override {
    if (!ok) return;
    auto now = Steady::now();
    lat_.push_back(std::chrono::duration<double, std::micro>(now - t0_).count());
    if (stop_->load(std::memory_order_relaxed)) {
      StartWritesDone();
      return;
    }
    t0_ = now;
    StartWrite(&out_);
  }
  void OnDone(const ::grpc::Status&) override {
    std::lock_guard<std::mutex> l(mu_);
    done_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return done_; });
  }
  std::vector<double>& Latencies() { return lat_; }

 private:
  std::atomic<bool>* stop_;
  ::grpc::ClientContext ctx_;
  ::driver::RunResult out_;
  ::driver::RunRequest in_;
  Steady::time_point t0_;
  std::vector<double> lat_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

Figures RunEcho(int streams, double seconds) {
  EchoService service;
  ::grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&service);
  auto server = b.BuildAndStart();
  auto channel = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                       ::grpc::InsecureChannelCredentials());
  auto stub = ::driver::DriverService::NewStub(channel);
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<EchoClient>> clients;
  auto begin = Steady::now();
  for (int i = 0; i < streams; ++i) clients.push_back(std::make_unique<EchoClient>(stub.get(), &stop));
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  auto end = Steady::now();
  for (auto& c : clients) c->Wait();
  std::vector<double> all;
  for (auto& c : clients) all.insert(all.end(), c->Latencies().begin(), c->Latencies().end());
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  return Summarise(all, std::chrono::duration<double>(end - begin).count(), 0);
}

std::vector<int> ParseList(const std::string& s) {
  std::vector<int> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(std::stoi(item));
  return out;
}

}  // namespace
}  // namespace velqor::bench

int main(int argc, char** argv) {
  using namespace velqor;
  using namespace velqor::bench;
  CLI::App app{"Exchanges with connected fake drivers beside a bare grpc++ echo"};
  std::string drivers_s = "1,100,1000", callers_s = "1,16,64";
  double seconds = 2;
  int targets = 0;
  app.add_option("--drivers", drivers_s, "numbers of connected drivers");
  app.add_option("--callers", callers_s, "numbers of concurrent callers");
  app.add_option("--seconds", seconds, "seconds per measurement");
  app.add_option("--targets", targets, "drivers that receive the calls; 0: all connected");
  bool lock_graph = false;
  app.add_flag("--lock-graph", lock_graph,
               "keep abseil's lock-order graph on, which the server turns off (for comparison)");
  CLI11_PARSE(app, argc, argv);
  logger::SetSink(std::make_shared<QuietSink>(), logger::ErrorLevel);
  // The echo runs under the same lock-order setting as the service's server.
  const auto lock_mode = lock_graph ? absl::OnDeadlockCycle::kAbort : absl::OnDeadlockCycle::kIgnore;
  absl::SetMutexDeadlockDetectionMode(lock_mode);
  std::vector<int> driver_counts = ParseList(drivers_s), caller_counts = ParseList(callers_s);

  std::printf("cores: %u\n\n", std::thread::hardware_concurrency());
  std::printf("bare grpc++ bidi echo (K streams, one connection)\n");
  std::printf("%8s %14s %10s %10s\n", "K", "round trips/s", "p50 us", "p99 us");
  std::vector<double> echo_rate;
  for (int k : caller_counts) {
    Figures f = RunEcho(k, seconds);
    echo_rate.push_back(f.per_second);
    std::printf("%8d %14.0f %10.1f %10.1f\n", k, f.per_second, f.p50_us, f.p99_us);
  }

  std::printf("\nGrpcRun through the provider (N drivers, K callers)\n");
  std::printf("%6s %6s %12s %10s %10s %8s %10s %12s %12s\n", "N", "K", "exchanges/s", "p50 us",
              "p99 us", "failed", "vs echo", "threads/drv", "KiB/drv");
  for (int n : driver_counts) {
    Service svc;
    absl::SetMutexDeadlockDetectionMode(lock_mode);  // the server's start set it
    long rss0 = RssKiB(), threads0 = Threads();
    std::vector<std::unique_ptr<fakedriver::FakeDriver>> drivers;
    fakedriver::Script script;
    script.fallback.action = "answer";
    script.fallback.result = "ok";
    auto t0 = Steady::now();
    for (int i = 0; i < n; ++i) {
      fakedriver::Options o;
      o.address = svc.address;
      o.identity = {"bench", "modbus", "bench", "s" + std::to_string(i)};
      o.script = script;
      drivers.push_back(std::make_unique<fakedriver::FakeDriver>(o));
      if (Error err = drivers.back()->Start()) {
        std::fprintf(stderr, "driver %d: %s\n", i, err.Text().c_str());
        return 1;
      }
    }
    while (svc.Connected() < static_cast<size_t>(n)) {
      if (Steady::now() - t0 > std::chrono::seconds(60)) {
        std::fprintf(stderr, "only %zu of %d drivers connected\n", svc.Connected(), n);
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Let the last streams of the last drivers register.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double connect_s = std::chrono::duration<double>(Steady::now() - t0).count();
    double kib_per = double(RssKiB() - rss0) / n;
    double threads_per = double(Threads() - threads0) / n;
    double cpu0 = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double idle_cpu = CpuSeconds() - cpu0;
    for (size_t i = 0; i < caller_counts.size(); ++i) {
      int spread = targets > 0 ? std::min(targets, n) : n;
      Figures f = RunExchanges(svc, spread, caller_counts[i], seconds);
      std::printf("%6d %6d %12.0f %10.1f %10.1f %8lu %9.2fx %12.3f %12.1f\n", n, caller_counts[i],
                  f.per_second, f.p50_us, f.p99_us, static_cast<unsigned long>(f.failures),
                  f.per_second / echo_rate[i], threads_per, kib_per);
    }
    std::printf("       (%d drivers connected in %.2f s; process threads %ld; idle CPU %.0f%%)\n",
                n, connect_s, Threads(), idle_cpu * 100);
    for (auto& d : drivers) d->Disconnect();
    drivers.clear();
  }
  return 0;
}
