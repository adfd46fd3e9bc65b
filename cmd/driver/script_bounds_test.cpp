// The running service binary with parameter scripts that end by their time limit (an endless
// promise chain, recursion caught in try) or otherwise fail: each call is answered with the
// script error by the limit plus a margin, the driver receives nothing for it, the process
// lives, and a plain script called between them still answers as on a fresh service.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/ids.h"
#include "cmd/driver/test_platform.h"
#include "cmd/driver/test_service.h"
#include "cmd/driver/test_spawn.h"
#include "internal/model/entity/driver_instruct.h"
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
using velqor::model::StreamKind;
using velqor::service::etcd::testing::InCI;
using velqor::testsupport::PollUntil;
using velqor::driver_test::EnvOr;

constexpr char kCommand[] = R"({"table":"tbl-pump","tableData":"dev-1","name":"open"})";
constexpr int64_t kCodeScriptFailed = 130010035;
constexpr int kLimitSeconds = 1;  // Service.Timeout: the script time limit
// Server.HTTP.Timeout: long, so that a script running past its limit shows as such rather than
// as the request's deadline.
constexpr int kRequestSeconds = 30;
constexpr auto kMargin = velqor::testsupport::kPastScriptLimit;
// What a SIGTERM may take at most: the HTTP server's grace for handlers still running, the
// pause before the exit and the exit itself on a busy machine. A stop that waited for the
// scripts of the cache tests (their limit 20 s) would take longer.
constexpr auto kStopBound =
    std::chrono::seconds(10) + std::chrono::seconds(1) + velqor::testsupport::kPastDeadline;

class ScriptBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    redis_ = EnvOr("VELQOR_TEST_REDIS");
    etcd_ = EnvOr("VELQOR_TEST_ETCD");
    if (redis_.empty() || etcd_.empty()) {
      if (InCI()) FAIL() << "VELQOR_TEST_REDIS and VELQOR_TEST_ETCD must be set under CI";
      GTEST_SKIP() << "no test Redis or etcd";
    }
    dir_ = fs::temp_directory_path() / ("driver_scripts_" + velqor::ids::NewUUID());
    fs::create_directories(dir_);
    name_ = "driver-scripts-" + velqor::ids::NewUUID().substr(0, 8);
    run_ = velqor::ids::NewUUID();
    ASSERT_FALSE(velqor::driver_test::SaveInstance(dir_ / "driver.db", "p1",
                                                   velqor::driver_test::InstanceRow("s1")));
    velqor::Error opened = tokens_.Open(redis_, "scripts-test-key", name_ + ":");
    ASSERT_FALSE(opened) << opened.Text();
    auto headers = tokens_.Headers("p1");
    ASSERT_TRUE(headers.ok()) << headers.error().Text();
    headers_ = *headers;

    platform_ = velqor::driver_test::StartPumpPlatform(etcd_, run_);
    ASSERT_TRUE(platform_) << "the fake platform did not start";

    velqor::driver_test::ServiceConfig sc;
    sc.name = name_;
    sc.etcd = etcd_;
    sc.redis = redis_;
    sc.signingKey = "scripts-test-key";
    sc.redisPrefix = name_ + ":";
    sc.run = run_;
    sc.httpTimeout = kRequestSeconds;
    out_ = dir_ / "out.txt";
    err_ = dir_ / "err.txt";
    auto started = velqor::driver_test::StartService(
        dir_, sc, {"Service.Timeout=" + std::to_string(limit_seconds_)}, out_, err_);
    ASSERT_TRUE(started.ok()) << started.error().Text();
    pid_ = started->pid;
    grpc_ = started->grpc;
    base_ = "http://127.0.0.1:" + std::to_string(started->http);
    ASSERT_TRUE(PollUntil([&] { return Fetch("GET", "/driver/driver/list").status == 200; }, 60s, 50ms))
        << Log();
  }

  void TearDown() override {
    if (pid_ > 0) {
      EXPECT_EQ(velqor::driver_test::StopDriver(pid_, 30s), 0) << Log();
    }
    tokens_.Close();
    if (platform_) platform_->Stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  velqor::web::ClientResponse Fetch(const std::string& method, const std::string& path,
                                    const std::string& body = "") const {
    return velqor::web::Fetch(method, base_ + path, headers_, body, 60000);
  }
  // The command "open" with the parameter script.
  velqor::web::ClientResponse CommandWith(const std::string& script) {
    velqor::tools::fakeplatform::Reply reply;
    reply.result = json::array({{{"name", "open"}, {"params", {{"valve", 1}}}, {"paramsScript", script}}}).dump();
    platform_->SetReply("/core.TableDataService/FindCommandByID", reply);
    return Fetch("POST", "/driver/driver/command", kCommand);
  }
  static int64_t Code(const velqor::web::ClientResponse& r) {
    json b = json::parse(r.body, nullptr, false);
    return b.is_object() ? b.value("code", int64_t{0}) : 0;
  }
  std::string Log() const {
    return velqor::driver_test::Slurp(out_) + velqor::driver_test::Slurp(err_);
  }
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
  bool Alive() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }

  // One script that strikes a bound, with the status its calls get and a text of the answer.
  struct Strike {
    const char* name;
    std::string script;
    int status;
    std::string text;
  };
  // Calls each script three times in a row, then from four callers at once: every call is
  // answered as the case says by the limit plus the margin, and only calls that succeed reach
  // the driver. Then a plain script answers 200, and a SIGTERM stops the service within its
  // grace, with no request left running.
  void StrikeEach(const std::vector<Strike>& cases) {
    velqor::fakedriver::FakeDriver driver(DriverOptions());
    ASSERT_FALSE(driver.Start());
    ASSERT_TRUE(PollUntil([&] { return Received(driver, StreamKind::kStart) > 0; }, 60s, 20ms)) << Log();
    size_t sent = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      velqor::tools::fakeplatform::Reply reply;
      reply.result =
          json::array({{{"name", "open"}, {"params", {{"valve", 1}}}, {"paramsScript", c.script}}}).dump();
      platform_->SetReply("/core.TableDataService/FindCommandByID", reply);
      // Calls at once each make an instance of their own on a busy machine: twice the margin.
      auto check = [&](const velqor::web::ClientResponse& r, std::chrono::steady_clock::duration took,
                       int margins) {
        EXPECT_EQ(r.status, c.status) << r.body.substr(0, 4096) << r.error;
        EXPECT_NE(r.body.find(c.text), std::string::npos) << r.body.substr(0, 4096);
        EXPECT_LT(r.body.size(), 8192u);
        EXPECT_LT(took, std::chrono::seconds(kLimitSeconds) + margins * kMargin);
      };
      for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto r = Fetch("POST", "/driver/driver/command", kCommand);
        check(r, std::chrono::steady_clock::now() - start, 1);
        ASSERT_TRUE(Alive()) << Log();
      }
      std::vector<velqor::web::ClientResponse> answers(4);
      std::vector<std::chrono::steady_clock::duration> took(4);
      std::vector<std::thread> callers;
      for (size_t i = 0; i < answers.size(); ++i) {
        callers.emplace_back([&, i] {
          const auto start = std::chrono::steady_clock::now();
          answers[i] = Fetch("POST", "/driver/driver/command", kCommand);
          took[i] = std::chrono::steady_clock::now() - start;
        });
      }
      for (auto& t : callers) t.join();
      for (size_t i = 0; i < answers.size(); ++i) check(answers[i], took[i], 2);
      ASSERT_TRUE(Alive()) << Log();
      if (c.status == 200) sent += 7;
      EXPECT_EQ(Received(driver, StreamKind::kRun), sent) << "a failed script's command was sent";
    }
    auto p = CommandWith("function handler(v){ return v * 10 }");
    EXPECT_EQ(p.status, 200) << p.body << "\n" << Log();
    EXPECT_TRUE(driver.Close(5s));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(velqor::driver_test::StopDriver(pid_, 30s), 0) << Log();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kStopBound) << Log();
    pid_ = 0;
    EXPECT_EQ(Log().find("宽限期后仍未结束"), std::string::npos) << Log();
  }

  int limit_seconds_ = kLimitSeconds;  // Service.Timeout of the service started
  std::string redis_, etcd_, name_, run_, base_;
  fs::path dir_, out_, err_;
  int grpc_ = 0;
  pid_t pid_ = 0;
  std::unique_ptr<velqor::tools::fakeplatform::FakePlatform> platform_;
  velqor::driver_test::ServiceTokens tokens_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

