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
// the fake driver are started here on free loopback ports, with their files in a temporary
// directory that is removed at the end.
//
//   relay_bench [--seconds 10] [--connections 64] [--records false] [--chain-connections 16]
//               [--chain-only]
//   relay_bench --large-kib 1024 [--large-count 200] [--large-callers 200] [--max-body-memory B]
//               large commands instead: the service's resident memory before, at the peak and
//               after, last line `large: rss_before_mib=.. peak_mib=.. end_mib=.. after_Ns_mib=..`
//
// The last line is `relay: throughput_ratio=<x> p99_ratio=<y>`: relay against the bare route.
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

#include "base/ids.h"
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

namespace velqor::bench {
namespace {

namespace fs = std::filesystem;

constexpr char kCommandBody[] = R"({"table":"pump","tableData":"pump-1","name":"start"})";
constexpr char kAnswer[] = R"({"started":true})";
constexpr char kPing[] = R"({"status":"OK"})";

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::fprintf(stderr, "no free port\n");
    std::exit(1);
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// A child process with its output in a file; stopped (SIGTERM, then SIGKILL) when it goes.
class Child {
 public:
  Child(std::vector<std::string> args, const fs::path& cwd, const fs::path& log) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    auto until = Steady::now() + std::chrono::seconds(20);
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (Steady::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  bool Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  pid_t pid() const { return pid_; }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

 private:
  pid_t pid_ = -1;
};

// Thrown, not exited: the children started so far are stopped on the way out.
struct Failure {
  std::string what;
};

[[noreturn]] void Fail(const std::string& what, const fs::path& log = {}) {
  std::string text = what;
  if (!log.empty()) text += "\n" + Slurp(log).substr(0, 4000);
  throw Failure{text};
}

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
  app.Server.HTTP.Port = FreePort();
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

void PrintRow(const char* side, double per_second, double p99_us, const std::string& note) {
  std::printf("%-6s %12.0f %10.1f  %s\n", side, per_second, p99_us, note.c_str());
  std::fflush(stdout);
}

}  // namespace
}  // namespace velqor::bench

int Bench(int argc, char** argv) {
  using namespace velqor;
  using namespace velqor::bench;
  CLI::App app{"A command through the whole service against a bare route and the bare gRPC echo"};
  int seconds = 10, connections = 64;
  std::string source = RELAY_SOURCE_DIR;
  app.add_option("--seconds", seconds, "seconds per wrk run");
  app.add_option("--connections", connections, "wrk connections (and echo round trips in flight)");
  app.add_option("--source", source, "the repository (fixtures)");
  int chain_connections = 16;
  app.add_option("--chain-connections", chain_connections, "wrk connections for the HTTP chain against its bare route");
  bool only_chain = false;
  app.add_flag("--chain-only", only_chain, "measure only the HTTP chain against its bare route");
  bool chain_separate = false;
  app.add_flag("--chain-separate", chain_separate, "the token and rate checks in two round trips, for comparison");
  bool records = true;
  app.add_option("--records", records, "keep command records (off: the chain without SQLite writes)");
  int large_kib = 0, large_count = 200, large_callers = 200, large_settle = 10;
  int64_t max_body_memory = 0;
  app.add_option("--large-kib", large_kib,
                 "instead of the throughput runs: commands with this many KiB of parameters, "
                 "printing the service's resident memory before, at the peak and after");
  app.add_option("--large-count", large_count, "large commands sent");
  app.add_option("--large-callers", large_callers, "large commands in flight at once");
  app.add_option("--large-settle", large_settle, "seconds after the last answer to read the memory again");
  app.add_option("--max-body-memory", max_body_memory, "the service's Server.HTTP.MaxBodyMemory (0: its default)");
  std::string driver_bin = DRIVER_BIN;
  app.add_option("--driver-bin", driver_bin, "the service binary (another build's, for a baseline)");
  CLI11_PARSE(app, argc, argv);
  logger::SetSink(std::make_shared<QuietSink>(), logger::ErrorLevel);
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  ::signal(SIGPIPE, SIG_IGN);

  fs::path dir = fs::temp_directory_path() / ("relay_bench_" + ids::NewUUID().substr(0, 8));
  fs::create_directories(dir);
  struct Cleanup {
    fs::path d;
    ~Cleanup() { fs::remove_all(d); }
  } cleanup{dir};
  std::printf("cores: %d  wrk connections: %d  seconds: %d\n", UsableCores(), connections, seconds);

  WrkFigures relay, bare;
  const int redis_port = FreePort();
  const std::string redis = "127.0.0.1:" + std::to_string(redis_port);
  Child redis_server({"redis-server", "--bind", "127.0.0.1", "--port", std::to_string(redis_port),
                      "--save", "", "--appendonly", "no", "--dir", dir.string()},
                     dir, dir / "redis.log");
  if (!only_chain) {
    const int etcd_port = FreePort(), peer_port = FreePort();
    const std::string etcd = "127.0.0.1:" + std::to_string(etcd_port);
    const std::string peer = "http://127.0.0.1:" + std::to_string(peer_port);
    Child etcd_server({"etcd", "--name", "relay", "--data-dir", (dir / "etcd").string(),
                       "--listen-client-urls", "http://" + etcd, "--advertise-client-urls", "http://" + etcd,
                       "--listen-peer-urls", peer, "--initial-advertise-peer-urls", peer,
                       "--initial-cluster", "relay=" + peer, "--log-level", "warn"},
                      dir, dir / "etcd.log");
    if (!WaitFor([&] { return web::Fetch("GET", "http://" + etcd + "/health").status == 200; },
                 std::chrono::seconds(30))) {
      Fail("etcd did not come up", dir / "etcd.log");
    }
    Child platform({FAKEPLATFORM_BIN, "--etcd", etcd, "--ak", "relay-ak", "--sk", "relay-sk", "--fixtures",
                    source + "/tools/fakeplatform/fixtures/run.json"},
                   dir, dir / "fakeplatform.log");
    if (!WaitFor([&] { return Slurp(dir / "fakeplatform.log").find("fakeplatform: algorithm ") != std::string::npos; },
                 std::chrono::seconds(30))) {
      Fail("the fake platform did not come up", dir / "fakeplatform.log");
    }

    const int http = FreePort(), grpc = FreePort();
    const std::string conf = (dir / "config.yaml").string();
    std::ofstream(conf) << "App:\n  ServerName: relay-bench\n  RunMode: release\n"
                        << "  EtcdConfig: /relay-bench/config.json\n"
                        << "  Etcd: {Endpoints: ['" << etcd << "'], DialTimeout: 3}\n"
                        << "  Log: {Level: 2, Format: text, Output: stderr}\n"
                        << "  Redis: {Addrs: ['" << redis << "'], PoolSize: 64}\n"
                        << "  RateLimiter: {Enable: true, Count: 100000000, RedisDB: 10}\n"
                        << "  JWTAuth: {SigningKey: relay-bench-key, Expired: 3600}\n"
                        << "  Root: {UserName: admin}\n"
                        << "  reldb: {DBType: sqlite3, Sqlite3: {Path: ./driver.db}}\n"
                        << "  Server:\n    HTTP: {Host: 127.0.0.1, Port: " << http
                        << (max_body_memory > 0 ? ", MaxBodyMemory: " + std::to_string(max_body_memory) : "")
                        << "}\n"
                        << "    GRPC: {Host: 127.0.0.1, Port: " << grpc << "}\n"
                        << "  API: {etcdConfig: /relay-bench/centre.json, type: tenant, ak: relay-ak, sk: relay-sk}\n"
                        << "Service: {Timeout: 30, CloseDriverInstruct: " << (records ? "false" : "true") << "}\n";
    Child service({driver_bin, "-c", conf}, dir, dir / "service.log");
    Child token({driver_bin, "token", "-c", conf, "--project", "demo"}, dir, dir / "token.out");
    if (!WaitFor([&] { return !token.Running(); }, std::chrono::seconds(30))) Fail("driver token hangs");
    std::string tok = Slurp(dir / "token.out");
    tok = tok.substr(0, tok.find('\n'));
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Authorization", "Bearer " + tok}, {"x-request-project", "demo"}};
    const std::string base = "http://127.0.0.1:" + std::to_string(http);
    if (!WaitFor([&] { return web::Fetch("GET", base + "/driver/driver/list", headers).status == 200; },
                 std::chrono::seconds(60))) {
      Fail("the service did not come up", dir / "service.log");
    }
    auto made = web::Fetch("POST", base + "/driver/driverInstance", headers,
                           Slurp(source + "/tools/fakedriver/demo-instance.json"));
    if (made.status != 200) Fail("instance: " + made.body);
    Child driver({FAKEDRIVER_BIN, "--address", "127.0.0.1:" + std::to_string(grpc), "--project", "demo",
                  "--driver", "modbus", "--name", "bench", "--service", "demo-1", "--request-log", "16",
                  "--script", source + "/tools/fakedriver/demo.json"},
                 dir, dir / "fakedriver.log");
    if (!WaitFor([&] {
          auto r = web::Fetch("POST", base + "/driver/driver/command", headers, kCommandBody);
          return r.status == 200 && r.body == kAnswer;
        }, std::chrono::seconds(60))) {
      Fail("no command came back", dir / "service.log");
    }
    if (large_kib > 0) {
      LargeCommands(base + "/driver/driver/command", headers, service.pid(), large_kib, large_count,
                    large_callers, large_settle);
      return 0;
    }
    Wrk(base + "/driver/driver/command", headers, connections, 2, dir);  // warm-up
    relay = Wrk(base + "/driver/driver/command", headers, connections, seconds, dir);
    PrintRow("relay", relay.per_second, relay.p99_us,
             "non-2xx " + std::to_string(relay.non2xx) + ", timeouts " + std::to_string(relay.errors));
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
    Figures f = srv.Run(connections, seconds);
    PrintRow("echo", f.per_second, f.p99_us, "1 driver, " + std::to_string(connections) + " in flight, failed " + std::to_string(f.failures));
  }

  if (!WaitFor([&] { return ::system(("redis-cli -p " + std::to_string(redis_port) + " ping >/dev/null 2>&1").c_str()) == 0; },
               std::chrono::seconds(30))) {
    Fail("redis did not come up", dir / "redis.log");
  }
  ChainFigures chain = MeasureChain(redis, chain_connections, seconds, dir, chain_separate);
  PrintRow("chain", chain.chain.per_second, chain.chain.p99_us,
           std::to_string(chain_connections) + " connections, non-2xx " + std::to_string(chain.chain.non2xx));
  PrintRow("ping", chain.bare.per_second, chain.bare.p99_us,
           std::to_string(chain_connections) + " connections, bare route");
  std::printf("http: chain_ratio=%.2f p99_ratio=%.2f\n", chain.chain.per_second / chain.bare.per_second,
              chain.chain.p99_us / chain.bare.p99_us);

  if (only_chain) return 0;
  std::printf("relay/bare: throughput %.2fx, p99 %.2fx\n", relay.per_second / bare.per_second,
              relay.p99_us / bare.p99_us);
  std::printf("relay: throughput_ratio=%.2f p99_ratio=%.2f\n", relay.per_second / bare.per_second,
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
