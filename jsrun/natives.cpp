#include "jsrun/natives.h"

#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include "errors/format.h"
#include "jsrun/alloc.h"
#include "jsrun/buffer.h"
#include "jsrun/convert.h"
#include "jsrun/engine.h"
#include "jsrun/files.h"
#include "jsrun/instance.h"
#include "jsrun/jsrun.h"
#include "logger/logger.h"

namespace velqor::jsrun::detail {
namespace {

constexpr char kMsgNotBuffer[] = "data 参数不是有效的 Buffer 对象, %+v";
constexpr char kMsgBadPoly[] = "无效的二项式";
constexpr char kMsgAttachCrc[] = "添加脚本执行器内置函数 crc.%s 失败, %+v";

// Ends the running script with `message`; the script cannot catch it (no exception is thrown).
bool Abort(JSContext* cx, std::string message) {
  Instance::Of(cx).abort_message = std::move(message);
  return false;
}

// True once the running script is being ended (an interrupt, a native's abort, an
// out-of-memory): a failure inside a value a native reads (a getter, valueOf, a proxy trap)
// is then the native's failure too, never cleared as the value's own error.
bool Ending(JSContext* cx) {
  const Instance& in = Instance::Of(cx);
  return in.interrupted || in.out_of_memory || !in.abort_message.empty();
}

// ---- require() ------------------------------------------------------------------------------

// The loader itself is script: it gets two natives that only see the embedded file set.
constexpr char kLoader[] = R"JS((function (exists, load) {
  'use strict';
  const cache = Object.create(null);
  function normalize(path) {
    const out = [];
    for (const part of path.split('/')) {
      if (part === '' || part === '.') continue;
      if (part === '..') out.pop(); else out.push(part);
    }
    return out.join('/');
  }
  function dirname(path) {
    const i = path.lastIndexOf('/');
    return i < 0 ? '' : path.slice(0, i);
  }
  function resolve(dir, name) {
    let base;
    if (name.startsWith('/')) base = normalize(name);
    else if (name.startsWith('./') || name.startsWith('../') || name === '.' || name === '..')
      base = normalize(dir + '/' + name);
    else base = normalize('packages/' + name);
    for (const candidate of [base, base + '.js', base + '.json', base + '/index.js']) {
      if (candidate !== '' && exists(candidate)) return candidate;
    }
    return null;
  }
  function makeRequire(dir) {
    return function require(name) {
      name = String(name);
      const path = resolve(dir, name);
      if (path === null) {
        const err = new Error("Cannot find module '" + name + "'");
        err.code = 'MODULE_NOT_FOUND';
        throw err;
      }
      const cached = cache[path];
      if (cached) return cached.exports;
      const module = { id: path, filename: path, loaded: false, exports: {} };
      cache[path] = module;
      try {
        if (path.endsWith('.json')) {
          module.exports = JSON.parse(load(path, false));
        } else {
          const here = dirname(path);
          load(path, true).call(module.exports, module.exports, makeRequire(here), module, path, here);
        }
      } catch (e) {
        delete cache[path];
        throw e;
      }
      module.loaded = true;
      return module.exports;
    };
  }
  return makeRequire('');
}))JS";

// No file of the set has a longer name: a longer text finds nothing.
constexpr size_t kMaxPathBytes = 4096;

// The argument as a file name; false where reading it ended the script.
bool ArgText(JSContext* cx, const JS::CallArgs& args, unsigned i, std::string* out) {
  JS::RootedString s(cx, JS::ToString(cx, args.get(i)));
  if (!s) return false;
  bool whole = false;
  *out = Utf8Prefix(cx, s, kMaxPathBytes, &whole);
  if (!whole) out->clear();
  return true;
}

bool FileExists(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::string path;
  if (!ArgText(cx, args, 0, &path)) return false;
  args.rval().setBoolean(!path.empty() && files::Read(path).has_value());
  return true;
}

