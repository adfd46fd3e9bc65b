// The whole service as the road benchmarks run it: Redis, etcd, tools/fakeplatform, the
// service binary and one tools/fakedriver process (instance demo-1 of project demo, driver
// type modbus), each a child process on free loopback ports with its files in a directory of
// the caller's; records on SQLite (a file in that directory) or on the test services'
// PostgreSQL (VELQOR_TEST_PG_*, scripts/test-services). A port picked free may be taken by
// another process before the child binds it: the service binds ports the system picks and
// they are read from its registration; Redis and etcd start again on other ports when they
// exit for an address in use.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/ids.h"
#include "service/etcd/client.h"
#include "service/etcd/registry.h"
#include "service/reldb/client.h"
#include "service/reldb/config.h"
#include "service/reldb/test_targets.h"
#include "service/web/http_client.h"
#include "tools/bench/bench_support.h"

namespace velqor::bench {

namespace fs = std::filesystem;

inline std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline int FreePort() {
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

// Thrown, not exited: the children started so far are stopped on the way out.
struct Failure {
  std::string what;
};

[[noreturn]] inline void Fail(const std::string& what, const fs::path& log = {}) {
  std::string text = what;
  if (!log.empty()) text += "\n" + Slurp(log).substr(0, 4000);
  throw Failure{text};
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

// Starts the server `what` with args(ports) on `count` ports picked free and waits until
// up(child) says it serves, within `bound`; when it exits before that with its address in use
// (another process took a picked port first), again on other ports, three times at most.
inline std::unique_ptr<Child> StartOnFreePorts(
    const std::string& what, int count,
    const std::function<std::vector<std::string>(const std::vector<int>&)>& args, const fs::path& cwd,
    const fs::path& log, const std::function<bool(const Child&)>& up, std::chrono::seconds bound) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::vector<int> ports;
    for (int i = 0; i < count; ++i) ports.push_back(FreePort());
    auto child = std::make_unique<Child>(args(ports), cwd, log);
    WaitFor([&] { return !child->Running() || up(*child); }, bound);
    if (child->Running()) {
      if (up(*child)) return child;
      break;
    }
    if (Slurp(log).find("ddress already in use") == std::string::npos) break;
  }
  Fail(what + " did not come up", log);
}

// Whether the Redis on the port is the process pid: a foreign one on a taken port must not pass
// for it.
inline bool RedisIs(int port, pid_t pid) {
  const std::string cmd = "timeout 2 redis-cli -h 127.0.0.1 -p " + std::to_string(port) + " info server 2>/dev/null";
  FILE* out = ::popen(cmd.c_str(), "r");
  if (!out) return false;
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  ::pclose(out);
  return text.find("process_id:" + std::to_string(pid) + "\r") != std::string::npos;
}

// A Redis of the bench's own, with its port.
inline std::unique_ptr<Child> StartRedis(const fs::path& dir, const fs::path& log, int* port) {
  return StartOnFreePorts(
      "redis", 1,
      [&](const std::vector<int>& p) {
        *port = p[0];
        return std::vector<std::string>{"redis-server", "--bind", "127.0.0.1", "--port", std::to_string(*port),
                                        "--save", "", "--appendonly", "no", "--dir", dir.string()};
      },
      dir, log, [&](const Child& c) { return RedisIs(*port, c.pid()); }, std::chrono::seconds(30));
}

// A temporary directory removed with everything in it when it goes.
struct TempDir {
  fs::path path;
  explicit TempDir(const std::string& prefix)
      : path(fs::temp_directory_path() / (prefix + ids::NewUUID().substr(0, 8))) {
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

inline const std::string kCommandBody = R"({"table":"pump","tableData":"pump-1","name":"start"})";
inline const std::string kAnswer = R"({"started":true})";

struct RoadOptions {
  std::string source;              // the repository (fixtures)
  std::string store = "sqlite3";   // sqlite3 | postgres
  bool records = true;             // false: CloseDriverInstruct
  int64_t max_body_memory = 0;     // the service's Server.HTTP.MaxBodyMemory (0: its default)
};

// The store's settings as the bench process opens the same store (the service's SQLite file,
// or the PostgreSQL the service writes to).
inline service::reldb::DBConfig RoadStore(const std::string& store, const fs::path& dir) {
  if (store == "sqlite3") {
    service::reldb::DBConfig c;
    c.DBType = "sqlite3";
    c.MaxOpenConns = 20;
    c.MaxIdleConns = 5;
    c.LogLevel = 1;
    c.Sqlite3.Path = (dir / "driver.db").string();
    return c;
  }
  auto t = service::reldb::testing::TargetFor(store, dir.string());
  if (!t.missing.empty()) Fail(t.missing + " (source the test services' env)");
  return t.cfg;
}

// The settings lines of the store; for PostgreSQL the service gets the same server.
inline std::string StoreYaml(const service::reldb::DBConfig& c) {
  std::ostringstream y;
  if (c.DBType == "sqlite3") {
    // A pool that keeps what it opens: one that closes connections beyond an idle bound makes
    // the road measure connection set-up (on SQLite, the last close also checkpoints and
    // removes the WAL; on PostgreSQL each open starts a server process).
    y << "  reldb: {DBType: sqlite3, MaxOpenConns: 50, MaxIdleConns: 50, Sqlite3: {Path: ./driver.db}}\n";
  } else {
    const auto& p = c.Postgres;
    y << "  reldb: {DBType: postgres, MaxOpenConns: 50, MaxIdleConns: 50, Postgres: {Host: '" << p.Host
      << "', Port: " << p.Port << ", User: '" << p.User << "', Password: '" << p.Password
      << "', DBName: '" << p.DBName << "', SSLMode: disable}}\n";
  }
  return y.str();
}

// Everything a command travels through, started and connected; stops in reverse order.
class Road {
 public:
  Road(const RoadOptions& o, const fs::path& dir, const std::string& driver_bin,
       const std::string& platform_bin, const std::string& fakedriver_bin)
      : dir_(dir), store_(RoadStore(o.store, dir)) {
    if (store_.DBType != "sqlite3") {
      // A fresh project: an earlier run's instance would refuse the demo's.
      auto db = service::reldb::NewDB(store_);
      if (!db.ok()) Fail("store: " + db.error().Text());
      Error dropped = db->value->DropDB(Context::Background(), "demo");
      db->clean();
      if (dropped) Fail("store: " + dropped.Text());
    }
    children_.push_back(StartRedis(dir, dir / "redis.log", &redis_port_));
    redis_ = "127.0.0.1:" + std::to_string(redis_port_);
    children_.push_back(StartOnFreePorts(
        "etcd", 2,
        [&](const std::vector<int>& p) {
          etcd_ = "127.0.0.1:" + std::to_string(p[0]);
          fs::remove_all(dir / "etcd");  // a failed start's member
          const std::string peer = "http://127.0.0.1:" + std::to_string(p[1]);
          return std::vector<std::string>{
              "etcd", "--name", "road", "--data-dir", (dir / "etcd").string(), "--listen-client-urls",
              "http://" + etcd_, "--advertise-client-urls", "http://" + etcd_, "--listen-peer-urls", peer,
              "--initial-advertise-peer-urls", peer, "--initial-cluster", "road=" + peer, "--log-level", "warn"};
        },
        dir, dir / "etcd.log",
        [&](const Child&) { return web::Fetch("GET", "http://" + etcd_ + "/health").status == 200; },
        std::chrono::seconds(30)));
    Add({platform_bin, "--etcd", etcd_, "--ak", "relay-ak", "--sk", "relay-sk", "--fixtures",
         o.source + "/tools/fakeplatform/fixtures/run.json"},
        "fakeplatform.log");
    if (!WaitFor([&] { return Slurp(dir / "fakeplatform.log").find("fakeplatform: algorithm ") != std::string::npos; },
                 std::chrono::seconds(30))) {
      Fail("the fake platform did not come up", dir / "fakeplatform.log");
    }
    conf_ = (dir / "config.yaml").string();
    std::ofstream(conf_) << "App:\n  ServerName: relay-bench\n  RunMode: release\n"
                         << "  EtcdConfig: /relay-bench/config.json\n"
                         << "  Etcd: {Endpoints: ['" << etcd_ << "'], DialTimeout: 3}\n"
                         << "  Log: {Level: 2, Format: text, Output: stderr}\n"
                         << "  Redis: {Addrs: ['" << redis_ << "'], PoolSize: 64}\n"
                         << "  RateLimiter: {Enable: true, Count: 100000000, RedisDB: 10}\n"
                         << "  JWTAuth: {SigningKey: relay-bench-key, Expired: 3600}\n"
                         << "  Root: {UserName: admin}\n"
                         << StoreYaml(store_)
                         << "  Server:\n    HTTP: {Host: 127.0.0.1, Port: 0"
                         << (o.max_body_memory > 0 ? ", MaxBodyMemory: " + std::to_string(o.max_body_memory) : "")
                         << "}\n"
                         << "    GRPC: {Host: 127.0.0.1, Port: 0}\n"
                         << "  API: {etcdConfig: /relay-bench/centre.json, type: tenant, ak: relay-ak, sk: relay-sk}\n"
                         << "Service: {Timeout: 30, CloseDriverInstruct: " << (o.records ? "false" : "true") << "}\n";
    driver_bin_ = driver_bin;
    StartService();
    {
      Child token({driver_bin, "token", "-c", conf_, "--project", "demo"}, dir, dir / "token.out");
      if (!WaitFor([&] { return !token.Running(); }, std::chrono::seconds(30))) Fail("driver token hangs");
    }
    std::string tok = Slurp(dir / "token.out");
    tok = tok.substr(0, tok.find('\n'));
    headers_ = {{"Authorization", "Bearer " + tok}, {"x-request-project", "demo"}};
    WaitServing();
    auto made = web::Fetch("POST", base_ + "/driver/driverInstance", headers_,
                           Slurp(o.source + "/tools/fakedriver/demo-instance.json"));
    if (made.status != 200) Fail("instance: " + made.body);
    driver_ = std::make_unique<Child>(std::vector<std::string>{fakedriver_bin, "--address", GrpcAddress(), "--project", "demo", "--driver", "modbus", "--name",
         "bench", "--service", "demo-1", "--request-log", "16", "--script",
         o.source + "/tools/fakedriver/demo.json"},
        dir, dir / "fakedriver.log");
    WaitCommands();
  }

  // The service on ports the system picks, read from the registration it writes once both
  // of its servers serve.
  void StartService() {
    service_ = std::make_unique<Child>(std::vector<std::string>{driver_bin_, "-c", conf_}, dir_, dir_ / "service.log");
    service::etcd::Config ec;
    ec.Endpoints = {etcd_};
    ec.DialTimeout = 3;
    auto etcd = service::etcd::New(ec);
    if (!etcd.ok()) Fail("etcd: " + etcd.error().Text());
    int http = 0;
    bool up = false;
    {
      service::etcd::Registry registry(etcd->value);
      // A sanitizer build on a loaded machine takes its time.
      up = WaitFor([&] {
        if (!service_->Running()) return true;
        auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
        auto found = registry.GetService(ctx, "relay-bench");
        cancel();
        if (!found.ok() || found->empty()) return false;
        http = grpc_port_ = 0;
        for (const auto& e : found->front().endpoints) {
          const int port = std::atoi(e.c_str() + e.rfind(':') + 1);
          if (e.rfind("http://", 0) == 0) http = port;
          if (e.rfind("grpc://", 0) == 0) grpc_port_ = port;
        }
        return http > 0 && grpc_port_ > 0;
      }, std::chrono::seconds(180));
    }
    etcd->clean();
    if (!up || !service_->Running()) {
      Fail(std::string("the service did not register") + (service_->Running() ? " (still running)" : " (exited)"),
           dir_ / "service.log");
    }
    base_ = "http://127.0.0.1:" + std::to_string(http);
  }
  void WaitServing() {
    if (!WaitFor([&] { return web::Fetch("GET", base_ + "/driver/driver/list", headers_).status == 200; },
                 std::chrono::seconds(180))) {
      Fail(std::string("the service did not come up") + (service_->Running() ? " (still running)" : " (exited)"),
           dir_ / "service.log");
    }
  }
  // Until a command comes back answered (the driver connected and its devices loaded).
  void WaitCommands() {
    if (!WaitFor([&] {
          auto r = web::Fetch("POST", base_ + "/driver/driver/command", headers_, kCommandBody);
          return r.status == 200 && r.body == kAnswer;
        }, std::chrono::seconds(60))) {
      Fail("no command came back", dir_ / "service.log");
    }
  }

  const std::string& Base() const { return base_; }
  const std::string& Redis() const { return redis_; }
  int RedisPort() const { return redis_port_; }
  const std::string& Etcd() const { return etcd_; }
  std::string GrpcAddress() const { return "127.0.0.1:" + std::to_string(grpc_port_); }
  const std::vector<std::pair<std::string, std::string>>& Headers() const { return headers_; }
  const service::reldb::DBConfig& Store() const { return store_; }
  const fs::path& Dir() const { return dir_; }
  pid_t ServicePid() const { return service_ ? service_->pid() : -1; }

  // The driver first (the service's stop waits for open streams), then the service, then the
  // servers it talks to.
  ~Road() {
    driver_.reset();
    service_.reset();
    while (!children_.empty()) children_.pop_back();
  }

 private:
  void Add(std::vector<std::string> args, const std::string& log) {
    children_.push_back(std::make_unique<Child>(std::move(args), dir_, dir_ / log));
  }

  fs::path dir_;
  service::reldb::DBConfig store_;
  std::string redis_, etcd_, conf_, base_, driver_bin_;
  int redis_port_ = 0, grpc_port_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<std::unique_ptr<Child>> children_;
  std::unique_ptr<Child> service_, driver_;
};

// `threads` callers each calling `call` back to back for `seconds`; a call returns false when
// it failed.
inline Figures ClosedLoop(int threads, double seconds, const std::function<bool()>& call) {
  std::mutex mu;
  std::vector<double> all;
  uint64_t failures = 0;
  const auto until = Steady::now() + std::chrono::duration<double>(seconds);
  const Usage before = Usage::Now();
  const auto start = Steady::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      std::vector<double> lat;
      uint64_t failed = 0;
      while (Steady::now() < until) {
        auto t0 = Steady::now();
        bool ok = call();
        double us = std::chrono::duration<double, std::micro>(Steady::now() - t0).count();
        if (ok) {
          lat.push_back(us);
        } else {
          ++failed;
        }
      }
      std::lock_guard<std::mutex> l(mu);
      all.insert(all.end(), lat.begin(), lat.end());
      failures += failed;
    });
  }
  for (auto& t : ts) t.join();
  const double took = std::chrono::duration<double>(Steady::now() - start).count();
  return Summarise(all, took, failures, before, Usage::Now());
}

}  // namespace velqor::bench
