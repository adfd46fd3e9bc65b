// Scripts that strike the runner's bounds: pending jobs that never end, jobs that allocate
// without bound, recursion caught in try, results that never settle, huge texts, many scripts.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <optional>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors/format.h"
#include "jsrun/crc.h"
#include "jsrun/jsrun.h"
#include "logger/logger.h"
#include "testsupport/log_capture.h"
#include "testsupport/poll.h"
#include "testsupport/timing.h"

namespace velqor::jsrun {
namespace {

using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;
using namespace std::chrono_literals;

class EngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_FALSE(Init()) << "engine start failed"; }
  void TearDown() override { Shutdown(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

int64_t CodeOf(const Error& err) {
  const auto* r = errors::AsResponse(err);
  return r ? r->Code : 0;
}

constexpr auto kLimit = 1000ms;
constexpr auto kMargin = testsupport::kPastScriptLimit;
// The same for calls from several callers at once, each making its instance on a busy machine.
constexpr auto kManyMargin = 2 * kMargin;

// For scripts meant to fail by the memory cap: a loaded machine may not let them allocate up to
// it within kLimit, and the time limit would then strike first.
constexpr auto kRoomyLimit = testsupport::Scaled(std::chrono::seconds(20));

struct BoundsTest : ::testing::Test {
  Runner runner{Settings{std::make_shared<ManualClock>(), kLimit}};
  Runner roomy{Settings{std::make_shared<ManualClock>(), kRoomyLimit}};
};

// Each script fails with the handler error by its limit, twice in a row (the second on the
// instance made anew), and a script that counts its calls in its instance's state is unharmed.
TEST_F(BoundsTest, ScriptsCutShortFailByTheirLimitAndTheNextCallStartsAfresh) {
  struct Case {
    const char* name;
    std::string script;
    ::testing::Matcher<std::string> text;
    bool by_memory = false;  // fails by the memory cap: run with the roomy time limit
  } cases[] = {
      {"pending jobs that never end",
       "function handler(v){ function loop(){ return Promise.resolve().then(loop) } loop(); return 1 }",
       AnyOf(HasSubstr("time limit of 1000ms"), HasSubstr("promise jobs it could not finish"))},
      {"jobs that allocate without bound",
       "function handler(v){ function t(){ Promise.resolve().then(function(){ var x = new Array(1e5); t() }) }"
       " t(); return 2 }",
       AnyOf(HasSubstr("time limit of 1000ms"), HasSubstr("out of memory"),
             HasSubstr("promise jobs it could not finish"))},
      {"recursion caught in try",
       "function handler(v){ function f(n){ try { return f(n+1)+1 } catch(e) { return f(n+1) } } return f(0) }",
       HasSubstr("time limit of 1000ms")},
      {"buffers outside the heap", "function handler(v){ var a = []; for (;;) a.push(new ArrayBuffer(16 << 20)) }",
       HasSubstr("out of memory"), true},
      {"an out-of-memory the script catches",
       "function handler(v){ var a = []; try { for (;;) a.push(new ArrayBuffer(16 << 20)) } catch (e) {}"
       " return a.length }",
       HasSubstr("out of memory"), true},
      {"a huge result", "function handler(v){ return 'x'.repeat(Math.pow(2, 29) - 100) }", HasSubstr("out of memory"),
       true},
      {"a result that never settles", "async function handler(v){ await new Promise(function(){}); return 1 }",
       HasSubstr("promise never settled")},
      {"a throw of a huge text", "function handler(v){ throw new Error('x'.repeat(10 << 20)) }",
       AllOf(StartsWith("Error: xxx"), HasSubstr("... (10485767 characters) at script:1:"))},
      {"a native refusing a huge value", "function handler(v){ crc.checksum16('y'.repeat(1 << 20), 1) }",
       HasSubstr("... (")},
  };
  const char* counter = "function handler(){ _state.n = (_state.n || 0) + 1; return _state.n }";
  int counted[2] = {0, 0};  // of runner, of roomy
  for (const auto& c : cases) {
    Runner& r = c.by_memory ? roomy : runner;
    const auto limit = c.by_memory ? kRoomyLimit : std::chrono::milliseconds(kLimit);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(Sprintf("%s, call %d", c.name, i + 1));
      auto start = std::chrono::steady_clock::now();
      auto got = r.Run(Context(), c.script, {1});
      auto took = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(got.ok()) << got->dump().substr(0, 200);
      EXPECT_EQ(CodeOf(got.error()), kCodeHandler);
      EXPECT_THAT(got.error().Text(), c.text);
      EXPECT_LE(got.error().Text().size(), kMaxTextBytes + 200);
      EXPECT_LT(took, limit + kMargin);
      EXPECT_EQ(*r.Run(Context(), counter, {}), ++counted[c.by_memory ? 1 : 0]);
    }
  }
}

// An instance the limit struck is replaced: its state starts over, and what the struck run
// queued never runs.
TEST_F(BoundsTest, AnInterruptedInstanceIsMadeAnew) {
  const char* script =
      "function handler(mode){ _state.n = (_state.n || 0) + 1;"
      " if (mode === 'spin') { Promise.resolve().then(function(){ _state.late = true }); for (;;) {} }"
      " return [_state.n, !!_state.late] }";
  EXPECT_EQ(*runner.Run(Context(), script, {"count"}), json::array({1, false}));
  EXPECT_EQ(*runner.Run(Context(), script, {"count"}), json::array({2, false}));
  auto got = runner.Run(Context(), script, {"spin"});
  EXPECT_THAT(got.error().Text(), HasSubstr("time limit"));
  EXPECT_EQ(*runner.Run(Context(), script, {"count"}), json::array({1, false}));
  // A handler's own throw is no engine fault: the instance and its state stay.
  const char* thrower = "function handler(t){ _state.n = (_state.n || 0) + 1; if (t) throw 1; return _state.n }";
  EXPECT_EQ(*runner.Run(Context(), thrower, {false}), 1);
  EXPECT_FALSE(runner.Run(Context(), thrower, {true}).ok());
  EXPECT_EQ(*runner.Run(Context(), thrower, {false}), 3);
}

// The limit of a script's top level holds too, and its instance is made anew for the next load.
TEST_F(BoundsTest, ATopLevelStruckByItsLimitLeavesNoInstanceBehind) {
  const std::string spin = "function handler(){ return 1 } for (;;) {}";
  for (int i = 0; i < 2; ++i) {
    auto got = runner.Run(Context(), spin, {});
    EXPECT_EQ(CodeOf(got.error()), kCodeScript);
    EXPECT_THAT(got.error().Text(), HasSubstr("time limit"));
  }
  EXPECT_EQ(runner.Size(), 0u);
}

// A handler that is a getter runs script when it is looked up: that look-up is under the limit
// as the top level is, one call after another and from several callers at once.
TEST_F(BoundsTest, AHandlerGetterIsBoundByTheLimit) {
  const std::vector<std::string> scripts = {
      "Object.defineProperty(globalThis, 'handler', { get(){ for (;;) {} } })",
      "Object.defineProperty(globalThis, 'handler', { get(){ apilib.SleepMill(1e9) } })",
  };
  const char* plain = "function handler(v){ return v + 1 }";
  for (const auto& script : scripts) {
    SCOPED_TRACE(script);
    for (int i = 0; i < 2; ++i) {
      auto start = std::chrono::steady_clock::now();
      auto got = runner.Run(Context(), script, {});
      EXPECT_LT(std::chrono::steady_clock::now() - start, kLimit + kMargin);
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(CodeOf(got.error()), kCodeScript);
      EXPECT_THAT(got.error().Text(), HasSubstr("time limit of 1000ms"));
    }
    std::vector<std::thread> callers;
    std::atomic<int> failed{0};
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) {
      callers.emplace_back([&, i] {
        // Distinct texts: distinct instances, all spinning at once.
        auto got = runner.Run(Context(), script + Sprintf("; var n%d = 1", i), {});
        if (!got.ok() && CodeOf(got.error()) == kCodeScript) ++failed;
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kLimit + kManyMargin);
    EXPECT_EQ(failed.load(), 4);
    EXPECT_EQ(*runner.Run(Context(), plain, {1}), 2);
  }
}

// The caller's deadline ends a script's top level as it ends a handler, before the time limit.
TEST(TopLevelBoundsTest, TheCallersDeadlineEndsTheTopLevel) {
  Runner runner{Settings{std::make_shared<ManualClock>(), 60s}};
  for (const char* script : {"function handler(){ return 1 } for (;;) {}",
                             "Object.defineProperty(globalThis, 'handler', { get(){ for (;;) {} } })"}) {
    SCOPED_TRACE(script);
    auto [ctx, cancel] = WithTimeout(Context(), 500ms);
    auto start = std::chrono::steady_clock::now();
    auto got = runner.Run(ctx, script, {});
    cancel();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms + kMargin);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(CodeOf(got.error()), kCodeScript);
  }
  EXPECT_EQ(*runner.Run(Context(), "function handler(){ return 3 }", {}), 3);
}

// The CPU time of the whole process: other work on a busy machine makes the time on the wall
// of a call longer, not the work the call does.
std::chrono::nanoseconds ProcessCpu() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// A "Name:   123 kB" line of /proc/self/status, in bytes; 0 when missing.
size_t StatusBytes(std::string_view name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name, 0) == 0) return std::stoull(line.substr(name.size())) * 1024;
  }
  return 0;
}

