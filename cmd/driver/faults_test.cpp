// The running service binary under faults and load: descriptors running out, a driver that
// stops reading while many callers wait on it.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/descriptors.h"
#include "base/ids.h"
#include "cmd/driver/test_platform.h"
#include "cmd/driver/test_service.h"
#include "cmd/driver/test_spawn.h"
#include "driver/driver.pb.h"
#include "internal/model/entity/driver_instruct.h"
#include "service/etcd/test_env.h"
#include "service/reldb/client.h"
#include "service/web/http_client.h"
#include "testsupport/poll.h"
#include "testsupport/timing.h"
#include "tools/fakedriver/fake_driver.h"
#include "tools/fakeplatform/fake_platform.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using velqor::model::StreamKind;
using velqor::service::etcd::testing::InCI;
using velqor::testsupport::PollUntil;

using velqor::driver_test::EnvOr;

// Plain TCP connections to a port, held open until destroyed (or Close).
class Held {
 public:
  ~Held() { Close(); }
  // Opens n connections; those the kernel refuses are not counted. Eight come from each
  // loopback address (127.0.0.2 on), so that the HTTP server's share of one address does not
  // stop them before its bound.
  void Open(int port, int n) {
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in src{};
      src.sin_family = AF_INET;
      src.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<uint32_t>(i / 8));
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
        ::close(fd);
        continue;
      }
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        fds_.push_back(fd);
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  void Close() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }
  size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

// Descriptors the process has open.
int OpenFiles(pid_t pid) {
  int n = 0;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// The service binary with one stored driver instance (s1 of group g1 in project p1), the core
// service on the fake platform (the group's table and device, the device's command); a token
// of user u1. Each test launches the binary with the settings it needs.
class LoadedService : public ::testing::Test {
 protected:
  void SetUp() override {
    redis_ = EnvOr("VELQOR_TEST_REDIS");
    etcd_ = EnvOr("VELQOR_TEST_ETCD");
    if (redis_.empty() || etcd_.empty()) {
      if (InCI()) FAIL() << "VELQOR_TEST_REDIS and VELQOR_TEST_ETCD must be set under CI";
      GTEST_SKIP() << "no test Redis or etcd";
    }
    dir_ = fs::temp_directory_path() / ("driver_faults_" + velqor::ids::NewUUID());
    fs::create_directories(dir_);
    name_ = "driver-faults-" + velqor::ids::NewUUID().substr(0, 8);
    run_ = velqor::ids::NewUUID();

    platform_ = velqor::driver_test::StartPumpPlatform(etcd_, run_);
    ASSERT_TRUE(platform_) << "the fake platform did not start";
    ASSERT_FALSE(velqor::driver_test::SaveInstance(dir_ / "driver.db", "p1",
                                                   velqor::driver_test::InstanceRow("s1")));

    velqor::Error opened = tokens_.Open(redis_, "faults-test-key", name_ + ":");
    ASSERT_FALSE(opened) << opened.Text();
    auto headers = tokens_.Headers("p1");
    ASSERT_TRUE(headers.ok()) << headers.error().Text();
    headers_ = *headers;
  }

  // Starts the binary; http_timeout 0 leaves the default, no `files` the test's own limit.
  void Launch(int64_t http_timeout, std::vector<std::string> env,
              std::optional<rlimit> files = std::nullopt) {
    velqor::driver_test::ServiceConfig sc;
    sc.name = name_;
    sc.etcd = etcd_;
    sc.redis = redis_;
    sc.signingKey = "faults-test-key";
    sc.redisPrefix = name_ + ":";
    sc.run = run_;
    sc.httpTimeout = http_timeout;
    out_ = dir_ / "out.txt";
    err_ = dir_ / "err.txt";
    auto started = velqor::driver_test::StartService(dir_, sc, env, out_, err_, {}, files);
    ASSERT_TRUE(started.ok()) << started.error().Text();
    pid_ = started->pid;
    http_ = started->http;
    grpc_ = started->grpc;
    base_ = "http://127.0.0.1:" + std::to_string(http_);
    ASSERT_TRUE(PollUntil([&] { return List().status == 200; }, 60s, 50ms)) << Log();
  }

  void TearDown() override {
    if (pid_ > 0) {
      EXPECT_EQ(velqor::driver_test::StopDriver(pid_, 30s), 0) << Log();
    }
    tokens_.Close();
    if (platform_) platform_->Stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  velqor::web::ClientResponse List() const {
    return velqor::web::Fetch("GET", base_ + "/driver/driver/list", headers_, "", 5000);
  }
  std::string Log() const {
    return velqor::driver_test::Slurp(out_) + velqor::driver_test::Slurp(err_);
  }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

  velqor::fakedriver::Options DriverOptions() const {
    velqor::fakedriver::Options o;
    o.address = "127.0.0.1:" + std::to_string(grpc_);
    o.identity = {"p1", "modbus", "串口", "s1"};
    o.script.fallback.action = "answer";
    o.script.fallback.result = json::object();
    return o;
  }
  static size_t Received(const velqor::fakedriver::FakeDriver& d, StreamKind k) {
    size_t n = 0;
    for (const auto& r : d.Requests()) n += r.kind == k;
    return n;
  }

  std::string redis_, etcd_, name_, run_, base_;
  fs::path dir_, out_, err_;
  int http_ = 0, grpc_ = 0;
  pid_t pid_ = 0;
  std::unique_ptr<velqor::tools::fakeplatform::FakePlatform> platform_;
  velqor::driver_test::ServiceTokens tokens_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

// A shell's soft limit is far below what the process may have: it takes the hard one.
TEST_F(LoadedService, TheSoftFileLimitIsRaisedToTheHardOne) {
  ASSERT_NO_FATAL_FAILURE(Launch(0, {}, rlimit{256, 4096}));
  std::istringstream limits(velqor::driver_test::Slurp("/proc/" + std::to_string(pid_) + "/limits"));
  std::string line, soft, hard;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) == 0) std::istringstream(line.substr(14)) >> soft >> hard;
  }
  EXPECT_EQ(soft, "4096");
  EXPECT_EQ(hard, "4096");
}

