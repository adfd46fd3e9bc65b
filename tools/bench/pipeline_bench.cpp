// pipeline_bench: whole commands through the pipeline beside the bare exchange, in one process.
//
// The service's gRPC server with the driver provider, one fake driver over loopback, and K
// caller threads that each loop for a fixed time on either
//   Run      the whole pipeline: definition lookup, exact decimal scaling of the parameters,
//            record, relation and status log (encoded as the store would get them), two flow
//            triggers and the operation log (stand-ins that encode and count), the exchange;
//   GrpcRun  the exchange alone with a prepared command text.
// Both are measured in the same run, alternating, so the ratio holds on a busy machine.
//
//   pipeline_bench [--callers 1,32] [--seconds 2]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "internal/bll/driver_commands.h"
#include "internal/grpc/provider/driver_provider.h"
#include "json/json.h"
#include "logger/logger.h"
#include "service/app/grpcserver/grpc_server.h"
#include "tools/bench/bench_service.h"
#include "tools/bench/bench_support.h"
#include "tools/bench/pipeline_standins.h"
#include "tools/fakedriver/fake_driver.h"

namespace velqor::bench {
namespace {

using Json = nlohmann::json;

class Platform final : public bll::CommandPlatform {
 public:
  Result<std::vector<Json>> FindTableDataCommandById(const Context&, const std::string&,
                                                     const std::string&, const std::string&) override {
    // As the core service's reply would be decoded.
    std::vector<Json> defs;
    VELQOR_RETURN_IF_ERROR(json::Unmarshal(kDefinitions, defs));
    return defs;
  }
  Error CreateLog(const Context&, const std::string&, const Json& entry) override { return Encode(entry); }
  Result<entity::TableStruct> GetTableSchema(const Context&, const std::string&, const std::string&) override {
    return errors::New("not used");
  }
  Result<std::vector<entity::TableDataSchema>> QueryTableDataByTableId(const Context&, const std::string&,
                                                                       const std::string&, const Json&) override {
    return errors::New("not used");
  }

  static constexpr char kDefinitions[] =
      R"([{"name":"close","tableId":"t1","tableDataId":"d1"},)"
      R"({"name":"open","tableId":"t1","tableDataId":"d1","form":[{"type":"number",)"
      R"("tagValue":{"minValue":0,"maxValue":100,"minRaw":0,"maxRaw":4095},"fixed":2}]}])";
};

// The pipeline over the exchange, with stand-ins for the platform, the records and the flows.
struct PipelineService {
  std::shared_ptr<bll::Driver> exchange = std::make_shared<bll::Driver>(
      std::make_shared<model::ProjectService>(), std::make_shared<model::ProjectDriverError>());
  std::unique_ptr<provider::DriverProvider> provider =
      std::make_unique<provider::DriverProvider>(exchange, nullptr, nullptr);
  std::shared_ptr<bll::DriverCommands> commands;
  std::unique_ptr<app::GrpcServer> server;
  std::string address;

  PipelineService() {
    bll::DriverDeps deps;
    deps.exchange = exchange;
    deps.platform = std::make_shared<Platform>();
    deps.records = std::make_shared<EncodingRecords>();
    deps.flows = std::make_shared<EncodingFlows>();
    commands = bll::NewDriver(std::move(deps));
    server = StartProviderServer(provider.get());
    address = "127.0.0.1:" + std::to_string(server->Port());
  }
  ~PipelineService() {
    server->Stop(std::chrono::seconds(2));
    provider.reset();
  }
};

template <class F>
Figures Loop(int callers, double seconds, F call) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> done{0}, failures{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (call()) {
          done.fetch_add(1, std::memory_order_relaxed);
        } else {
          failures.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  auto begin = Steady::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double took = std::chrono::duration<double>(Steady::now() - begin).count();
  Figures f;
  f.per_second = done / took;
  f.failures = failures.load();
  return f;
}

}  // namespace
}  // namespace velqor::bench

int main(int argc, char** argv) {
  using namespace velqor;
  using namespace velqor::bench;
  CLI::App app{"Whole commands through the pipeline beside the bare exchange"};
  std::string callers_s = "1,32";
  double seconds = 2;
  int rounds = 2;
  app.add_option("--callers", callers_s, "numbers of concurrent callers");
  app.add_option("--seconds", seconds, "seconds per measurement");
  app.add_option("--rounds", rounds, "alternations of the two measurements");
  CLI11_PARSE(app, argc, argv);
  logger::SetSink(std::make_shared<QuietSink>(), logger::ErrorLevel);

  PipelineService svc;
  fakedriver::Options o;
  o.address = svc.address;
  o.identity = {"bench", "modbus", "bench", "s1"};
  o.script.fallback.action = "answer";
  o.script.fallback.result = "ok";
  fakedriver::FakeDriver driver(o);
  if (Error err = driver.Start()) {
    std::fprintf(stderr, "driver: %s\n", err.Text().c_str());
    return 1;
  }
  for (int i = 0; i < 5000; ++i) {
    auto r = svc.exchange->Registry().Get("bench")->GetServiceById("s1");
    if (r.ok() && (*r)->GetRunStreamServer()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (svc.commands->Cache().Get("bench").Get("t1").Set("d1", "s1")) return 1;

  entity::Command cmd;
  cmd.Table = "t1";
  cmd.TableData = "d1";
  cmd.Name = "open";
  cmd.Params = std::map<std::string, Json>{{"v", 33.0}, {"w", 12.5}};
  const std::string bare =
      R"({"form":[{"fixed":2,"tagValue":{"maxRaw":4095,"maxValue":100,"minRaw":0,"minValue":0},)"
      R"("type":"number"}],"name":"open","params":{"v":1351.35,"w":511.88},"tableDataId":"d1","tableId":"t1"})";

  std::printf("cores: %d\n", UsableCores());
  std::printf("%8s %6s %14s %14s %8s %8s\n", "callers", "round", "Run/s", "GrpcRun/s", "ratio",
              "failed");
  for (int k : ParseList(callers_s)) {
    for (int round = 1; round <= rounds; ++round) {
      Figures run = Loop(k, seconds, [&] {
        return svc.commands->Run(Context(), "user", "127.0.0.1", "bench", "u1", cmd).ok();
      });
      Figures grpc = Loop(k, seconds, [&] {
        return svc.exchange->GrpcRun(Context(), "bench", "s1", "t1", "d1", "n", bare).ok();
      });
      std::printf("%8d %6d %14.0f %14.0f %8.2f %8llu\n", k, round, run.per_second,
                  grpc.per_second, run.per_second / grpc.per_second,
                  static_cast<unsigned long long>(run.failures + grpc.failures));
    }
  }
  std::printf("stand-in writes: %llu\n", static_cast<unsigned long long>(g_writes.load()));
  return 0;
}