// What a stretch of work cost the process: its CPU time, and how far its resident memory rose
// above where it stood at the start (the kernel's peak mark starts over then).
struct Cost {
  std::chrono::nanoseconds cpu{0};
  size_t held = 0;
  bool measured = false;  // the peak mark did start over
};

template <class F>
Cost CostOf(F&& work) {
  Cost c;
  std::ofstream("/proc/self/clear_refs") << "5";
  const size_t start = StatusBytes("VmRSS:");
  // A mark left from earlier work would stand far above what is resident now.
  c.measured = start > 0 && StatusBytes("VmHWM:") <= start + (size_t{16} << 20);
  const auto cpu = ProcessCpu();
  work();
  c.cpu = ProcessCpu() - cpu;
  const size_t peak = StatusBytes("VmHWM:");
  c.held = peak > start ? peak - start : 0;
  return c;
}

// What one call may make the process hold at its peak: an instance within its heap cap of
// 128 MiB, a result up to that size, and the sanitizer's shadow and quarantine of them. A text
// of a gigabyte read whole holds that much and more.
constexpr size_t kHeldByACall = size_t{512} << 20;

// Texts a native, a log line, an error or a result takes from a script are read up to their
// bound only: a text built by repeating is a few bytes inside the engine until it is read, and
// reading all of it would make gigabytes outside every limit. Each call holds no more than an
// instance may and does no more than its limit's work, in a row and from several callers at
// once. Both are measured in what the process spent (its memory's peak, its CPU time), which
// other work on a busy machine does not change, unlike the time on the wall.
TEST_F(BoundsTest, TextsAreReadUpToTheirBoundOnly) {
  auto sink = std::make_shared<testsupport::LogCapture>();
  logger::SetSink(sink, logger::DebugLevel);
  struct Case {
    const char* name;
    std::string script;
    ::testing::Matcher<Result<json>> outcome;
  } cases[] = {
      {"a logged rope", "function handler(){ console.log(String.fromCharCode(0x6e29).repeat(Math.pow(2,30)-2)); return 1 }",
       ::testing::Property(&Result<json>::ok, true)},
      {"a logged text", "function handler(){ logger.Error('x'.repeat(Math.pow(2,30)-2), 1); return 2 }",
       ::testing::Property(&Result<json>::ok, true)},
      {"a logged object", "function handler(){ var a = []; for (var i = 0; i < 1e5; i++) a.push({k: i});"
       " logger.Info(a); return 3 }",
       ::testing::Property(&Result<json>::ok, true)},
      {"a thrown rope", "function handler(){ throw 'q'.repeat(Math.pow(2,30)-2) }",
       ::testing::Property(&Result<json>::error,
                           ::testing::Property(&Error::Text, HasSubstr("... (1073741822 characters) at script:1:")))},
      {"a thrown error of a rope", "function handler(){ throw new TypeError('q'.repeat(Math.pow(2,30)-2)) }",
       ::testing::Property(&Result<json>::error,
                           ::testing::Property(&Error::Text, AllOf(StartsWith("TypeError: qqq"),
                                                                   HasSubstr("(1073741833 characters)"))))},
      {"a rope a native refuses", "function handler(){ crc.checksum16('w'.repeat(Math.pow(2,30)-2), 1) }",
       ::testing::Property(&Result<json>::error,
                           ::testing::Property(&Error::Text, HasSubstr("(1073741822 characters)")))},
      {"a result of two-byte text", "function handler(){ return '中'.repeat((128<<20)-4096) }",
       ::testing::Property(&Result<json>::error, ::testing::Property(&Error::Text, HasSubstr("out of memory")))},
      {"a result of a boxed text", "function handler(){ return new String('x'.repeat(2e7)) }",
       ::testing::Property(&Result<json>::ok, true)},
      {"a result of a sparse array", "function handler(){ return Array(Math.pow(2,32)-1) }",
       ::testing::Property(&Result<json>::error, ::testing::Property(&Error::Text, AnyOf(HasSubstr("out of memory"),
                                                                                       HasSubstr("time limit"))))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 2; ++i) {
      std::optional<Result<json>> got;
      Cost cost = CostOf([&] { got.emplace(runner.Run(Context(), c.script, {})); });
      ASSERT_TRUE(cost.measured) << "the peak of resident memory did not start over";
      EXPECT_LT(cost.held, kHeldByACall);
      EXPECT_LT(cost.cpu, kLimit + kMargin);
      EXPECT_THAT(*got, c.outcome);
      if (!got->ok()) {
        EXPECT_LE(got->error().Text().size(), kMaxTextBytes + 200);
      }
    }
    constexpr int kCallers = 4;
    std::vector<std::optional<Result<json>>> got(kCallers);
    Cost cost = CostOf([&] {
      std::vector<std::thread> callers;
      for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] { got[i].emplace(runner.Run(Context(), c.script + Sprintf("\n// %d", i), {})); });
      }
      for (auto& t : callers) t.join();
    });
    ASSERT_TRUE(cost.measured);
    EXPECT_LT(cost.held, kCallers * kHeldByACall);
    EXPECT_LT(cost.cpu, kCallers * (kLimit + kMargin));
    for (auto& g : got) EXPECT_THAT(*g, c.outcome);
  }
  // Every logged line is within its bound, the cut ones saying so.
  size_t lines = 0;
  for (const auto& m : sink->Messages()) {
    EXPECT_LE(m.size(), kMaxLogBytes + 64);
    ++lines;
  }
  EXPECT_EQ(lines, 3u * 6);
  EXPECT_EQ(sink->Count(logger::Level::kError, "xxx... (more than 4097 bytes)"), 6);
  EXPECT_EQ(*runner.Run(Context(), "function handler(){ return new String('ab') }", {}), "ab");
  logger::SetSink(std::make_shared<testsupport::LogCapture>(), logger::InfoLevel);
}