// With 256 descriptors (soft and hard, so the raise at start gains nothing): each server stops
// at its default bound, gRPC first, leaving descriptors for HTTP; and with both full the
// process still has its reserve: no accept runs out of descriptors and the store answers.
TEST_F(LoadedService, BothServersHoldTheirDefaultBoundsAndLeaveAReserve) {
  constexpr rlim_t kFiles = 256;
  const int bound = static_cast<int>(velqor::DefaultConnectionBound(kFiles));
  ASSERT_EQ(bound, 64);
  ASSERT_NO_FATAL_FAILURE(Launch(0, {}, rlimit{kFiles, kFiles}));
  int base = OpenFiles(pid_);
  ASSERT_GT(base, 0);
  ASSERT_LT(base + 2 * bound, static_cast<int>(kFiles)) << "the service alone needs " << base;

  Held grpc;
  grpc.Open(grpc_, 2 * bound);
  ASSERT_TRUE(PollUntil([&] { return Logged("gRPC连接数达到上限" + std::to_string(bound)); }, 20s, 20ms))
      << "open files " << OpenFiles(pid_) << "\n" << Log();
  auto r = List();
  EXPECT_EQ(r.status, 200) << "HTTP still has descriptors: " << r.error << "\n" << Log();
  EXPECT_LE(OpenFiles(pid_), base + bound + 8);
  {
    Held http;
    http.Open(http_, 2 * bound);
    ASSERT_TRUE(PollUntil([&] { return Logged("HTTP连接数达到上限" + std::to_string(bound)); }, 20s, 20ms))
        << "open files " << OpenFiles(pid_) << "\n" << Log();
    EXPECT_LE(OpenFiles(pid_), base + 2 * bound + 8);
  }
  // The held HTTP connections are closed: the listing reads the store again, with gRPC full.
  EXPECT_TRUE(PollUntil([&] { return List().status == 200; }, 20s, 20ms)) << Log();
  EXPECT_FALSE(Logged("接受连接失败")) << "descriptors ran out with both servers at their bounds\n" << Log();
}

// Bounds set above the file limit: once HTTP and gRPC connections have used up every
// descriptor, gRPC accepts again as soon as they are closed.
TEST_F(LoadedService, GrpcAcceptsAgainAfterDescriptorsRanOut) {
  constexpr rlim_t kFiles = 256;
  ASSERT_NO_FATAL_FAILURE(Launch(0, {"App.Server.HTTP.MaxConnections=1000", "App.Server.GRPC.MaxConnections=1000"},
                                 rlimit{kFiles, kFiles}));
  {
    Held http, grpc;
    http.Open(http_, kFiles);
    // HTTP first takes what it may, so that gRPC meets the shortage.
    ASSERT_TRUE(PollUntil([&] { return Logged("HTTP服务接受连接失败"); }, 20s, 20ms)) << Log();
    grpc.Open(grpc_, kFiles);
    ASSERT_TRUE(PollUntil([&] { return Logged("gRPC服务接受连接失败"); }, 20s, 20ms))
        << "open files " << OpenFiles(pid_) << "\n" << Log();
  }

  // Every descriptor is free again: a driver connects and gets its start configuration.
  velqor::fakedriver::FakeDriver driver(DriverOptions());
  ASSERT_FALSE(driver.Start());
  EXPECT_TRUE(PollUntil([&] { return Received(driver, StreamKind::kStart) > 0; }, 30s, 20ms))
      << "no driver could connect after the shortage\n" << Log();
  EXPECT_TRUE(PollUntil([&] { return List().status == 200; }, 10s, 20ms));
  EXPECT_TRUE(Logged("gRPC服务恢复接受连接")) << Log();
  EXPECT_TRUE(driver.Close(5s));
}

