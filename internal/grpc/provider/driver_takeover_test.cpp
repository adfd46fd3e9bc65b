// Two driver processes of one instance id behind the provider's real gRPC server: the newer
// takes the instance over, every stream of the older ends with ABORTED (waking what waits on
// it) and the takeover is logged; round after round, so that the race detector sees streams
// ended from another stream's thread.
#include <gtest/gtest.h>

#include "internal/grpc/provider/driver_provider.h"
#include "internal/grpc/provider/test_provider_server.h"
#include "testsupport/log_capture.h"
#include "testsupport/poll.h"
#include "tools/fakedriver/fake_driver.h"

namespace velqor::provider {
namespace {

using namespace std::chrono_literals;
using model::StreamKind;
using testsupport::PollUntil;

class Stored final : public bll::DriverInstanceReader {
 public:
  Result<bll::InstanceRef> Get(const Context&, const std::string&, const std::string& id) override {
    return bll::InstanceRef{id, "g1"};
  }
};

class Takeover : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = std::make_shared<model::ProjectService>();
    auto driver_bll =
        std::make_shared<bll::Driver>(registry_, std::make_shared<model::ProjectDriverError>());
    provider_ = std::make_unique<DriverProvider>(driver_bll, std::make_shared<Stored>(), nullptr);
    auto server = StartProviderServer(provider_.get());
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = std::move(*server);
  }
  void TearDown() override {
    if (server_) server_->Stop(1s);
    provider_.reset();
  }

  std::unique_ptr<fakedriver::FakeDriver> Start(const std::string& name) {
    fakedriver::Options o;
    o.address = "127.0.0.1:" + std::to_string(server_->Port());
    o.identity = {"p1", "modbus", name, "d1"};
    o.script.fallback.action = "silence";
    auto d = std::make_unique<fakedriver::FakeDriver>(o);
    EXPECT_FALSE(d->Start());
    return d;
  }

  // True when the registry's record of d1 holds seven senders and is named `name`.
  bool Registered(const std::string& name) {
    auto r = registry_->Get("p1")->GetServiceById("d1");
    if (!r.ok() || (*r)->Meta().DriverName != name) return false;
    const model::Service& s = **r;
    return s.GetSchemaStreamServer() && s.GetStartStreamServer() && s.GetRunStreamServer() &&
           s.GetWriteTagStreamServer() && s.GetBatchRunStreamServer() &&
           s.GetDebugStreamServer() && s.GetHttpProxyStreamServer();
  }

  std::shared_ptr<model::ProjectService> registry_;
  std::unique_ptr<DriverProvider> provider_;
  std::unique_ptr<app::GrpcServer> server_;
};

TEST_F(Takeover, TheOlderDriversStreamsEndAndWhatWaitsOnThemWakes) {
  auto sink = std::make_shared<testsupport::LogCapture>();
  logger::SetSink(sink, logger::WarnLevel);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto older = Start("older");
    ASSERT_TRUE(PollUntil([&] { return Registered("older"); }));
    // A request waits for the older driver's answer on its run stream.
    auto record = *registry_->Get("p1")->GetServiceById("d1");
    auto run = record->GetRunStreamServer();
    auto waiting = record->GetRunRequest().Add("req-1", run.get());

    auto newer = Start("newer");
    ASSERT_TRUE(PollUntil([&] { return older->OpenStreams() == 0; }))
        << older->OpenStreams() << " streams of the older driver open";
    for (StreamKind k : fakedriver::AllKinds()) {
      auto st = older->StreamStatus(k);
      ASSERT_TRUE(st) << model::StreamName(k);
      EXPECT_EQ(st->error_code(), ::grpc::StatusCode::ABORTED) << model::StreamName(k);
      EXPECT_EQ(st->error_message(), kTakenOver);
    }
    EXPECT_EQ(waiting->Wait(Context::Background(), run->Ended(), nullptr, false),
              model::Wake::kStreamEnded);
    ASSERT_TRUE(PollUntil([&] { return Registered("newer"); }));
    EXPECT_EQ(newer->OpenStreams(), 7);
    EXPECT_GE(sink->Count(logger::Level::kWarn, "接管了该实例"), 1);

    ASSERT_TRUE(newer->Close(10s));
    EXPECT_TRUE(PollUntil([&] { return registry_->Size() == 0; }));
  }
  logger::SetSink(std::make_shared<testsupport::LogCapture>(), logger::InfoLevel);
}

}  // namespace
}  // namespace velqor::provider