// What the engine allocates outside its heap counts against the instance's cap as it is
// allocated: buffers kept in pieces of any size, a buffer that asks for more than the cap
// (touched or not), JSON values, texts made flat from ropes. Each such script is answered "out
// of memory" long before its time limit, in a row and from several callers at once, and the
// process's peak stays within one cap per call and a margin; a script within the cap answers.
TEST_F(BoundsTest, EngineAllocationsCountAgainstTheCapAsTheyAreMade) {
  struct Case {
    const char* name;
    std::string script;
    bool fits;  // answered; else "out of memory"
  } cases[] = {
      {"64 KiB typed arrays kept", "function handler(){ var a = []; for (;;) a.push(new Float64Array(8192).fill(1)) }",
       false},
      {"4 KiB typed arrays kept", "function handler(){ var a = []; for (;;) a.push(new Float64Array(512).fill(1)) }",
       false},
      {"buffers kept", "function handler(){ var a = []; for (;;) a.push(Buffer.alloc(65536)) }", false},
      {"twice the cap in 64 KiB arrays, ending by itself",
       "function handler(){ var a = []; for (var i = 0; i < 4096; i++) a.push(new Uint8Array(65536)); return a.length }",
       false},
      {"a buffer past the cap, never touched", "function handler(){ return new ArrayBuffer(Math.pow(2, 31)).byteLength }",
       false},
      {"JSON values", "function handler(){ return JSON.parse('[' + '1,'.repeat(25e6) + '1]').length }", false},
      {"a rope searched", "function handler(){ return 'x'.repeat(Math.pow(2,30)-2).indexOf('y') }", false},
      {"a two-byte rope searched", "function handler(){ return '\u4e2d'.repeat(Math.pow(2,30)-2).indexOf('y') }",
       false},
      {"a rope as a property key", "function handler(){ var o = {}; o['k'.repeat(Math.pow(2,30)-2)] = 1; return 1 }",
       false},
      {"a rope's JSON text", "function handler(){ return JSON.stringify('j'.repeat(Math.pow(2,30)-2)).length }", false},
      {"a rope joined", "function handler(){ return ['a'.repeat(Math.pow(2,29)), 'b'.repeat(Math.pow(2,29))].join('-').length }",
       false},
      {"a buffer of a rope", "function handler(){ return Buffer.from('b'.repeat(Math.pow(2,30)-2)).length }", false},
      {"32 MiB kept for the call", "function handler(){ return new Float64Array(4 << 20).fill(1).length }", true},
  };
  auto check = [](const Case& c, const Result<json>& got) {
    if (c.fits) {
      EXPECT_TRUE(got.ok()) << got.error().Text();
    } else {
      ASSERT_FALSE(got.ok()) << got->dump().substr(0, 200);
      EXPECT_EQ(CodeOf(got.error()), kCodeHandler);
      EXPECT_THAT(got.error().Text(), HasSubstr("out of memory"));
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 2; ++i) {
      std::optional<Result<json>> got;
      Cost cost = CostOf([&] { got.emplace(roomy.Run(Context(), c.script, {})); });
      ASSERT_TRUE(cost.measured) << "the peak of resident memory did not start over";
      EXPECT_LT(cost.held, kHeldByACall);
      check(c, *got);
    }
    constexpr int kCallers = 4;
    std::vector<std::optional<Result<json>>> got(kCallers);
    Cost cost = CostOf([&] {
      std::vector<std::thread> callers;
      for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] { got[i].emplace(roomy.Run(Context(), c.script + Sprintf("\n// %d", i), {})); });
      }
      for (auto& t : callers) t.join();
    });
    ASSERT_TRUE(cost.measured);
    EXPECT_LT(cost.held, kCallers * kHeldByACall);
    for (auto& g : got) check(c, *g);
  }
  EXPECT_EQ(*roomy.Run(Context(), "function handler(v){ return v * 10 }", {4}), 40);
}