TEST_F(ScriptBounds, ScriptsCutShortAreScriptErrorsAndNeverReachTheDriver) {
  // Service.Timeout, the scripts' limit here, bounds the reload a connecting driver gets too: on
  // a loaded machine one second may not do for it, and a driver whose reload failed is
  // configured only when it connects again.
  std::unique_ptr<velqor::fakedriver::FakeDriver> connected;
  ASSERT_TRUE(PollUntil(
      [&] {
        if (connected) connected->Close(5s);
        connected = std::make_unique<velqor::fakedriver::FakeDriver>(DriverOptions());
        if (connected->Start()) return false;
        return PollUntil([&] { return Received(*connected, StreamKind::kStart) > 0; }, 10s, 20ms);
      },
      120s, 20ms))
      << Log();
  velqor::fakedriver::FakeDriver& driver = *connected;

  const std::string plain = "function handler(v){ return v * 10 }";
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> texts;  // one of them is in the answer
  };
  const std::vector<Case> cases = {
      {"endless promise chain",
       "function handler(v){ function loop(){ return Promise.resolve().then(loop) } loop(); return 1 }",
       {"time limit", "promise jobs"}},
      {"recursion caught in try",
       "function handler(v){ function f(n){ try { return f(n+1)+1 } catch(e) { return f(n+1) } } return f(0) }",
       {"time limit"}},
      {"jobs that allocate",
       "function handler(v){ function t(){ Promise.resolve().then(function(){ var x = new Array(1e5); t() }) } "
       "t(); return 2 }",
       {"time limit", "promise jobs", "out of memory"}},
      {"a result that never settles",
       "async function handler(v){ await new Promise(function(){}); return 1 }", {"never settled"}},
      {"a huge thrown text", "function handler(v){ throw new Error('x'.repeat(10<<20)) }", {"(10485767 characters)"}},
      {"a handler that is a getter", "Object.defineProperty(globalThis,'handler',{get(){for(;;){}}})",
       {"time limit"}},
  };
  size_t plain_calls = 0;
  for (int round = 0; round < 10; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      auto r = CommandWith(c.script);
      EXPECT_EQ(r.status, 400) << r.body << r.error;
      EXPECT_EQ(Code(r), kCodeScriptFailed) << r.body;
      bool said = false;
      for (const auto& t : c.texts) said = said || r.body.find(t) != std::string::npos;
      EXPECT_TRUE(said) << r.body.substr(0, 4096);
      EXPECT_LT(r.body.size(), 8192u);
      EXPECT_LT(r.answered_after, std::chrono::seconds(kLimitSeconds) + kMargin);
      ASSERT_TRUE(Alive()) << Log();

      auto p = CommandWith(plain);
      ++plain_calls;
      ASSERT_EQ(p.status, 200) << p.body << "\n" << Log();
      ASSERT_EQ(Received(driver, StreamKind::kRun), plain_calls) << "a failed script's command was sent";
    }
  }
  EXPECT_TRUE(Alive()) << Log();
  EXPECT_TRUE(driver.Close(5s));
}

// A handler that is a getter runs under the limit as the top level does.
TEST_F(ScriptBounds, AGetterHandlerEndsByTheLimit) {
  StrikeEach({
      {"an endless getter", "Object.defineProperty(globalThis,'handler',{get(){for(;;){}}})", 400, "time limit"},
      {"a sleeping getter", "Object.defineProperty(globalThis,'handler',{get(){apilib.SleepMill(1e9)}})", 400,
       "time limit"},
  });
}

// Texts taken from a script, logged, thrown, refused by a native or returned, are read up to
// their bound only: a rope of a gigabyte is answered by the limit.
TEST_F(ScriptBounds, TextsAreReadUpToTheirBound) {
  StrikeEach({
      {"a logged rope", "function handler(v){ console.log(String.fromCharCode(0x6e29).repeat(Math.pow(2,30)-2)); return v }",
       200, ""},
      {"a logged text", "function handler(v){ logger.Error('x'.repeat(Math.pow(2,30)-2)); return v }", 200, ""},
      {"a thrown rope", "function handler(v){ throw 'q'.repeat(Math.pow(2,30)-2) }", 400, "(1073741822 characters)"},
      {"a rope refused by a native", "function handler(v){ crc.checksum16('w'.repeat(Math.pow(2,30)-2),1) }", 400,
       "(1073741822 characters)"},
  });
}

