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
//   exchange_bench [--drivers 1,100,1000] [--callers 1,16,64] [--seconds 2]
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

namespace velqor::bench {
namespace {

using model::StreamKind;
using model::StreamTraits;

constexpr char kCommand[] = R"({"op":1})";

// Driver processes for one measurement: children of their own, spread over a few processes.
int FleetProcesses(int n) { return n >= 100 ? 4 : 1; }

// ---- the service side ---------------------------------------------------------------------

Figures RunExchanges(Service& svc, const std::vector<std::string>& targets, int callers,
                     double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> failures{0};
  std::vector<std::vector<double>> lat(callers);
  std::vector<std::thread> threads;
  Usage u0 = Usage::Now();
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      lat[c].reserve(1 << 16);
      Context ctx;
      for (uint64_t i = c; !stop.load(std::memory_order_relaxed); i += callers) {
        const std::string& service = targets[i % targets.size()];
        auto t0 = Steady::now();
        auto r = svc.bll->GrpcRun(ctx, "bench", service, "t", "d", "n", kCommand);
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

// ---- the bare echo ------------------------------------------------------------------------

class EchoServer;

// One stream of a driver on the bare server: reads answers, writes requests one at a time
// from a queue. Only run streams carry traffic; the other six sit with a read outstanding as
// they do in the service. Reactors live until the server goes, so a sender never meets a
// freed one.
template <StreamKind K>
class EchoStream final : public ::grpc::ServerBidiReactor<typename StreamTraits<K>::Result,
                                                          typename StreamTraits<K>::Request> {
 public:
  using Req = typename StreamTraits<K>::Request;
  using Res = typename StreamTraits<K>::Result;

  explicit EchoStream(EchoServer* srv);

  // False once the stream has ended.
  bool Send(Req msg) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (ended_) return false;
      if (writing_) {
        queue_.push_back(std::move(msg));
        return true;
      }
      writing_ = true;
      out_ = std::move(msg);
    }
    this->StartWrite(&out_);
    return true;
  }

  void OnReadDone(bool ok) override;

  void OnWriteDone(bool ok) override {
    bool next = false, finish = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (ok && !queue_.empty()) {
        out_ = std::move(queue_.front());
        queue_.pop_front();
        next = true;
      } else {
        writing_ = false;
        queue_.clear();
        finish = ended_ && !finished_;
        if (finish) finished_ = true;
      }
    }
    if (next) this->StartWrite(&out_);
    if (finish) this->Finish(::grpc::Status::OK);
  }

  void OnDone() override {}

 private:
  EchoServer* const srv_;
  Res in_;
  Req out_;
  std::mutex mu_;
  std::deque<Req> queue_;
  bool writing_ = false, ended_ = false, finished_ = false;
};

class EchoServer final : public ::driver::DriverService::CallbackService {
 public:
  EchoServer() {
    ::grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
    address_ = "127.0.0.1:" + std::to_string(port);
  }
  ~EchoServer() override {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_.reset();
  }
  const std::string& Address() const { return address_; }

  // Run streams, and all streams, open now.
  size_t RunStreams() {
    std::lock_guard<std::mutex> l(mu_);
    return runs_.size();
  }
  size_t Open() {
    std::lock_guard<std::mutex> l(mu_);
    return open_;
  }

  // K round trips in flight for `seconds`, each answer starting the next on the next stream.
  Figures Run(int k, double seconds) {
    {
      std::lock_guard<std::mutex> l(mu_);
      targets_ = runs_;
    }
    lat_.assign(k, {});
    for (auto& v : lat_) v.reserve(1 << 16);
    t0_.assign(k, Steady::now());
    stop_ = false;
    in_flight_ = 0;
    failures_ = 0;
    Usage u0 = Usage::Now();
    auto begin = Steady::now();
    for (int i = 0; i < k; ++i) Issue(i);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop_ = true;
    double took = std::chrono::duration<double>(Steady::now() - begin).count();
    WaitFor([&] { return in_flight_.load() == 0; }, std::chrono::seconds(10));
    Usage u1 = Usage::Now();
    std::vector<double> all;
    for (auto& v : lat_) all.insert(all.end(), v.begin(), v.end());
    return Summarise(all, took, failures_, u0, u1);
  }

  // An answer read on a run stream: its round trip ends and the next begins.
  void Answered(const std::string& id) {
    unsigned slot = 0;
    if (std::sscanf(id.c_str(), "%8x", &slot) != 1 || slot >= lat_.size()) return;
    auto now = Steady::now();
    lat_[slot].push_back(std::chrono::duration<double, std::micro>(now - t0_[slot]).count());
    in_flight_.fetch_sub(1);
    if (!stop_.load(std::memory_order_relaxed)) Issue(slot);
  }