// An out-of-memory the script catches ends the run at its next interrupt check: a loop that
// catches refusals is answered at once, not at its time limit.
TEST_F(BoundsTest, AnOutOfMemoryCaughtEndsTheRunAtOnce) {
  for (int i = 0; i < 2; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto got = roomy.Run(Context(), "function handler(){ for (;;) { try { new ArrayBuffer(Math.pow(2, 31)) } catch (e) {} } }",
                         {});
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().Text(), HasSubstr("out of memory"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kRoomyLimit / 2);
  }
}

// What a script keeps in its instance's state across calls counts too: the call that would
// take the instance past its cap is answered "out of memory", and the next call starts afresh.
TEST_F(BoundsTest, StateKeptAcrossCallsCountsAgainstTheCap) {
  const char* keeper =
      "function handler(){ _state.a = _state.a || []; for (var i = 0; i < 48; i++) _state.a.push(new Uint8Array(1 << 20));"
      " return _state.a.length }";
  std::vector<std::string> outcomes;
  for (int i = 0; i < 6; ++i) {
    auto got = roomy.Run(Context(), keeper, {});
    outcomes.push_back(got.ok() ? got->dump() : got.error().Text().find("out of memory") != std::string::npos
                                                    ? "out of memory"
                                                    : got.error().Text());
  }
  // 48 MiB, 96 MiB, then past the cap; the instance made anew starts over.
  EXPECT_THAT(outcomes, ::testing::ElementsAre("48", "96", "out of memory", "48", "96", "out of memory"));
}

