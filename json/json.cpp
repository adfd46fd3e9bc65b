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
      v[c] = (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80);
    }
  }
};
constexpr EscapeTable kEscape;

template <class F>
void AppendFloat(std::string& out, F v, Error& err) {
  if (std::isnan(v) || std::isinf(v)) {
    if (!err) {
      err = errors::New("json: unsupported value: " + FormatFloat(static_cast<double>(v), 'g', -1));
    }
    out += "null";
    return;
  }
  F a = std::fabs(v);
  bool exp = a != 0 && (a < static_cast<F>(1e-6) || a >= static_cast<F>(1e21));
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = r.ptr - buf;
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // e-07 is written e-7
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

}  // namespace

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
    if (len == 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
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
  if (secs > t) secs -= seconds(1);
  LocalClock c{};
  c.nanos = duration_cast<nanoseconds>(t - secs).count();
  time_t tt = system_clock::to_time_t(secs);
  localtime_r(&tt, &c.tm);
  return c;
}

std::string FormatRFC3339Nano(TimePoint t) {
  auto [tm, nanos] = SplitLocal(t);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char z[48];
    std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                  (std::labs(off) % 3600) / 60);
    out += z;
  }
  return out;
}

bool ParseRFC3339(std::string_view s, TimePoint& out) {
  auto num = [&](size_t at, size_t len, int& v) { return text::FixedDigits(s, at, len, v); };
  int Y, M, D, h, m, sec;
  if (s.size() < 20 || !num(0, 4, Y) || s[4] != '-' || !num(5, 2, M) || s[7] != '-' ||
      !num(8, 2, D) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' ||
      !num(14, 2, m) || s[16] != ':' || !num(17, 2, sec)) {
    return false;
  }
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 59) return false;
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (i == start) return false;
    for (; digits < 9; ++digits) nanos *= 10;
  }
  if (i >= s.size()) return false;
  int64_t offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om)) {
      return false;
    }
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  if (i != s.size()) return false;
  // Days from the civil date (proleptic Gregorian).
  int y = Y - (M <= 2);
  int era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = static_cast<int64_t>(era) * 146097 + static_cast<int64_t>(doe) - 719468;
  int64_t epoch = days * 86400 + h * 3600 + m * 60 + sec - offset;
  out = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(epoch) + std::chrono::nanoseconds(nanos)));
  return true;
}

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
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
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
  return std::move(e.out);
}

Result<nlohmann::json> ParseDynamic(std::string_view text) {
  nlohmann::json j;
  VELQOR_RETURN_IF_ERROR(Unmarshal(text, j));
  return j;
}

}  // namespace velqor::json
