// Costs of the JavaScript runner: making an instance, one handler call (a number, a small
// object, and one whose instance keeps a large buffer in its state), memory per live instance,
// calls per second from 8 threads on 8 scripts and on one script, and what counting an engine
// allocation against its instance costs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "errors/format.h"
#include "jsrun/jsrun.h"
#include "jsrun/mozjs.h"

namespace velqor::jsrun {
namespace {

constexpr char kSmall[] = "function handler(x) { return _.sum(_.map(x, v => v * 2)); }";
const std::vector<nlohmann::json> kArgs = {nlohmann::json::array({1, 2, 3, 4, 5, 6, 7, 8})};

long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

void BM_CreateInstance(benchmark::State& state) {
  for (auto _ : state) {
    auto vm = Vm::Create();
    if (!vm.ok()) state.SkipWithError(vm.error().Text().c_str());
    state.PauseTiming();
    vm = errors::New("dropped");  // destroying is not part of the figure
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CreateInstance)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HandlerCall(benchmark::State& state) {
  Runner runner;
  if (!runner.Run(Context(), kSmall, kArgs).ok()) state.SkipWithError("script failed");
  for (auto _ : state) {
    auto got = runner.Run(Context(), kSmall, kArgs);
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_HandlerCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What the instance holds is taken at the end of every call for the cache's bound: these show
// that cost on a small answer and on an instance that keeps 32 MiB in its state.
constexpr char kSmallObject[] =
    "function handler(x) { return {sum: _.sum(x), first: x[0], ok: true, name: 'dev-' + x.length}; }";
constexpr char kKeepsBuffer[] =
    "function handler(x) { _state.b = _state.b || new Uint8Array(32 << 20).fill(7);"
    " return {sum: _.sum(x), kept: _state.b.length, at: _state.b[x[0]]}; }";

void HandlerCallOf(benchmark::State& state, const char* script) {
  Runner runner;
  auto first = runner.Run(Context(), script, kArgs);
  if (!first.ok()) return state.SkipWithError(first.error().Text().c_str());
  for (auto _ : state) {
    auto got = runner.Run(Context(), script, kArgs);
    benchmark::DoNotOptimize(got);
  }
}
void BM_HandlerCallSmallObject(benchmark::State& state) { HandlerCallOf(state, kSmallObject); }
void BM_HandlerCallKeepingBuffer(benchmark::State& state) { HandlerCallOf(state, kKeepsBuffer); }
BENCHMARK(BM_HandlerCallSmallObject)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HandlerCallKeepingBuffer)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The parts of one handler call: the hop to the instance's thread and back alone, and the call
// on the instance without the runner's cache lookup.
void BM_ThreadHop(benchmark::State& state) {
  auto vm = Vm::Create();
  if (!vm.ok()) return state.SkipWithError(vm.error().Text().c_str());
  for (auto _ : state) (*vm)->Exec([](JSContext*) {});
}
BENCHMARK(BM_ThreadHop)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_VmCall(benchmark::State& state) {
  auto vm = Vm::Create();
  if (!vm.ok()) return state.SkipWithError(vm.error().Text().c_str());
  if ((*vm)->Load(kSmall, std::chrono::seconds(60))) return state.SkipWithError("load failed");
  for (auto _ : state) {
    auto got = (*vm)->Call(Context(), kArgs, std::chrono::seconds(60));
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_VmCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ScriptID(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ScriptID(kSmall));
}
BENCHMARK(BM_ScriptID)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_MemoryPerInstance(benchmark::State& state) {
  constexpr int kCount = 20;
  for (auto _ : state) {
    Runner runner;
    long before = ResidentBytes();
    for (int i = 0; i < kCount; ++i) {
      auto got = runner.Run(Context(), Sprintf("function handler(x) { return x + %d; }", i), {1});
      if (!got.ok()) state.SkipWithError(got.error().Text().c_str());
    }
    long after = ResidentBytes();
    state.counters["MiB_per_instance"] =
        static_cast<double>(after - before) / kCount / (1024.0 * 1024.0);
  }
}
BENCHMARK(BM_MemoryPerInstance)->Iterations(1)->Unit(benchmark::kMillisecond);

Runner* g_shared = nullptr;

void Calls(benchmark::State& state, bool one_script) {
  std::string script =
      one_script ? std::string(kSmall)
                 : Sprintf("function handler(x) { return _.sum(_.map(x, v => v * %d)); }",
                           state.thread_index() + 2);
  if (!g_shared->Run(Context(), script, kArgs).ok()) state.SkipWithError("script failed");
  for (auto _ : state) {
    auto got = g_shared->Run(Context(), script, kArgs);
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Calls8ThreadsOn8Scripts(benchmark::State& state) { Calls(state, false); }
void BM_Calls8ThreadsOn1Script(benchmark::State& state) { Calls(state, true); }
BENCHMARK(BM_Calls8ThreadsOn8Scripts)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Calls8ThreadsOn1Script)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// An engine allocation and its free, counted against the instance (the engine's JS_malloc and
// JS_free on its thread), beside the allocator's own pair: the count's cost is the difference.
constexpr int kPairs = 10000;

void BM_CountedAllocation(benchmark::State& state) {
  auto vm = Vm::Create();
  if (!vm.ok()) return state.SkipWithError(vm.error().Text().c_str());
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    (*vm)->Exec([&](JSContext* cx) {
      for (int i = 0; i < kPairs; ++i) {
        void* p = JS_malloc(cx, n);
        benchmark::DoNotOptimize(p);
        JS_free(cx, p);
      }
    });
  }
  state.SetItemsProcessed(state.iterations() * kPairs);
}
BENCHMARK(BM_CountedAllocation)->Arg(64)->Arg(4096)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PlainAllocation(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < kPairs; ++i) {
      void* p = ::malloc(n);
      benchmark::DoNotOptimize(p);
      ::free(p);
    }
  }
  state.SetItemsProcessed(state.iterations() * kPairs);
}
BENCHMARK(BM_PlainAllocation)->Arg(64)->Arg(4096)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace velqor::jsrun

int main(int argc, char** argv) {
  using namespace velqor;
  if (Error err = jsrun::Init()) {
    fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  {
    jsrun::Runner shared;
    jsrun::g_shared = &shared;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    jsrun::g_shared = nullptr;
  }
  jsrun::Shutdown();
  return 0;
}
