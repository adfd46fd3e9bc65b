// Two driver processes claiming one instance, against the running service binary: the newer
// takes the instance over and the older's streams end with ABORTED (it reconnects, and the log
// says so), whichever of the two leaves first. No process is left with open streams and no
// registration.
#include <grpcpp/create_channel.h>

#include "cmd/driver/test_drivers.h"
#include "driver/driver.grpc.pb.h"

namespace velqor::driver_test {
namespace {

using namespace std::chrono_literals;
using testsupport::PollUntil;

using DriverTakeover = DriverHostTest;

TEST_F(DriverTakeover, TheOlderDriversStreamsEndWhenANewerTakesItsInstance) {
  auto stub = ::driver::DriverService::NewStub(
      ::grpc::CreateChannel(Address(), ::grpc::InsecureChannelCredentials()));
  // What a health check of the instance answers, from no driver's process.
  auto serving = [&] {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    ::driver::HealthCheckRequest req;
    req.set_service("s1");
    req.set_projectid("p1");
    ::driver::HealthCheckResponse resp;
    return stub->HealthCheck(&ctx, req, &resp).ok() &&
           resp.status() == ::driver::HealthCheckResponse::SERVING;
  };

  for (bool newer_leaves_first : {true, false}) {
    SCOPED_TRACE(newer_leaves_first ? "the newer leaves first" : "the older leaves first");
    auto older = Driver("older");
    ASSERT_TRUE(PollUntil([&] { return StartRequests(*older) > 0; }, 60s, 20ms)) << Log();

    auto newer = Driver("newer");
    ASSERT_TRUE(PollUntil([&] { return older->OpenStreams() == 0; }, 60s, 20ms))
        << older->OpenStreams() << " streams of the older driver still open\n" << Log();
    for (model::StreamKind k : fakedriver::AllKinds()) {
      SCOPED_TRACE(fakedriver::KindName(k));
      auto st = older->StreamStatus(k);
      ASSERT_TRUE(st.has_value());
      EXPECT_EQ(st->error_code(), ::grpc::StatusCode::ABORTED);
      EXPECT_EQ(st->error_message(), "driver instance taken over by another connection");
    }
    EXPECT_NE(Log().find("接管了该实例"), std::string::npos) << Log();
    // The newer is the instance now: it gets the start configuration and speaks for it.
    ASSERT_TRUE(PollUntil([&] { return StartRequests(*newer) > 0; }, 60s, 20ms)) << Log();
    auto health = newer->HealthCheck();
    ASSERT_TRUE(health.ok()) << health.error().Text();
    EXPECT_EQ(health->status(), ::driver::HealthCheckResponse::SERVING);
    EXPECT_TRUE(newer->FindTableData("tbl-pump", "dev-1", 30s).ok()) << Log();
    EXPECT_EQ(newer->OpenStreams(), 7);

    if (newer_leaves_first) {
      EXPECT_TRUE(newer->Close(5s));
      EXPECT_TRUE(PollUntil([&] { return !serving(); }, 30s, 20ms)) << Log();
      EXPECT_EQ(older->OpenStreams(), 0) << "the older driver is open but unregistered";
      older.reset();
    } else {
      older.reset();
      // Its streams had ended already: the newer stays the instance, and its streams open.
      EXPECT_TRUE(serving());
      EXPECT_TRUE(newer->FindTableData("tbl-pump", "dev-1", 30s).ok()) << Log();
      EXPECT_EQ(newer->OpenStreams(), 7);
      EXPECT_TRUE(newer->Close(5s));
      EXPECT_TRUE(PollUntil([&] { return !serving(); }, 30s, 20ms)) << Log();
    }
  }
}

}  // namespace
}  // namespace velqor::driver_test