// Jobs a result's getter or proxy trap queues while the result is converted run in that call:
// a chain that never ends fails it, and nothing of it runs inside the next call.
TEST_F(BoundsTest, JobsQueuedDuringConversionRunInTheirOwnCall) {
  for (const char* result : {"{ get x(){ loop(); return 1 } }", "new Proxy({}, { ownKeys(){ loop(); return [] } })"}) {
    SCOPED_TRACE(result);
    const std::string script = Sprintf(
        "function loop(){ return Promise.resolve().then(loop) }"
        " function handler(mode){ if (mode === 'chain') return %s; return 'plain' }",
        result);
    for (int i = 0; i < 3; ++i) {
      auto got = runner.Run(Context(), script, {"chain"});
      ASSERT_FALSE(got.ok()) << got->dump();
      EXPECT_EQ(CodeOf(got.error()), kCodeHandler);
      EXPECT_THAT(got.error().Text(), AnyOf(HasSubstr("time limit"), HasSubstr("promise jobs")));
      auto plain = runner.Run(Context(), script, {"plain"});
      ASSERT_TRUE(plain.ok()) << plain.error().Text();
      EXPECT_EQ(*plain, "plain");
    }
  }
  // A job that ends is run before the call answers, not at the start of the next one.
  const char* once =
      "function handler(){ var seen = !!_state.ran; _state.ran = false;"
      " return { seen: seen, get x(){ Promise.resolve().then(function(){ _state.ran = true }); return 1 } } }";
  EXPECT_EQ(*runner.Run(Context(), once, {}), json({{"seen", false}, {"x", 1}}));
  EXPECT_EQ(*runner.Run(Context(), once, {}), json({{"seen", true}, {"x", 1}}));
}

