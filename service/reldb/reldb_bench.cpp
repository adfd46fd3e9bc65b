// Insert and primary-key read through the store on each dialect, at 1 and 16 tasks.
// PostgreSQL and MariaDB come from the VELQOR_TEST_* variables (scripts/test-services);
// without them those runs report an error and are skipped.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

#include "service/reldb/client.h"
#include "service/reldb/test_targets.h"

namespace velqor::service::reldb {
namespace {

struct Row {
  std::string id;
  std::string name;
  int64_t n = 0;
  double value = 0;
  Time at{};
  VELQOR_FIELDS(Row, VELQOR_F(id, "id", json::Column{"id"}, json::PrimaryKey, json::Size{40}),
                VELQOR_F(name, "name", json::Column{"name"}, json::Size{100}),
                VELQOR_F(n, "n", json::Column{"n"}), VELQOR_F(value, "value", json::Column{"value"}),
                VELQOR_F(at, "at", json::Column{"at"}))
};

constexpr int kSeedRows = 2000;

struct Bench {
  Store store;
  std::string project;
  std::string error;
};

Bench& Open(const std::string& type) {
  static std::mutex mu;
  static std::map<std::string, Bench> benches;
  std::lock_guard<std::mutex> l(mu);
  auto it = benches.find(type);
  if (it != benches.end()) return it->second;
  Bench& b = benches[type];
  std::string dir = "/tmp/reldb-bench-" + testing::RandomHex(8);
  std::filesystem::create_directories(dir);
  auto target = testing::TargetFor(type, dir);
  if (!target.missing.empty()) {
    b.error = target.missing;
    return b;
  }
  target.cfg.MaxOpenConns = 32;
  target.cfg.MaxIdleConns = 32;
  auto s = NewDB(target.cfg);
  if (!s.ok()) {
    b.error = s.error().Text();
    return b;
  }
  b.store = *s;
  b.project = "bench_" + testing::RandomHex(8);
  std::vector<Row> seed;
  for (int i = 0; i < kSeedRows; ++i) seed.push_back({"seed-" + std::to_string(i), "name", i, i * 0.5, Time{}});
  auto n = b.store.client->Save(Context::Background(), b.project, "rows", seed);
  if (!n.ok()) b.error = n.error().Text();
  return b;
}

void Insert(benchmark::State& state, const std::string& type) {
  Bench& b = Open(type);
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  static std::atomic<int64_t> next{0};
  Row row{"", "inserted", 1, 2.5, LocalTime(2024, 1, 1, 0, 0, 0)};
  for (auto _ : state) {
    row.id = "ins-" + std::to_string(state.thread_index()) + "-" + std::to_string(next++);
    auto n = b.store.client->Save(Context::Background(), b.project, "rows", row);
    if (!n.ok()) {
      state.SkipWithError(n.error().Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void ReadByID(benchmark::State& state, const std::string& type) {
  Bench& b = Open(type);
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  int i = state.thread_index() * 97;
  Row row;
  for (auto _ : state) {
    std::string id = "seed-" + std::to_string(i++ % kSeedRows);
    Error e = b.store.client->FindByID(Context::Background(), b.project, "rows", id, row);
    if (e || row.id != id) {
      state.SkipWithError(e ? e.Text().c_str() : "wrong row");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void Register() {
  for (const std::string type : {"sqlite3", "postgres", "mysql"}) {
    benchmark::RegisterBenchmark(("Insert/" + type).c_str(), Insert, type)
        ->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);
    benchmark::RegisterBenchmark(("ReadByID/" + type).c_str(), ReadByID, type)
        ->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);
  }
}

}  // namespace
}  // namespace velqor::service::reldb

int main(int argc, char** argv) {
  velqor::service::reldb::Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
