/*
 * Drives the JavaScript runner end to end through real scripts and compares the JSON, error codes
 * and log records that come back. The engine is started once for the whole process, and most tests
 * then get a fresh runner whose cache time stands still until the test advances a manual clock.
 * Time limits on scripts run in real time instead, so those tests poll or accept wide bounds.
 * Tests that need to see inside a running handler replace the process-wide log sink, which must be
 * put back afterwards. A few tests go below the runner, to the engine thread or the watchdog,
 * where values must be rooted and armed callbacks disarmed by hand.
 */
#include "jsrun/jsrun.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors/format.h"
#include "jsrun/buffer.h"
#include "jsrun/convert.h"
#include "jsrun/engine.h"
#include "jsrun/files.h"
#include "jsrun/mozjs.h"
#include "logger/logger.h"
#include "testsupport/log_capture.h"
#include "testsupport/poll.h"

namespace velqor::jsrun {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Ties the engine's start and shutdown to the whole test run rather than to a fixture, so that
// instances from different tests share one started engine.
class EngineEnvironment : public ::testing::Environment {
 public:
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success here and in
  // similar checks below.
  void SetUp() override { ASSERT_FALSE(Init()) << "engine start failed"; }
  void TearDown() override { Shutdown(); }
};
// Registration happens during static initialisation, before the tests run. GoogleTest takes
// ownership of the object, so it must not be deleted here.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

// Gives the code carried by a response error, or 0 when the error is of another kind, so that a
// comparison fails with a readable value instead of dereferencing null.
int64_t CodeOf(const Error& err) {
  const auto* r = errors::AsResponse(err);
  return r ? r->Code : 0;
}

// Runs fresh runners with a manual clock so that nothing here expires by itself.
struct RunnerFixture : ::testing::Test {
  // Must stay declared above the runner: members are initialised in declaration order, and the
  // runner's settings copy this pointer.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Runner runner{Settings{clock, 10s}};

  // Runs under a fresh Context, which leaves the runner's own 10 second limit as the bound on a
  // script.
  Result<json> Run(std::string_view script, std::vector<json> args = {}) {
    return runner.Run(Context(), script, args);
  }
};

using LibrariesTest = RunnerFixture;

// The expected values can be worked out by hand: 1234 packed into 3 bytes is 00 12 34, padded on
// the left, which reads as [0, 18, 52] in decimal; one day after 2024-02-28 is the 29th because
// 2024 is a leap year.
TEST_F(LibrariesTest, EveryLibraryInOneScript) {
  auto got = Run(R"JS(
    function handler(name) {
      const gbk = Buffer.from([0xc4, 0xe3, 0xba, 0xc3]);
      return {
        iconv: iconv.decode(gbk, 'gbk'),
        iconvRoundTrip: iconv.decode(iconv.encode('温度', 'gbk'), 'gbk'),
        bcd: Array.from(bcd.encode(1234, 3)),
        bcdDecode: bcd.decode(Buffer.from([0x12, 0x34])),
        md5: CryptoJS.MD5('abc').toString(),
        hmac: CryptoJS.HmacSHA256('data', 'key').toString(CryptoJS.enc.Hex),
        leap: moment.utc('2024-02-28').add(1, 'day').format('YYYY-MM-DD'),
        xml: xmlJs.xml2js('<a x="1">t</a>', { compact: true }),
        sum: formulajs.SUM(1, 2, 3.5),
        hex: Buffer.from('abc').toString('hex'),
        isBuffer: Buffer.isBuffer(iconv.encode('x', 'gbk')),
        chunk: _.chunk([1, 2, 3], 2),
        name: _.upperFirst(name),
      };
    })JS",
                 {"pump"});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, json::parse(R"({
    "iconv": "你好", "iconvRoundTrip": "温度", "bcd": [0, 18, 52], "bcdDecode": 1234,
    "md5": "900150983cd24fb0d6963f7d28e17f72",
    "hmac": "5031fe3d989c6d1537a013fa6e739da23463fdaec3b70137d828e36ace221bd0",
    "leap": "2024-02-29", "xml": {"a": {"_attributes": {"x": "1"}, "_text": "t"}},
    "sum": 6.5, "hex": "616263", "isBuffer": true, "chunk": [[1, 2], [3]], "name": "Pump"})"));
}