// A native that refuses a value inside a value another native or the log reads (a getter,
// valueOf, a buffer's offset) ends the script: that failure is never taken for the value's own.
TEST_F(BoundsTest, ANativesFailureInsideAValueIsTheScriptsFailure) {
  const std::vector<std::string> scripts = {
      "function handler(){ console.log({ get x(){ return crc.checksum16('nb', 1) } }); return 7 }",
      "function handler(){ logger.Info('a', { get x(){ throw 1 }, toString(){ crc.checksum16('nb', 1) } }); return 7 }",
      "function handler(){ return crc.checksum16(Buffer.from('a'), { valueOf(){ crc.checksumModbus(1); return 1 } }) }",
      "function handler(){ return crc.checksumModbus({ buffer: new ArrayBuffer(4),"
      " get offset(){ crc.checksumModbus(2); return 0 }, length: 1 }) }",
      "function handler(){ return crc.checksum32({ get buffer(){ crc.checksumModbus(3) } }, 1) }",
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script);
    for (int i = 0; i < 2; ++i) {
      auto got = runner.Run(Context(), script, {});
      ASSERT_FALSE(got.ok()) << got->dump();
      EXPECT_EQ(CodeOf(got.error()), kCodeHandler);
      EXPECT_THAT(got.error().Text(), HasSubstr("不是有效的 Buffer 对象"));
    }
  }
  // A getter's own throw inside a logged value is still only a value that could not be read.
  EXPECT_EQ(*runner.Run(Context(), "function handler(){ console.log({ get x(){ throw 1 } }); return 8 }", {}), 8);
}

// Recursion caught in try, in sixteen distinct scripts at once, ends by the limit: the stack
// an instance may grow is small, so each over-recursion fails fast. Plain recursion still
// reaches the depth the libraries need.
TEST_F(BoundsTest, RecursionCaughtInTryFromManyScriptsEndsByTheLimit) {
  std::vector<std::thread> callers;
  std::vector<std::optional<Result<json>>> got(16);
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < got.size(); ++i) {
    callers.emplace_back([&, i] {
      got[i].emplace(runner.Run(
          Context(),
          Sprintf("function handler(v){ function f(n){ try { return f(n+1)+1 } catch(e) { return f(n+1) } }"
                  " return f(%d) }", i),
          {}));
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLimit + kManyMargin);
  for (auto& g : got) {
    ASSERT_FALSE(g->ok());
    EXPECT_THAT(g->error().Text(), HasSubstr("time limit"));
  }
  auto depth = runner.Run(Context(), "function handler(){ function f(n){ try { return f(n+1) } catch(e) { return n } } return f(0) }", {});
  ASSERT_TRUE(depth.ok()) << depth.error().Text();
  EXPECT_GE(depth->get<int64_t>(), 1000);
}

// The threads of this process, by id.
std::set<std::string> Threads() {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    out.insert(e.path().filename().string());
  }
  return out;
}

// The stack pointer of a thread blocked in a system call ("nr args... sp pc" in its syscall
// file); 0 while it runs, nullopt once it has ended.
std::optional<uintptr_t> StackPointer(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/syscall");
  if (!in) return std::nullopt;
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  if (fields.size() != 9) return 0;
  return std::stoull(fields[7], nullptr, 16);
}

// A mapping of this process and what it holds resident (/proc/self/smaps).
struct Mapping {
  uintptr_t end = 0;
  size_t resident = 0;
};
std::map<uintptr_t, Mapping> Mappings() {
  std::map<uintptr_t, Mapping> out;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  Mapping* at = nullptr;
  while (std::getline(smaps, line)) {
    unsigned long lo = 0, hi = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) == 3) {
      at = &out[lo];
      at->end = hi;
    } else if (at && line.rfind("Rss:", 0) == 0) {
      at->resident = std::stoull(line.substr(4)) << 10;
    }
  }
  return out;
}

