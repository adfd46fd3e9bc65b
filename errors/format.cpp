/*
 * Formats printf-style text from an array of typed arguments. FormatV scans the format once,
 * gathers flags, width, precision and verb into a Spec, has ValueText render the next argument by
 * its kind, and pads the result afterwards. Floating-point values pass through FloatText to
 * FormatFloat, which either asks to_chars for a fixed precision or lays out the shortest digits
 * itself. A missing verb, a missing argument or a surplus one does not stop the work but leaves a
 * marker in the output.
 */
#include "errors/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "errors/text.h"

namespace velqor {

namespace {

// Shortest scientific digits of v: "d[.ddd]e±XX" from to_chars, split into digits and exponent.
void ShortestDigits(double v, std::string& digits, int& exp10) {
  // Expects a finite, non-negative v, which FormatFloat ensures: infinity and NaN have no 'e' to
  // split at. Without a precision to_chars writes the fewest digits that read back as v, so 1234.5
  // gives "1.2345e+03", split into digits "12345" and exp10 3.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  size_t e = s.find('e');
  digits.clear();
  for (size_t i = 0; i < e; ++i) {
    if (s[i] >= '0' && s[i] <= '9') digits.push_back(s[i]);
  }
  exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
}

// A single digit gets no point and the exponent has at least two digits: "12345" with 3 gives
// "1.2345e+03", "1" with 6 gives "1e+06".
std::string ExpText(const std::string& digits, int exp10, bool neg) {
  std::string out = neg ? "-" : "";
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1, std::string::npos);
  }
  out += 'e';
  out += exp10 < 0 ? '-' : '+';
  int a = std::abs(exp10);
  if (a < 10) out += '0';
  out += std::to_string(a);
  return out;
}

std::string FixedText(const std::string& digits, int exp10, bool neg) {
  std::string out = neg ? "-" : "";
  // Three layouts follow from dp: "5" with exponent -3 has dp -2 and gives "0.005"; "12" with 3
  // has dp 4 and is filled up to "1200"; "12345" with 3 is split into "1234.5".
  int dp = exp10 + 1;  // digits before the point
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (static_cast<size_t>(dp) >= digits.size()) {
    out += digits;
    out.append(dp - digits.size(), '0');
  } else {
    out.append(digits, 0, dp);
    out += '.';
    out.append(digits, dp, std::string::npos);
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) text::AppendQuotedByte(out, c);
  out += '"';
  return out;
}

struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  // -1 means not given, which for the precision differs from 0.
  int width = -1, prec = -1;
  char verb = 'v';
};

std::string IntText(const FormatArg& a, int base, bool upper) {
  // Base 2 needs the most room, 64 digits for a 64-bit value.
  char buf[80];
  bool neg = a.kind == FormatArg::Kind::kInt && a.i < 0;
  // Negating the smallest int64 would overflow, so 1 is added before the negation and again after
  // the cast: -2^63 becomes 2^63 - 1, then 2^63. The sign is put back at the end, so -255 in hex
  // is "-ff".
  uint64_t mag = a.kind == FormatArg::Kind::kUint ? a.u
                 : neg ? static_cast<uint64_t>(-(a.i + 1)) + 1
                       : static_cast<uint64_t>(a.i);
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string s(buf, r.ptr);
  if (upper) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return neg ? "-" + s : s;
}