bool FileLoad(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::string path;
  if (!ArgText(cx, args, 0, &path)) return false;
  auto text = path.empty() ? std::nullopt : files::Read(path);
  if (!text) {
    JS_ReportErrorUTF8(cx, "Cannot find module '%s'", path.c_str());
    return false;
  }
  if (!JS::ToBoolean(args.get(1))) {
    JSString* s = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(text->data(), text->size()));
    if (!s) return false;
    args.rval().setString(s);
    return true;
  }
  // The wrapper opens on the first line so that line numbers stay those of the file.
  std::string wrapped = "(function (exports, require, module, __filename, __dirname) {";
  wrapped.append(*text);
  wrapped += "\n})";
  JS::CompileOptions opts(cx);
  opts.setFileAndLine(path.c_str(), 1);
  JS::SourceText<mozilla::Utf8Unit> src;
  if (!src.init(cx, wrapped.data(), wrapped.size(), JS::SourceOwnership::Borrowed)) return false;
  return JS::Evaluate(cx, opts, src, args.rval());
}

// ---- logging --------------------------------------------------------------------------------

// The arguments joined by single blanks: texts as they are, other values in their plain form,
// each read only as far as the line keeps. False where reading one ended the script (a getter
// that ran past the limit or called a native that refused): that is the script's failure.
bool LogLine(JSContext* cx, const JS::CallArgs& args, std::string* line) {
  std::string msg;
  bool cut = false;
  for (unsigned i = 0; i < args.length() && !cut; ++i) {
    if (i > 0) msg += ' ';
    // One byte past the bound tells a line that fits from one that does not.
    const size_t room = msg.size() > kMaxLogBytes ? 0 : kMaxLogBytes + 1 - msg.size();
    if (args[i].isString()) {
      bool whole = false;
      msg += Utf8Prefix(cx, args[i].toString(), room, &whole);
      cut = !whole;
      continue;
    }
    nlohmann::json v;
    bool over = false;
    // An object's export is charged for its members too: a few times the line's room.
    if (Export(cx, args[i], v, 4 * room, &over) || over) {
      msg += Sprintf("%v", v);
      cut = over;
      continue;
    }
    if (!JS_IsExceptionPending(cx) || Ending(cx)) return false;
    JS_ClearPendingException(cx);
    std::string text;
    if (!ToText(cx, args[i], room, &text) || Ending(cx)) return false;
    msg += text;
  }
  *line = cut ? ClippedPart(msg, kMaxLogBytes) : Clipped(msg, kMaxLogBytes);
  return true;
}

template <logger::Level L>
bool LogAt(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  logger::Logger log = logger::Default();
  args.rval().setUndefined();
  if (!log.Enabled(L)) return true;
  std::string line;
  if (!LogLine(cx, args, &line)) return false;
  log.Write(L, line);
  return !JS_IsExceptionPending(cx);
}

// ---- apilib ---------------------------------------------------------------------------------

bool SleepMill(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  double ms = 0;
  if (!JS::ToNumber(cx, args.get(0), &ms)) return false;
  args.rval().setUndefined();
  Instance& in = Instance::Of(cx);
  if (std::isnan(ms) || ms <= 0) return OnInterrupt(cx);
  ms = std::min(ms, 1e12);
  auto until = std::chrono::steady_clock::now() +
               std::chrono::microseconds(static_cast<int64_t>(ms * 1000));
  std::unique_lock lk(in.sleep_mu);
  in.sleep_cv.wait_until(lk, until, [&] { return in.Stopping() != StopReason::kNone; });
  lk.unlock();
  // A stop during the pause ends the script as the interrupt callback would.
  return OnInterrupt(cx);
}

// ---- crc ------------------------------------------------------------------------------------

// The polynomial argument: undefined, null and NaN are refused; anything else is converted to an
// integer and taken modulo 2^64.
bool ReadPoly(JSContext* cx, JS::HandleValue v, uint64_t* out) {
  if (v.isUndefined() || v.isNull() || (v.isNumber() && std::isnan(v.toNumber()))) return false;
  double d = 0;
  if (!JS::ToNumber(cx, v, &d)) {
    JS_ClearPendingException(cx);
    d = 0;
  }
  if (!std::isfinite(d)) d = 0;
  d = std::fmod(std::trunc(d), 18446744073709551616.0);
  if (d < 0) d += 18446744073709551616.0;
  *out = d >= 18446744073709551616.0 ? 0 : static_cast<uint64_t>(d);
  return true;
}

