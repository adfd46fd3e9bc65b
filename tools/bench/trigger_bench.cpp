// trigger_bench: the latency the flow triggers add to one command.
//
// Whole commands through the pipeline (one fake driver over loopback, stand-ins for the
// records and the operation log) with the real flow triggers over the memory and Redis caches
// (the test Redis, VELQOR_TEST_REDIS) and a platform stand-in whose every call (flow query,
// record and schema reads, flow-engine run) takes --delay-ms. Each command triggers twice
// ("send" and "success"). Measured, one caller after the other:
//   none       a trigger that does nothing (the baseline);
//   N flows    N flows of the project, all matching (each started on the engine), or none
//              matching (another table), with the caches warm; and the first command of a
//              cold cache (flows, record and schema read from the platform once).
//
//   trigger_bench [--flows 0,10,100] [--commands 20] [--delay-ms 5]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "internal/bll/driver_commands.h"
#include "internal/bll/flow_triggers.h"
#include "internal/grpc/provider/driver_provider.h"
#include "logger/logger.h"
#include "service/app/grpcserver/grpc_server.h"
#include "service/interfaces/test_fake_data.h"
#include "tools/bench/bench_service.h"
#include "tools/bench/bench_support.h"
#include "tools/fakedriver/fake_driver.h"

namespace velqor::bench {
namespace {

using Steady = std::chrono::steady_clock;
using Json = nlohmann::json;
using service::interfaces::testing::FakeData;
using service::interfaces::testing::FakeEngine;

class Platform final : public bll::CommandPlatform {
 public:
  Result<std::vector<Json>> FindTableDataCommandById(const Context&, const std::string&,
                                                     const std::string&, const std::string&) override {
    return std::vector<Json>{Json{{"name", "open"}, {"tableId", "t1"}, {"tableDataId", "d1"}}};
  }
  Error CreateLog(const Context&, const std::string&, const Json&) override { return {}; }
  Result<entity::TableStruct> GetTableSchema(const Context&, const std::string&, const std::string&) override {
    return errors::New("not used");
  }
  Result<std::vector<entity::TableDataSchema>> QueryTableDataByTableId(const Context&, const std::string&,
                                                                       const std::string&, const Json&) override {
    return errors::New("not used");
  }
};

class Records final : public bll::CommandRecords {
 public:
  Error CreateInstruct(const Context&, const std::string&, const bll::InstructRecord&) override { return {}; }
  Error CreateRelation(const Context&, const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  Error CreateStatus(const Context&, const std::string&, const bll::InstructStatus&) override { return {}; }
  Result<bool> StatusStored(const Context&, const std::string&, const std::string&) override {
    return false;
  }
};

class NoFlows final : public bll::CommandFlowTrigger {
 public:
  Error TriggerExecCmdFlow(const Context&, const std::string&, const std::string&, const std::string&,
                           const Json&) override {
    return {};
  }
};

// Forwards to the trigger currently chosen.
class Switch final : public bll::CommandFlowTrigger {
 public:
  std::shared_ptr<bll::CommandFlowTrigger> to;
  Error TriggerExecCmdFlow(const Context& c, const std::string& p, const std::string& t, const std::string& u,
                           const Json& d) override {
    return to->TriggerExecCmdFlow(c, p, t, u, d);
  }
};

Json Flows(int n, bool matching) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i) {
    list.push_back({{"id", "f" + std::to_string(i)},
                    {"type", "指令事件"},
                    {"status", "published"},
                    {"publishFlow", Json::array({{{"id", "n1"}}})},
                    {"settings",
                     {{"table", {{"id", matching ? "t1" : "t2"}}},
                      {"cmdStatus", i % 2 ? "send" : "success"},
                      {"command", Json::array({{{"name", "open"}}})}}}});
  }
  return list;
}

}  // namespace
}  // namespace velqor::bench

