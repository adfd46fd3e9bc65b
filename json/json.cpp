/*
 * Holds the parts of the codec that need no templates: escaping, number and Base64 text, dynamic
 * values, fault messages, local time splitting and indenting. Encoding appends to one output
 * string and carries on after a fault, with the first error kept beside it, so callers must check
 * the error before using the text. Both the quoting of strings and the repair of raw text walk
 * UTF-8 with text::RuneLen, where length 0 marks a byte that starts no valid sequence.
 */
#include "json/json.h"

#include <time.h>

#include <cstring>

#include "errors/format.h"
#include "errors/text.h"

namespace velqor::json {

namespace {

// 0: copy as is; 1: needs an escape or a closer look (non-ASCII).
struct EscapeTable {
  unsigned char v[256];
  constexpr EscapeTable() : v() {
    for (int c = 0; c < 256; ++c) {
      // Every non-ASCII byte is flagged, since only decoding shows whether it is invalid or begins
      // U+2028 or U+2029.
      v[c] = (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80);
    }
  }
};
constexpr EscapeTable kEscape;

// Formats in the type F itself, so a float 0.1 is written 0.1 and not with the extra digits it
// would gain as a double.
template <class F>
void AppendFloat(std::string& out, F v, Error& err) {
  if (std::isnan(v) || std::isinf(v)) {
    if (!err) {
      err = errors::New("json: unsupported value: " + FormatFloat(static_cast<double>(v), 'g', -1));
    }
    // Keeps the output well formed while encoding goes on; the recorded error is what makes the
    // call fail.
    out += "null";
    return;
  }
  F a = std::fabs(v);
  // Zero is excluded because it would otherwise fall under the 1e-6 limit. The limits also bound
  // the fixed form to 21 integer digits, so 64 bytes are enough.
  bool exp = a != 0 && (a < static_cast<F>(1e-6) || a >= static_cast<F>(1e21));
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = r.ptr - buf;
  // to_chars writes at least two exponent digits: 1e-07 has n = 5 and becomes 1e-7 with n = 4,
  // while 1e-10 is left alone. Positive exponents start at 21 and need no trimming.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // e-07 is written e-7
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

}  // namespace

namespace {
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The uint8_t casts matter where char is signed: 0xff would otherwise extend to all ones and
    // spoil the other bytes.
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kBase64Alphabet[(v >> shift) & 63];
  }
  // One or two bytes remain. For "f" (0x66) v is 0x660000, whose top sextets 25 and 32 give Z and
  // g, then two padding signs.
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Builds the result aside and assigns out only on success, so a refused text leaves out unchanged.
// Empty text decodes to no bytes.
bool DecodeBase64(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0) return false;
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      const char* at = c == '=' ? nullptr : std::strchr(kBase64Alphabet, c);
      if (c == '=') {
        // Padding only at the end, in the last two places.
        if (i + 4 != text.size() || k < 2) return false;
        ++pad;
      } else if (!at || c == '\0' || pad > 0) {
        return false;
      }
      // Padding shifts in six zero bits, which keeps the real bytes at the same places for the
      // lines below.
      v = (v << 6) | (at ? static_cast<uint32_t>(at - kBase64Alphabet) : 0);
    }
    bytes += static_cast<char>((v >> 16) & 0xff);
    if (pad < 2) bytes += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) bytes += static_cast<char>(v & 0xff);
  }
  out = std::move(bytes);
  return true;
}

