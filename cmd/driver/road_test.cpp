// The whole road on one machine: the service binary on the test servers, the fake platform
// serving the demo fixture and the fake driver answering from its demo script. The README's
// walkthrough is read from the README itself and run line by line, so it cannot drift from
// what the service does; then the ways a driver lets a waiting user down.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <grpcpp/support/status.h>

#include "base/ids.h"
#include "cmd/driver/test_service.h"
#include "cmd/driver/test_spawn.h"
#include "service/etcd/test_env.h"
#include "service/web/http_client.h"
#include "testsupport/poll.h"
#include "testsupport/timing.h"
#include "tools/fakedriver/fake_driver.h"
#include "tools/fakeplatform/fake_platform.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using velqor::driver_test::Slurp;
using velqor::fakedriver::FakeDriver;
using velqor::model::StreamKind;
using velqor::service::etcd::testing::InCI;
using velqor::testsupport::PollUntil;

constexpr int64_t kCodeTimeout = 130010028;
// Seconds an HTTP request may take; a silent driver's command ends with it.
constexpr int64_t kHttpTimeout = 4;
constexpr char kReadmeSection[] = "## A first walk through the API";

using velqor::driver_test::EnvOr;

fs::path Source(const std::string& rel) { return fs::path(ROAD_SOURCE_DIR) / rel; }

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The command lines (indented by four spaces) of the README's walkthrough section.
std::vector<std::string> WalkthroughLines() {
  std::istringstream in(Slurp(Source("README.md")));
  std::vector<std::string> lines;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) {
      if (inside) break;
      inside = line == kReadmeSection;
      continue;
    }
    if (inside && line.rfind("    ", 0) == 0) lines.push_back(line.substr(4));
  }
  return lines;
}

struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs argv (no shell unless argv asks for one) in `cwd`, with the caller's environment.
Ran RunProgram(const std::vector<std::string>& argv, const fs::path& cwd) {
  fs::path out = cwd / ("run_out_" + velqor::ids::NewUUID());
  fs::path err = cwd / ("run_err_" + velqor::ids::NewUUID());
  // Made before the fork: the child of a process with threads may only make system calls.
  std::vector<std::string> a = argv;
  std::vector<char*> av;
  for (auto& s : a) av.push_back(s.data());
  av.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, STDOUT_FILENO);
    ::dup2(e, STDERR_FILENO);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execvp(av[0], av.data());
    ::_exit(127);
  }
  Ran r;
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = Slurp(out);
  r.err = Slurp(err);
  fs::remove(out);
  fs::remove(err);
  return r;
}

json Parse(const std::string& s) { return json::parse(s, nullptr, false); }

int64_t Code(const velqor::web::ClientResponse& r) {
  json b = Parse(r.body);
  return b.is_object() ? b.value("code", int64_t{0}) : 0;
}