// The refusal of a value that is no buffer, with the value's text (its start only).
bool NotBuffer(JSContext* cx, JS::HandleValue v) {
  std::string text;
  // Short enough that the refusal keeps the text's length at its end.
  if (!ToText(cx, v, kMaxTextBytes - sizeof(kMsgNotBuffer) - 32, &text) || Ending(cx)) return false;
  return Abort(cx, Sprintf(kMsgNotBuffer, text));
}

std::span<const uint8_t> BytesOrNone(JSContext* cx, JS::HandleValue v) {
  auto bytes = BufferToBytes(cx, v);
  return bytes.ok() ? *bytes : std::span<const uint8_t>();
}

template <class T>
bool ChecksumN(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  const bool buffer = IsBuffer(cx, args.get(0));
  if (Ending(cx)) return false;
  if (!buffer) return NotBuffer(cx, args.get(0));
  uint64_t poly = 0;
  const bool read = ReadPoly(cx, args.get(1), &poly);
  if (Ending(cx)) return false;
  if (!read) return Abort(cx, kMsgBadPoly);
  Instance& in = Instance::Of(cx);
  std::span<const uint8_t> data = BytesOrNone(cx, args.get(0));
  if (Ending(cx)) return false;
  double result = 0;
  if constexpr (sizeof(T) == 2) {
    result = crc::Checksum16(in.crc16.Get(static_cast<uint16_t>(poly)), data);
  } else if constexpr (sizeof(T) == 4) {
    result = crc::Checksum32(in.crc32.Get(static_cast<uint32_t>(poly)), data);
  } else {
    result = static_cast<double>(crc::Checksum64(in.crc64.Get(poly), data));
  }
  args.rval().setNumber(result);
  return true;
}

bool ChecksumModbus(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  const bool buffer = IsBuffer(cx, args.get(0));
  if (Ending(cx)) return false;
  if (!buffer) return NotBuffer(cx, args.get(0));
  std::span<const uint8_t> data = BytesOrNone(cx, args.get(0));
  if (Ending(cx)) return false;
  args.rval().setNumber(static_cast<double>(crc::Modbus(data)));
  return true;
}

bool DefineObject(JSContext* cx, JS::HandleObject global, const char* name,
                  const JSFunctionSpec* fns) {
  JS::RootedObject obj(cx, JS_NewPlainObject(cx));
  if (!obj || !JS_DefineFunctions(cx, obj, fns)) return false;
  JS::RootedValue v(cx, JS::ObjectValue(*obj));
  return JS_SetProperty(cx, global, name, v);
}

}  // namespace

bool InstallRequire(JSContext* cx, JS::HandleObject global) {
  JS::CompileOptions opts(cx);
  opts.setFileAndLine("require", 1);
  JS::SourceText<mozilla::Utf8Unit> src;
  if (!src.init(cx, kLoader, sizeof(kLoader) - 1, JS::SourceOwnership::Borrowed)) return false;
  JS::RootedValue factory(cx);
  if (!JS::Evaluate(cx, opts, src, &factory)) return false;
  JSFunction* exists = JS_NewFunction(cx, FileExists, 1, 0, "exists");
  if (!exists) return false;
  JS::RootedValue exists_v(cx, JS::ObjectValue(*JS_GetFunctionObject(exists)));
  JSFunction* load = JS_NewFunction(cx, FileLoad, 2, 0, "load");
  if (!load) return false;
  JS::RootedValue load_v(cx, JS::ObjectValue(*JS_GetFunctionObject(load)));
  JS::RootedValueArray<2> argv(cx);
  argv[0].set(exists_v);
  argv[1].set(load_v);
  JS::RootedValue require(cx);
  if (!JS::Call(cx, JS::UndefinedHandleValue, factory, argv, &require)) return false;
  return JS_SetProperty(cx, global, "require", require);
}

bool InstallConsole(JSContext* cx, JS::HandleObject global) {
  static const JSFunctionSpec kConsole[] = {
      JS_FN("log", LogAt<logger::Level::kInfo>, 0, JSPROP_ENUMERATE),
      JS_FN("info", LogAt<logger::Level::kInfo>, 0, JSPROP_ENUMERATE),
      JS_FN("warn", LogAt<logger::Level::kWarn>, 0, JSPROP_ENUMERATE),
      JS_FN("error", LogAt<logger::Level::kError>, 0, JSPROP_ENUMERATE),
      JS_FN("debug", LogAt<logger::Level::kDebug>, 0, JSPROP_ENUMERATE),
      JS_FS_END};
  return DefineObject(cx, global, "console", kConsole);
}