// A recursion to the end of an instance's stack grows its thread's stack by little: each
// error thrown there costs time in proportion to the depth, and each page the stack grows by
// a fault under the process's address-space lock, so that with a MiB of stack a recursion
// caught in try ran well past its limit; half a MiB still holds thousands of frames. The
// stack is found by the stack pointer of the instance's thread, which waits in a system call
// between runs.
TEST_F(BoundsTest, ARecursionToItsEndGrowsTheStackByLittle) {
  const std::string script =
      "function handler(deep){ if (!deep) return 0;"
      " function f(n){ try { return f(n+1) } catch(e) { return n } } return f(0) }";
  const auto earlier = Threads();
  ASSERT_EQ(*runner.Run(Context(), script, {false}), 0);  // the instance and its thread made
  std::vector<std::string> made;
  for (const auto& t : Threads()) {
    if (!earlier.count(t)) made.push_back(t);
  }
  ASSERT_FALSE(made.empty());
  std::vector<uintptr_t> sps;
  ASSERT_TRUE(testsupport::PollUntil([&] {
    sps.clear();
    // A short-lived thread of the engine's that ended meanwhile is not the instance's.
    for (const auto& t : made) {
      if (auto sp = StackPointer(t)) sps.push_back(*sp);
    }
    return !sps.empty() && std::find(sps.begin(), sps.end(), 0) == sps.end();
  })) << "the instance's thread does not wait";
  const auto before = Mappings();
  std::vector<uintptr_t> stacks;
  for (uintptr_t sp : sps) {
    auto m = before.upper_bound(sp);
    if (m != before.begin() && sp < std::prev(m)->second.end) stacks.push_back(std::prev(m)->first);
  }
  ASSERT_FALSE(stacks.empty()) << "no mapping holds the threads' stacks";

  auto depth = runner.Run(Context(), script, {true});
  const auto after = Mappings();
  ASSERT_TRUE(depth.ok()) << depth.error().Text();
  EXPECT_GE(depth->get<int64_t>(), 1000);
  size_t grew = 0;
  for (uintptr_t start : stacks) {
    auto now = after.find(start);
    if (now == after.end()) continue;
    const size_t was = before.at(start).resident;
    if (now->second.resident > was) grew = std::max(grew, now->second.resident - was);
  }
  RecordProperty("stack_kib_grown", std::to_string(grew >> 10));
  RecordProperty("depth", std::to_string(depth->get<int64_t>()));
  EXPECT_GT(grew, size_t{128} << 10) << "the recursion grew no thread's stack";
  EXPECT_LT(grew, size_t{768} << 10) << "the stack grew by " << (grew >> 10) << " KiB";
}

TEST_F(BoundsTest, AsyncHandlersAnswerWhatTheirPromiseSettledTo) {
  EXPECT_EQ(*runner.Run(Context(), "async function handler(v){ await null; return v + 1 }", {1}), 2);
  auto rejected = runner.Run(Context(), "async function handler(v){ await null; throw new Error('late') }", {1});
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(CodeOf(rejected.error()), kCodeHandler);
  EXPECT_THAT(rejected.error().Text(), StartsWith("Error: late"));
}

TEST_F(BoundsTest, WebAssemblyIsNotOffered) {
  EXPECT_EQ(*runner.Run(Context(), "function handler(){ return typeof WebAssembly }", {}), "undefined");
}

// The cache holds at most its bound of instances, the least recently used going first.
TEST(CacheBoundsTest, LeastRecentlyUsedInstancesGoFirst) {
  Settings settings{std::make_shared<ManualClock>(), kLimit};
  settings.MaxInstances = 3;
  Runner runner(settings);
  auto script = [](int i) {
    return Sprintf("function handler(){ _state.n = (_state.n || 0) + 1; return [%d, _state.n] }", i);
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*runner.Run(Context(), script(i), {}), json::array({i, 1}));
  EXPECT_EQ(*runner.Run(Context(), script(0), {}), json::array({0, 2}));  // 1 is now the oldest
  EXPECT_EQ(*runner.Run(Context(), script(3), {}), json::array({3, 1}));
  EXPECT_EQ(runner.Size(), 3u);
  EXPECT_EQ(*runner.Run(Context(), script(0), {}), json::array({0, 3}));  // kept
  EXPECT_EQ(*runner.Run(Context(), script(1), {}), json::array({1, 1}));  // made anew

}

