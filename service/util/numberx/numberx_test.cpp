#include "service/util/numberx/numberx.h"

#include <gtest/gtest.h>

#include "json/json.h"

namespace velqor::service::util::numberx {
namespace {

void ExpectNumber(const Result<double>& r, double want, const char* what) {
  ASSERT_TRUE(r.ok()) << what << ": " << r.error().Text();
  EXPECT_EQ(*r, want) << what;
}

void ExpectError(const Result<double>& r, std::string_view want, const char* what) {
  ASSERT_FALSE(r.ok()) << what << " gave " << *r;
  EXPECT_EQ(r.error().Text(), want) << what;
}

TEST(GetFloatNumberTest, NumbersAndRefusals) {
  int64_t i64 = 42;
  float f = 1.5f;
  int8_t i8 = -7;
  const int* none = nullptr;
  const double* dnone = nullptr;
  ExpectNumber(GetFloatNumber(i64), 42, "int64");
  ExpectNumber(GetFloatNumber(&f), 1.5, "pointer to float");
  ExpectNumber(GetFloatNumber(i8), -7, "int8");
  ExpectNumber(GetFloatNumber(int64_t{1} << 53), 9007199254740992.0, "2^53");
  ExpectNumber(GetFloatNumber(0.1f), static_cast<double>(0.1f), "float widened");
  ExpectNumber(GetFloatNumber(*json::ParseDynamic("7")), 7, "JSON number");
  ExpectNumber(GetFloatNumber(nlohmann::json(int64_t{-3})), -3, "json signed integer");
  ExpectNumber(GetFloatNumber(nlohmann::json(2.25)), 2.25, "json float");

  ExpectError(GetFloatNumber(nullptr), kEmptyValue, "null");
  ExpectError(GetFloatNumber(nlohmann::json()), kEmptyValue, "json null");
  ExpectError(GetFloatNumber(none), kEmptyValue, "pointer to nothing");
  ExpectError(GetFloatNumber(dnone), kEmptyValue, "double pointer to nothing");
  ExpectError(GetFloatNumber(*json::ParseDynamic("\"12\"")), kNotANumber, "text 12");
  ExpectError(GetFloatNumber(std::string("12")), kNotANumber, "string 12");
  ExpectError(GetFloatNumber(uint8_t{8}), kNotANumber, "uint8");
  ExpectError(GetFloatNumber(nlohmann::json(uint64_t{8})), kNotANumber, "json unsigned");
  ExpectError(GetFloatNumber(true), kNotANumber, "bool");
  ExpectError(GetFloatNumber(nlohmann::json(true)), kNotANumber, "json bool");
  ExpectError(GetFloatNumber(*json::ParseDynamic("[1]")), kNotANumber, "list");
  ExpectError(GetFloatNumber(*json::ParseDynamic("{}")), kNotANumber, "object");
}

TEST(GetNumberExpTest, LeftmostDecimal) {
  const std::pair<const char*, const char*> cases[] = {
      {"前-3.5天", "-3.5"},
      {"前3天", "3"},
      {"a1b22", "1"},
      {"--7", "-7"},
      {"-x-7", "-7"},
      {"1.2.3", "1.2"},
      {"12.", "12"},
      {".5", "5"},
      {"-.5", "5"},
      {"后12周当前", "12"},
      {"now - 90m", "90"},
      {"x 2024-05-15", "2024"},
      {"abc", ""},
      {"", ""},
      {"-", ""},
      {"前３天", ""},       // full-width digits are no digits
      {"前３天4", "4"},
      {"٣", ""},            // nor are other scripts' digits
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(GetNumberExp(in), want) << in;
  }
}

}  // namespace
}  // namespace velqor::service::util::numberx
