#include "jsrun/convert.h"

#include <cmath>
#include <ctime>
#include <memory>

#include "errors/format.h"
#include "jsrun/jsrun.h"

namespace velqor::jsrun {
namespace {

constexpr int kMaxDepth = 200;

std::string Base64(const uint8_t* p, size_t n) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < n; i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < n) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (i + 1 < n) v |= uint32_t{p[i + 1]} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

nlohmann::json Number(double d) {
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2233720368547758e18) {
    return static_cast<int64_t>(d);
  }
  return d;
}

std::string DateText(double ms) {
  if (!std::isfinite(ms)) return "";
  auto secs = static_cast<int64_t>(std::floor(ms / 1000));
  auto frac = static_cast<int>(ms - static_cast<double>(secs) * 1000);
  time_t t = static_cast<time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac > 0) {
    std::string f = Sprintf("%03d", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

// What one export may still produce, and how it ends past that: a bound on a single
// conversion's size, like a message's largest size, not a count that holders share (no key, no
// lock, nothing given back), so it is no base Budget.
struct ExportLimit {
  size_t left;
  bool* over;  // null: past the budget is an out-of-memory
  uint32_t steps = 0;
};

// Takes n bytes of the export's budget; past it the result counts as out of memory, or as cut
// where the caller asked so.
bool Charge(JSContext* cx, ExportLimit& b, size_t n) {
  if (n > b.left) {
    if (b.over) {
      *b.over = true;
    } else {
      JS_ReportOutOfMemory(cx);
    }
    b.left = 0;
    return false;
  }
  b.left -= n;
  return true;
}

// A member of a long list: the limit is looked at every so often, as script would.
bool Step(JSContext* cx, ExportLimit& b) {
  return (++b.steps & 1023) != 0 || JS_CheckForInterrupt(cx);
}

// A text within the budget: the length first, then only as many bytes as are left.
bool ExportText(JSContext* cx, JSString* s, ExportLimit& b, std::string* out) {
  const size_t length = JS_GetStringLength(s);
  if (length > b.left) return Charge(cx, b, length);
  bool whole = false;
  *out = Utf8Prefix(cx, s, b.left, &whole);
  if (!whole) return Charge(cx, b, b.left + 1);
  return Charge(cx, b, out->size());
}

bool ExportAt(JSContext* cx, JS::HandleValue v, nlohmann::json& out, int depth, ExportLimit& left) {
  if (v.isUndefined() || v.isNull() || v.isSymbol()) {
    out = nullptr;
    return true;
  }
  if (v.isBoolean()) {
    out = v.toBoolean();
    return true;
  }
  if (v.isInt32()) {
    out = int64_t{v.toInt32()};
    return true;
  }
  if (v.isDouble()) {
    out = Number(v.toDouble());
    return true;
  }
  if (v.isString()) {
    std::string text;
    if (!ExportText(cx, v.toString(), left, &text)) return false;
    out = std::move(text);
    return true;
  }
  if (v.isBigInt()) {
    out = Number(JS::BigIntToNumber(v.toBigInt()));
    return true;
  }
  if (!v.isObject()) {
    out = nullptr;
    return true;
  }
  if (depth > kMaxDepth) {
    JS_ReportErrorASCII(cx, "the result nests more than %d levels deep", kMaxDepth);
    return false;
  }
  JS::RootedObject obj(cx, &v.toObject());
  if (JS::IsCallable(obj)) {
    out = nullptr;
    return true;
  }
  bool is_date = false;
  if (!JS::ObjectIsDate(cx, obj, &is_date)) return false;
  if (is_date) {
    double ms = 0;
    if (!js::DateGetMsecSinceEpoch(cx, obj, &ms)) return false;
    out = std::isfinite(ms) ? nlohmann::json(DateText(ms)) : nlohmann::json(nullptr);
    return true;
  }
  // A boxed text or number is its value: its characters are no members to list one by one.
  js::ESClass cls = js::ESClass::Other;
  if (!JS::GetBuiltinClass(cx, obj, &cls)) return false;
  if (cls == js::ESClass::String || cls == js::ESClass::Number || cls == js::ESClass::Boolean) {
    JS::RootedValue prim(cx);
    if (!JS::ToPrimitive(cx, obj, JSTYPE_UNDEFINED, &prim) || prim.isObject()) return false;
    return ExportAt(cx, prim, out, depth + 1, left);
  }
  JSObject* unwrapped = obj;
  if (JS::IsArrayBufferObject(unwrapped)) {
    bool shared = false;
    JS::AutoCheckCannotGC nogc;
    const size_t n = JS::GetArrayBufferByteLength(unwrapped);
    if (!Charge(cx, left, n)) return false;
    const uint8_t* p = JS::GetArrayBufferData(unwrapped, &shared, nogc);
    out = Base64(p, n);
    return true;
  }
  if (JS_IsTypedArrayObject(unwrapped)) {
    auto type = JS_GetArrayBufferViewType(unwrapped);
    if (type == js::Scalar::Uint8 || type == js::Scalar::Uint8Clamped) {
      bool shared = false;
      JS::AutoCheckCannotGC nogc;
      const size_t n = JS_GetArrayBufferViewByteLength(unwrapped);
      if (!Charge(cx, left, n)) return false;
      const auto* p = static_cast<const uint8_t*>(JS_GetArrayBufferViewData(unwrapped, &shared, nogc));
      out = Base64(p, n);
      return true;
    }
  }
  bool is_array = false;
  if (!JS::IsArrayObject(cx, obj, &is_array)) return false;
  if (is_array || JS_IsTypedArrayObject(unwrapped)) {
    uint32_t n = 0;
    if (is_array) {
      if (!JS::GetArrayLength(cx, obj, &n)) return false;
    } else {
      n = static_cast<uint32_t>(JS_GetTypedArrayLength(unwrapped));
    }
    out = nlohmann::json::array();
    JS::RootedValue elem(cx);
    for (uint32_t i = 0; i < n; ++i) {
      if (!JS_GetElement(cx, obj, i, &elem)) return false;
      nlohmann::json e;
      if (!Step(cx, left) || !Charge(cx, left, sizeof(nlohmann::json)) ||
          !ExportAt(cx, elem, e, depth + 1, left)) {
        return false;
      }
      out.push_back(std::move(e));
    }
    return true;
  }
  JS::Rooted<JS::IdVector> ids(cx, JS::IdVector(cx));
  if (!JS_Enumerate(cx, obj, &ids)) return false;
  out = nlohmann::json::object();
  JS::RootedValue key(cx);
  JS::RootedValue prop(cx);
  JS::RootedId id(cx);
  for (size_t i = 0; i < ids.length(); ++i) {
    id = ids[i];
    if (!Step(cx, left) || !JS_IdToValue(cx, id, &key)) return false;
    JS::RootedString ks(cx, JS::ToString(cx, key));
    if (!ks) return false;
    if (!JS_GetPropertyById(cx, obj, id, &prop)) return false;
    std::string name;
    if (!Charge(cx, left, 2 * sizeof(nlohmann::json)) || !ExportText(cx, ks, left, &name)) return false;
    nlohmann::json e;
    bool ok = ExportAt(cx, prop, e, depth + 1, left);
    out[std::move(name)] = std::move(e);  // what fitted, where the export is cut
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string Utf8Prefix(JSContext* cx, JSString* s, size_t max, bool* whole) {
  const size_t length = JS_GetStringLength(s);
  // A character takes at most three bytes (a pair of surrogates four, for two units). The
  // buffer is left as it comes: only what the encoder writes is read.
  const size_t n = std::min(max, length > SIZE_MAX / 3 ? SIZE_MAX : length * 3);
  std::unique_ptr<char[]> buf(new char[n == 0 ? 1 : n]);
  auto done = JS_EncodeStringToUTF8BufferPartial(cx, s, mozilla::Span<char>(buf.get(), n));
  if (!done) {
    *whole = false;
    return std::string();
  }
  *whole = mozilla::Get<0>(*done) == length;
  return std::string(buf.get(), mozilla::Get<1>(*done));
}

std::string TextOf(JSContext* cx, JSString* s, size_t max) {
  bool whole = false;
  // One byte past the bound tells a text that fits from one that does not.
  std::string text = Utf8Prefix(cx, s, max + 1, &whole);
  if (whole) return Clipped(text, max);
  return ClippedRead(text, max, JS_GetStringLength(s));
}

bool ToScript(JSContext* cx, const nlohmann::json& value, JS::MutableHandleValue out) {
  // The engine's own JSON reader makes the value: one pass, and texts keep every character.
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  JS::RootedString str(cx, JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(text.data(), text.size())));
  if (!str) return false;
  return JS_ParseJSON(cx, str, out);
}

bool Export(JSContext* cx, JS::HandleValue value, nlohmann::json& out, size_t budget, bool* over) {
  ExportLimit b{budget, over};
  return ExportAt(cx, value, out, 0, b);
}

bool ToText(JSContext* cx, JS::HandleValue value, size_t max, std::string* out) {
  if (value.isSymbol()) {
    *out = "Symbol()";
    return true;
  }
  JS::RootedString s(cx, JS::ToString(cx, value));
  if (!s) {
    *out = "[object]";
    if (!JS_IsExceptionPending(cx)) return false;
    JS_ClearPendingException(cx);
    return true;
  }
  *out = TextOf(cx, s, max);
  return true;
}

}  // namespace velqor::jsrun
