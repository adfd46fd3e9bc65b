// relay_bench: a user's command through the whole road against the bare transports, one run.
//
//   relay     POST /driver/driver/command on the service binary: token check and rate limit
//             (Redis), the command pipeline with the core service's command definition and
//             operation log (tools/fakeplatform), the driver's run stream, the answer of a
//             tools/fakedriver process answering at once, the command record and status log
//             written to SQLite, the HTTP reply;
//   bare      the same POST on a bare route of the same HTTP server library, answering a fixed
//             document (no middleware, no pipeline);
//   echo      the bare gRPC echo of exchange_bench: one driver process, the same K in flight;
//   chain     GET of a cheap route behind the service's HTTP chain (token check and rate limit
//             against the same Redis) in this process, against the same route bare, at 16
//             connections: the line `http: chain_ratio=<x> p99_ratio=<y>`.
// HTTP load comes from wrk at 64 connections. Redis, etcd, the fake platform, the service and
// the fake driver are started here on free loopback ports (tools/bench/road.h), with their
// files in a temporary directory that is removed at the end.
//
// Where a command's time goes: the stages of the road measured alone at the same load, each as
// its mean time per command against the road's (`--breakdown false` leaves them out):
//   platform  the command definition and the operation-log entry through the platform API
//             client against the same fake platform;
//   records   the record with its relation, then the status log, on a store of the same kind;
//   chain     the HTTP chain's cost over its bare route; exchange: the echo; reply: the bare route.
//
//   relay_bench [--seconds 10] [--connections 64] [--records false] [--store sqlite3|postgres]
//               [--chain-connections 16] [--chain-only] [--breakdown false]
//   relay_bench --large-kib 1024 [--large-count 200] [--large-callers 200] [--max-body-memory B]
//               large commands instead: the service's resident memory before, at the peak and
//               after, last line `large: rss_before_mib=.. peak_mib=.. end_mib=.. after_Ns_mib=..`
//
// The last line is `relay: throughput_ratio=<x> p99_ratio=<y>`: relay against the bare route;
// `relay-pg: ...` with `--store postgres` (the test services' PostgreSQL: source their env).
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <absl/synchronization/mutex.h>

#include "apiclient/client.h"
#include "apiclient/test_support.h"
#include "base/ids.h"
#include "internal/bll/command_records.h"
#include "internal/model/model/driver_instruct.h"
#include "logger/logger.h"
#include "service/app/httpserver/http_server.h"
#include "service/httpx/httpx.h"
#include "service/init/auther/auther.h"
#include "service/middleware/http/token.h"
#include "service/web/http_client.h"
#include "service/web/web.h"
#include "tools/bench/bench_service.h"
#include "tools/bench/bench_support.h"
#include "tools/bench/echo_server.h"
#include "tools/bench/road.h"