// The service binary with the demo fixture of the fake platform; the demo driver instance is
// created over HTTP with a token that `driver token` printed, as scripts/run does.
class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string redis = EnvOr("VELQOR_TEST_REDIS");
    std::string etcd = EnvOr("VELQOR_TEST_ETCD");
    if (redis.empty() || etcd.empty()) {
      if (InCI()) FAIL() << "VELQOR_TEST_REDIS and VELQOR_TEST_ETCD must be set under CI";
      GTEST_SKIP() << "no test Redis or etcd";
    }
    dir_ = fs::temp_directory_path() / ("driver_road_" + velqor::ids::NewUUID());
    fs::create_directories(dir_);
    std::string name = "driver-road-" + velqor::ids::NewUUID().substr(0, 8);
    std::string run = velqor::ids::NewUUID();

    velqor::tools::fakeplatform::Options po;
    po.etcd = {etcd};
    po.instances = {{"core", {{"run", run}}}, {"spm", {{"run", run}}}, {"flow", {{"run", run}}}};
    po.ak = "AK-1";
    po.sk = "SK-1";
    po.fixtures = Source("tools/fakeplatform/fixtures/run.json").string();
    platform_ = std::make_unique<velqor::tools::fakeplatform::FakePlatform>(po);
    ASSERT_FALSE(platform_->Start());

    velqor::driver_test::ServiceConfig sc;
    sc.name = name;
    sc.etcd = etcd;
    sc.redis = redis;
    sc.signingKey = "road-test-key";
    sc.redisPrefix = name + ":";
    sc.run = run;
    sc.httpTimeout = kHttpTimeout;
    sc.rootUser = "admin";  // as in configs/config.yaml: the printed token's default user
    out_ = dir_ / "out.txt";
    err_ = dir_ / "err.txt";
    auto started = velqor::driver_test::StartService(dir_, sc, {}, out_, err_);
    ASSERT_TRUE(started.ok()) << started.error().Text();
    pid_ = started->pid;
    grpc_ = started->grpc;
    conf_ = started->conf;
    base_ = "http://127.0.0.1:" + std::to_string(started->http);

    Ran token = RunProgram({DRIVER_BIN, "token", "-c", conf_, "--project", "demo"}, dir_);
    ASSERT_EQ(token.status, 0) << token.err;
    token_ = token.out.substr(0, token.out.find('\n'));
    ASSERT_EQ(std::count(token_.begin(), token_.end(), '.'), 2) << token.out;
    headers_ = {{"Authorization", "Bearer " + token_}, {"x-request-project", "demo"}};
    ASSERT_TRUE(PollUntil(
        [&] { return velqor::web::Fetch("GET", base_ + "/driver/driver/list", headers_).status == 200; },
        60s, 50ms))
        << Log();
    auto made = velqor::web::Fetch("POST", base_ + "/driver/driverInstance", headers_,
                                   Slurp(Source("tools/fakedriver/demo-instance.json")));
    ASSERT_EQ(made.status, 200) << made.body;
    ASSERT_EQ(Parse(made.body), json({{"InsertedID", "demo-1"}})) << made.body;
  }

  void TearDown() override {
    if (pid_ > 0) {
      EXPECT_EQ(velqor::driver_test::StopDriver(pid_, 30s), 0) << Log();
    }
    if (platform_) platform_->Stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string Log() const { return Slurp(out_) + Slurp(err_); }

  // A driver of the demo type for service id `id`, answering by `script`.
  std::unique_ptr<FakeDriver> Driver(const std::string& id, const std::string& script) {
    velqor::fakedriver::Options o;
    o.address = "127.0.0.1:" + std::to_string(grpc_);
    o.identity = {"demo", "modbus", "演示", id};
    auto s = velqor::fakedriver::Script::Parse(script);
    EXPECT_TRUE(s.ok()) << s.error().Text();
    if (s.ok()) o.script = *s;
    auto d = std::make_unique<FakeDriver>(o);
    EXPECT_FALSE(d->Start());
    return d;
  }

  // The reload after the driver connected handed it the pump.
  bool Configured(const FakeDriver& d) {
    return PollUntil([&] {
      for (const auto& r : d.Requests()) {
        if (r.kind == StreamKind::kStart) return true;
      }
      return false;
    }, 60s, 20ms);
  }

  velqor::web::ClientResponse Command() {
    return velqor::web::Fetch("POST", base_ + "/driver/driver/command", headers_,
                              R"({"table":"pump","tableData":"pump-1","name":"start"})", 30000);
  }

  fs::path dir_, out_, err_;
  std::string conf_, base_, token_;
  int grpc_ = 0;
  pid_t pid_ = 0;
  std::unique_ptr<velqor::tools::fakeplatform::FakePlatform> platform_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

TEST_F(Road, TheReadmeWalkthroughRunsAsWritten) {
  auto driver = Driver("demo-1", Slurp(Source("tools/fakedriver/demo.json")));
  ASSERT_TRUE(Configured(*driver)) << Log();

  std::vector<std::string> lines = WalkthroughLines();
  ASSERT_EQ(lines.size(), 8u) << "the walkthrough changed; so must this test";
  // The README speaks of the `make run` addresses and paths; here they are the test's.
  std::string script = "set -euo pipefail\n";
  for (const auto& l : lines) {
    std::string s = ReplaceAll(l, "http://127.0.0.1:9898", base_);
    s = ReplaceAll(s, "build/cmd/driver/driver", fs::absolute(DRIVER_BIN).string());
    s = ReplaceAll(s, "configs/config.yaml", conf_);
    script += s + "\nprintf '\\n@@@\\n'\n";
  }
  Ran ran = RunProgram({"bash", "-c", script}, dir_);
  ASSERT_EQ(ran.status, 0) << ran.err << ran.out << Log();
  std::vector<std::string> outs;
  for (size_t at = 0, end; (end = ran.out.find("\n@@@\n", at)) != std::string::npos; at = end + 5) {
    outs.push_back(ran.out.substr(at, end - at));
  }
  ASSERT_EQ(outs.size(), lines.size()) << ran.out;
  EXPECT_EQ(outs[0], "") << lines[0];  // the token, kept in a variable
  json drivers = Parse(outs[2]);
  ASSERT_TRUE(drivers.is_array()) << outs[2];
  EXPECT_NE(outs[2].find("modbus"), std::string::npos) << outs[2];
  EXPECT_EQ(Parse(outs[3]), json({{"started", true}})) << outs[3];

  // The newest record is that command, with its status log.
  json records = Parse(outs[4]);
  ASSERT_TRUE(records.is_array() && records.size() == 1) << outs[4];
  EXPECT_EQ(records[0]["user"], json::parse(R"({"id":"admin","name":"Administrator"})")) << outs[4];
  EXPECT_EQ(records[0]["table"].value("id", ""), "pump") << outs[4];
  EXPECT_EQ(records[0]["tableData"], json::parse(R"([{"id":"pump-1","name":"Pump 1"}])")) << outs[4];
  EXPECT_EQ(records[0]["command"].value("name", ""), "start") << outs[4];
  ASSERT_TRUE(records[0].contains("logs") && !records[0]["logs"].empty()) << outs[4];
  EXPECT_EQ(records[0]["logs"].back().value("status", ""), "成功") << outs[4];

  EXPECT_EQ(Parse(outs[5]), json({{"written", true}})) << outs[5];
  json batch = Parse(outs[7]);
  EXPECT_EQ(batch, json({{"batchRun", "指令执行成功！"}})) << outs[7];

  // What the driver was asked: one command, one tag write and the batch's command.
  int runs = 0, tags = 0, batches = 0;
  for (const auto& r : driver->Requests()) {
    runs += r.kind == StreamKind::kRun;
    tags += r.kind == StreamKind::kWriteTag;
    batches += r.kind == StreamKind::kBatchRun;
  }
  EXPECT_EQ(tags, 1);
  EXPECT_EQ(runs + batches, 2);
  // The demo's fixtures answer the reads of a command's flow trigger: its flows by type (none)
  // and the device's record.
  std::string log = Log();
  EXPECT_EQ(log.find("获取执行指令流程失败"), std::string::npos) << log;
  EXPECT_EQ(log.find("获取当前表"), std::string::npos) << log;
}

TEST_F(Road, ThePrintedTokenIsTheProjectsOnly) {
  auto other = headers_;
  other[1].second = "other";
  auto r = velqor::web::Fetch("GET", base_ + "/driver/driver/list", other);
  EXPECT_NE(r.status, 200) << r.body;
  r = velqor::web::Fetch("GET", base_ + "/driver/driver/list", {{"x-request-project", "demo"}});
  EXPECT_EQ(r.status, 401) << r.body;
  // A token under a key the service does not hold is refused too.
  std::string forged = token_.substr(0, token_.rfind('.') + 1) + "AAAA";
  r = velqor::web::Fetch("GET", base_ + "/driver/driver/list",
                         {{"Authorization", "Bearer " + forged}, {"x-request-project", "demo"}});
  EXPECT_EQ(r.status, 401) << r.body;
}

// A driver that goes while a command waits on it ends the wait at once; one that never answers
// ends it when the request's time is up. Both with the timeout code, and a failed record.
TEST_F(Road, ADriverThatLetsTheCommandDown) {
  struct Case {
    const char* name;
    const char* script;
    std::chrono::milliseconds at_least, below;
  };
  // At once: well before the request's deadline, which the silent driver's wait runs out to.
  const auto deadline = std::chrono::seconds(kHttpTimeout);
  const Case cases[] = {
      {"disconnect", R"({"streams":{"run":{"action":"disconnect"}}})", 0ms, deadline - 500ms},
      {"silence", R"({"streams":{"run":{"action":"silence"}}})", deadline - 500ms,
       deadline + velqor::testsupport::kPastDeadline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto driver = Driver("demo-1", c.script);
    ASSERT_TRUE(Configured(*driver)) << Log();
    auto r = Command();
    EXPECT_EQ(Code(r), kCodeTimeout) << r.status << " " << r.body;
    EXPECT_GE(r.answered_after, c.at_least);
    EXPECT_LT(r.answered_after, c.below);
    driver.reset();
    // The next driver must find the instance free again before the next case.
    ASSERT_TRUE(PollUntil([&] {
      auto l = velqor::web::Fetch("GET", base_ + "/driver/driver/serviceList", headers_);
      return l.status == 200 && l.body.find("demo-1") == std::string::npos;
    }, 30s, 50ms)) << Log();
  }
  // A failed command's status log may be written just after its answer.
  json rows;
  auto logged = [&] {
    auto records = velqor::web::Fetch("GET", base_ + "/driver/instruct?query=%7B%22project%22%3A%7B%22time%22%3A1%7D%7D", headers_);
    rows = Parse(records.body);
    if (!rows.is_array() || rows.size() != 2) return false;
    for (const auto& row : rows) {
      if (!row.contains("logs") || row["logs"].empty()) return false;
    }
    return true;
  };
  (void)PollUntil(logged, 30s, 50ms);
  ASSERT_TRUE(rows.is_array() && rows.size() == 2) << rows.dump();
  for (const auto& row : rows) {
    ASSERT_TRUE(row.contains("logs") && !row["logs"].empty()) << row.dump();
    EXPECT_EQ(row["logs"].back().value("status", ""), "失败") << row.dump();
  }
}

TEST_F(Road, ADriverOfNoStoredInstanceIsRefused) {
  auto driver = Driver("no-such-instance", Slurp(Source("tools/fakedriver/demo.json")));
  ASSERT_TRUE(driver->WaitFinished(30s)) << Log();
  for (auto k : driver->options().streams) {
    auto st = driver->StreamStatus(k);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->error_code(), grpc::StatusCode::NOT_FOUND) << st->error_message();
  }
  auto r = Command();
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(Code(r), 0) << r.body;
  auto list = velqor::web::Fetch("GET", base_ + "/driver/driver/serviceList", headers_);
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.body.find("no-such-instance"), std::string::npos) << list.body;
}

}  // namespace