// Jobs queued while the result is converted run in their own call: a chain that never ends
// fails it, and the next call of the script is unharmed.
TEST_F(ScriptBounds, JobsQueuedDuringConversionFailTheirOwnCall) {
  const std::string chain =
      "function loop(){ return Promise.resolve().then(loop) } function handler(v){ return {get x(){ loop(); return v }} }";
  StrikeEach({
      {"a getter's endless chain", chain, 400, "130010035"},
      {"a plain call of another script", "function handler(v){ return v + 1 }", 200, ""},
      {"a proxy trap's endless chain",
       "function loop(){ return Promise.resolve().then(loop) }"
       " function handler(v){ return new Proxy({}, { ownKeys(){ loop(); return [] } }) }",
       400, "130010035"},
  });
}

// A native that refuses a value inside a value the service or another native reads fails the
// script: its command is not sent.
TEST_F(ScriptBounds, ANativesFailureInsideAValueFailsTheScript) {
  StrikeEach({
      {"a refusal inside a logged value",
       "function handler(v){ console.log({get x(){return crc.checksum16('nb',1)}}); return 7 }", 400,
       "不是有效的 Buffer 对象"},
      {"a refusal inside a polynomial",
       "function handler(v){ return crc.checksum16(Buffer.from('a'),{valueOf(){crc.checksumModbus(1);return 1}}) }",
       400, "不是有效的 Buffer 对象"},
  });
}

// The resident memory of a process, from /proc/<pid>/status; 0 where it cannot be read.
size_t ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Sixteen scripts that each keep a large buffer in their state: the engine cache counts what
// its instances hold, buffers included, so the process stays within the cache's bound (1 GiB)
// plus a margin, where counting the engines' heaps alone kept them all (16 x 110 MiB). The
// margin: the instance of the call under way (its cap, 128 MiB) and 256 MiB for what the
// count leaves out (thread stacks, compiled code, the allocator's own); under
// AddressSanitizer 256 MiB more for its shadow of what the instances touched and the
// quarantine that holds freed buffers. Making a buffer resident costs a page fault per page,
// slow on a loaded virtual machine: these scripts get a roomy limit.
class CacheBound : public ScriptBounds {
 protected:
  CacheBound() { limit_seconds_ = 20; }
};

TEST_F(CacheBound, BufferKeepingScriptsStayWithinTheCachesBound) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr size_t kMarginBytes = size_t{640} << 20;
#else
  constexpr size_t kMarginBytes = size_t{384} << 20;
#endif
  constexpr size_t kCacheBound = size_t{1} << 30;
  velqor::fakedriver::FakeDriver driver(DriverOptions());
  ASSERT_FALSE(driver.Start());
  ASSERT_TRUE(PollUntil([&] { return Received(driver, StreamKind::kStart) > 0; }, 60s, 20ms)) << Log();
  auto plain = CommandWith("function handler(v){ return v }");
  ASSERT_EQ(plain.status, 200) << plain.body << "\n" << Log();
  const size_t before = ResidentBytes(pid_);
  ASSERT_GT(before, 0u);
  size_t most = 0;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 16; ++i) {
      SCOPED_TRACE("script " + std::to_string(i) + ", round " + std::to_string(round));
      // A byte in each page makes the whole buffer resident.
      auto r = CommandWith(
          "function handler(v){ if (!_state.b) { _state.b = new Uint8Array(110 << 20);"
          " for (var k = 0; k < _state.b.length; k += 4096) _state.b[k] = " +
          std::to_string(i + 1) + " } return v }");
      ASSERT_EQ(r.status, 200) << r.body << "\n" << Log();
      most = std::max(most, ResidentBytes(pid_));
    }
  }
  RecordProperty("resident_mib_before", std::to_string(before >> 20));
  RecordProperty("resident_mib_most", std::to_string(most >> 20));
  EXPECT_LT(most, before + kCacheBound + kMarginBytes)
      << "resident " << (most >> 20) << " MiB, " << (before >> 20) << " MiB before the scripts";
  auto p = CommandWith("function handler(v){ return v }");
  EXPECT_EQ(p.status, 200) << p.body << "\n" << Log();
  EXPECT_TRUE(Alive()) << Log();
  EXPECT_TRUE(driver.Close(5s));
}

// The peak of the process's resident memory since the mark was last started over; 0 where it
// cannot be read.
size_t PeakBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
void RestartPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// What an engine instance may hold: its cap. What the process may hold beyond one cap per
// running script: thread stacks, compiled code, the allocator's own; under AddressSanitizer
// also its shadow of what the instances touched and the quarantine that holds freed memory.
constexpr size_t kCapBytes = size_t{128} << 20;
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kProcessMargin = size_t{768} << 20;
#else
constexpr size_t kProcessMargin = size_t{256} << 20;
#endif