// When the number does not fit, the low digits win: 123456 in 2 bytes keeps 34 56, which is [52,
// 86]. Without a size the result is as short as possible, so 99 becomes the single byte 0x99, or
// 153. A given buffer is filled completely, its 0xff bytes replaced by 0 and 7. A high nibble of
// 0xA still counts as ten, making 0xA0 worth 10 * 10 + 0 = 100, while 0xB0 is refused with an
// error the script can catch.
TEST_F(LibrariesTest, BcdEdges) {
  auto got = Run(R"JS(
    function handler() {
      let threw = '';
      try { bcd.decode(Buffer.from([0xB0])); } catch (e) { threw = e.message; }
      return {
        truncated: Array.from(bcd.encode(123456, 2)),
        minimal: Array.from(bcd.encode(99)),
        negativeAsUnsigned: bcd.decode(bcd.encode(-1)),
        intoBuffer: Array.from(bcd.encode(7, Buffer.alloc(2, 0xff))),
        ten: bcd.decode(Buffer.from([0xA0])),
        threw,
      };
    })JS");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, json::parse(R"({"truncated": [52, 86], "minimal": [153],
    "negativeAsUnsigned": 4294967295, "intoBuffer": [0, 7], "ten": 100, "threw": "wrong buffer"})"));
}

