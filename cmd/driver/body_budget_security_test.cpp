// The running service's body budget against clients that announce large bodies and send
// none: they hold nothing of it, so other clients' commands are still served.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/driver/test_body_budget.h"
#include "testsupport/sockets.h"

namespace {

using namespace velqor::testsupport;
using velqor::driver_test::BudgetedService;

// Announced bodies that, charged from their headers at three times their length, filled the
// budget but for 16 bytes: every route that takes a body then answered 503 until the read
// timeout. No token is needed to announce a body.
TEST_F(BudgetedService, HeadersAloneDoNotLockOutASmallPost) {
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) {
    const size_t length = 174762;
    int fd = ConnectFrom(http_);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    ASSERT_TRUE(SendAll(fd, PostHead("/driver/driver/command", length, "Expect: 100-continue\r\n")));
    // "100 Continue": the header was taken and the body is awaited.
    std::string got = ReadUntil(fd, AnswerOrContinue);
    ASSERT_EQ(StatusOf(got), 100) << got.substr(0, 200);
  }
  auto small = Command(kSmallCommand);
  EXPECT_EQ(small.status, 200) << small.body << small.error;
  EXPECT_EQ(nlohmann::json::parse(small.body, nullptr, false), nlohmann::json({{"done", 1}})) << small.body;
  for (int fd : held) ::close(fd);
}

}  // namespace