// Scripts whose memory outside the engine's heap passes their instance's cap: buffers kept in
// pieces, a buffer larger than the cap never touched, JSON values, texts made flat from ropes,
// a handler getter that allocates. Each is answered "out of memory" (400 130010035) and its
// command is not sent, called three times in a row, from four callers at once and one of them
// from sixteen; the process's peak stays within one cap per call and a margin, and it gives back
// what the calls held. A plain script then answers 200.
TEST_F(CacheBound, ScriptsPastTheirCapAreAnsweredOutOfMemoryWithinOneCapEach) {
  struct Case {
    const char* name;
    std::string script;
    int callers;  // at once, after the calls in a row
  };
  const std::vector<Case> cases = {
      {"64 KiB typed arrays kept",
       "function handler(v){ var a = []; for (;;) a.push(new Float64Array(8192).fill(1)) }", 16},
      {"buffers kept", "function handler(v){ var a = []; for (;;) a.push(Buffer.alloc(65536)) }", 4},
      {"a buffer past the cap, never touched",
       "function handler(v){ return new ArrayBuffer(Math.pow(2, 31)).byteLength }", 4},
      {"JSON values", "function handler(v){ return JSON.parse('[' + '1,'.repeat(25e6) + '1]').length }", 4},
      {"a two-byte rope searched",
       "function handler(v){ return '\u4e2d'.repeat(Math.pow(2,30)-2).indexOf('y') }", 4},
      {"a rope joined",
       "function handler(v){ return ['a'.repeat(Math.pow(2,29)), 'b'.repeat(Math.pow(2,29)-3)].join('').length }", 4},
      {"a handler getter that allocates",
       "Object.defineProperty(globalThis,'handler',{get(){ var a = []; for (;;) a.push(new Uint8Array(16 << 20)) }})",
       4},
  };
  velqor::fakedriver::FakeDriver driver(DriverOptions());
  ASSERT_FALSE(driver.Start());
  ASSERT_TRUE(PollUntil([&] { return Received(driver, StreamKind::kStart) > 0; }, 60s, 20ms)) << Log();
  auto plain = CommandWith("function handler(v){ return v }");
  ASSERT_EQ(plain.status, 200) << plain.body << "\n" << Log();
  const size_t before = ResidentBytes(pid_);
  ASSERT_GT(before, 0u);
  auto refused = [&](const velqor::web::ClientResponse& r) {
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 4096) << r.error;
    EXPECT_EQ(Code(r), kCodeScriptFailed) << r.body.substr(0, 4096);
    EXPECT_NE(r.body.find("out of memory"), std::string::npos) << r.body.substr(0, 4096);
    EXPECT_LT(r.answered_after, std::chrono::seconds(limit_seconds_));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One command per caller, each script text its own (a comment apart), so that callers at
    // once run in instances of their own rather than one after another in one.
    json defs = json::array();
    for (int i = 0; i < c.callers; ++i) {
      defs.push_back({{"name", "open" + std::to_string(i)},
                      {"params", {{"valve", 1}}},
                      {"paramsScript", c.script + "\n// " + std::to_string(i)}});
    }
    velqor::tools::fakeplatform::Reply reply;
    reply.result = defs.dump();
    platform_->SetReply("/core.TableDataService/FindCommandByID", reply);
    auto call = [&](int i) {
      return Fetch("POST", "/driver/driver/command",
                   json{{"table", "tbl-pump"}, {"tableData", "dev-1"}, {"name", "open" + std::to_string(i)}}.dump());
    };
    // Each stretch is measured from where the process stands at its start: under
    // AddressSanitizer what earlier calls freed stays resident, kept for reuse.
    RestartPeak(pid_);
    size_t start = ResidentBytes(pid_);
    for (int i = 0; i < 3; ++i) {
      refused(call(0));
      ASSERT_TRUE(Alive()) << Log();
    }
    const size_t alone = PeakBytes(pid_);
    EXPECT_LT(alone, start + kCapBytes + kProcessMargin)
        << "peak " << (alone >> 20) << " MiB, " << (start >> 20) << " MiB before";
    RestartPeak(pid_);
    start = ResidentBytes(pid_);
    std::vector<velqor::web::ClientResponse> answers(c.callers);
    std::vector<std::thread> callers;
    for (int i = 0; i < c.callers; ++i) {
      callers.emplace_back([&, i] { answers[i] = call(i); });
    }
    for (auto& t : callers) t.join();
    for (const auto& r : answers) refused(r);
    ASSERT_TRUE(Alive()) << Log();
    const size_t together = PeakBytes(pid_);
    RecordProperty(std::string("peak_mib_") + std::to_string(&c - cases.data()), std::to_string(together >> 20));
    EXPECT_LT(together, start + c.callers * kCapBytes + kProcessMargin)
        << "peak " << (together >> 20) << " MiB with " << c.callers << " callers, " << (start >> 20)
        << " MiB before";
  }
  EXPECT_EQ(Received(driver, StreamKind::kRun), 1u) << "a failed script's command was sent";
