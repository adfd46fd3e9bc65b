// Two or three driver processes of one instance whose streams connect at the same time,
// against the running service binary, round after round: each process's seven streams
// register one by one, interleaved with the others', and they settle with one process holding
// the instance (all seven streams open, it gets the start configuration and speaks for the
// instance) and every stream of the others ended as taken over. Three used to go on
// displacing each other stream by stream, leaving the last one a few of its seven.
#include <thread>

#include "cmd/driver/test_drivers.h"

namespace velqor::driver_test {
namespace {

using namespace std::chrono_literals;
using testsupport::PollUntil;

using DriverTakeoverInterleaved = DriverHostTest;

TEST_F(DriverTakeoverInterleaved, ProcessesConnectingTogetherSettleOnOne) {
  for (int processes : {2, 3}) {
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(std::to_string(processes) + " processes, round " + std::to_string(round));
      std::vector<std::unique_ptr<fakedriver::FakeDriver>> drivers(processes);
      std::vector<std::thread> starts;
      for (int i = 1; i < processes; ++i) {
        starts.emplace_back([&, i] { drivers[i] = Driver(std::string(1, char('a' + i))); });
      }
      drivers[0] = Driver("a");
      for (auto& t : starts) t.join();

      fakedriver::FakeDriver* winner = nullptr;
      auto open = [&] {
        std::string out;
        for (auto& d : drivers) out += " " + std::to_string(d->OpenStreams());
        return out;
      };
      ASSERT_TRUE(PollUntil([&] {
        winner = nullptr;
        for (auto& d : drivers) {
          if (d->OpenStreams() == 7 && !winner) {
            winner = d.get();
          } else if (d->OpenStreams() != 0) {
            return false;
          }
        }
        return winner != nullptr;
      }, 60s, 20ms)) << "open:" << open() << "\n" << Log();
      for (auto& d : drivers) {
        if (d.get() == winner) continue;
        for (model::StreamKind k : fakedriver::AllKinds()) {
          auto st = d->StreamStatus(k);
          ASSERT_TRUE(st.has_value()) << fakedriver::KindName(k);
          EXPECT_EQ(st->error_code(), ::grpc::StatusCode::ABORTED) << fakedriver::KindName(k);
        }
      }
      // The winner is the instance: it gets the start configuration and speaks for it.
      ASSERT_TRUE(PollUntil([&] { return StartRequests(*winner) > 0; }, 60s, 20ms)) << Log();
      auto health = winner->HealthCheck();
      ASSERT_TRUE(health.ok()) << health.error().Text();
      EXPECT_EQ(health->status(), ::driver::HealthCheckResponse::SERVING) << Log();
      EXPECT_TRUE(winner->FindTableData("tbl-pump", "dev-1", 30s).ok()) << Log();
      EXPECT_EQ(winner->OpenStreams(), 7);

      EXPECT_TRUE(winner->Close(5s));
      fakedriver::FakeDriver* other = drivers[0].get() == winner ? drivers[1].get() : drivers[0].get();
      ASSERT_TRUE(PollUntil([&] {
        auto h = other->HealthCheck();
        return h.ok() && h->status() != ::driver::HealthCheckResponse::SERVING;
      }, 30s, 20ms)) << "the instance stayed registered after its process left\n" << Log();
    }
  }
}

}  // namespace
}  // namespace velqor::driver_test
