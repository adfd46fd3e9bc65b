/*
 * Converts between bytes and their text forms: UTF-8 sequences, quoted escapes, hex, percent
 * escapes and ASCII case. The functions keep no state, and the appending ones add to the caller's
 * string without clearing it. AppendHexByte serves both EncodeHex and the quoted escapes, while
 * HexDigit does the reverse step for PercentDecode.
 */
#include "errors/text.h"

namespace velqor::text {

size_t RuneLen(std::string_view s, size_t i, uint32_t* rune) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    if (rune) *rune = c;
    return 1;
  }
  size_t n;
  uint32_t min;
  // The high bits of the lead byte give the length n, and min is the smallest code point that
  // needs that many bytes.
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  // Must precede the loop, which reads up to s[i + n - 1].
  if (i + n > s.size()) return 0;
  // The mask keeps the payload bits of the lead byte. For E4 B8 AD, n is 3 and the mask 0x0F,
  // leaving 4; adding six bits from each later byte gives 0x4E2D.
  uint32_t r = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    r = (r << 6) | (cc & 0x3F);
  }
  // C0 AF decodes to 0x2F, below the two-byte minimum 0x80, so it is refused as overlong.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  if (rune) *rune = r;
  return n;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void AppendRune(std::string& out, uint32_t r) {
  // Replacing first lets the branches below encode U+FFFD like any other three-byte value.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

void AppendQuotedByte(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      // c is unsigned, so UTF-8 bytes from 0x80 up don't compare as negative and fall under 0x20.
      if (c < 0x20 || c == 0x7f) {
        out += "\\x";
        AppendHexByte(out, c);
      } else {
        out += static_cast<char>(c);
      }
  }
}

bool FixedDigits(std::string_view s, size_t at, size_t len, int& v) {
  if (at + len > s.size()) return false;
  // When a non-digit stops the loop, v keeps the digits read so far, so use it only after true. Up
  // to nine digits are sure to fit a 32-bit int.
  v = 0;
  for (size_t i = at; i < at + len; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendHexByte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

std::string EncodeHex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) AppendHexByte(out, c);
  return out;
}

std::string PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits, and the loop steps past the percent sign. Decoded bytes aren't
        // read again: "%2541" becomes "%41", not "A".
        i += 2;
        continue;
      }
    }
    out += plus_is_space && s[i] == '+' ? ' ' : s[i];
  }
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLowerByte(c);
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLowerByte(a[i]) != AsciiLowerByte(b[i])) return false;
  }
  return true;
}

}  // namespace velqor::text
