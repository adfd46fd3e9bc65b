/*
 * Reads JSON text in one forward pass, with pos_ as the cursor into s_. Callers pull values: a
 * Begin call opens a container, then NextMember or NextElement runs before each value until it
 * returns false, and Finish checks that nothing follows the top-level value. That false means
 * either a normal close or a fault, so loops look at failed_ afterwards. Skip and ReadDynamic are
 * built from the same calls. depth_ and first_stack_ track the open containers, and the first
 * fault stays in error_.
 */
#include "json/reader.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "errors/format.h"
#include "errors/text.h"

namespace velqor::json {

namespace {

constexpr const char kReplacement[] = "\xEF\xBF\xBD";

// A single quote is escaped and a double quote is not, while control characters appear in hex, so
// byte 1 reads '\x01' in a message.
std::string QuoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  unsigned char u = static_cast<unsigned char>(c);
  if (u < 0x20) return Sprintf("'\\x%02x'", static_cast<int>(u));
  return std::string("'") + c + "'";
}

}  // namespace

// Keeps only the first message, because later faults usually follow from it. Returning false lets
// callers write return Fail(...).
bool Reader::Fail(std::string msg) {
  if (!failed_) {
    failed_ = true;
    error_ = std::move(msg);
  }
  return false;
}

// pos_ must stand on the offending character, since the message quotes it. At the end of the input
// there is none to quote, so the message changes.
bool Reader::FailChar(std::string_view context) {
  if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
  return Fail("invalid character " + QuoteChar(s_[pos_]) + " " + std::string(context));
}

bool Reader::Expect(char c, std::string_view context) {
  if (Peek() != c) return FailChar(context);
  ++pos_;
  return true;
}

// On a mismatch pos_ moves to the differing character so that the message names it: "nulx" reports
// 'x' with 'l' expected. Text that stops early, such as "nul", reports the end of input instead.
bool Reader::ReadLiteral(std::string_view word) {
  // The first character is known to match.
  for (size_t k = 0; k < word.size(); ++k) {
    if (pos_ + k >= s_.size()) {
      pos_ = s_.size();
      return Fail("unexpected end of JSON input");
    }
    if (s_[pos_ + k] != word[k]) {
      pos_ += k;
      return FailChar(std::string("in literal ") + std::string(word) + " (expecting " +
                      QuoteChar(word[k]) + ")");
    }
  }
  pos_ += word.size();
  return true;
}

bool Reader::ReadNull() {
  if (Peek() != 'n') return FailChar("looking for beginning of value");
  return ReadLiteral("null");
}

bool Reader::ReadBool(bool& out) {
  char c = Peek();
  if (c == 't') {
    // Set before the word is checked, so out may have changed even when the call returns false.
    out = true;
    return ReadLiteral("true");
  }
  if (c == 'f') {
    out = false;
    return ReadLiteral("false");
  }
  return FailChar("looking for beginning of value");
}

// Checks the grammar only and leaves conversion to the caller, who can then tell 200 from 200.0.
// The literal is a view into the input and must not outlive it.
bool Reader::ReadNumber(std::string_view& literal) {
  SkipWS();
  size_t start = pos_;
  auto digit = [&](size_t i) { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; };
  if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
  if (!digit(pos_)) {
    if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
    // If pos_ has not moved, no value began here, as with "x". If it has, a minus was read first,
    // as in "-x", and the fault lies inside a number.
    return FailChar(pos_ == start ? "looking for beginning of value" : "in numeric literal");
  }
  // A leading zero ends the integer part. "01" yields the literal "0" and leaves the 1 for the
  // next check to reject.
  if (s_[pos_] == '0') {
    ++pos_;
  } else {
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < s_.size() && s_[pos_] == '.') {
    ++pos_;
    if (!digit(pos_)) return FailChar("after decimal point in numeric literal");
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (!digit(pos_)) return FailChar("in exponent of numeric literal");
    while (digit(pos_)) ++pos_;
  }
  literal = s_.substr(start, pos_ - start);
  return true;
}

