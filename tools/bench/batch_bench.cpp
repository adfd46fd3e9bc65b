// batch_bench: one "async" batch over many devices against a fake driver process.
//
// The service's gRPC server with the driver provider and the business object over it, with
// stand-ins for the core service and the record store that encode what they are given; one
// fake-driver process answering at once. The batch is started, then its results are read
// until every device has one. Printed: the wall time of the batch, the peak number of threads
// of this process while it ran and its resident memory before, at the peak and after; beside
// it, the same devices sent as single commands one after the other from one caller.
//
//   batch_bench [--devices 10000] [--threads 16]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "internal/bll/driver_commands.h"
#include "json/json.h"
#include "logger/logger.h"
#include "tools/bench/bench_service.h"
#include "tools/bench/bench_support.h"
#include "tools/bench/pipeline_standins.h"

namespace velqor::bench {
namespace {

using Json = nlohmann::json;

class Platform final : public bll::CommandPlatform {
 public:
  Result<std::vector<Json>> FindTableDataCommandById(const Context&, const std::string&,
                                                     const std::string& table,
                                                     const std::string& device) override {
    return std::vector<Json>{{{"name", "open"}, {"tableId", table}, {"tableDataId", device}}};
  }
  Error CreateLog(const Context&, const std::string&, const Json& entry) override { return Encode(entry); }
  Result<entity::TableStruct> GetTableSchema(const Context&, const std::string&, const std::string&) override {
    return errors::New("not used");
  }
  Result<std::vector<entity::TableDataSchema>> QueryTableDataByTableId(const Context&, const std::string&,
                                                                       const std::string&, const Json&) override {
    return errors::New("not used");
  }
};

// Samples the thread count and resident memory until stopped.
class Peaks {
 public:
  Peaks() : sampler_([this] {
      while (!stop_.load()) {
        threads_ = std::max(threads_.load(), Threads());
        rss_ = std::max(rss_.load(), RssKiB());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }) {}
  ~Peaks() { Stop(); }
  void Stop() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
  }
  long threads() const { return threads_ - 1; }  // without the sampler itself
  long rss() const { return rss_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> threads_{0}, rss_{0};
  std::thread sampler_;
};

}  // namespace
}  // namespace velqor::bench

int main(int argc, char** argv) {
  using namespace velqor;
  using namespace velqor::bench;
  CLI::App app{"One async batch over many devices against a fake driver"};
  int devices = 10000;
  size_t threads = 16;
  app.add_option("--devices", devices, "devices in the batch");
  app.add_option("--threads", threads, "batch threads of the business object");
  CLI11_PARSE(app, argc, argv);
  logger::SetSink(std::make_shared<QuietSink>(), logger::ErrorLevel);

  Service svc;
  bll::DriverDeps deps;
  deps.exchange = svc.bll;
  deps.platform = std::make_shared<Platform>();
  deps.records = std::make_shared<EncodingRecords>();
  deps.flows = std::make_shared<EncodingFlows>();
  deps.settings.BatchThreads = threads;
  auto commands = bll::NewDriver(std::move(deps));

  DriverFleet fleet(FAKEDRIVER_BIN, svc.address, 1, 1);
  if (!WaitFor([&] { return svc.Ready().size() == 1; }, std::chrono::seconds(30))) {
    std::fprintf(stderr, "the driver did not connect\n");
    return 1;
  }
  const std::string instance = svc.Ready().front();
  entity::BatchRunConfig config;
  config.TableId = "t1";
  config.Type = "async";
  config.Command.Name = "open";
  for (int i = 0; i < devices; ++i) {
    std::string d = "d" + std::to_string(i);
    if (commands->Cache().Get("bench").Get("t1").Set(d, instance)) return 1;
    config.TableDataIds.push_back(std::move(d));
  }

  const long threads_before = Threads();
  const long rss_before = RssKiB();
  Peaks peaks;
  auto begin = Steady::now();
  Result<std::string> id = commands->BatchRun(Context(), "user", "", "bench", "u1", config);
  if (!id.ok()) {
    std::fprintf(stderr, "batch: %s\n", id.error().Text().c_str());
    return 1;
  }
  size_t done = 0;
  WaitFor(
      [&] {
        done = commands->GetBatchRunLog(Context(), "bench", *id).size();
        return done == static_cast<size_t>(devices);
      },
      std::chrono::seconds(600));
  double batch_s = std::chrono::duration<double>(Steady::now() - begin).count();
  peaks.Stop();
  size_t ok = 0;
  for (const auto& [device, text] : commands->GetBatchRunLog(Context(), "bench", *id)) ok += text == bll::kBatchDone;

  // The same devices as single commands from one caller.
  begin = Steady::now();
  size_t single_ok = 0;
  for (const auto& d : config.TableDataIds) {
    entity::Command cmd = config.Command;
    cmd.Table = "t1";
    cmd.TableData = d;
    single_ok += commands->Run(Context(), "user", "", "bench", "u1", cmd).ok();
  }
  double single_s = std::chrono::duration<double>(Steady::now() - begin).count();

  std::printf("async batch: %d devices, %zu batch threads, cores %d\n", devices, threads, UsableCores());
  std::printf("  wall %.3f s (%.0f devices/s), %zu results, %zu succeeded\n", batch_s,
              devices / batch_s, done, ok);
  std::printf("  threads: %ld before, %ld at the peak\n", threads_before, peaks.threads());
  std::printf("  RSS: %ld KiB before, %ld KiB at the peak, %ld KiB after\n", rss_before, peaks.rss(),
              RssKiB());
  std::printf("single commands, one caller: wall %.3f s, %zu succeeded; batch/single wall %.2f\n",
              single_s, single_ok, batch_s / single_s);
  commands.reset();
  return 0;
}
