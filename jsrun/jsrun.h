// The JavaScript runner: runs user scripts, texts that define a global function `handler`,
// and returns the handler's value.
//
// Every script runs in an engine instance (Vm) that has the script libraries (bcd, Buffer,
// lodash as `_`, CryptoJS, moment, xmlJs, formulajs, iconv), the service's objects ("_state",
// "apilib", "logger", "crc"), require() over the libraries compiled into the program and
// console. Making an instance is costly, so a Runner keeps one per script id (the service's:
// per project and script text) and reuses it for
// 300 seconds after its last use, at most MaxInstances of them that hold at most MaxHeapBytes
// together by the count of their caps (the least recently used go first). An instance holds at
// most 128 MiB, counted as the engine allocates (alloc.h). Calls of one instance are
// serialised by its lock; calls of different scripts run in parallel. A handler call is
// bounded by the runner's time limit; an instance that a limit, a cancel or an out-of-memory
// struck is thrown away, and the next call of its script gets a new one.
//
// Init must run once before anything else and Shutdown once at the end of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/budget.h"
#include "base/clock.h"
#include "base/context.h"
#include "errors/error.h"
#include "errors/clip.h"
#include "jsrun/vm.h"

namespace velqor::jsrun {

inline constexpr int64_t kCodeSetGlobal = 100040001;
inline constexpr int64_t kCodeLibrary = 100040002;
inline constexpr int64_t kCodeScript = 100040003;
inline constexpr int64_t kCodeNoHandler = 100040004;
inline constexpr int64_t kCodeHandler = 100040005;

inline constexpr char kMsgNoHandler[] = "脚本函数handler未找到";

// Code 100040004, "脚本函数handler未找到". Shared; never modified.
const Error& HandlerError();

struct Settings {
  // Where cache entries expire; the real clock when null.
  std::shared_ptr<Clock> clock;
  // Bound of one handler call (and of a script's top-level run, the look-up of its handler
  // included); 0 means none. The caller's context bounds both as well. The service passes the
  // driver section's Timeout.
  std::chrono::milliseconds HandlerTimeout{std::chrono::seconds(60)};
  // Bounds of the cache: instances, and the bytes they hold together by the count an
  // instance's cap uses (its heap, what the engine allocated for it, its checksum tables, as
  // after each one's last run), instances in use included: those are never dropped, and the
  // least recently used of the others go to make room. An instance that would not fit beside
  // those in use is not kept.
  size_t MaxInstances = 64;
  size_t MaxHeapBytes = size_t{1} << 30;
};

inline constexpr std::chrono::seconds kCacheExpiry{300};
inline constexpr std::chrono::seconds kCacheSweep{600};

// One cached instance with its script.
class JSvm {
 public:
  // Held for every call of the handler and while the script is replaced.
  std::mutex lock;
  std::unique_ptr<Vm> VM;  // guarded by lock; null once a discarded instance was dropped
  std::string Script;      // guarded by lock; the handler lives inside VM
  bool Loaded = false;     // guarded by lock; VM has run Script

  // Sets a global of the instance (error: 100040001).
  Error SetObj(const std::string& name, const nlohmann::json& value);
};

// The instance cache and the operations on it.
class Runner {
 public:
  explicit Runner(Settings settings = {});
  ~Runner();  // stops the sweep and drops every instance
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Runs the script's handler with the arguments; the script id is the script's MD5 digest.
  Result<nlohmann::json> Run(const Context& ctx, std::string_view script,
                             const std::vector<nlohmann::json>& args);
  // The same in the instance of the scope (a project) and the script: one scope's instance,
  // its `_state` included, is never another's.
  Result<nlohmann::json> RunIn(const Context& ctx, std::string_view scope, std::string_view script,
                               const std::vector<nlohmann::json>& args);
  Result<nlohmann::json> RunByIdAndScript(const Context& ctx, const std::string& id,
                                          std::string_view script,
                                          const std::vector<nlohmann::json>& args);
  // The cached instance of the id with the script loaded, made and cached when missing.
  Result<std::shared_ptr<JSvm>> GetJsVm(const std::string& id, std::string_view script);

  // Drops the expired entries now (the sweep does this every 600 seconds).
  void Sweep();
  // Entries held, expired ones included until a sweep or lookup drops them.
  size_t Size() const;

  const Settings& settings() const { return settings_; }

 private:
  struct Entry {
    std::shared_ptr<JSvm> vm;
    Clock::TimePoint expires;
    uint64_t used = 0;       // order of last use
    int in_use = 0;          // calls holding it now: it stays, and its bytes stay counted
    Budget::Charge charge;   // what it held after its last run
  };
  // The entry of the id, made where missing or expired, marked in use.
  std::shared_ptr<JSvm> Acquire(const std::string& id);
  // Ends a use: the entry's charge becomes `bytes`, and idle entries go, least recently used
  // first, while the bounds are passed. An entry not to be kept (no instance with its script
  // loaded) goes once no call holds it.
  void Settle(const std::string& id, const std::shared_ptr<JSvm>& vm, size_t bytes, bool keep);
  // With vm locked: its instance made anew where it has none or a discarded one, and the script
  // loaded into it, bounded by the time limit and ctx (when given) as a call is.
  Error Ready(JSvm& vm, std::string_view script, const Context* ctx);

  Settings settings_;
  Budget budget_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
  uint64_t uses_ = 0;
  std::pair<Context, CancelFunc> stop_;
  std::thread sweeper_;
};

// Starts the engine and compiles the libraries once, then makes the process's runner.
// A failure ("read %s err,%s", "compile %s err,%s") must stop the process.
Error Init(Settings settings = {});
// Drops the process's runner and shuts the engine down; nothing here works afterwards.
void Shutdown();

// The process's runner (Init must have succeeded).
Runner& Default();

Result<nlohmann::json> Run(const Context& ctx, std::string_view script,
                           const std::vector<nlohmann::json>& args);
Result<nlohmann::json> RunByIdAndScript(const Context& ctx, const std::string& id,
                                        std::string_view script,
                                        const std::vector<nlohmann::json>& args);
Result<std::shared_ptr<JSvm>> GetJsVm(const std::string& id, std::string_view script);
// A new prepared instance, not cached.
Result<std::unique_ptr<Vm>> GetVm();
// Installs the global "crc" in the instance.
Error AttachCrc(Vm& vm);

// Texts that errors and logs carry from a script: at most this many bytes of their start.
inline constexpr size_t kMaxTextBytes = 2048;
// A line a script writes through its logger or console: at most this many bytes of its start.
inline constexpr size_t kMaxLogBytes = 4096;

// The bound every caller text takes (errors/clip.h).
using text::Clipped;
// The first bytes (whole UTF-8 characters, at most max) of a text that was read only in part,
// and the length of the whole in characters: "<prefix>... (N characters)".
std::string ClippedRead(std::string_view start, size_t max, size_t characters);
// The same where the whole's length is not known: "<prefix>... (more than N bytes)".
std::string ClippedPart(std::string_view start, size_t max);

// The MD5 digest of the text as 32 lower-case hexadecimal digits.
std::string ScriptID(std::string_view script);

}  // namespace velqor::jsrun
