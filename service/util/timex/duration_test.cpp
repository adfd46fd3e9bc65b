#include "service/util/timex/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace velqor::service::util::timex {
namespace {

TEST(ParseDuration, TermsUnitsAndTheLimitsOf64Bits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string in;
    std::optional<int64_t> want;  // nanoseconds; none: refused
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+5s", 5'000'000'000},
      {"1m30s", 90'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"-300ms", -300'000'000},
      {"2h45m1.5s20us", 9'901'500'020'000},
      {"1us1\xc2\xb5s1\xce\xbcs", 3000},
      {".5s", 500'000'000},
      {"5.s", 5'000'000'000},
      {"1.9999999999ns", 1},                    // what a nanosecond cannot show is dropped
      {"0.000000001000000000000000000001s", 1},  // so are fraction digits past 64 bits
      {"9223372036854775807ns", kMax},
      {"2562047h47m16.854775807s", kMax},
      {"-9223372036854775808ns", kMin},          // the least value has no positive twin
      {"9223372036854775808ns", std::nullopt},
      {"2562047h47m16.854775808s", std::nullopt},
      {"99999999999999999999ns", std::nullopt},  // past 64 bits before any unit applies
      {"2562048h", std::nullopt},
      {"9223372036854775808ns9223372036854775808ns", std::nullopt},  // two halves wrap to 0
      {"2562047h2562047h", std::nullopt},  // each term fits, the sum does not
      {"", std::nullopt},
      {"-", std::nullopt},
      {"5", std::nullopt},
      {"5d", std::nullopt},
      {"1h30", std::nullopt},
      {".s", std::nullopt},
      {"s", std::nullopt},
      {"1 s", std::nullopt},
      {"--1s", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    if (!c.want) {
      ASSERT_FALSE(got.ok()) << c.in << " gave " << got->count();
      EXPECT_EQ(got.error().Text(), "invalid duration \"" + c.in + "\"");
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(got->count(), *c.want) << c.in;
  }
}

}  // namespace
}  // namespace velqor::service::util::timex