  void Opened(EchoStream<StreamKind::kRun>* run) {
    std::lock_guard<std::mutex> l(mu_);
    ++open_;
    if (run) runs_.push_back(run);
  }
  void Closed(EchoStream<StreamKind::kRun>* run) {
    std::lock_guard<std::mutex> l(mu_);
    --open_;
    if (run) runs_.erase(std::remove(runs_.begin(), runs_.end(), run), runs_.end());
  }

 private:
  // The same message the exchange sends: a request id of 36 characters (here it names the
  // round trip's slot), the table, device, serial number and command.
  void Issue(unsigned slot) {
    ::driver::RunRequest req;
    uint64_t seq = seq_.fetch_add(1, std::memory_order_relaxed);
    char id[40];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012llx", slot,
                  static_cast<unsigned long long>(seq & 0xffffffffffffULL));
    req.set_request(id);
    req.set_tableid("t");
    req.set_id("d");
    req.set_serialno("n");
    req.set_command(kCommand);
    t0_[slot] = Steady::now();
    in_flight_.fetch_add(1);
    auto* target = targets_[seq % targets_.size()];
    if (!target->Send(std::move(req))) {
      in_flight_.fetch_sub(1);
      ++failures_;
    }
  }

#define VELQOR_ECHO_STREAM(Method, Kind)                                                     \
  ::grpc::ServerBidiReactor<StreamTraits<Kind>::Result, StreamTraits<Kind>::Request>* Method( \
      ::grpc::CallbackServerContext*) override {                                              \
    auto r = std::make_unique<EchoStream<Kind>>(this);                                        \
    auto* raw = r.get();                                                                      \
    std::lock_guard<std::mutex> l(keep_mu_);                                                  \
    kept_.push_back(std::shared_ptr<void>(std::move(r)));                                     \
    return raw;                                                                               \
  }
  VELQOR_ECHO_STREAM(SchemaStream, StreamKind::kSchema)
  VELQOR_ECHO_STREAM(StartStream, StreamKind::kStart)
  VELQOR_ECHO_STREAM(RunStream, StreamKind::kRun)
  VELQOR_ECHO_STREAM(WriteTagStream, StreamKind::kWriteTag)
  VELQOR_ECHO_STREAM(BatchRunStream, StreamKind::kBatchRun)
  VELQOR_ECHO_STREAM(DebugStream, StreamKind::kDebug)
  VELQOR_ECHO_STREAM(HttpProxyStream, StreamKind::kHttpProxy)
#undef VELQOR_ECHO_STREAM

  std::unique_ptr<::grpc::Server> server_;
  std::string address_;
  std::mutex keep_mu_;
  std::vector<std::shared_ptr<void>> kept_;  // every reactor; freed after the server stopped
  std::mutex mu_;
  std::vector<EchoStream<StreamKind::kRun>*> runs_;
  size_t open_ = 0;
  std::vector<EchoStream<StreamKind::kRun>*> targets_;
  std::vector<std::vector<double>> lat_;
  std::vector<Steady::time_point> t0_;
  std::atomic<bool> stop_{false};
  std::atomic<int> in_flight_{0};
  std::atomic<uint64_t> seq_{0};
  std::atomic<uint64_t> failures_{0};
};

template <StreamKind K>
EchoStream<K>::EchoStream(EchoServer* srv) : srv_(srv) {
  if constexpr (K == StreamKind::kRun) {
    srv_->Opened(this);
  } else {
    srv_->Opened(nullptr);
  }
  this->StartRead(&in_);
}

template <StreamKind K>
void EchoStream<K>::OnReadDone(bool ok) {
  if (ok) {
    if constexpr (K == StreamKind::kRun) srv_->Answered(in_.request());
    this->StartRead(&in_);
    return;
  }
  bool finish = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    ended_ = true;
    finish = !writing_;
    if (finish) finished_ = true;
  }
  if constexpr (K == StreamKind::kRun) {
    srv_->Closed(this);
  } else {
    srv_->Closed(nullptr);
  }
  if (finish) this->Finish(::grpc::Status::OK);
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
    {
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
    {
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
        Figures f = RunExchanges(svc, targets, caller_counts[i], seconds);
        PrintRow("exchange", n, caller_counts[i], f);
        double ratio = echo[i].per_second > 0 ? f.per_second / echo[i].per_second : 0;
        min_ratio = std::min(min_ratio, ratio);
        summary.push_back(Sprintf("N=%d K=%d %.2fx", n, caller_counts[i], ratio));
      }
    }
  }
  std::printf("\nexchange/echo:");
  for (const auto& s : summary) std::printf("  %s", s.c_str());
  std::printf("\nexchange: min_ratio=%.2f\n", min_ratio);
  return 0;
}