// An instance that holds more than the cache's bound on its own is not kept, and pushes out
// none of those kept: they keep their state, it starts afresh at each call.
TEST(CacheBoundsTest, AnInstanceLargerThanTheBoundIsNotKeptAndDisplacesNone) {
  Settings settings{std::make_shared<ManualClock>(), 120s};
  settings.MaxHeapBytes = size_t{96} << 20;
  Runner runner(settings);
  auto small = [](int i) {
    return Sprintf("function handler(){ _state.n = (_state.n || 0) + 1; return [%d, _state.n] }", i);
  };
  const char* large =
      "function handler(){ var had = !!_state.b; _state.b = _state.b || new Uint8Array(100 << 20); return had }";
  for (int i = 0; i < 2; ++i) EXPECT_EQ(*runner.Run(Context(), small(i), {}), json::array({i, 1}));
  for (int call = 0; call < 2; ++call) {
    auto got = runner.Run(Context(), large, {});
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, false);
    EXPECT_EQ(runner.Size(), 2u);
  }
  for (int i = 0; i < 2; ++i) EXPECT_EQ(*runner.Run(Context(), small(i), {}), json::array({i, 2}));
}

// The cache's bound counts what each kept instance holds, buffers outside its heap included:
// scripts that keep large buffers in their state displace each other, least recently used
// first, where counting heaps alone kept them all. A plain array's elements are in none of the
// engine's own counters, so they count only through a measure of the instance.
TEST(CacheBoundsTest, KeptBuffersCountAgainstTheBound) {
  struct Case {
    const char* kept;
    const char* make;  // about 96 MiB, filled with the script's number
  };
  const Case cases[] = {
      {"a typed array", "new Uint8Array(96 << 20).fill(%d)"},
      {"a plain array", "new Array(10e6).fill(%d)"},
      {"typed arrays of 64 KiB",
       "(function(){ var a = []; for (var n = 0; n < 1536; n++) a.push(new Uint8Array(65536).fill(1));"
       " a[7] = %d; return a })()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept);
    // The time limit is not what is tested: filling 80 MB of array elements on a loaded
    // machine under the sanitizers takes many seconds.
    Settings settings{std::make_shared<ManualClock>(), 120s};
    settings.MaxHeapBytes = size_t{250} << 20;  // two of them, not three
    Runner runner(settings);
    auto script = [&](int i) {
      return Sprintf(
          "function handler(){ var had = !!_state.b; _state.b = _state.b || %s;"
          " return [had, _state.b[7]] }",
          Sprintf(c.make, i));
    };
    auto run = [&](int i) {
      auto got = runner.Run(Context(), script(i), {});
      EXPECT_TRUE(got.ok()) << got.error().Text();
      return got.ok() ? *got : json();
    };
    for (int i = 0; i < 4; ++i) EXPECT_EQ(run(i), json::array({false, i}));
    EXPECT_LE(runner.Size(), 2u);
    EXPECT_EQ(run(3), json::array({true, 3}));   // the one used last stays
    EXPECT_EQ(run(0), json::array({false, 0}));  // the first one went
  }
}

// A script walking through many polynomials leaves only the last ones used: each answer is
// still that of its own table, and what the cache holds stays at its bound.
TEST(CrcCacheTest, KeepsTheTablesUsedLast) {
  crc::TableCache<uint64_t> cache;
  const uint64_t kept = 0xC96C5795D7870F42ull;
  for (uint64_t poly = 1; poly < 5000; ++poly) {
    ASSERT_EQ(cache.Get(poly), crc::MakeTable64(poly)) << poly;
    if (poly % 4 == 0) {
      ASSERT_EQ(cache.Get(kept), crc::MakeTable64(kept));
    }
  }
  EXPECT_EQ(cache.Size(), crc::TableCache<uint64_t>::kMaxTables);
  EXPECT_EQ(cache.Bytes(), crc::TableCache<uint64_t>::kMaxTables * sizeof(crc::Table<uint64_t>));
}

TEST(ClippedTest, KeepsShortTextsAndCutsLongOnesOnACharacterBoundary) {
  EXPECT_EQ(Clipped("abc", 3), "abc");
  EXPECT_EQ(Clipped("abcd", 3), "abc... (4 bytes)");
  // "温" is three bytes: a cut inside it keeps none of it.
  EXPECT_EQ(Clipped("a温度", 2), "a... (7 bytes)");
  EXPECT_EQ(Clipped("a温度", 4), "a温... (7 bytes)");
}

}  // namespace
}  // namespace velqor::jsrun