std::string FloatText(double d, const Spec& sp) {
  char verb = sp.verb == 'v' ? 'g' : sp.verb;
  // %v ignores a given precision and uses the shortest form; %g without one does too, while %f and
  // %e default to 6 digits. So 3.0 is "3" under %v and "3.000000" under %f.
  std::string s = FormatFloat(d, verb == 'G' ? 'g' : verb == 'E' ? 'e' : verb,
                              sp.verb == 'v' ? -1 : (sp.prec >= 0 ? sp.prec : (verb == 'g' || verb == 'G' ? -1 : 6)));
  // Under %+v the flag asks for field names, not for a sign.
  if (sp.plus && sp.verb != 'v' && !s.empty() && s[0] != '-' && s[0] != '+') s = "+" + s;
  if (verb == 'E' || verb == 'G') {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

std::string JsonText(const nlohmann::json& j) {
  // Bytes that are not valid UTF-8 are replaced, where dump's default would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The kind is looked at before the verb, and a verb without a case of its own for that kind falls
// through to the kind's plain text; a string under %d is shown as it is.
std::string ValueText(const FormatArg& a, const Spec& sp) {
  using K = FormatArg::Kind;
  switch (a.kind) {
    case K::kNil: return "<nil>";
    case K::kBool: return a.b ? "true" : "false";
    case K::kInt:
    case K::kUint: {
      if (sp.verb == 'x' || sp.verb == 'X') return IntText(a, 16, sp.verb == 'X');
      if (sp.verb == 'o') return IntText(a, 8, false);
      if (sp.verb == 'b') return IntText(a, 2, false);
      if (sp.verb == 'c') {
        std::string out;
        text::AppendRune(out, static_cast<uint32_t>(a.kind == K::kInt ? a.i : a.u));
        return out;
      }
      if (sp.verb == 'f' || sp.verb == 'e' || sp.verb == 'g') {
        return FloatText(a.kind == K::kInt ? static_cast<double>(a.i) : static_cast<double>(a.u), sp);
      }
      std::string s = IntText(a, 10, false);
      // As with floats, the plus under %+v is not a request for a sign: 5 is "+5" under %+d but
      // "5" under %+v.
      if (sp.plus && sp.verb != 'v' && s[0] != '-') s = "+" + s;
      return s;
    }
    case K::kChar: {
      if (sp.verb == 'd') return std::to_string(a.i);
      return std::string(1, static_cast<char>(a.i));
    }
    case K::kDouble: return FloatText(a.d, sp);
    case K::kString: {
      if (sp.verb == 'q') return Quote(a.s);
      if (sp.verb == 'x' || sp.verb == 'X') {
        std::string out;
        char b[4];
        // Unsigned bytes keep values above 127 from being sign-extended; each byte gives two
        // digits, so "é" becomes "c3a9".
        for (unsigned char c : a.s) {
          std::snprintf(b, sizeof b, sp.verb == 'x' ? "%02x" : "%02X", c);
          out += b;
        }
        return out;
      }
      std::string s(a.s);
      if (sp.prec >= 0) {
        // Precision truncates to that many characters (runes).
        size_t runes = 0, i = 0;
        // Only a byte that starts a character is counted, and the cut falls on such a byte, so no
        // character is split: "%.2s" of "aéz" stops at 'z' and keeps "aé".
        for (; i < s.size(); ++i) {
          if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (runes == static_cast<size_t>(sp.prec)) break;
            ++runes;
          }
        }
        s.resize(i);
      }
      return s;
    }
    case K::kError: {
      std::string s = a.err->Text();
      // A captured stack begins with a newline, so it follows the text directly; without one
      // nothing is added.
      if (sp.verb == 'v' && sp.plus) s += a.err->Stack();
      if (sp.verb == 'q') return Quote(s);
      return s;
    }
    case K::kJson: {
      // A top-level string is shown without quotes. Under %q it goes on to JsonText, which quotes
      // and escapes it, as it does strings nested in other values.
      if (a.js->is_string() && sp.verb != 'q') return a.js->get<std::string>();
      // Keeps floats in the same form as plain doubles: 3.0 reads "3" here, where dump would write
      // "3.0".
      if (a.js->is_number_float()) return FloatText(a.js->get<double>(), sp);
      return JsonText(*a.js);
    }
  }
  return {};
}

}  // namespace

std::string FormatFloat(double v, char fmt, int precision) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // signbit also sees the sign of negative zero, which a comparison with 0 would miss.
  bool neg = std::signbit(v);
  double a = std::fabs(v);
  if (precision >= 0) {
    // The largest doubles have 309 digits before the point in fixed form, which leaves about 200
    // for the precision. When the text does not fit, to_chars reports an error and std::to_string
    // supplies the result.
    char buf[512];
    std::chars_format f = fmt == 'f'   ? std::chars_format::fixed
                          : fmt == 'e' ? std::chars_format::scientific
                                       : std::chars_format::general;
    auto r = std::to_chars(buf, buf + sizeof buf, v, f, precision);
    if (r.ec != std::errc()) return std::to_string(v);
    return std::string(buf, r.ptr);
  }
  std::string digits;
  int exp10 = 0;
  if (a == 0) {
    digits = "0";
    exp10 = 0;
  } else {
    ShortestDigits(a, digits, exp10);
  }
  switch (fmt) {
    case 'e': return ExpText(digits, exp10, neg);
    case 'f': return FixedText(digits, exp10, neg);
    // 123456 has exponent 5 and stays as it is, 1234567 becomes "1.234567e+06"; 0.0001 stays
    // fixed, 0.00001 becomes "1e-05".
    default:
      // The shortest general form switches to the exponent from 1e+06 on and below 1e-04.
      if (exp10 < -4 || exp10 >= 6) return ExpText(digits, exp10, neg);
      return FixedText(digits, exp10, neg);
  }
}

std::string FormatV(std::string_view format, const FormatArg* args, size_t n) {
  std::string out;
  out.reserve(format.size() + 16 * n);
  size_t argi = 0;
  size_t i = 0;
  while (i < format.size()) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // Flags come in any order, and a zero counts as a flag only before the width starts: "%08d"
    // sets zero and width 8, while in "%10d" the loop stops at the 1 and the 0 belongs to the
    // width.
    for (; i < format.size(); ++i) {
      char c = format[i];
      if (c == '-') sp.minus = true;
      else if (c == '+') sp.plus = true;
      else if (c == '#') sp.sharp = true;
      else if (c == ' ') sp.space = true;
      else if (c == '0') sp.zero = true;
      else break;
    }
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (format[i] - '0');
      ++i;
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A point without digits after it means precision 0, not the default.
      sp.prec = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        sp.prec = sp.prec * 10 + (format[i] - '0');
        ++i;
      }
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = format[i++];
    // A literal percent sign uses up no argument.
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= n) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = args[argi++];
    std::string shown = ValueText(a, sp);
    // The width counts characters, not bytes: "用户" has length 2, though it takes 6 bytes.
    size_t len = text::RuneCount(shown);
    if (sp.width > 0 && len < static_cast<size_t>(sp.width)) {
      size_t pad = sp.width - len;
      bool numeric = a.kind == FormatArg::Kind::kInt || a.kind == FormatArg::Kind::kUint ||
                     a.kind == FormatArg::Kind::kDouble;
      if (sp.minus) {
        shown.append(pad, ' ');
      } else if (sp.zero && numeric) {
        // Zeros go in after a sign, so "%06d" of -42 gives "-00042". With the minus flag the zero
        // flag has no effect, and text is padded with spaces.
        size_t at = (!shown.empty() && (shown[0] == '-' || shown[0] == '+')) ? 1 : 0;
        shown.insert(at, pad, '0');
      } else {
        shown.insert(0, pad, ' ');
      }
    }
    out += shown;
  }
  // Arguments left over are listed as under %v: the format "a" with 1 and 2 gives "a%!(EXTRA 1,
  // 2)".
  if (argi < n) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < n; ++k) {
      if (k > argi) out += ", ";
      out += ValueText(args[k], Spec{});
    }
    out += ")";
  }
  return out;
}

}  // namespace velqor
