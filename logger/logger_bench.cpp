// 8 threads logging: enabled records (formatting + one locked write per line) against records
// below the level (the cost of the level check alone).
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <benchmark/benchmark.h>

#include "logger/logger.h"
#include "logger/writer.h"

namespace velqor::logger {
namespace {

class DevNull final : public LineWriter {
 public:
  DevNull() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~DevNull() override { ::close(fd_); }
  void WriteLine(std::string_view line) override {
    std::lock_guard lk(mu_);
    benchmark::DoNotOptimize(::write(fd_, line.data(), line.size()));
  }

 private:
  int fd_;
  std::mutex mu_;
};

Context RequestContext() {
  return NewTDContext(NewPMContext(NewTagContext(Context(), "bench"), "p1", "驱动"), "table1", "dev1");
}

void Setup(const benchmark::State& st, Format f, std::shared_ptr<LineWriter> w, LogLevel level) {
  if (st.thread_index() == 0) SetSink(NewLineSink(f, std::move(w)), level, {"driver", ""});
}

void BM_EnabledJSONDevNull(benchmark::State& st) {
  static std::shared_ptr<LineWriter> w = std::make_shared<DevNull>();
  Setup(st, Format::kJSON, w, InfoLevel);
  Context ctx = RequestContext();
  int i = 0;
  for (auto _ : st) WithContext(ctx).Infof("command %s sent to %d", "on", ++i);
  st.SetItemsProcessed(st.iterations());
}

void BM_EnabledTextDevNull(benchmark::State& st) {
  static std::shared_ptr<LineWriter> w = std::make_shared<DevNull>();
  Setup(st, Format::kText, w, InfoLevel);
  Context ctx = RequestContext();
  int i = 0;
  for (auto _ : st) WithContext(ctx).Infof("command %s sent to %d", "on", ++i);
  st.SetItemsProcessed(st.iterations());
}

// A real file rotated every 8 MiB, three old files kept, compressed beside the writers.
struct BenchFile {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("logger_bench_" + std::to_string(::getpid()));
  std::shared_ptr<LineWriter> w = std::make_shared<RotatingFile>(
      RotateOptions{(dir / "bench.log").string(), 8 << 20, 3, std::chrono::hours(0), nullptr});
  ~BenchFile() { std::filesystem::remove_all(dir); }
};

void BM_EnabledJSONRotatingFile(benchmark::State& st) {
  static BenchFile file;
  Setup(st, Format::kJSON, file.w, InfoLevel);
  Context ctx = RequestContext();
  int i = 0;
  for (auto _ : st) WithContext(ctx).Infof("command %s sent to %d", "on", ++i);
  st.SetItemsProcessed(st.iterations());
}

// A record below the level through a logger already made.
void BM_DisabledBoundLogger(benchmark::State& st) {
  Setup(st, Format::kJSON, std::make_shared<DevNull>(), InfoLevel);
  Logger l = WithContext(RequestContext());
  int i = 0;
  for (auto _ : st) l.Debugf("command %s sent to %d", "on", ++i);
  st.SetItemsProcessed(st.iterations());
}

// A record below the level through the module function.
void BM_DisabledModuleFunction(benchmark::State& st) {
  Setup(st, Format::kJSON, std::make_shared<DevNull>(), InfoLevel);
  int i = 0;
  for (auto _ : st) Debugf("command %s sent to %d", "on", ++i);
  st.SetItemsProcessed(st.iterations());
}

// The usual call site: deriving the logger from a context with four fields, then a record
// below the level. Deriving collects the fields before the level is known.
void BM_DisabledWithContext(benchmark::State& st) {
  Setup(st, Format::kJSON, std::make_shared<DevNull>(), InfoLevel);
  Context ctx = RequestContext();
  int i = 0;
  for (auto _ : st) WithContext(ctx).Debugf("command %s sent to %d", "on", ++i);
  st.SetItemsProcessed(st.iterations());
}

BENCHMARK(BM_EnabledJSONDevNull)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_EnabledTextDevNull)->Threads(8)->UseRealTime();
BENCHMARK(BM_EnabledJSONRotatingFile)->Threads(8)->UseRealTime();
BENCHMARK(BM_DisabledBoundLogger)->Threads(8)->UseRealTime();
BENCHMARK(BM_DisabledModuleFunction)->Threads(8)->UseRealTime();
BENCHMARK(BM_DisabledWithContext)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace velqor::logger

BENCHMARK_MAIN();
