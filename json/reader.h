// A pull reader over JSON text, used by the decoder. It reports syntax faults in the
// platform's wording ("invalid character 'x' looking for beginning of value",
// "unexpected end of JSON input"). Strings are returned as valid UTF-8: invalid bytes and
// lone surrogates become U+FFFD.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velqor::json {

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // Next significant character without consuming it; 0 at the end.
  char Peek() {
    SkipWS();
    return pos_ < s_.size() ? s_[pos_] : 0;
  }
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }
  size_t pos() const { return pos_; }
  std::string_view text() const { return s_; }

  bool ReadNull();
  bool ReadBool(bool& out);
  // A number literal, checked against the JSON grammar.
  bool ReadNumber(std::string_view& literal);
  bool ReadString(std::string& out);

  // Objects: BeginObject consumes '{'; NextMember gives each key (consuming the ':') and
  // returns false at the closing '}' (consumed) or on a fault.
  bool BeginObject();
  bool NextMember(std::string& key);
  // Arrays: BeginArray consumes '['; NextElement is true while another element follows.
  bool BeginArray();
  bool NextElement();

  // Skips one value of any kind.
  bool Skip();
  // Reads any value; numbers become doubles, as the platform's dynamic values hold them.
  bool ReadDynamic(nlohmann::json& out);
  // After the top-level value only white space may follow.
  bool Finish();

  bool Fail(std::string msg);
  bool FailChar(std::string_view context);

  static constexpr int kMaxDepth = 1000;

 private:
  void SkipWS() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
        ++pos_;
      } else {
        break;
      }
    }
  }
  bool Expect(char c, std::string_view context);
  bool ReadLiteral(std::string_view word);
  bool SkipValue(int depth);
  bool Dynamic(nlohmann::json& out, int depth);

  std::string_view s_;
  size_t pos_ = 0;
  bool failed_ = false;
  std::string error_;
  // Per container: whether the first member/element has been read.
  bool first_stack_[kMaxDepth + 2] = {};
  int depth_ = 0;
};

}  // namespace velqor::json