TEST(FilesTest, SetHoldsLibrariesAndManifest) {
  for (const char* f : {"packages/bcd.js", "packages/buffer.js", "packages/lodash.js",
                        "packages/crypto-js.js", "packages/moment.js", "packages/xml-js.js",
                        "packages/formulajs.js", "packages/iconv-lite.js", "packages/package.json",
                        "packages/package-lock.json", "packages/app.js"}) {
    auto text = files::Read(f);
    ASSERT_TRUE(text.has_value()) << f;
    // A size floor catches a file that was embedded empty or cut down to a stub, which the
    // presence check alone would let through.
    EXPECT_GT(text->size(), 100u) << f;
  }
  EXPECT_FALSE(files::Read("packages/missing.js").has_value());
  // The id of a script is the MD5 of its text in hex, the same digest CryptoJS gives for 'abc'
  // above. Equal texts therefore share an id, and any change to the text gives a new one.
  EXPECT_EQ(ScriptID("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

using ChecksumScriptTest = RunnerFixture;

// Polynomials may be given as a number or as a hex string. Empty input is not an error: the 16-bit
// sums then return 0xFFFF and the wider ones 0. A view that does not fit its buffer gives that
// same empty result, as with offset 2 plus length 3, which is 5, over 4 bytes.
TEST_F(ChecksumScriptTest, Vectors) {
  struct Case {
    const char* expr;
    double want;
  } cases[] = {
      {"crc.checksum16(Buffer.from('abc'), 0x1021)", 0xEFEC},
      {"crc.checksum16(Buffer.from('abc'), 0x8005)", 0x8380},
      {"crc.checksum32(Buffer.from('123456789'), 0xEDB88320)", 0xCBF43926},
      {"crc.checksum32(Buffer.from('123456789'), 0x82F63B78)", 0xE3069283},
      {"crc.checksum32(Buffer.from('123456789'), '0xEDB88320')", 0xCBF43926},
      {"crc.checksumModbus(Buffer.from('123456789'))", 0x4B37},
      {"crc.checksumModbus(Buffer.alloc(0))", 0xFFFF},
      {"crc.checksum16(Buffer.alloc(0), 0x1021)", 0xFFFF},
      {"crc.checksum32(Buffer.alloc(0), 0xEDB88320)", 0},
      {"crc.checksum64(Buffer.alloc(0), 0x1234)", 0},
      // A view honours its offset: the same bytes inside a larger buffer.
      {"crc.checksumModbus(Buffer.from('xx123456789y').subarray(2, 11))", 0x4B37},
      {"crc.checksum32(Buffer.from('--123456789').slice(2), 0xEDB88320)", 0xCBF43926},
      {"crc.checksumModbus({buffer: new Uint8Array([0, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37,"
       " 0x38, 0x39]).buffer, offset: 1, length: 9})",
       0x4B37},
      // Out of range, or a plain Uint8Array without "offset": computed over no bytes.
      {"crc.checksumModbus({buffer: new ArrayBuffer(4), offset: 2, length: 3})", 0xFFFF},
      {"crc.checksumModbus(new Uint8Array([1, 2, 3]))", 0xFFFF},
  };
  for (const auto& c : cases) {
    auto got = Run(Sprintf("function handler() { return %s; }", c.expr));
    ASSERT_TRUE(got.ok()) << c.expr << ": " << got.error().Text();
    // Read as double because the 32-bit sums exceed a signed 32-bit integer; a double holds them
    // exactly, so plain equality is sound.
    EXPECT_EQ(got->get<double>(), c.want) << c.expr;
  }
}

// A bad argument ends the script from the native side instead of throwing a JavaScript exception.
// Each script would return 'caught' or 'finished' if its own code regained control, so a failed
// result shows that neither path ran.
TEST_F(ChecksumScriptTest, BadArgumentsEndTheScriptUncatchably) {
  struct Case {
    const char* expr;
    const char* prefix;
  } cases[] = {
      {"crc.checksum16('abc', 0x1021)", "data 参数不是有效的 Buffer 对象, abc"},
      {"crc.checksumModbus(12)", "data 参数不是有效的 Buffer 对象, 12"},
      {"crc.checksum64(undefined, 1)", "data 参数不是有效的 Buffer 对象, undefined"},
      {"crc.checksum32(Buffer.from('a'))", "无效的二项式"},
      {"crc.checksum16(Buffer.from('a'), null)", "无效的二项式"},
      {"crc.checksum64(Buffer.from('a'), NaN)", "无效的二项式"},
  };
  for (const auto& c : cases) {
    // The catch must not see it, and nothing after the call runs.
    auto got = Run(Sprintf(
        "function handler() { try { %s; _state.after = true; } catch (e) { return 'caught'; }"
        " return 'finished'; }",
        c.expr));
    ASSERT_FALSE(got.ok()) << c.expr << " gave " << got->dump();
    EXPECT_EQ(CodeOf(got.error()), kCodeHandler) << c.expr;
    // Compared as a prefix, because the message may go on after the part given here.
    EXPECT_THAT(got.error().Text(), StartsWith(c.prefix)) << c.expr;
  }
  // The instance stays usable after an abort.
  const char* script =
      "function handler(bad) { _state.n = (_state.n || 0) + 1;"
      " if (bad) crc.checksum16('x', 1); return _state.n; }";
  EXPECT_EQ(*Run(script, {false}), 1);
  EXPECT_FALSE(Run(script, {true}).ok());
  // The aborted call had already raised the counter to 2 before the checksum ended it, so 3 shows
  // both that the state survived and that the abort did not undo earlier writes.
  EXPECT_EQ(*Run(script, {false}), 3);
}

// Calls the conversion directly on the instance's engine thread, where a JSContext may be used.
// The ASSERT macros inside the lambda return from the lambda alone, not from the test body.
TEST(BufferToBytesTest, ViewsAndFailures) {
  auto vm = GetVm();
  ASSERT_TRUE(vm.ok()) << vm.error().Text();
  (*vm)->Exec([](JSContext* cx) {
    // Hands back a bare value that nothing roots, so each caller puts it into a RootedValue at
    // once, before any further engine call could trigger a garbage collection.
    auto eval = [cx](const char* code) {
      JS::RootedValue v(cx);
      JS::CompileOptions opts(cx);
      JS::SourceText<mozilla::Utf8Unit> src;
      // Borrowed means the source text is neither copied nor freed by the engine, so the code
      // string has to outlive the evaluation. The literals used here do.
      EXPECT_TRUE(src.init(cx, code, strlen(code), JS::SourceOwnership::Borrowed));
      EXPECT_TRUE(JS::Evaluate(cx, opts, src, &v)) << code;
      // The explicit JS::Value sets the lambda's return type; returning v itself would deduce
      // RootedValue, which cannot be copied.
      return JS::Value(v);
    };
    // A subarray shares the memory of its parent, so the conversion has to apply the offset:
    // elements 2 to 4 of 1..6 are 3, 4, 5.
    JS::RootedValue sub(cx, eval("Buffer.from([1, 2, 3, 4, 5, 6]).subarray(2, 5)"));
    EXPECT_TRUE(IsBuffer(cx, sub));
    auto bytes = BufferToBytes(cx, sub);
    ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
    EXPECT_EQ(std::vector<uint8_t>(bytes->begin(), bytes->end()), (std::vector<uint8_t>{3, 4, 5}));

    JS::RootedValue text(cx, eval("'abc'"));
    EXPECT_FALSE(IsBuffer(cx, text));
    struct Case {
      const char* code;
      int64_t want_code;
      std::string want_text;
    } cases[] = {
        {"'abc'", kCodeNotObject, kMsgNotObject},
        {"({offset: 0, length: 1})", kCodeNoBuffer, kMsgNoBuffer},
        {"({buffer: [1, 2], offset: 0, length: 1})", kCodeNotArrayBuffer, kMsgNotArrayBuffer},
        {"({buffer: new ArrayBuffer(4), offset: 2, length: 3})", kCodeOutOfRange,
         "offset 2 或 length 3 超出 buffer 大小"},
        {"({buffer: new ArrayBuffer(4), length: 1})", kCodeOutOfRange,
         "offset -1 或 length 1 超出 buffer 大小"},
        {"Buffer.alloc(0)", kCodeOutOfRange, "offset 0 或 length 0 超出 buffer 大小"},
    };
    // A missing offset is reported as -1, and a zero length counts as out of range even on an
    // empty buffer. The checksum functions are more lenient with the same inputs and compute over
    // no bytes, so the two behaviours have to be kept apart when either changes.
    for (const auto& c : cases) {
      JS::RootedValue v(cx, eval(c.code));
      auto got = BufferToBytes(cx, v);
      ASSERT_FALSE(got.ok()) << c.code;
      EXPECT_EQ(CodeOf(got.error()), c.want_code) << c.code;
      EXPECT_EQ(got.error().Text(), c.want_text) << c.code;
    }
    JS::RootedValue far(cx, eval("({buffer: new ArrayBuffer(4), offset: 2, length: 3})"));
    auto far_result = BufferToBytes(cx, far);
    const auto* r = errors::AsResponse(far_result.error());
    ASSERT_NE(r, nullptr);
    // The rejected numbers also travel as structured data, so a caller need not parse them out of
    // the message.
    EXPECT_EQ(r->Data, json::parse(R"({"offset": 2, "length": 3})"));
    EXPECT_EQ(r->StatusCode, 400);
  });
}

using CacheTest = RunnerFixture;

// Two counters tell reuse from reloading: _state.n lives in the instance's state, while calls is
// set to 0 whenever the script's top level runs. Both growing together means that the instance was
// kept and its script was not evaluated again.
TEST_F(CacheTest, StateGrowsWithinExpiryAndStartsAgainAfter) {
  const char* script =
      "var calls = 0; function handler() { calls++; _state.n = (_state.n || 0) + 1;"
      " return [_state.n, calls]; }";
  EXPECT_EQ(*Run(script), json::parse("[1, 1]"));
  clock->Advance(299s);
  EXPECT_EQ(*Run(script), json::parse("[2, 2]"));  // each use restarts the 300 seconds
  clock->Advance(299s);
  EXPECT_EQ(*Run(script), json::parse("[3, 3]"));
  // Exactly 300 seconds after the last use already counts as expired. The new instance takes the
  // place of the old entry, which is why the size stays 1.
  clock->Advance(300s);
  EXPECT_EQ(*Run(script), json::parse("[1, 1]"));
  EXPECT_EQ(runner.Size(), 1u);
}

TEST_F(CacheTest, SweepDropsExpiredEntries) {
  // Advancing the clock before the sweep has gone to sleep would start its 600 seconds from a
  // later moment, and the sums below would no longer hold.
  ASSERT_TRUE(clock->WaitForSleepers(1, 5s));  // the sweep waits for its 600 seconds
  ASSERT_TRUE(Run("function handler() { return 1; }").ok());
  ASSERT_TRUE(Run("function handler() { return 2; }").ok());
  EXPECT_EQ(runner.Size(), 2u);
  // Entries made at 0 are past their 300 seconds at 301, but the sweep is due at 600. Size counts
  // what the cache holds, expired or not.
  clock->Advance(301s);
  EXPECT_EQ(runner.Size(), 2u);  // expired but not swept yet
  clock->Advance(300s);
  // The second step brings the clock to 601. The sweep runs on its own thread, so its effect has
  // to be awaited in real time.
  EXPECT_TRUE(testsupport::PollUntil([&] { return runner.Size() == 0; }, 10s, 10ms));
}

// Here the id is chosen by the caller and does not depend on the text, so a different script under
// a known id is loaded into the existing instance instead of making a new one.
TEST_F(CacheTest, ReplacingTheScriptOfAnIdKeepsTheInstance) {
  ASSERT_EQ(*runner.RunByIdAndScript(Context(), "fixed",
                                     "function handler() { _state.n = 1; return 'a'; }", {}),
            "a");
  // A failed replacement leaves the previous handler.
  auto bad = runner.RunByIdAndScript(Context(), "fixed", "function handler( {", {});
  EXPECT_EQ(CodeOf(bad.error()), kCodeScript);
  auto vm = runner.GetJsVm("fixed", "function handler() { _state.n = 1; return 'a'; }");
  ASSERT_TRUE(vm.ok());
  EXPECT_EQ((*vm)->Script, "function handler() { _state.n = 1; return 'a'; }");
  auto got = runner.RunByIdAndScript(Context(), "fixed",
                                     "function handler() { return 'b' + _state.n; }", {});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // This handler does not write _state.n, so the 1 can come only from the state left by the first
  // script. It outlived both the failed load and the successful replacement.
  EXPECT_EQ(*got, "b1");
  EXPECT_EQ(runner.Size(), 1u);
}

TEST_F(CacheTest, SetObjSetsAGlobal) {
  auto vm = runner.GetJsVm("obj", "function handler() { return injected; }");
  ASSERT_TRUE(vm.ok()) << vm.error().Text();
  ASSERT_FALSE((*vm)->SetObj("injected", json{{"limit", 5}}));
  // Id and text match the earlier GetJsVm call, so this reaches the instance on which the global
  // was set.
  EXPECT_EQ(*runner.RunByIdAndScript(Context(), "obj", "function handler() { return injected; }",
                                     {}),
            json::parse(R"({"limit": 5})"));
  // A setter that throws makes the assignment itself fail, which shows that SetObj reports the
  // script's exception under a code of its own.
  auto guarded = runner.GetJsVm(
      "guarded", "Object.defineProperty(globalThis, 'locked', {set() { throw new Error('no'); }});"
                 " function handler() {}");
  ASSERT_TRUE(guarded.ok());
  Error err = (*guarded)->SetObj("locked", 1);
  EXPECT_EQ(CodeOf(err), kCodeSetGlobal);
  EXPECT_THAT(err.Text(), StartsWith("Error: no"));
}

using ErrorsTest = RunnerFixture;

// The code tells how far a script got: its text failed to compile or its top level threw, it left
// no function named handler, or the handler ran and threw. In the last case the text begins with
// the JavaScript error as a script would print it.
TEST_F(ErrorsTest, Codes) {
  struct Case {
    const char* script;
    int64_t code;
    const char* text;
  } cases[] = {
      {"function handler( { return 1 }", kCodeScript, "SyntaxError"},
      {"throw new Error('top')", kCodeScript, "Error: top"},
      {"var x = 1;", kCodeNoHandler, kMsgNoHandler},
      {"var handler = 5;", kCodeNoHandler, kMsgNoHandler},
      {"function handler() { throw new Error('boom'); }", kCodeHandler, "Error: boom"},
      {"function handler() { return undefinedName + 1; }", kCodeHandler, "ReferenceError"},
      {"function handler() { return require('fs'); }", kCodeHandler,
       "Error: Cannot find module 'fs'"},
      {"function handler() { return require('../../../etc/passwd'); }", kCodeHandler,
       "Error: Cannot find module"},
  };
  for (const auto& c : cases) {
    auto got = Run(c.script);
    ASSERT_FALSE(got.ok()) << c.script;
    EXPECT_EQ(CodeOf(got.error()), c.code) << c.script;
    EXPECT_THAT(got.error().Text(), StartsWith(c.text)) << c.script;
    EXPECT_EQ(errors::AsResponse(got.error())->StatusCode, 400);
  }
  EXPECT_TRUE(Run("var y;").error().Is(HandlerError()));
  // Only the scripts whose handler ran are cached.
  EXPECT_EQ(runner.Size(), 4u);
}

// An ordinary exception keeps the instance, unlike a struck time limit further down: the failing
// call raises the counter to 2 before it throws, and the next one returns 3.
TEST_F(ErrorsTest, FailedCallLeavesTheInstanceUsable) {
  const char* script =
      "function handler(fail) { _state.n = (_state.n || 0) + 1;"
      " if (fail) throw new Error('no'); return _state.n; }";
  EXPECT_EQ(*Run(script, {false}), 1);
  EXPECT_EQ(CodeOf(Run(script, {true}).error()), kCodeHandler);
  EXPECT_EQ(*Run(script, {false}), 3);
}

using ValuesTest = RunnerFixture;

TEST_F(ValuesTest, ArgumentsAndResults) {
  // The length is given because construction from a plain literal would stop at the NUL. The two
  // Chinese characters take 3 bytes each in UTF-8, plus the NUL and '!', making 8.
  const std::string text_with_nul("温度\0!", 8);
  auto got = Run(
      "function handler(m, l, s, n) { return { nothing: undefined, m, l, s, n, half: n / 4,"
      " fn: function () {}, date: new Date(Date.UTC(2024, 1, 29, 12, 0, 0, 250)),"
      " bytes: Buffer.from('hi'), typed: new Int16Array([-1, 2]), big: 2 ** 40 }; }",
      {json{{"a", json::array({1, "x"})}}, json::array({true, nullptr}), text_with_nul, 6});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // Values JSON cannot express become null, here undefined and the function. Dates turn into UTC
  // text with trailing zeros of the fraction dropped (250 ms is .25), a Buffer into base64 and
  // other typed arrays into lists. 2 ** 40 shows that whole numbers are not cut to 32 bits.
  EXPECT_EQ(*got, json::parse(R"({"nothing": null, "m": {"a": [1, "x"]}, "l": [true, null],
    "s": "温度\u0000!", "n": 6, "half": 1.5, "fn": null, "date": "2024-02-29T12:00:00.25Z",
    "bytes": "aGk=", "typed": [-1, 2], "big": 1099511627776})"));
  // The comparison above cannot settle this, since nlohmann::json treats 6 and 6.0 as equal.
  EXPECT_TRUE((*got)["n"].is_number_integer());
  EXPECT_TRUE(Run("function handler() {}")->is_null());
  // A top-level const does not become a property of the global object, so the handler must be
  // looked up in a way that also finds lexical bindings.
  EXPECT_EQ(*Run("const handler = (a, b) => a + b;", {2, 3}), 5);
  // An object that contains itself has to end in an error; following its members would not
  // terminate.
  auto cyclic = Run("function handler() { const o = {}; o.self = o; return o; }");
  EXPECT_EQ(CodeOf(cyclic.error()), kCodeHandler);
}

// Names resolve with or without the .js ending and with the packages path, and both spellings of
// lodash yield the same module object rather than a second copy.
TEST_F(ValuesTest, RequireLoadsOnlyTheEmbeddedSet) {
  auto got = Run(
      "function handler() { const l = require('lodash'); return [l === require('lodash.js'),"
      " l.VERSION === _.VERSION, require('./packages/bcd.js').decode(Buffer.from([0x42])),"
      " require('package.json').name, typeof require('buffer').Buffer]; }");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, json::parse(R"([true, true, 42, "velqor-jsrun-packages", "function"])"));
}

// Collects log records; a record can be made to wait for another so that two scripts must meet.
class CaptureSink : public testsupport::LogCapture {
 public:
  // Stores the record first, so it is visible to others before this call blocks. The caller is the
  // logging script itself, which makes the wait hold its handler in the middle.
  void Write(logger::Level level, std::string_view msg,
             const std::vector<std::pair<std::string, json>>& fields) override {
    LogCapture::Write(level, msg, fields);
    std::string wait_for;
    {
      // The names are read under the lock but the wait happens outside it; holding the lock for up
      // to 60 seconds would stall the records of other scripts and any call to Met.
      std::lock_guard lk(mu_);
      if (msg != wait_in_) return;
      wait_for = wait_for_;
    }
    bool met = WaitFor(wait_for, 60s);
    std::lock_guard lk(mu_);
    met_ = met;
  }
  // Whether the record that waited saw the one it waited for: false when they ran one after
  // the other (the wait then ran out).
  std::optional<bool> Met() {
    std::lock_guard lk(mu_);
    return met_;
  }
  // To be called before the scripts start, since a record is compared with these names at the
  // moment it is written.
  void WaitIn(std::string msg, std::string for_msg) {
    std::lock_guard lk(mu_);
    wait_in_ = std::move(msg);
    wait_for_ = std::move(for_msg);
  }

 private:
  std::mutex mu_;
  std::string wait_in_, wait_for_;
  // Empty until a wait has ended, which keeps "no record ever waited" apart from "waited in vain".
  std::optional<bool> met_;
};

// The sink belongs to the process, not to the runner. Debug level is needed for logger.Debug to
// arrive, and teardown installs another sink so that later tests do not write into this one.
struct LoggingFixture : RunnerFixture {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  void SetUp() override { logger::SetSink(sink, logger::DebugLevel); }
  void TearDown() override { logger::SetSink(std::make_shared<CaptureSink>(), logger::InfoLevel); }
};

using LoggerTest = LoggingFixture;

// Arguments are joined with single spaces, so 'a', 1, true becomes "a 1 true". The console
// functions share the same path: log is written at info level and error at error level.
TEST_F(LoggerTest, ScriptLoggerAndConsoleWriteRecords) {
  auto got = Run(
      "function handler() { logger.Info('a', 1, true); logger.Warn('w'); logger.Error('e');"
      " logger.Debug('d'); console.log('c', 'x'); console.error('ce'); return 0; }");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  using L = logger::Level;
  std::vector<std::pair<L, std::string>> records;
  for (const auto& r : sink->Records()) records.emplace_back(r.level, r.msg);
  EXPECT_EQ(records, (std::vector<std::pair<L, std::string>>{{L::kInfo, "a 1 true"},
                                                            {L::kWarn, "w"},
                                                            {L::kError, "e"},
                                                            {L::kDebug, "d"},
                                                            {L::kInfo, "c x"},
                                                            {L::kError, "ce"}}));
}

using ConcurrencyTest = LoggingFixture;

TEST_F(ConcurrencyTest, OneScriptIsSerialisedTwoScriptsRunInParallel) {
  const char* same =
      "function handler(who) { logger.Info('enter'); apilib.SleepMill(100);"
      " logger.Info('leave'); return who; }";
  // Creating the instance up front means that both threads find it in the cache rather than racing
  // to load it.
  ASSERT_TRUE(runner.GetJsVm(ScriptID(same), same).ok());  // one instance for both callers
  auto a = std::async(std::launch::async, [&] { return Run(same, {"a"}); });
  auto b = std::async(std::launch::async, [&] { return Run(same, {"b"}); });
  EXPECT_TRUE(a.get().ok());
  EXPECT_TRUE(b.get().ok());
  // The sleep between the two records leaves ample time for an overlap, which would show as two
  // "enter" in a row.
  EXPECT_EQ(sink->Messages(), (std::vector<std::string>{"enter", "leave", "enter", "leave"}));

  // Script one waits inside its handler until script two has logged: only parallel runs meet.
  sink->WaitIn("one", "two");
  auto one = std::async(std::launch::async,
                        [&] { return Run("function handler() { logger.Info('one'); return 1; }"); });
  auto two = std::async(std::launch::async, [&] {
    return Run("function handler() { apilib.SleepMill(50); logger.Info('two'); return 2; }");
  });
  EXPECT_EQ(*one.get(), 1);
  EXPECT_EQ(*two.get(), 2);
  // An empty result would mean that script one never waited, and false that its wait ran out, so
  // only true proves the overlap.
  EXPECT_EQ(sink->Met(), std::optional<bool>(true)) << "script one never saw script two run";
}

// The manual clock governs cache expiry, while the 300ms limit is real time. The three modes cover
// a plain loop, a loop inside a try whose catch must not swallow the interruption, and a handler
// that spends its time sleeping in a native call.
TEST(TimeLimitTest, EndlessLoopsAreInterruptedAndTheRunnerStaysUsable) {
  Runner runner(Settings{std::make_shared<ManualClock>(), 300ms});
  const char* script =
      "function handler(mode) { _state.n = (_state.n || 0) + 1;"
      " if (mode === 'loop') for (;;) {}"
      " if (mode === 'catch') { try { for (;;) {} } catch (e) { return 'caught'; } }"
      " if (mode === 'sleep') for (;;) apilib.SleepMill(50);"
      " return _state.n; }";
  EXPECT_EQ(*runner.Run(Context(), script, {"none"}), 1);
  for (const char* mode : {"loop", "catch", "sleep"}) {
    auto start = std::chrono::steady_clock::now();
    auto got = runner.Run(Context(), script, {mode});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got.ok()) << mode;
    EXPECT_EQ(CodeOf(got.error()), kCodeHandler) << mode;
    EXPECT_THAT(got.error().Text(), HasSubstr("time limit of 300ms")) << mode;
    // The limit is kept in real time by the engine's watchdog: only "bounded" is checked above it.
    EXPECT_GE(took, 300ms) << mode;
    EXPECT_LT(took, 60s) << mode;
  }
  // Each struck instance was thrown away: the state starts over.
  EXPECT_EQ(*runner.Run(Context(), script, {"none"}), 1);

  // The limit also covers the loading of a script. Its top level never finishes, so the failure
  // carries the load code and not the handler's.
  auto top = runner.Run(Context(), "for (;;) {} function handler() {}", {});
  EXPECT_EQ(CodeOf(top.error()), kCodeScript);
}

// With a limit of 0ms the runner sets no bound of its own, so the endless loop can be ended only
// by the deadline of the caller's context, which follows a separate manual clock.
TEST(TimeLimitTest, CallerContextEndsTheRun) {
  auto sink = std::make_shared<CaptureSink>();
  logger::SetSink(sink, logger::DebugLevel);
  // This test has no fixture to restore the logger, and a failed ASSERT returns early, so a
  // destructor does it. Being declared before the runner, it is destroyed after it.
  struct Restore {
    ~Restore() { logger::SetSink(std::make_shared<CaptureSink>(), logger::InfoLevel); }
  } restore;
  Runner runner(Settings{std::make_shared<ManualClock>(), 0ms});
  auto clock = std::make_shared<ManualClock>();
  auto [ctx, cancel] = WithTimeout(Context(), 30s, clock);
  // The context is copied into c because a structured binding cannot be captured by plain name in
  // C++17. The script runs on another thread, leaving this one free to move the clock.
  auto run = std::async(std::launch::async, [&, c = ctx] {
    return runner.Run(c, "function handler() { logger.Info('looping'); for (;;) {} }", {});
  });
  // The deadline passes while the handler runs, not before it starts.
  ASSERT_TRUE(sink->WaitFor("looping", 60s));
  clock->Advance(30s);
  auto got = run.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(CodeOf(got.error()), kCodeHandler);
  EXPECT_EQ(got.error().Text(), errors::DeadlineExceeded().Text());
  // A context that is already done does not start the handler (nor a script's top level); the
  // instance stays usable.
  EXPECT_EQ(*runner.Run(Context(), "function handler() { return 1; }", {}), 1);
  // The same finished context gives two different codes. This script was loaded by the call above,
  // so the refusal comes at the handler; the next one is new and is already refused while loading.
  auto done = runner.Run(ctx, "function handler() { return 1; }", {});
  EXPECT_EQ(CodeOf(done.error()), kCodeHandler);
  auto not_loaded = runner.Run(ctx, "function handler() { return 2; }", {});
  EXPECT_EQ(CodeOf(not_loaded.error()), kCodeScript);
  cancel();
  EXPECT_EQ(*runner.Run(Context(), "function handler() { return 1; }", {}), 1);
}

}  // namespace
}  // namespace velqor::jsrun