// Alternates between copying runs of plain ASCII and handling the byte that stopped the run: the
// closing quote, a control character, a multi-byte sequence or an escape. out is cleared first and
// may hold a partial string after a failure.
bool Reader::ReadString(std::string& out) {
  if (Peek() != '"') return FailChar("looking for beginning of value");
  ++pos_;
  out.clear();
  for (;;) {
    // Copy the plain run in one go.
    size_t run = pos_;
    while (run < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[run]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    out.append(s_.data() + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) return FailChar("in string literal");
    if (c >= 0x80) {
      size_t n = text::RuneLen(s_, pos_);
      // Only one byte is consumed per replacement, so decoding resumes at the very next byte and a
      // valid character after a bad byte is not lost.
      if (n == 0) {
        out += kReplacement;
        ++pos_;
      } else {
        out.append(s_.data() + pos_, n);
        pos_ += n;
      }
      continue;
    }
    // Escape.
    ++pos_;
    if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
    char e = s_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hex4 = [&](size_t at, uint32_t& v) {
          if (at + 4 > s_.size()) return false;
          v = 0;
          for (size_t k = 0; k < 4; ++k) {
            int h = text::HexDigit(s_[at + k]);
            if (h < 0) return false;
            v = v * 16 + static_cast<uint32_t>(h);
          }
          return true;
        };
        uint32_t r;
        if (!hex4(pos_, r)) {
          size_t k = pos_;
          while (k < s_.size() && k < pos_ + 4 && text::HexDigit(s_[k]) >= 0) ++k;
          pos_ = k;
          if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
          return FailChar("in \\u hexadecimal character escape");
        }
        pos_ += 4;
        // A high surrogate needs a low one in the escape right after it. For D83D and DE00 the
        // result is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and pos_ skips the 6 characters of
        // the second escape.
        if (r >= 0xD800 && r < 0xDC00) {
          uint32_t lo;
          if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u' &&
              hex4(pos_ + 2, lo) && lo >= 0xDC00 && lo < 0xE000) {
            pos_ += 6;
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
          } else {
            r = 0xFFFD;
          }
        } else if (r >= 0xDC00 && r < 0xE000) {
          r = 0xFFFD;
        }
        text::AppendRune(out, r);
        break;
      }
      default:
        // pos_ is already past the escape letter, so it steps back for the message to quote that
        // letter.
        --pos_;
        return FailChar("in string escape code");
    }
  }
}

bool Reader::BeginObject() {
  if (!Expect('{', "looking for beginning of value")) return false;
  if (depth_ >= kMaxDepth) return Fail("exceeded max depth");
  // The depth check above keeps the index at kMaxDepth or below, so first_stack_ needs kMaxDepth +
  // 1 entries. Slot 0 is not used for a container.
  first_stack_[++depth_] = true;
  return true;
}

// Returns true with key filled and the colon consumed. The caller must then read or skip exactly
// one value before calling again. After a comma a quote is required, so {"a":1,} fails on the
// closing brace.
bool Reader::NextMember(std::string& key) {
  if (failed_) return false;
  char c = Peek();
  if (first_stack_[depth_]) {
    first_stack_[depth_] = false;
    if (c == '}') {
      ++pos_;
      --depth_;
      return false;
    }
    if (c != '"') return FailChar("looking for beginning of object key string");
  } else {
    if (c == '}') {
      ++pos_;
      --depth_;
      return false;
    }
    if (c != ',') return FailChar("after object key:value pair");
    ++pos_;
    if (Peek() != '"') return FailChar("looking for beginning of object key string");
  }
  if (!ReadString(key)) return false;
  return Expect(':', "after object key");
}

bool Reader::BeginArray() {
  if (!Expect('[', "looking for beginning of value")) return false;
  if (depth_ >= kMaxDepth) return Fail("exceeded max depth");
  first_stack_[++depth_] = true;
  return true;
}

