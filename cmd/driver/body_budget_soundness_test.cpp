// The running service's body budget for a request that could never fit: refused 413 at once,
// not 503 (which a client tries again for ever).
#include <string>

#include <gtest/gtest.h>

#include "cmd/driver/test_body_budget.h"

namespace {
using velqor::driver_test::BudgetedService;

std::string LargeCommand(size_t bytes) {
  return nlohmann::json({{"table", "tbl-pump"}, {"tableData", "dev-1"}, {"name", "open"},
                         {"params", {{"blob", std::string(bytes, 'x')}}}})
      .dump();
}

// A command of 1.4 MiB is charged more than the 4 MiB budget: 413; one of 400 KiB (within
// the client's share of 3 MiB) is still sent on.
TEST_F(BudgetedService, ACommandThatCouldNeverFitIs413) {
  auto never = Command(LargeCommand(1400 << 10));
  EXPECT_EQ(never.status, 413) << never.body << never.error;
  auto fits = Command(LargeCommand(400 << 10));
  EXPECT_EQ(fits.status, 200) << fits.body << fits.error;
  EXPECT_EQ(nlohmann::json::parse(fits.body, nullptr, false), nlohmann::json({{"done", 1}})) << fits.body;
}

}  // namespace