#if !defined(__SANITIZE_ADDRESS__)
  size_t now = 0;
  EXPECT_TRUE(PollUntil([&] { return (now = ResidentBytes(pid_)) < before + kProcessMargin; }, 30s, 100ms))
      << "resident " << (now >> 20) << " MiB after the scripts, " << (before >> 20) << " MiB before them";
#endif
  auto p = CommandWith("function handler(v){ return v * 10 }");
  EXPECT_EQ(p.status, 200) << p.body << "\n" << Log();
  EXPECT_TRUE(driver.Close(5s));
}

// A script that adds 96 arrays of 1 MiB to its `_state` at each call: the call that would take
// its instance past the cap is answered "out of memory" and its command is not sent, and the
// next call starts on a new instance, so what the state keeps never grows past one cap.
TEST_F(CacheBound, StateGrownAtEachCallIsCountedAgainstTheCap) {
  velqor::fakedriver::FakeDriver driver(DriverOptions());
  ASSERT_FALSE(driver.Start());
  ASSERT_TRUE(PollUntil([&] { return Received(driver, StreamKind::kStart) > 0; }, 60s, 20ms)) << Log();
  const std::string grower =
      "function handler(v){ _state.a = _state.a || []; for (var i = 0; i < 96; i++) _state.a.push(new Uint8Array(1 << 20));"
      " return v }";
  std::vector<int> statuses;
  for (int call = 0; call < 6; ++call) {
    auto r = CommandWith(grower);
    statuses.push_back(r.status);
    if (r.status != 200) {
      EXPECT_EQ(Code(r), kCodeScriptFailed) << r.body.substr(0, 4096);
      EXPECT_NE(r.body.find("out of memory"), std::string::npos) << r.body.substr(0, 4096);
    }
    ASSERT_TRUE(Alive()) << Log();
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 400, 200, 400, 200, 400}));
  EXPECT_EQ(Received(driver, StreamKind::kRun), 3u) << "a failed script's command was sent";
  auto p = CommandWith("function handler(v){ return v * 10 }");
  EXPECT_EQ(p.status, 200) << p.body << "\n" << Log();
  EXPECT_TRUE(driver.Close(5s));
}

// Sixteen scripts that each keep about 112 MiB in their state in many pieces (typed arrays of
// 64 KiB, of 1 MiB): the cache counts each piece as its engine allocated it, so it keeps as
// many of them as its bound (1 GiB) allows, least recently used out first, where a measure now
// and then kept all sixteen. Each script is called twice in a row, the second call finding its
// state where the cache kept the instance.
TEST_F(CacheBound, StateKeptInPiecesStaysWithinTheCachesBound) {
  [[maybe_unused]] constexpr size_t kCacheBound = size_t{1} << 30;
  velqor::fakedriver::FakeDriver driver(DriverOptions());
  ASSERT_FALSE(driver.Start());
  ASSERT_TRUE(PollUntil([&] { return Received(driver, StreamKind::kStart) > 0; }, 60s, 20ms)) << Log();
  auto plain = CommandWith("function handler(v){ return v }");
  ASSERT_EQ(plain.status, 200) << plain.body << "\n" << Log();
  const size_t before = ResidentBytes(pid_);
  ASSERT_GT(before, 0u);
  size_t most = 0;
  for (int piece : {64 << 10, 1 << 20}) {
    for (int i = 0; i < 16; ++i) {
      SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes, script " + std::to_string(i));
      // A byte in each page makes every piece resident.
      const std::string script =
          "function handler(v){ if (!_state.a) { _state.a = []; for (var n = 0; n < (112 << 20) / " +
          std::to_string(piece) + "; n++) { var b = new Uint8Array(" + std::to_string(piece) +
          "); for (var k = 0; k < b.length; k += 4096) b[k] = " + std::to_string(i + 1) +
          "; _state.a.push(b) } } return v }";
      for (int call = 0; call < 2; ++call) {
        auto r = CommandWith(script);
        ASSERT_EQ(r.status, 200) << r.body.substr(0, 4096) << "\n" << Log();
        most = std::max(most, ResidentBytes(pid_));
      }
    }
  }
  RecordProperty("resident_mib_before", std::to_string(before >> 20));
  RecordProperty("resident_mib_most", std::to_string(most >> 20));
  // AddressSanitizer's allocator keeps the small pieces an instance pushed out freed for reuse
  // rather than handing them back to the system, so under it what the process holds says
  // nothing of the cache (the runner's own test counts its instances there).
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(most, before + kCacheBound + kCapBytes + kProcessMargin)
      << "resident " << (most >> 20) << " MiB, " << (before >> 20) << " MiB before the scripts";
#endif
  const size_t kept = ResidentBytes(pid_);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(kept, before + kCacheBound + kProcessMargin)
      << "resident " << (kept >> 20) << " MiB after the scripts, " << (before >> 20) << " MiB before them";
#endif
  RecordProperty("resident_mib_kept", std::to_string(kept >> 20));
  auto p = CommandWith("function handler(v){ return v }");
  EXPECT_EQ(p.status, 200) << p.body << "\n" << Log();
  EXPECT_TRUE(driver.Close(5s));
}