int main(int argc, char** argv) {
  using namespace velqor;
  using namespace velqor::bench;
  CLI::App app{"Latency the flow triggers add to a command"};
  std::string flows_s = "0,10,100";
  int commands = 20;
  int delay_ms = 5;
  app.add_option("--flows", flows_s, "numbers of flows of the project");
  app.add_option("--commands", commands, "commands per measurement");
  app.add_option("--delay-ms", delay_ms, "cost of one platform call");
  CLI11_PARSE(app, argc, argv);
  logger::SetSink(std::make_shared<QuietSink>(), logger::ErrorLevel);
  const char* addr = std::getenv("VELQOR_TEST_REDIS");
  if (!addr || !*addr) {
    std::fprintf(stderr, "VELQOR_TEST_REDIS is not set (source .services/env)\n");
    return 1;
  }
  auto redis = service::redisdb::NewClient(service::redisdb::Redis{"", {addr}, "", 0}, {});
  if (!redis.ok()) {
    std::fprintf(stderr, "redis: %s\n", redis.error().Text().c_str());
    return 1;
  }

  auto exchange = std::make_shared<bll::Driver>(std::make_shared<model::ProjectService>(),
                                                std::make_shared<model::ProjectDriverError>());
  auto provider = std::make_unique<provider::DriverProvider>(exchange, nullptr, nullptr);
  auto sw = std::make_shared<Switch>();
  sw->to = std::make_shared<NoFlows>();
  bll::DriverDeps deps;
  deps.exchange = exchange;
  deps.platform = std::make_shared<Platform>();
  deps.records = std::make_shared<Records>();
  deps.flows = sw;
  auto pipeline = bll::NewDriver(std::move(deps));
  auto server = StartProviderServer(provider.get());

  fakedriver::Options o;
  o.address = "127.0.0.1:" + std::to_string(server->Port());
  o.identity = {"bench", "modbus", "bench", "s1"};
  o.script.fallback.action = "answer";
  o.script.fallback.result = "ok";
  fakedriver::FakeDriver driver(o);
  if (Error err = driver.Start()) {
    std::fprintf(stderr, "driver: %s\n", err.Text().c_str());
    return 1;
  }
  for (int i = 0; i < 5000; ++i) {
    auto r = exchange->Registry().Get("bench")->GetServiceById("s1");
    if (r.ok() && (*r)->GetRunStreamServer()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (pipeline->Cache().Get("bench").Get("t1").Set("d1", "s1")) return 1;
  entity::Command cmd;
  cmd.Table = "t1";
  cmd.TableData = "d1";
  cmd.Name = "open";

  // Mean milliseconds of one command; the first command alone when `first` is set.
  auto measure = [&](int n) {
    auto begin = Steady::now();
    int failed = 0;
    for (int i = 0; i < n; ++i) {
      if (!pipeline->Run(Context(), "user", "127.0.0.1", "bench", "u1", cmd).ok()) ++failed;
    }
    if (failed) std::fprintf(stderr, "%d commands failed\n", failed);
    return std::chrono::duration<double, std::milli>(Steady::now() - begin).count() / n;
  };
  measure(3);  // warm the exchange
  double baseline = measure(commands);

  std::printf("cores: %d, platform call: %d ms, commands per figure: %d\n",
              UsableCores(), delay_ms, commands);
  std::printf("%-34s %12s %12s %8s\n", "trigger", "ms/command", "added ms", "starts");
  std::printf("%-34s %12.2f %12s %8s\n", "none (baseline)", baseline, "-", "-");
  for (int n : ParseList(flows_s)) {
    for (bool matching : {true, false}) {
      if (n == 0 && !matching) continue;
      auto data = std::make_shared<FakeData>();
      auto engine = std::make_shared<FakeEngine>();
      data->delay = engine->delay = std::chrono::milliseconds(delay_ms);
      data->flows["指令事件"] = Flows(n, matching);
      data->records["t1:d1"] = R"({"id":"d1"})";
      data->gets["table:t1"] = R"({"id":"t1","schema":{"properties":{}}})";
      service::flow::Deps fd;
      fd.redis = *redis;
      fd.data = data;
      fd.engine = engine;
      fd.caches = std::make_shared<service::cache::Caches>();
      sw->to = std::make_shared<bll::FlowTriggers>(std::move(fd));
      // Cold: the record and the schema are missing from Redis too.
      IgnoreError((*redis)->HDel(Context(), "bench:t1", {"d1"}));
      IgnoreError((*redis)->HDel(Context(), "bench:table", {"t1"}));
      double cold = measure(1);
      double warm = measure(commands);
      size_t starts = engine->Runs().size();
      char label[64];
      std::snprintf(label, sizeof label, "%d flows, %s, cold", n, matching ? "matching" : "not matching");
      std::printf("%-34s %12.2f %12.2f %8s\n", label, cold, cold - baseline, "");
      std::snprintf(label, sizeof label, "%d flows, %s, warm", n, matching ? "matching" : "not matching");
      std::printf("%-34s %12.2f %12.2f %8zu\n", label, warm, warm - baseline, starts);
    }
  }
  driver.Close();
  server->Stop(std::chrono::seconds(2));
  return 0;
}