bool InstallServiceObjects(JSContext* cx, JS::HandleObject global) {
  static const JSFunctionSpec kLib[] = {JS_FN("SleepMill", SleepMill, 1, JSPROP_ENUMERATE),
                                        JS_FS_END};
  static const JSFunctionSpec kLog[] = {
      JS_FN("Debug", LogAt<logger::Level::kDebug>, 0, JSPROP_ENUMERATE),
      JS_FN("Info", LogAt<logger::Level::kInfo>, 0, JSPROP_ENUMERATE),
      JS_FN("Warn", LogAt<logger::Level::kWarn>, 0, JSPROP_ENUMERATE),
      JS_FN("Error", LogAt<logger::Level::kError>, 0, JSPROP_ENUMERATE),
      JS_FS_END};
  return DefineObject(cx, global, "apilib", kLib) && DefineObject(cx, global, "logger", kLog);
}

Error AttachCrc(JSContext* cx, JS::HandleObject global) {
  JS::RootedObject obj(cx, JS_NewPlainObject(cx));
  JS::RootedValue v(cx);
  if (obj) v.setObject(*obj);
  if (!obj || !JS_SetProperty(cx, global, "crc", v)) {
    return errors::New(engine::TakeExceptionText(cx));
  }
  struct Fn {
    const char* name;
    JSNative native;
    unsigned nargs;
  };
  const Fn fns[] = {{"checksum16", ChecksumN<uint16_t>, 2},
                    {"checksum32", ChecksumN<uint32_t>, 2},
                    {"checksum64", ChecksumN<uint64_t>, 2},
                    {"checksumModbus", ChecksumModbus, 1}};
  for (const auto& f : fns) {
    if (!JS_DefineFunction(cx, obj, f.name, f.native, f.nargs, JSPROP_ENUMERATE)) {
      return errors::Errorf(kMsgAttachCrc, f.name, errors::New(engine::TakeExceptionText(cx)));
    }
  }
  return Error();
}

size_t HeldBytes(JSContext* cx) {
  const Instance& in = Instance::Of(cx);
  return alloc::Held(in.account) + Apart(cx);
}

size_t Apart(JSContext* cx) {
  const Instance& in = Instance::Of(cx);
  return size_t{JS_GetGCParameter(cx, JSGC_BYTES)} + in.crc16.Bytes() + in.crc32.Bytes() +
         in.crc64.Bytes();
}

bool OverMemory(JSContext* cx) {
  Instance& in = Instance::Of(cx);
  in.measure.store(false);
  size_t apart = Apart(cx);
  // The allocations that come next may take what the heap and the tables leave of the cap.
  alloc::SetOthers(in.account, apart);
  if (in.memory_cap == 0) return false;
  if (!alloc::Over(in.account) && alloc::Held(in.account) + apart <= in.memory_cap) return false;
  // The count holds garbage too until a collection frees it: what is still reachable decides.
  // The second collection waits out what the first left the helper threads to free.
  JS_GC(cx);
  JS_GC(cx);
  alloc::ClearOver(in.account);
  apart = Apart(cx);
  alloc::SetOthers(in.account, apart);
  if (alloc::Held(in.account) + apart <= in.memory_cap) return false;
  in.out_of_memory = true;
  return true;
}

bool OnInterrupt(JSContext* cx) {
  Instance& in = Instance::Of(cx);
  if (in.Stopping() == StopReason::kNone) {
    // An out-of-memory the script caught ends it all the same; an allocation past the cap, a
    // collection or the run's timer asked for a look.
    return !in.out_of_memory && !OverMemory(cx);
  }
  in.interrupted = true;
  // Asked again, so that every later check fails too: a frame that reaches its next check
  // only after an error the script catches (over-recursion) ends there as well.
  JS_RequestInterruptCallback(cx);
  return false;
}

}  // namespace velqor::jsrun::detail
