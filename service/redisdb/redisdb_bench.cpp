// GET and SET through the pool against the server named by VELQOR_TEST_REDIS, to compare with
// `redis-benchmark -t get,set -c <threads>` on the same server.
#include <cstdlib>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "service/redisdb/redisdb.h"

namespace velqor::service::redisdb {
namespace {

std::shared_ptr<Client> Shared() {
  static std::shared_ptr<Client> client = [] {
    const char* addr = std::getenv("VELQOR_TEST_REDIS");
    Options opts;
    opts.pool_size = 64;
    auto c = NewClient(Redis{"", {addr ? addr : "127.0.0.1:6379"}, "", 0}, opts);
    return c.ok() ? *c : nullptr;
  }();
  return client;
}

void BM_Set(benchmark::State& state) {
  auto client = Shared();
  Context ctx;
  const std::string key = "redisdb_bench:key:" + std::to_string(state.thread_index());
  const std::string value(3, 'x');  // redis-benchmark's default payload is 3 bytes
  for (auto _ : state) {
    auto r = client->Set(ctx, key, value, std::chrono::milliseconds(0));
    if (!r.ok()) state.SkipWithError(r.error().Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Get(benchmark::State& state) {
  auto client = Shared();
  Context ctx;
  const std::string key = "redisdb_bench:key:" + std::to_string(state.thread_index());
  if (auto set = client->Set(ctx, key, "xxx", std::chrono::milliseconds(0)); !set.ok()) {
    state.SkipWithError(set.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = client->Get(ctx, key);
    if (!r.ok()) state.SkipWithError(r.error().Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Each case's minimum time; --min-time=<seconds> sets it (a smoke run takes a moment).
void Register(double min_time) {
  benchmark::RegisterBenchmark("BM_Set", BM_Set)->Threads(1)->Threads(32)->UseRealTime()->MinTime(min_time);
  benchmark::RegisterBenchmark("BM_Get", BM_Get)->Threads(1)->Threads(32)->UseRealTime()->MinTime(min_time);
}

namespace {

}  // namespace
}  // namespace velqor::service::redisdb

int main(int argc, char** argv) {
  double min_time = 2.0;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--min-time=", 11) == 0) min_time = std::atof(argv[i] + 11);
  }
  velqor::service::redisdb::Register(min_time);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