bool Reader::NextElement() {
  if (failed_) return false;
  char c = Peek();
  // The flag tells an opening bracket from a finished element. Without it the first element would
  // be expected to follow a comma.
  if (first_stack_[depth_]) {
    first_stack_[depth_] = false;
    if (c == ']') {
      ++pos_;
      --depth_;
      return false;
    }
    return true;
  }
  if (c == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (c != ',') return FailChar("after array element");
  // What follows the comma is not checked here. For [1,] this returns true, and the value reader
  // then rejects the bracket.
  ++pos_;
  return true;
}

// A skipped value is still checked in full, so bad syntax under an unknown key fails the document.
bool Reader::Skip() { return SkipValue(0); }

bool Reader::SkipValue(int) {
  char c = Peek();
  switch (c) {
    case '{': {
      if (!BeginObject()) return false;
      std::string key;
      while (NextMember(key)) {
        if (!SkipValue(0)) return false;
      }
      return !failed_;
    }
    case '[': {
      if (!BeginArray()) return false;
      while (NextElement()) {
        if (!SkipValue(0)) return false;
      }
      return !failed_;
    }
    case '"': {
      std::string tmp;
      return ReadString(tmp);
    }
    case 't':
    case 'f': {
      bool b;
      return ReadBool(b);
    }
    case 'n': return ReadNull();
    // Whatever cannot start another kind of value lands here, including the end of the input, and
    // ReadNumber produces the message for it.
    default: {
      std::string_view lit;
      return ReadNumber(lit);
    }
  }
}

bool Reader::ReadDynamic(nlohmann::json& out) { return Dynamic(out, 0); }

// Builds the tree in place by recursion, with nesting limited by BeginObject and BeginArray. A
// failure can leave out partly filled.
bool Reader::Dynamic(nlohmann::json& out, int) {
  char c = Peek();
  switch (c) {
    case '{': {
      if (!BeginObject()) return false;
      out = nlohmann::json::object();
      auto& obj = out.get_ref<nlohmann::json::object_t&>();
      std::string key;
      while (NextMember(key)) {
        nlohmann::json v;
        if (!Dynamic(v, 0)) return false;
        obj[key] = std::move(v);  // a later duplicate wins
      }
      return !failed_;
    }
    case '[': {
      if (!BeginArray()) return false;
      out = nlohmann::json::array();
      auto& arr = out.get_ref<nlohmann::json::array_t&>();
      while (NextElement()) {
        // The slot is added first and filled through the reference, which avoids a move. Nested
        // calls write only inside that slot, so the reference stays valid.
        arr.emplace_back();
        if (!Dynamic(arr.back(), 0)) return false;
      }
      return !failed_;
    }
    case '"': {
      std::string s;
      if (!ReadString(s)) return false;
      out = std::move(s);
      return true;
    }
    case 't':
    case 'f': {
      bool b;
      if (!ReadBool(b)) return false;
      out = b;
      return true;
    }
    case 'n':
      out = nullptr;
      return ReadNull();
    default: {
      std::string_view lit;
      if (!ReadNumber(lit)) return false;
      // All numbers become doubles, so 5 is stored as a float and integers beyond 2^53 may be
      // rounded. A literal such as 1e999 passes the grammar but is out of range and fails.
      double d = 0;
      auto r = std::from_chars(lit.data(), lit.data() + lit.size(), d);
      if (r.ec != std::errc()) {
        return Fail("json: cannot unmarshal number " + std::string(lit) + " into Go value of type float64");
      }
      out = d;
      return true;
    }
  }
}

// Call this after the top-level value. Without it, "{} {}" would pass as its first object.
bool Reader::Finish() {
  if (failed_) return false;
  if (Peek() != 0) return FailChar("after top-level value");
  return true;
}

}  // namespace velqor::json