namespace velqor::bench {
namespace {

constexpr char kPing[] = R"({"status":"OK"})";

struct WrkFigures {
  double per_second = 0;
  double p99_us = 0;
  long non2xx = 0;
  long errors = 0;
};

double Micros(const std::string& value, const std::string& unit) {
  double v = std::stod(value);
  if (unit == "ms") return v * 1e3;
  if (unit == "s") return v * 1e6;
  return v;  // us
}

// wrk with a POST of the command body (GET: no body); its figures from the --latency report.
WrkFigures Wrk(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
               int connections, int seconds, const fs::path& dir, bool get = false) {
  fs::path script = dir / ("post-" + ids::NewUUID().substr(0, 8) + ".lua");
  {
    std::ofstream lua(script);
    if (get) {
      lua << "wrk.method = \"GET\"\n";
    } else {
      lua << "wrk.method = \"POST\"\nwrk.body = '" << kCommandBody << "'\n"
          << "wrk.headers[\"Content-Type\"] = \"application/json\"\n";
    }
    for (const auto& [k, v] : headers) lua << "wrk.headers[\"" << k << "\"] = \"" << v << "\"\n";
  }
  fs::path out = dir / "wrk.out";
  int threads = std::max(1, std::min({4, UsableCores() / 2, connections}));
  {
    Child wrk({"wrk", "-t" + std::to_string(threads), "-c" + std::to_string(connections),
               "-d" + std::to_string(seconds) + "s", "--latency", "-s", script.string(), url},
              dir, out);
    while (wrk.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string text = Slurp(out);
  WrkFigures f;
  std::smatch m;
  if (std::regex_search(text, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.per_second = std::stod(m[1]);
  if (std::regex_search(text, m, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s)\b)"))) f.p99_us = Micros(m[1], m[2]);
  if (std::regex_search(text, m, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))"))) f.non2xx = std::stol(m[1]);
  if (std::regex_search(text, m, std::regex(R"(Socket errors:.*timeout ([0-9]+))"))) f.errors = std::stol(m[1]);
  if (f.per_second == 0) Fail("wrk gave no figures:\n" + text);
  return f;
}

class PingRouter : public app::IRouter {
 public:
  std::string Prefixes() override { return "/driver"; }
  Error Register(web::Engine& e) override {
    return e.Handle("GET", "/driver/ping", {[](web::Ctx& c) { httpx::ResJSONText(c, 200, kPing); }});
  }
};

// The cheap route behind the service's HTTP chain (token check and rate limit against the
// Redis at `redis`) and bare, at `connections`.
struct ChainFigures {
  WrkFigures chain, bare;
};

ChainFigures MeasureChain(const std::string& redis, int connections, int seconds, const fs::path& dir,
                          bool separate) {
  service::config::Config app;
  app.Server.HTTP.Host = "127.0.0.1";
  app.Server.HTTP.Port = 0;  // the server's port() is read after its start
  app.Redis.Addrs = {redis};
  app.Redis.PoolSize = 64;
  app.RateLimiter.Enable = true;
  app.RateLimiter.Count = 100000000;
  app.RateLimiter.RedisDB = 10;
  auto made = service::redisdb::NewRedisDB(app.Redis);
  if (!made.ok()) Fail(made.error().Text());
  service::auther::JWTAuth jc;
  jc.SigningKey = "relay-bench-chain";
  jc.Expired = 3600;
  auto auther = service::auther::NewAuth(made->value, jc);
  if (!auther.ok()) Fail(auther.error().Text());
  auto ring = service::redisdb::NewRing(app.RateLimiter, app.Redis);
  if (!ring.ok()) Fail(ring.error().Text());
  auto tok = (*auther)->GenerateToken(Context::Background(), {"project"}, "demo", "bench");
  if (!tok.ok()) Fail(tok.error().Text());
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Authorization", "Bearer " + (*tok)->GetAccessToken()}, {"x-request-project", "demo"}};
  ChainFigures f;
  {
    auto built = app::InitHttpServer(
        {std::make_shared<PingRouter>(), {middleware::http::TokenMiddleware(*auther, "root")}},
        app::RingScripts(ring->value), app, {},
        separate ? middleware::http::SharedStore{} : app::RingSharesMarks(ring->value, app));
    if (!built.ok()) Fail(built.error().Text());
    if (Error err = (*built)->Start()) Fail(err.Text());
    const std::string url = "http://127.0.0.1:" + std::to_string((*built)->port()) + "/driver/ping";
    auto probe = web::Fetch("GET", url, headers);
    if (probe.status != 200) Fail("chain: " + probe.body);
    Wrk(url, headers, connections, 2, dir, true);  // warm-up
    f.chain = Wrk(url, headers, connections, seconds, dir, true);
    (*built)->Stop();
  }
  {
    auto e = std::make_shared<web::Engine>();
    if (Error err = e->Handle("GET", "/driver/ping", {[](web::Ctx& c) { httpx::ResJSONText(c, 200, kPing); }})) {
      Fail(err.Text());
    }
    web::ServerOptions o;
    o.address = "127.0.0.1:0";
    web::Server server(e, o);
    if (Error err = server.Start()) Fail(err.Text());
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/driver/ping";
    Wrk(url, {}, connections, 2, dir, true);  // warm-up
    f.bare = Wrk(url, {}, connections, seconds, dir, true);
    server.Stop();
  }
  ring->clean();
  made->clean();
  return f;
}

void PrintRow(const char* side, double per_second, double p99_us, const std::string& note) {
  std::printf("%-9s %12.0f %10.1f  %s\n", side, per_second, p99_us, note.c_str());
  std::fflush(stdout);
}

// The record writes of one command alone (the record with its relation, then its status log)
// from `connections` callers on a store of the road's kind, in a table set of its own.
Figures MeasureRecords(const RoadOptions& o, const fs::path& dir, int connections, int seconds) {
  service::reldb::DBConfig cfg = RoadStore(o.store, dir);
  if (cfg.DBType == "sqlite3") cfg.Sqlite3.Path = (dir / "records-alone.db").string();
  cfg.MaxOpenConns = 50;
  cfg.MaxIdleConns = 50;  // as the road's service (road.h)
  auto db = service::reldb::NewDB(cfg);
  if (!db.ok()) Fail(db.error().Text());
  auto records = bll::NewStoredRecords(std::make_shared<model::DriverInstruct>(db->value, nullptr),
                                       std::make_shared<model::DriverInstructLog>(db->value));
  const std::string project = "relaybench" + ids::RandomHex(3);
  entity::Command cmd;
  cmd.Table = "pump";
  cmd.TableData = "pump-1";
  cmd.Name = "start";
  auto once = [&] {
    const Context ctx = Context::Background();
    bll::InstructRecord rec{ids::NewObjectID(), "admin", "pump", "pump-1", cmd, std::nullopt,
                            "2026-01-01T00:00:00+08:00"};
    const std::string serial = ids::NewUUID();
    bool relation_failed = false;
    if (records->CreateInstructWithRelation(ctx, project, rec, serial, relation_failed)) return false;
    bll::InstructStatus st{"驱动", serial, "成功", "ok", "2026-01-01T00:00:01+08:00"};
    return !records->CreateStatus(ctx, project, st);
  };
  if (!once()) Fail("records: the first write failed");
  Figures f = ClosedLoop(connections, seconds, once);
  if (cfg.DBType != "sqlite3") errors::IgnoreError(db->value->DropDB(Context::Background(), project));
  db->clean();
  return f;
}

// The command's two platform calls alone (its command definition, then its operation-log
// entry) through the platform API client the service uses, against the road's fake platform.
Figures MeasurePlatform(const Road& road, int connections, int seconds) {
  service::etcd::Config ec;
  ec.Endpoints = {road.Etcd()};
  ec.DialTimeout = 3;
  auto etcd = service::etcd::NewConn(ec);
  if (!etcd.ok()) Fail(etcd.error().Text());
  apiclient::testing::MapStore store;
  apiclient::config::Config cfg;
  cfg.EtcdConfig = "/relay-bench/centre.json";
  cfg.Type = "tenant";
  cfg.AK = "relay-ak";
  cfg.SK = "relay-sk";
  apiclient::NewClientOptions no;
  no.store = store.Hooks();
  auto client = apiclient::NewClient(*etcd, cfg, no);
  if (!client.ok()) Fail(client.error().Text());
  const nlohmann::json entry = {{"type", "指令"}, {"message", "执行指令成功"}, {"table", {{"id", "pump"}}},
                                {"tableData", {{"id", "pump-1"}}}, {"user", {{"id", "admin"}}}};
  auto once = [&] {
    const Context ctx = Context::Background();
    std::vector<nlohmann::json> defs;
    if (client->value->FindTableDataCommandById(ctx, "demo", "pump", "pump-1", &defs)) return false;
    nlohmann::json id;
    return !client->value->CreateLog(ctx, "demo", entry, &id);
  };
  if (!once()) Fail("platform: the first calls failed");
  Figures f = ClosedLoop(connections, seconds, once);
  client->clean();
  return f;
}

// A line of /proc/<pid>/status in KiB (VmRSS:, VmHWM:).
long StatusKiB(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return 0;
}

// `count` commands with `kib` KiB of parameters each, `callers` at a time, against the
// service process `pid`: its resident memory before, at the peak (the kernel's high-water
// mark) and `settle` seconds after the last answer.
void LargeCommands(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                   pid_t pid, int kib, int count, int callers, int settle) {
  const std::string body =
      std::string(R"({"table":"pump","tableData":"pump-1","name":"start","params":{"blob":")") +
      std::string(size_t(kib) << 10, 'x') + R"("}})";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long before = StatusKiB(pid, "VmRSS:");
  // The high-water mark from here on.
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  std::atomic<int> next{0}, ok{0}, busy{0}, other{0};
  std::string first_other;
  std::mutex mu;
  auto t0 = Steady::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&] {
      while (next.fetch_add(1) < count) {
        auto r = web::Fetch("POST", url, headers, body, 120000);
        if (r.status == 200) {
          ++ok;
        } else if (r.status == 503) {
          ++busy;
        } else {
          ++other;
          std::lock_guard<std::mutex> l(mu);
          if (first_other.empty()) first_other = std::to_string(r.status) + " " + r.body.substr(0, 200) + r.error;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Steady::now() - t0).count();
  const long peak = StatusKiB(pid, "VmHWM:");
  const long at_end = StatusKiB(pid, "VmRSS:");
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  const long after = StatusKiB(pid, "VmRSS:");
  std::printf("large commands: %d of %d KiB, %d callers, %.1f s: %d answered 200, %d refused 503, %d other%s%s\n",
              count, kib, callers, secs, ok.load(), busy.load(), other.load(),
              first_other.empty() ? "" : ": ", first_other.c_str());
  std::printf("large: rss_before_mib=%.0f peak_mib=%.0f end_mib=%.0f after_%ds_mib=%.0f\n", before / 1024.0,
              peak / 1024.0, at_end / 1024.0, settle, after / 1024.0);
  std::fflush(stdout);
}

// Mean time of a call at `in_flight` calls in flight, in milliseconds.
double MeanMs(int in_flight, double per_second) { return per_second > 0 ? in_flight * 1e3 / per_second : 0; }

}  // namespace
}  // namespace velqor::bench

int Bench(int argc, char** argv) {
  using namespace velqor;
  using namespace velqor::bench;
  CLI::App app{"A command through the whole service against a bare route and the bare gRPC echo"};
  int seconds = 10, connections = 64;
  RoadOptions road_opts;
  road_opts.source = RELAY_SOURCE_DIR;
  app.add_option("--seconds", seconds, "seconds per wrk run");
  app.add_option("--connections", connections, "wrk connections (and echo round trips in flight)");
  app.add_option("--source", road_opts.source, "the repository (fixtures)");
  std::string driver_bin = DRIVER_BIN;
  app.add_option("--driver-bin", driver_bin, "the service binary to run (another build, for comparison)");
  app.add_option("--store", road_opts.store, "where the records go: sqlite3 or postgres (VELQOR_TEST_PG_*)")
      ->check(CLI::IsMember({"sqlite3", "postgres"}));
  int chain_connections = 16;
  app.add_option("--chain-connections", chain_connections, "wrk connections for the HTTP chain against its bare route");
  bool only_chain = false;
  app.add_flag("--chain-only", only_chain, "measure only the HTTP chain against its bare route");
  bool chain_separate = false;
  app.add_flag("--chain-separate", chain_separate, "the token and rate checks in two round trips, for comparison");
  app.add_option("--records", road_opts.records, "keep command records (off: the chain without SQLite writes)");
  bool breakdown = true;
  app.add_option("--breakdown", breakdown, "measure the stages of a command alone (platform calls, records)");
  int large_kib = 0, large_count = 200, large_callers = 200, large_settle = 10;
  app.add_option("--large-kib", large_kib,
                 "instead of the throughput runs: commands with this many KiB of parameters, "
                 "printing the service's resident memory before, at the peak and after");
  app.add_option("--large-count", large_count, "large commands sent");
  app.add_option("--large-callers", large_callers, "large commands in flight at once");
  app.add_option("--large-settle", large_settle, "seconds after the last answer to read the memory again");
  app.add_option("--max-body-memory", road_opts.max_body_memory, "the service's Server.HTTP.MaxBodyMemory (0: its default)");
  CLI11_PARSE(app, argc, argv);
  logger::SetSink(std::make_shared<QuietSink>(), logger::ErrorLevel);
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  ::signal(SIGPIPE, SIG_IGN);

  TempDir tmp("relay_bench_");
  const fs::path& dir = tmp.path;
  std::printf("cores: %d  wrk connections: %d  seconds: %d  store: %s%s\n", UsableCores(), connections, seconds,
              road_opts.store.c_str(), road_opts.records ? "" : " (no records)");
  std::printf("%-9s %12s %10s\n", "", "per second", "p99 us");

  WrkFigures relay, bare;
  Figures echo, platform, records;
  std::string redis;
  int redis_port = 0;
  if (!only_chain) {
    Road road(road_opts, dir, driver_bin, FAKEPLATFORM_BIN, FAKEDRIVER_BIN);
    const std::string url = road.Base() + "/driver/driver/command";
    if (large_kib > 0) {
      LargeCommands(url, road.Headers(), road.ServicePid(), large_kib, large_count, large_callers, large_settle);
      return 0;
    }
    Wrk(url, road.Headers(), connections, 2, dir);  // warm-up
    relay = Wrk(url, road.Headers(), connections, seconds, dir);
    PrintRow("relay", relay.per_second, relay.p99_us,
             "non-2xx " + std::to_string(relay.non2xx) + ", timeouts " + std::to_string(relay.errors));
    if (breakdown) {
      platform = MeasurePlatform(road, connections, seconds);
      PrintRow("platform", platform.per_second, platform.p99_us,
               "command definition + operation log alone, failed " + std::to_string(platform.failures));
    }
  }
  if (!only_chain && breakdown && road_opts.records) {
    records = MeasureRecords(road_opts, dir, connections, seconds);
    PrintRow("records", records.per_second, records.p99_us,
             "record + relation, status log alone, failed " + std::to_string(records.failures));
  }

  if (!only_chain) {
    auto e = std::make_shared<web::Engine>();
    if (Error err = e->Handle("POST", "/driver/driver/command",
                              {[](web::Ctx& c) { httpx::ResJSONText(c, 200, kAnswer); }})) {
      Fail(err.Text());
    }
    web::ServerOptions o;
    o.address = "127.0.0.1:0";
    web::Server server(e, o);
    if (Error err = server.Start()) Fail(err.Text());
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/driver/driver/command";
    Wrk(url, {}, connections, 2, dir);  // warm-up
    bare = Wrk(url, {}, connections, seconds, dir);
    PrintRow("bare", bare.per_second, bare.p99_us, "non-2xx " + std::to_string(bare.non2xx) + ", timeouts " + std::to_string(bare.errors));
    server.Stop();
  }

  if (!only_chain) {
    EchoServer srv;
    DriverFleet fleet(FAKEDRIVER_BIN, srv.Address(), 1, 1);
    if (!WaitFor([&] { return srv.Open() == 7 && srv.RunStreams() == 1; }, std::chrono::seconds(60))) {
      Fail("echo: the driver did not connect");
    }
    srv.Run(1, 0.2);  // warm-up
    echo = srv.Run(connections, seconds);
    PrintRow("echo", echo.per_second, echo.p99_us, "1 driver, " + std::to_string(connections) + " in flight, failed " + std::to_string(echo.failures));
  }

  // The chain's Redis: one of the bench's own (the road's stopped with it).
  auto chain_redis = StartRedis(dir, dir / "redis.log", &redis_port);
  redis = "127.0.0.1:" + std::to_string(redis_port);
  ChainFigures chain = MeasureChain(redis, chain_connections, seconds, dir, chain_separate);
  PrintRow("chain", chain.chain.per_second, chain.chain.p99_us,
           std::to_string(chain_connections) + " connections, non-2xx " + std::to_string(chain.chain.non2xx));
  PrintRow("ping", chain.bare.per_second, chain.bare.p99_us,
           std::to_string(chain_connections) + " connections, bare route");
  std::printf("http: chain_ratio=%.2f p99_ratio=%.2f\n", chain.chain.per_second / chain.bare.per_second,
              chain.chain.p99_us / chain.bare.p99_us);

  if (only_chain) return 0;
  if (breakdown) {
    // Each stage alone at the road's load: its mean time per command, against the road's. A
    // stage whose time alone comes near the road's is what bounds it.
    const double road_ms = MeanMs(connections, relay.per_second);
    std::printf("stages at %d in flight, mean ms per command (alone) and share of the road's %.2f ms:\n",
                connections, road_ms);
    auto stage = [&](const char* name, double ms) {
      std::printf("  %-24s %8.2f ms  %5.0f%%\n", name, ms, road_ms > 0 ? 100 * ms / road_ms : 0.0);
    };
    stage("reply (bare route)", MeanMs(connections, bare.per_second));
    stage("chain (token, limiter)", std::max(0.0, MeanMs(chain_connections, chain.chain.per_second) -
                                                      MeanMs(chain_connections, chain.bare.per_second)));
    stage("platform reads + op log", MeanMs(connections, platform.per_second));
    stage("exchange (echo)", MeanMs(connections, echo.per_second));
    if (road_opts.records) stage("record writes", MeanMs(connections, records.per_second));
  }
  const char* label = road_opts.store == "postgres" ? "relay-pg" : "relay";
  std::printf("relay/bare: throughput %.2fx, p99 %.2fx\n", relay.per_second / bare.per_second,
              relay.p99_us / bare.p99_us);
  std::printf("%s: throughput_ratio=%.2f p99_ratio=%.2f\n", label, relay.per_second / bare.per_second,
              relay.p99_us / bare.p99_us);
  return 0;
}

int main(int argc, char** argv) {
  try {
    return Bench(argc, argv);
  } catch (const velqor::bench::Failure& f) {
    std::fprintf(stderr, "relay_bench: %s\n", f.what.c_str());
    return 1;
  }
}