// Bytes from start to i are a pending run that needs no change. It is flushed only when an escape
// interrupts it, and start must then move past the replaced bytes or they would be written twice.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kEscape.v[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          text::AppendHexByte(out, c);
      }
      ++i;
      start = i;
      continue;
    }
    uint32_t rune = 0;
    size_t len = text::RuneLen(s, i, &rune);
    // Only one byte is skipped, so each bad byte gets its own replacement and the next one is
    // examined afresh.
    if (len == 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    // Both are legal in JSON strings but were line terminators inside JavaScript string literals
    // before ES2019.
    if (rune == 0x2028 || rune == 0x2029) {
      out.append(s.data() + start, i - start);
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(s.data() + start, n - start);
  out += '"';
}

std::string ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  if (i == s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  // A replaced byte grows from one to three, so the 8 spare bytes cover four replacements before
  // the string must grow.
  out.reserve(s.size() + 8);
  while (i < s.size()) {
    size_t len = text::RuneLen(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  return out;
}

void Encoder::Double(double v) { AppendFloat(out, v, err); }
void Encoder::Float(float v) { AppendFloat(out, v, err); }
void Encoder::String(std::string_view s) { AppendQuoted(out, s); }

void Encoder::Dynamic(const nlohmann::json& j) {
  using V = nlohmann::json::value_t;
  switch (j.type()) {
    case V::null:
    case V::discarded: Null(); return;
    case V::boolean: Bool(j.get<bool>()); return;
    case V::number_integer: Int(j.get<int64_t>()); return;
    // Kept apart from the signed case so that values above the int64_t maximum survive.
    case V::number_unsigned: Int(j.get<uint64_t>()); return;
    case V::number_float: Double(j.get<double>()); return;
    case V::string: String(j.get_ref<const std::string&>()); return;
    case V::array: {
      out += '[';
      bool first = true;
      for (const auto& x : j) {
        if (!first) out += ',';
        first = false;
        Dynamic(x);
      }
      out += ']';
      return;
    }
    case V::object: {
      out += '{';
      bool first = true;
      // The default object_t is a std::map, so keys come out in ascending order without sorting.
      for (const auto& [k, x] : j.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        AppendQuoted(out, k);
        out += ':';
        Dynamic(x);
      }
      out += '}';
      return;
    }
    case V::binary:
      Fail(errors::New("json: unsupported type: binary"));
      Null();
      return;
  }
}

// Only the first fault is kept, as decoding continues with the other members. The longer message
// needs both names; a fault in a bare value or list outside any record has no path and takes the
// shorter one.
void DecodeState::TypeError(std::string_view value_kind, std::string_view type_name) {
  if (err) return;
  if (!record.empty() && !path.empty()) {
    err = errors::New(Sprintf("json: cannot unmarshal %s into Go struct field %s.%s of type %s",
                              value_kind, record, path, type_name));
  } else {
    err = errors::New(
        Sprintf("json: cannot unmarshal %s into Go value of type %s", value_kind, type_name));
  }
}

LocalClock SplitLocal(TimePoint t) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  // The cast truncates toward zero. At -0.5 s it gives 0, which is later than t, so stepping back
  // to -1 leaves nanos at 500000000 instead of negative.
  if (secs > t) secs -= seconds(1);
  LocalClock c{};
  c.nanos = duration_cast<nanoseconds>(t - secs).count();
  time_t tt = system_clock::to_time_t(secs);
  localtime_r(&tt, &c.tm);
  return c;
}


// Tracks only strings and brackets, without validating, so the text must already be valid JSON.
// The prefix goes on each line after the first.
std::string Indent(std::string_view text, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(text.size() * 2);
  int depth = 0;
  bool in_string = false;
  bool need_indent = false;  // after an opening bracket, before its first element
  auto newline = [&] {
    out += '\n';
    out += prefix;
    for (int k = 0; k < depth; ++k) out += indent;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      out += c;
      // Copies the escaped character together with its backslash, so that \" does not end the
      // string.
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // The line break after an opening bracket waits until an element appears. In {"a":[]} the
    // quote triggers it for the object, while [] closes with need_indent still set and stays
    // together.
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        need_indent = true;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // empty container stays on one line
        } else {
          --depth;
          newline();
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

Result<std::string> MarshalDynamic(const nlohmann::json& j) {
  Encoder e;
  e.Dynamic(j);
  if (e.err) return e.err;
  // A member of a local is not moved implicitly on return, so without std::move the text would be
  // copied.
  return std::move(e.out);
}

// Goes through Unmarshal rather than the nlohmann parser, so the codec's own reader decides what
// is accepted and how numbers are stored.
Result<nlohmann::json> ParseDynamic(std::string_view text) {
  nlohmann::json j;
  VELQOR_RETURN_IF_ERROR(Unmarshal(text, j));
  return j;
}

}  // namespace velqor::json
