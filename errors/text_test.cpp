#include "errors/text.h"

#include <gtest/gtest.h>

namespace velqor::text {
namespace {

TEST(TextTest, RuneLenAcceptsOnlyWellFormedUtf8) {
  struct Case {
    std::string in;
    size_t want_len;
    uint32_t want_rune;
  } cases[] = {
      {"a", 1, 'a'},
      {"\xC3\xA9", 2, 0xE9},                 // é
      {"\xE4\xB8\xAD", 3, 0x4E2D},           // 中
      {"\xF0\x9F\x98\x80", 4, 0x1F600},      // 😀
      {"\xBF", 0, 0},                        // a continuation byte alone
      {"\xE4\xB8", 0, 0},                    // cut short
      {"\xC0\xAF", 0, 0},                    // overlong "/"
      {"\xED\xA0\x80", 0, 0},                // a surrogate
      {"\xF4\x90\x80\x80", 0, 0},            // past U+10FFFF
      {"\xE4" "a" "\xAD", 0, 0},             // an ASCII byte inside the sequence
  };
  for (const auto& c : cases) {
    uint32_t rune = 0;
    EXPECT_EQ(RuneLen(c.in, 0, &rune), c.want_len) << ::testing::PrintToString(c.in);
    if (c.want_len) {
      EXPECT_EQ(rune, c.want_rune) << ::testing::PrintToString(c.in);
    }
  }
  // A sequence is read where it starts, not from the start of the text.
  EXPECT_EQ(RuneLen("a\xE4\xB8\xAD", 1), 3u);
}

TEST(TextTest, AppendRuneWritesUtf8AndReplacesWhatIsNoCodePoint) {
  for (uint32_t r : {0x41u, 0xE9u, 0x4E2Du, 0x1F600u}) {
    std::string out;
    AppendRune(out, r);
    uint32_t back = 0;
    ASSERT_EQ(RuneLen(out, 0, &back), out.size()) << r;
    EXPECT_EQ(back, r);
  }
  for (uint32_t r : {0xD800u, 0xDFFFu, 0x110000u}) {
    std::string out;
    AppendRune(out, r);
    EXPECT_EQ(out, "\xEF\xBF\xBD") << r;
  }
}

TEST(TextTest, QuotedByteEscapesControlsAndKeepsTheRest) {
  std::string out;
  for (unsigned char c : std::string("a\"\\\n\r\t\x01\x7f\xC3")) AppendQuotedByte(out, c);
  EXPECT_EQ(out, "a\\\"\\\\\\n\\r\\t\\x01\\x7f\xC3");
}

TEST(TextTest, PercentDecodeLeavesIncompleteEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a%20b", "a b"}, {"%2f%2F", "//"}, {"100%", "100%"}, {"%4", "%4"},
      {"%zz1", "%zz1"}, {"%41%", "A%"},   {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.in), c.want) << c.in;
  // A query reads "+" as a space; a path keeps it, and an escaped "+" stays a "+" in both.
  EXPECT_EQ(PercentDecode("a+b%2B%20", true), "a b+ ");
  EXPECT_EQ(PercentDecode("a+b%2B%20"), "a+b+ ");
}

TEST(TextTest, HexIsLowerCaseTwoDigitsAByte) {
  EXPECT_EQ(EncodeHex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(EncodeHex(""), "");
  for (char c : std::string("09afAF")) EXPECT_GE(HexDigit(c), 0) << c;
  EXPECT_EQ(HexDigit('f'), 15);
  EXPECT_EQ(HexDigit('F'), 15);
  for (char c : std::string("gG/:@`")) EXPECT_EQ(HexDigit(c), -1) << c;
}

TEST(TextTest, LetterCaseTouchesOnlyAsciiLetters) {
  // "É" is \xC3\x89: its bytes must pass unchanged, whatever the C library's locale says.
  EXPECT_EQ(AsciiLower("Content-TYPE \xC3\x89@[`{"), "content-type \xC3\x89@[`{");
  EXPECT_EQ(AsciiUpper("get \xC3\xA9@[`{"), "GET \xC3\xA9@[`{");
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"LogLevel", "loglevel", true}, {"", "", true},      {"a", "ab", false},
      {"@", "`", false},              {"[", "{", false},   {"\xC3\x89", "\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AsciiEqualFold(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
    EXPECT_EQ(AsciiEqualFold(c.b, c.a), c.equal) << c.b << " ~ " << c.a;
  }
}

}  // namespace
}  // namespace velqor::text
