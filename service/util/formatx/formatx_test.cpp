/*
 * Pins down the texts that dynamic values turn into. Calls with parsed JSON reach the overload for
 * JSON values, while calls with C++ values reach the template, so both paths are covered. The list
 * test then checks which empty results are kept.
 */
#include "service/util/formatx/formatx.h"

#include <gtest/gtest.h>

#include "json/json.h"

namespace velqor::service::util::formatx {
namespace {

// Dereferences the parse result unchecked, so the text passed in must be valid JSON.
nlohmann::json J(const char* text) { return *json::ParseDynamic(text); }

TEST(InterfaceTypeToStringTest, Scalars) {
  EXPECT_EQ(InterfaceTypeToString(J("true")), "true");
  EXPECT_EQ(InterfaceTypeToString(false), "false");
  EXPECT_EQ(InterfaceTypeToString(J("1")), "1");
  EXPECT_EQ(InterfaceTypeToString(J("1.25")), "1.25");
  EXPECT_EQ(InterfaceTypeToString(J("3")), "3");
  EXPECT_EQ(InterfaceTypeToString(J("2.5")), "2.5");
  // Written with an exponent, but the output must spell out all 22 digits.
  EXPECT_EQ(InterfaceTypeToString(J("1e21")), "1000000000000000000000");
  EXPECT_EQ(InterfaceTypeToString(J("1000000")), "1000000");
  EXPECT_EQ(InterfaceTypeToString(J("0.000001")), "0.000001");
  EXPECT_EQ(InterfaceTypeToString(J("-0.5")), "-0.5");
  // The float is widened to double before formatting, so the digits show the double nearest to
  // what 0.1f really holds.
  EXPECT_EQ(InterfaceTypeToString(0.1f), "0.10000000149011612");
  // int8_t and uint8_t must print as numbers, not as characters.
  EXPECT_EQ(InterfaceTypeToString(int8_t{-7}), "-7");
  EXPECT_EQ(InterfaceTypeToString(uint8_t{255}), "255");
  // The largest uint64_t would not fit the signed conversion.
  EXPECT_EQ(InterfaceTypeToString(uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(InterfaceTypeToString(nlohmann::json(int64_t{-9})), "-9");
  EXPECT_EQ(InterfaceTypeToString(J("\"a b\"")), "a b");
  EXPECT_EQ(InterfaceTypeToString(std::string("id-1")), "id-1");
  EXPECT_EQ(InterfaceTypeToString("c"), "c");
  // A null C string is the one text value that can't be viewed as a string, so the template tests
  // for it.
  const char* none = nullptr;
  EXPECT_EQ(InterfaceTypeToString(none), "");
}

TEST(InterfaceTypeToStringTest, NonScalarsAreEmpty) {
  int n = 3;
  EXPECT_EQ(InterfaceTypeToString(J("null")), "");
  EXPECT_EQ(InterfaceTypeToString(nullptr), "");
  EXPECT_EQ(InterfaceTypeToString(J("[1]")), "");
  EXPECT_EQ(InterfaceTypeToString(J("{\"a\":1}")), "");
  // A pointer to int is not followed: the result is "", not "3".
  EXPECT_EQ(InterfaceTypeToString(&n), "");
  EXPECT_EQ(InterfaceTypeToString(std::vector<int>{1}), "");
}

TEST(InterfaceListToStringListTest, KeepsEmptyTextsDropsEmptyConversions) {
  using V = std::vector<std::string>;
  // Null and [2] disappear while the empty text keeps its place, so positions in the result can
  // differ from those in the input.
  EXPECT_EQ(InterfaceListToStringList(J(R"([1, "", null, "a", [2], false])")),
            (V{"1", "", "a", "false"}));
  EXPECT_EQ(InterfaceListToStringList(J("[]")), V{});
  EXPECT_EQ(InterfaceListToStringList(J("[null, null]")), V{});
  EXPECT_EQ(InterfaceListToStringList(J(R"([{"a":1}, 2.5, "x"])")), (V{"2.5", "x"}));
  EXPECT_EQ(InterfaceListToStringList(J("\"a\"")), V{});
}

}  // namespace
}  // namespace velqor::service::util::formatx
