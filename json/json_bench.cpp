// Marshal/Unmarshal of a large device document beside nlohmann's own dump/parse.
#include <cstdlib>
#include <cstring>

#include <benchmark/benchmark.h>

#include "json/json.h"

namespace {

// One of the 20 tags under each device. Its two strings, double and bool give the codecs a mix of
// member kinds, nested two arrays deep.
struct BTag {
  std::string id;
  std::string name;
  double value = 0;
  bool enabled = false;
  VELQOR_FIELDS(BTag, VELQOR_F(id, "id"), VELQOR_F(name, "name"), VELQOR_F(value, "value"),
                VELQOR_F(enabled, "enabled"))
};

struct BDevice {
  std::string id;
  std::string name;
  int64_t created = 0;
  std::vector<BTag> tags;
  VELQOR_FIELDS(BDevice, VELQOR_F(id, "id"), VELQOR_F(name, "name"), VELQOR_F(created, "created"),
                VELQOR_F(tags, "tags"))
};

// The document's devices; --devices=<n> sets it (a smoke run takes a small one).
size_t g_devices = 10000;

// The contents depend only on the indexes, so runs with the same device count measure the same
// document. The default of 10000 devices carries 200000 tags. The Chinese names put multi-byte
// UTF-8 beside the ASCII ids. Device 3, tag 4 gets the value 3 * 0.5 + 4 = 5.5, so odd devices
// have fractions and even ones whole numbers.
std::vector<BDevice> MakeDoc() {
  std::vector<BDevice> devs(g_devices);
  for (size_t i = 0; i < devs.size(); ++i) {
    devs[i].id = "dev-" + std::to_string(i);
    devs[i].name = "设备 " + std::to_string(i);
    devs[i].created = 1700000000000 + static_cast<int64_t>(i);
    for (int t = 0; t < 20; ++t) {
      devs[i].tags.push_back({"tag" + std::to_string(t), "温度" + std::to_string(t), i * 0.5 + t, t % 2 == 0});
    }
  }
  return devs;
}

// Built on the first call and then shared, so g_devices must have its final value before that
// call.
const std::vector<BDevice>& Doc() {
  static const auto d = MakeDoc();
  return d;
}
const std::string& Text() {
  static const std::string t = *velqor::json::Marshal(Doc());
  return t;
}

void BM_Marshal(benchmark::State& st) {
  for (auto _ : st) {
    auto r = velqor::json::Marshal(Doc());
    benchmark::DoNotOptimize(r);
  }
  // Text() supplies the byte count in all four benchmarks, which keeps their throughput figures
  // comparable.
  st.SetBytesProcessed(st.iterations() * Text().size());
}

void BM_Unmarshal(benchmark::State& st) {
  for (auto _ : st) {
    // A fresh vector per iteration keeps capacity from one pass from speeding up the next.
    std::vector<BDevice> out;
    auto e = velqor::json::Unmarshal(Text(), out);
    benchmark::DoNotOptimize(e);
  }
  st.SetBytesProcessed(st.iterations() * Text().size());
}

void BM_NlohmannDump(benchmark::State& st) {
  // Parsed before the loop, so only dump() falls in the timed part.
  nlohmann::json j = nlohmann::json::parse(Text());
  for (auto _ : st) {
    std::string s = j.dump();
    benchmark::DoNotOptimize(s);
  }
  st.SetBytesProcessed(st.iterations() * Text().size());
}

void BM_NlohmannParse(benchmark::State& st) {
  for (auto _ : st) {
    nlohmann::json j = nlohmann::json::parse(Text());
    benchmark::DoNotOptimize(j);
  }
  st.SetBytesProcessed(st.iterations() * Text().size());
}

BENCHMARK(BM_Marshal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unmarshal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // 10 is the length of "--devices=", so the digits start right after it. This has to run before
    // the benchmarks, since Doc() fixes the size on first use.
    if (std::strncmp(argv[i], "--devices=", 10) == 0) g_devices = std::strtoul(argv[i] + 10, nullptr, 10);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
