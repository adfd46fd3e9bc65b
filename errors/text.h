// Byte-level text helpers under the formatter, the JSON codec, the log writer and every module
// above: UTF-8 decoding and encoding, the escapes of a double-quoted text, digits, hex, %XX
// decoding and ASCII letter case. Each exists once, here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velqor::text {

// Length of the UTF-8 sequence at s[i] (1 for an ASCII byte), or 0 when the bytes there are
// not valid UTF-8: a stray continuation byte, a cut sequence, an overlong form, a surrogate or
// a code point past U+10FFFF. `rune`, when given, receives the code point of a valid sequence.
// i must be below s.size().
size_t RuneLen(std::string_view s, size_t i, uint32_t* rune = nullptr);

// Number of code points: the bytes that are not continuation bytes.
size_t RuneCount(std::string_view s);

// Appends r in UTF-8; a surrogate or a value past U+10FFFF as U+FFFD.
void AppendRune(std::string& out, uint32_t r);

// Appends a byte as a double-quoted text shows it: \" \\ \n \r \t, other control bytes
// and DEL as \xNN (lower-case hex), every other byte (UTF-8 ones too) as it is.
void AppendQuotedByte(std::string& out, unsigned char c);

// The number written by exactly `len` decimal digits at s[at]; false when the text is shorter
// or holds anything else there.
bool FixedDigits(std::string_view s, size_t at, size_t len, int& v);

// The value of a hexadecimal digit in either case, or -1.
int HexDigit(char c);

// Appends the byte as two lower-case hex digits.
void AppendHexByte(std::string& out, unsigned char c);
// The bytes as lower-case hex, two digits a byte.
std::string EncodeHex(std::string_view bytes);

// %XX sequences decoded; a "%" without two hex digits after it stays as it is. With
// plus_is_space (the form of a URL query) a "+" reads as a space.
std::string PercentDecode(std::string_view s, bool plus_is_space = false);

// An ASCII capital made small; every other byte, UTF-8 ones too, as it is.
inline char AsciiLowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// ASCII letters made lower (upper) case; every other byte, UTF-8 ones too, as it is.
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
// Equal but for the case of ASCII letters.
bool AsciiEqualFold(std::string_view a, std::string_view b);

}  // namespace velqor::text
