#include "base/stacktrace/stacktrace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace velqor::stacktrace {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const int kThrowLine = __LINE__ + 3;
[[gnu::noinline]] void ThrowHere(int depth) {
  if (depth > 0) return ThrowHere(depth - 1);
  throw std::runtime_error("from ThrowHere");
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Every line is a frame line or the source line of the frame line before it.
void ExpectWellFormed(const std::string& text) {
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.back(), '\n');
  bool after_frame = false;
  for (const auto& l : Lines(text)) {
    if (l.rfind('\t', 0) == 0) {
      EXPECT_TRUE(after_frame) << "a source line follows its frame line: " << l;
      EXPECT_THAT(l, MatchesRegex("\t.+: .*")) << l;
      after_frame = false;
    } else {
      EXPECT_THAT(l, MatchesRegex(".+:[0-9]+ \\(0x[0-9a-f]+\\)")) << l;
      after_frame = true;
    }
  }
}

TEST(StacktraceTest, TheStackStartsAtTheThrowWithFileLineAndSource) {
  std::string text;
  try {
    ThrowHere(2);
  } catch (const std::exception& e) {
    text = CaughtStack(dynamic_cast<const void*>(&e));
  }
  ExpectWellFormed(text);
  auto lines = Lines(text);
  ASSERT_GE(lines.size(), 2u) << text;
  // The first frame is the throw itself, not the handler that caught it.
  EXPECT_THAT(lines[0], MatchesRegex(".*base/stacktrace/stacktrace_test\\.cpp:" +
                                     std::to_string(kThrowLine) + " \\(0x[0-9a-f]+\\)"))
      << text;
  EXPECT_THAT(lines[1], MatchesRegex("\t.*ThrowHere.*: throw std::runtime_error\\(\"from ThrowHere\"\\);"))
      << text;
  // The test body follows, outwards (the recursion between may be a loop when optimised).
  EXPECT_THAT(text, HasSubstr(": ThrowHere(2);\n")) << text;
}

TEST(StacktraceTest, ThrowsInsideLibrariesAndCatchAllHandlersAreRecordedToo) {
  std::string text;
  try {
    std::vector<int> v;
    (void)v.at(3);  // thrown inside the C++ runtime library
  } catch (...) {
    text = CaughtStack();
  }
  ExpectWellFormed(text);
  EXPECT_THAT(text, HasSubstr("(void)v.at(3);")) << "the frame that called into the library";
}

TEST(StacktraceTest, WithoutARecordOfTheCaughtObjectTheHandlersStackIsGiven) {
  std::string text;
  try {
    ThrowHere(0);
  } catch (const std::exception& outer) {
    try {
      throw std::logic_error("inner");  // replaces the thread's record
    } catch (const std::exception&) {
    }
    text = CaughtStack(dynamic_cast<const void*>(&outer));
  }
  ExpectWellFormed(text);
  EXPECT_THAT(Lines(text).at(1), HasSubstr("text = CaughtStack(dynamic_cast<const void*>(&outer));")) << text;
}

TEST(StacktraceTest, UnknownAddressesGetQuestionMarksAndNoSourceLine) {
  // An address on the heap lies in no program or library. (A small number is no such
  // address in a program linked at a fixed base: the line tables map code the linker
  // dropped to the addresses just above zero.)
  std::vector<char> heap(64);
  void* pc = heap.data() + 17;
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(pc));
  EXPECT_EQ(Format({pc}), "???:0 (" + std::string(hex) + ")\n");
}

}  // namespace
}  // namespace velqor::stacktrace
