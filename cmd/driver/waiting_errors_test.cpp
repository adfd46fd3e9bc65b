// What an instance that never checks in is left holding while drivers of its type come and go:
// against the running service binary, instance s2's driver keeps its start stream away, so
// every reload of the group fails on it and leaves an error waiting for each connected
// instance of the type, while s1's driver connects and leaves again and again. And the group's
// last instance leaving, a normal disconnect, is no error: nothing is left to reload.
#include "cmd/driver/test_drivers.h"
#include "internal/model/model/driver_error.h"

namespace velqor::driver_test {
namespace {

using namespace std::chrono_literals;
using testsupport::PollUntil;

class WaitingErrors : public DriverHostTest {
 protected:
  void Configure(ServiceConfig&, std::vector<std::string>&) override {
    ASSERT_FALSE(SaveInstance(dir_ / "driver.db", "p1", InstanceRow("s2")));
  }
};

TEST_F(WaitingErrors, AnInstanceThatNeverChecksInKeepsOnlyTheNewest) {
  const size_t kMax = model::DriverError::kMaxWaiting;
  fakedriver::Options o;
  o.address = Address();
  o.identity = {"p1", "modbus", "quiet", "s2"};
  o.streams.clear();
  for (auto k : fakedriver::AllKinds()) {
    if (k != model::StreamKind::kStart) o.streams.push_back(k);
  }
  o.script.fallback.result = nlohmann::json::object();
  fakedriver::FakeDriver quiet(o);
  ASSERT_FALSE(quiet.Start());
  ASSERT_TRUE(PollUntil([&] {
    auto h = quiet.HealthCheck();
    return h.ok() && h->status() == ::driver::HealthCheckResponse::SERVING;
  }, 60s, 50ms)) << Log();

  // A reload that fails on s2 logs so after leaving s2 its error; the first failure ends the
  // reload, so the newcomer need not receive its start configuration.
  auto failed_reloads = [&] {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find("执行实例 s2 重载错误"); at != std::string::npos;
         at = log.find("执行实例 s2 重载错误", at + 1)) {
      ++n;
    }
    return n;
  };
  for (size_t round = 0; round < kMax + 16; ++round) {
    const size_t before = failed_reloads();
    auto comer = Driver("comer-" + std::to_string(round));
    ASSERT_TRUE(PollUntil([&] { return failed_reloads() > before; }, 60s, 10ms))
        << "round " << round << "\n" << Log();
    EXPECT_TRUE(comer->Close()) << "round " << round;
  }
  ASSERT_GT(failed_reloads(), kMax);

  // What s2's next check is handed is bounded.
  auto checked = quiet.HealthCheck();
  ASSERT_TRUE(checked.ok()) << checked.error().Text();
  EXPECT_EQ(checked->status(), ::driver::HealthCheckResponse::SERVING) << Log();
  EXPECT_EQ(static_cast<size_t>(checked->errors_size()), kMax) << Log();
  for (const auto& e : checked->errors()) EXPECT_EQ(e.code(), ::driver::Error::Start);
}

using LastInstance = DriverHostTest;

TEST_F(LastInstance, TheLastInstanceOfAGroupLeavingLogsNoError) {
  constexpr std::string_view kNothingToReload = "断开连接后该组已无运行的驱动实例";
  auto count = [&](std::string_view part) {
    const std::string text = Log();
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    auto d = Driver("only");
    ASSERT_TRUE(PollUntil([&] { return StartRequests(*d) > 0; }, 60s, 20ms)) << Log();
    ASSERT_TRUE(d->Close(5s));
    EXPECT_TRUE(PollUntil([&] { return count(kNothingToReload) == round; }, 30s, 20ms))
        << "the disconnect's reload was not told apart\n" << Log();
  }
  EXPECT_EQ(count("断开连接后reload数据错误"), 0) << Log();
  EXPECT_EQ(count("查询的可用驱动实例列表都为空"), 0) << Log();
}

}  // namespace
}  // namespace velqor::driver_test