// A driver that stops reading while 100 callers send it commands: every caller is answered
// 130010028 at its deadline (the whole request within it, the records written afterwards),
// and when the driver reads again it receives no more than its stream's window of them. The
// stall bound is set beyond the test, so that the stream stays.
TEST_F(LoadedService, ADriverThatStopsReadingGetsAtMostAWindowOfCommandsLate) {
  constexpr int kCallers = 100;
  constexpr int64_t kTimeout = 3;  // seconds, Server.HTTP.Timeout
  constexpr size_t kWindow = 4096;
  ASSERT_NO_FATAL_FAILURE(
      Launch(kTimeout, {"Service.StreamWindow=4", "Service.StreamStallTimeout=300"}));

  std::mutex mu;
  std::condition_variable cv;
  bool stalled = false, release = false;
  velqor::fakedriver::Options o = DriverOptions();
  // The first command stops the driver's reading of its run stream until released.
  o.handler = [&](const velqor::fakedriver::Received& r) -> std::optional<velqor::fakedriver::Reply> {
    if (r.kind != StreamKind::kRun) return std::nullopt;
    std::unique_lock<std::mutex> l(mu);
    if (!stalled) {
      stalled = true;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    }
    return std::nullopt;
  };
  velqor::fakedriver::FakeDriver driver(o);
  ASSERT_FALSE(driver.Start());
  ASSERT_TRUE(PollUntil([&] { return Received(driver, StreamKind::kStart) > 0; }, 60s, 20ms)) << Log();

  const std::string body = R"({"table":"tbl-pump","tableData":"dev-1","name":"open"})";
  std::vector<velqor::web::ClientResponse> answers(kCallers);
  std::vector<bool> answered(kCallers, false);
  std::vector<std::thread> callers;
  auto call = [&](int i) {
    callers.emplace_back([&, i] {
      answers[i] = velqor::web::Fetch("POST", base_ + "/driver/driver/command", headers_, body, 60000);
      std::lock_guard<std::mutex> l(mu);
      answered[i] = true;
      cv.notify_all();
    });
  };
  // Callers one at a time until one reaches the driver (on a busy machine a try may run out of
  // its time before its exchange); that one then waits on the stalled driver to its deadline.
  int started = 0;
  for (bool reached = false; !reached && started < kCallers;) {
    call(started++);
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return stalled || answered[started - 1]; });
    reached = stalled;
  }
  while (started < kCallers) call(started++);
  for (auto& t : callers) t.join();
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_TRUE(stalled);
    release = true;
  }
  cv.notify_all();

  // Under this load some tries run out of time before their exchange (storing the record,
  // asking the core service); those fail with that step's code, also by the deadline.
  // Each caller's time from its request's sending: its deadline, what a loaded machine adds
  // before the request is read whole, and the answer's wake-up and writing.
  const auto by = std::chrono::seconds(kTimeout) + velqor::testsupport::kBeforeRead +
                  velqor::testsupport::kPastDeadline;
  size_t waited = 0;
  for (int i = 0; i < kCallers; ++i) {
    json b = json::parse(answers[i].body, nullptr, false);
    EXPECT_EQ(answers[i].status, 400) << answers[i].body << answers[i].error;
    waited += b.is_object() && b.value("code", int64_t{0}) == 130010028;
    EXPECT_LT(answers[i].answered_after, by) << "caller " << i << " answered late";
  }
  EXPECT_GT(waited, 0u) << "no caller waited on the driver";

  // Once the driver answers a command sent now, it has read everything sent before it.
  auto last = velqor::web::Fetch("POST", base_ + "/driver/driver/command", headers_, body, 30000);
  EXPECT_EQ(last.status, 200) << last.body << "\n" << Log();
  size_t late = Received(driver, StreamKind::kRun) - 2;  // neither the first nor the last
  size_t one = 0;
  for (const auto& r : driver.Requests()) {
    if (r.kind == StreamKind::kRun) one = std::max(one, r.message->ByteSizeLong());
  }
  EXPECT_LE(late * one, kWindow + one) << late << " commands of " << one << " bytes arrived late";
  EXPECT_TRUE(driver.Close(5s));

  // The status log of each try that waited on the driver is written all the same, if after its
  // caller's answer (a try whose relation could not be stored in time writes none).
  velqor::service::reldb::DBConfig db;
  db.DBType = "sqlite3";
  db.Sqlite3.Path = (dir_ / "driver.db").string();
  auto store = velqor::service::reldb::NewDB(db);
  ASSERT_TRUE(store.ok()) << store.error().Text();
  size_t logs = 0, records = 0;
  EXPECT_TRUE(PollUntil([&] {
    std::vector<velqor::entity::DriverInstructLog> rows;
    std::vector<velqor::entity::DriverInstruct> stored;
    auto n = store->value->FindFilter(velqor::Context::Background(), "p1",
                                      velqor::entity::kDriverInstructLogTable,
                                      velqor::service::reldb::QueryOption{}, rows);
    auto m = store->value->FindFilter(velqor::Context::Background(), "p1",
                                      velqor::entity::kDriverInstructTable,
                                      velqor::service::reldb::QueryOption{}, stored);
    logs = rows.size();
    records = stored.size();
    return n.ok() && m.ok() && logs >= waited + 1 && logs <= records;
  }, 30s, 100ms)) << logs << " status logs of " << records << " records, " << waited << " waited";
  store->clean();
}

}  // namespace