namespace velqor::jsrun {
namespace {

// The watchdog sleeps until its earliest deadline and is woken only by an earlier one: a short
// limit armed while a long one is pending must still fire on time.
TEST(TimeLimitTest, AShortLimitFiresWhileALongOneIsArmed) {
  // The environment has already started the engine, so this also relies on a repeated Init
  // succeeding.
  ASSERT_FALSE(Init());
  auto long_id = engine::Arm(std::chrono::steady_clock::now() + 1h, [] {});
  // Let the watchdog go to sleep on the long deadline before the short one is armed.
  std::atomic<bool> first{false};
  // Its firing proves that the watchdog thread is running and has dealt with its earliest entry,
  // after which the one hour deadline is what it sleeps on.
  auto probe = engine::Arm(std::chrono::steady_clock::now() + 1ms, [&] { first = true; });
  ASSERT_TRUE(testsupport::PollUntil([&] { return first.load(); }));
  engine::Disarm(probe);
  std::atomic<bool> fired{false};
  auto short_id = engine::Arm(std::chrono::steady_clock::now() + 20ms, [&] { fired = true; });
  // The 30 second allowance absorbs a slow machine yet stays far below the hour, so a watchdog
  // that slept through to the long deadline would fail here.
  EXPECT_TRUE(testsupport::PollUntil([&] { return fired.load(); }, 30s));
  // The callback refers to a local variable, so it is disarmed before that variable goes out of
  // scope. Disarm is also called for entries that have already fired.
  engine::Disarm(short_id);
  engine::Disarm(long_id);
}

}  // namespace
}  // namespace velqor::jsrun