// A SIGTERM while four callers run scripts that allocate up to their cap again and again: the
// service stops within its grace with exit 0, and its memory does not grow past one cap per
// running script on the way.
TEST_F(CacheBound, ASigtermDuringHeavyScriptsStopsTheServiceWithinItsGrace) {
  velqor::fakedriver::FakeDriver driver(DriverOptions());
  ASSERT_FALSE(driver.Start());
  ASSERT_TRUE(PollUntil([&] { return Received(driver, StreamKind::kStart) > 0; }, 60s, 20ms)) << Log();
  auto plain = CommandWith("function handler(v){ return v }");
  ASSERT_EQ(plain.status, 200) << plain.body << "\n" << Log();
  const size_t before = ResidentBytes(pid_);
  ASSERT_GT(before, 0u);
  // Four commands, each script text its own, so that the four run side by side.
  constexpr int kCallers = 4;
  json defs = json::array();
  for (int i = 0; i < kCallers; ++i) {
    defs.push_back({{"name", "open" + std::to_string(i)},
                    {"params", {{"valve", 1}}},
                    {"paramsScript", "function handler(v){ for (;;) { var a = []; for (var i = 0; i < 256; i++)"
                                     " a.push(new Float64Array(8192).fill(1)) } }\n// " + std::to_string(i)}});
  }
  velqor::tools::fakeplatform::Reply reply;
  reply.result = defs.dump();
  platform_->SetReply("/core.TableDataService/FindCommandByID", reply);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      (void)Fetch("POST", "/driver/driver/command",
                  json{{"table", "tbl-pump"}, {"tableData", "dev-1"}, {"name", "open" + std::to_string(i)}}.dump());
    });
  }
  // The scripts are under way once the process has grown by some of their pieces.
  EXPECT_TRUE(PollUntil([&] { return ResidentBytes(pid_) > before + (size_t{64} << 20); }, 30s, 10ms)) << Log();
  // Sampled until the process is gone: what it holds on the way out counts too.
  std::atomic<size_t> most{0};
  std::atomic<bool> gone{false};
  std::thread sampler([&] {
    while (!gone) {
      most = std::max<size_t>(most, ResidentBytes(pid_));
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(velqor::driver_test::StopDriver(pid_, 30s), 0) << Log();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kStopBound) << Log();
  gone = true;
  sampler.join();
  for (auto& t : callers) t.join();
  pid_ = 0;
  EXPECT_LT(most, before + kCallers * kCapBytes + kProcessMargin)
      << "resident " << (most >> 20) << " MiB at most, " << (before >> 20) << " MiB before";
  EXPECT_EQ(Log().find("宽限期后仍未结束"), std::string::npos) << Log();
  driver.Close(5s);
}

// Scripts that each walk through many polynomials, called again and again and at once: the
// checksums keep a few tables per width and instance, counted with its memory, so the process
// stays near its size before them, where a table kept for each polynomial (2 KiB for
// checksum64, 1 KiB for checksum32) for the instances' lifetime grew it by gigabytes. The
// margin: the instances of the calls under way and what the count leaves out, as above
// (the tables kept take less than a MiB).
TEST_F(CacheBound, PolynomialWalkingScriptsKeepFewChecksumTables) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr size_t kMarginBytes = size_t{512} << 20;
#else
  constexpr size_t kMarginBytes = size_t{256} << 20;
#endif
  // Polynomials per call: without the bound the five calls of each script below keep
  // 5 x kPolys tables in its instance.
  constexpr int kPolys = 50000;
  const std::vector<std::pair<std::string, std::string>> walks = {
      {"checksum64", "crc.checksum64(b, p)"},
      {"checksum32", "crc.checksum32(b, p)"},
      {"every width", "crc.checksum16(b, p % 65536); crc.checksum32(b, p); crc.checksum64(b, p)"},
  };
  // One command per script; a call names the one it runs, so that callers at once run
  // different scripts in instances of their own. Each call walks polynomials of its own.
  json defs = json::array();
  for (size_t i = 0; i < walks.size(); ++i) {
    const std::string script =
        "function handler(v){ var b = Buffer.from('walk');"
        " var p0 = (_state.n = (_state.n || 0) + 1) * 1048576;"
        " for (var p = p0; p < p0 + " + std::to_string(kPolys) + "; p++) { " + walks[i].second +
        " } return v }";
    defs.push_back({{"name", "walk" + std::to_string(i)}, {"params", {{"valve", 1}}}, {"paramsScript", script}});
  }
  defs.push_back(
      {{"name", "open"}, {"params", {{"valve", 1}}}, {"paramsScript", "function handler(v){ return v }"}});
  velqor::tools::fakeplatform::Reply reply;
  reply.result = defs.dump();
  platform_->SetReply("/core.TableDataService/FindCommandByID", reply);
  auto call = [&](const std::string& name) {
    return Fetch("POST", "/driver/driver/command",
                 json{{"table", "tbl-pump"}, {"tableData", "dev-1"}, {"name", name}}.dump());
  };

  velqor::fakedriver::FakeDriver driver(DriverOptions());
  ASSERT_FALSE(driver.Start());
  ASSERT_TRUE(PollUntil([&] { return Received(driver, StreamKind::kStart) > 0; }, 60s, 20ms)) << Log();
  auto plain = call("open");
  ASSERT_EQ(plain.status, 200) << plain.body << "\n" << Log();
  const size_t before = ResidentBytes(pid_);
  ASSERT_GT(before, 0u);
  // Sampled while the calls run: what a call holds counts as much as what its instance keeps.
  std::atomic<size_t> most{0};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      size_t now = ResidentBytes(pid_);
      size_t seen = most;
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  auto walked = [&](const velqor::web::ClientResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 4096) << r.error;
    EXPECT_LT(r.answered_after, std::chrono::seconds(limit_seconds_) + kMargin);
  };
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < walks.size(); ++i) {
      SCOPED_TRACE(walks[i].first + ", call " + std::to_string(round));
      walked(call("walk" + std::to_string(i)));
      ASSERT_TRUE(Alive()) << Log();
    }
  }
  // Two callers of each script at once: the scripts run side by side, a script's two calls
  // one after the other in its instance.
  std::vector<velqor::web::ClientResponse> answers(2 * walks.size());
  std::vector<std::thread> callers;
  for (size_t i = 0; i < answers.size(); ++i) {
    callers.emplace_back([&, i] { answers[i] = call("walk" + std::to_string(i % walks.size())); });
  }
  for (auto& t : callers) t.join();
  const auto took = std::chrono::steady_clock::now() - start;
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(walks[i % walks.size()].first + ", a caller at once");
    walked(answers[i]);
  }
  done = true;
  sampler.join();
  const size_t after = ResidentBytes(pid_);
  RecordProperty("resident_mib_before", std::to_string(before >> 20));
  RecordProperty("resident_mib_most", std::to_string(most >> 20));
  RecordProperty("resident_mib_after", std::to_string(after >> 20));
  RecordProperty("walks_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(std::max<size_t>(most, after), before + kMarginBytes)
      << "resident at most " << (most >> 20) << " MiB, " << (after >> 20) << " MiB after the scripts, "
      << (before >> 20) << " MiB before them";
  auto p = call("open");
  EXPECT_EQ(p.status, 200) << p.body << "\n" << Log();
  EXPECT_EQ(Received(driver, StreamKind::kRun), 2 + 5 * walks.size()) << "a command was not sent";
  EXPECT_TRUE(Alive()) << Log();
  EXPECT_TRUE(driver.Close(5s));
}

}  // namespace
