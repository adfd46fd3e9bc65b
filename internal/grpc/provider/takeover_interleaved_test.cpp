// Takeovers that cross: streams of two or three processes of one instance id registering at
// the same time, behind the provider's real gRPC server. A stream ended by another stream's
// takeover while its own thread is still registering it must outlive that thread's work;
// however two or three processes' streams interleave, they settle with one connection holding
// all seven, which carries commands; and a stream whose connection ended while its instance
// was read registers nothing. Round after round, for both sanitizers.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "internal/grpc/provider/driver_provider.h"
#include "internal/grpc/provider/test_provider_server.h"
#include "testsupport/gate.h"
#include "testsupport/log_capture.h"
#include "testsupport/poll.h"
#include "tools/fakedriver/fake_driver.h"

namespace velqor::provider {
namespace {

using namespace std::chrono_literals;
using model::StreamKind;
using testsupport::PollUntil;

constexpr std::string_view kTakeOverPart = "接管了该实例";

// Every instance is stored. While armed for n reads, each read waits until all n have come,
// so that the streams behind them register at once, interleaved. A read held waits at its
// gate (a store that stalls).
class Barrier final : public bll::DriverInstanceReader {
 public:
  void Arm(int n) {
    std::lock_guard<std::mutex> l(mu_);
    expected_ = n;
    arrived_ = 0;
  }
  void HoldNext(std::shared_ptr<testsupport::Gate> gate) {
    std::lock_guard<std::mutex> l(mu_);
    held_ = std::move(gate);
  }
  Result<bll::InstanceRef> Get(const Context&, const std::string&, const std::string& id) override {
    std::shared_ptr<testsupport::Gate> held;
    {
      std::lock_guard<std::mutex> l(mu_);
      held = std::move(held_);
      held_ = nullptr;
    }
    if (held) {
      held->Wait();
      return bll::InstanceRef{id, "g1"};
    }
    std::unique_lock<std::mutex> l(mu_);
    if (++arrived_ >= expected_) cv_.notify_all();
    cv_.wait_for(l, 10s, [&] { return arrived_ >= expected_; });
    return bll::InstanceRef{id, "g1"};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int expected_ = 0;
  int arrived_ = 0;
  std::shared_ptr<testsupport::Gate> held_;
};

// Keeps every line; while armed, the next takeover line holds its thread (a stream's,
// in the middle of registering) at the gate.
class HoldingSink final : public testsupport::LogCapture {
 public:
  void Arm(std::shared_ptr<testsupport::Gate> gate) {
    std::lock_guard<std::mutex> l(mu_);
    gate_ = std::move(gate);
  }
  void Write(logger::Level level, std::string_view msg,
             const std::vector<std::pair<std::string, nlohmann::json>>& fields) override {
    LogCapture::Write(level, msg, fields);
    if (msg.find(kTakeOverPart) == std::string_view::npos) return;
    std::shared_ptr<testsupport::Gate> gate;
    {
      std::lock_guard<std::mutex> l(mu_);
      gate = std::move(gate_);
      gate_ = nullptr;
    }
    if (gate) gate->Wait();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<testsupport::Gate> gate_;
};

class TakeoverInterleaved : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<HoldingSink>();
    logger::SetSink(sink_, logger::WarnLevel);
    registry_ = std::make_shared<model::ProjectService>();
    driver_bll_ =
        std::make_shared<bll::Driver>(registry_, std::make_shared<model::ProjectDriverError>());
    reads_ = std::make_shared<Barrier>();
    DriverProviderOptions opts;
    opts.background_threads = 24;  // every instance read of three processes waits at once
    // Every stream's end, once the stream is freed, is seen here.
    opts.trim_after_stream_ends = 1;
    opts.trim_memory = [this] { trims_.fetch_add(1); };
    provider_ = std::make_unique<DriverProvider>(driver_bll_, reads_, nullptr, opts);
    auto server = StartProviderServer(provider_.get());
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = std::move(*server);
  }
  void TearDown() override {
    if (server_) server_->Stop(1s);
    provider_.reset();
    logger::SetSink(std::make_shared<testsupport::LogCapture>(), logger::InfoLevel);
  }

  // own false: on the connection other such drivers of this process share.
  std::unique_ptr<fakedriver::FakeDriver> Driver(const std::string& name,
                                                 std::vector<StreamKind> kinds =
                                                     fakedriver::AllKinds(),
                                                 bool own = true) {
    fakedriver::Options o;
    o.ownConnection = own;
    o.address = "127.0.0.1:" + std::to_string(server_->Port());
    o.identity = {"p1", "modbus", name, "d1"};
    o.streams = std::move(kinds);
    o.script.fallback.result = name;  // each answers with its own name
    return std::make_unique<fakedriver::FakeDriver>(o);
  }

  // The registry's record of d1, when it is `name`'s and holds `kinds` senders of one
  // connection.
  bool Holds(const std::string& name, size_t kinds) {
    auto r = registry_->Get("p1")->GetServiceById("d1");
    if (!r.ok() || (*r)->Meta().DriverName != name || (*r)->Connections().size() != 1) return false;
    const model::Service& s = **r;
    size_t held = (s.GetSchemaStreamServer() ? 1 : 0) + (s.GetStartStreamServer() ? 1 : 0) +
                  (s.GetRunStreamServer() ? 1 : 0) + (s.GetWriteTagStreamServer() ? 1 : 0) +
                  (s.GetBatchRunStreamServer() ? 1 : 0) + (s.GetDebugStreamServer() ? 1 : 0) +
                  (s.GetHttpProxyStreamServer() ? 1 : 0);
    return held == kinds;
  }

  // A command to d1 on its run stream; the answer's result.
  Result<nlohmann::json> Command() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    auto out = driver_bll_->GrpcRun(ctx, "p1", "d1", "t1", "dev1", "s1", "{}");
    cancel();
    return out;
  }

  static void ExpectTakenOver(const fakedriver::FakeDriver& d) {
    for (StreamKind k : d.options().streams) {
      auto st = d.StreamStatus(k);
      ASSERT_TRUE(st) << model::StreamName(k);
      EXPECT_EQ(st->error_code(), ::grpc::StatusCode::ABORTED) << model::StreamName(k);
      EXPECT_EQ(st->error_message(), kTakenOver) << model::StreamName(k);
    }
  }

  std::shared_ptr<HoldingSink> sink_;
  std::shared_ptr<model::ProjectService> registry_;
  std::shared_ptr<bll::Driver> driver_bll_;
  std::shared_ptr<Barrier> reads_;
  std::atomic<int> trims_{0};
  std::unique_ptr<DriverProvider> provider_;
  std::unique_ptr<app::GrpcServer> server_;
};

// C's stream takes the instance from X and stops, mid-registration, at its takeover line; D
// then takes the instance from C and finishes C's stream from D's thread. C's thread goes on
// with a stream whose call has been finished: it must still be there, end X's stream and end
// its own on its own thread.
TEST_F(TakeoverInterleaved, AStreamEndedByATakeoverWhileRegisteringOutlivesItsRegistration) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    auto x = Driver("x", {StreamKind::kRun});
    ASSERT_FALSE(x->Start());
    ASSERT_TRUE(PollUntil([&] { return Holds("x", 1); }));

    auto held = std::make_shared<testsupport::Gate>();
    sink_->Arm(held);
    auto c = Driver("c", {StreamKind::kRun});
    ASSERT_FALSE(c->Start());
    ASSERT_TRUE(PollUntil([&] { return held->arrived.load() == 1; }))
        << "C's takeover never logged";

    auto d = Driver("d", {StreamKind::kRun});
    ASSERT_FALSE(d->Start());
    ASSERT_TRUE(PollUntil([&] { return c->OpenStreams() == 0; }))
        << "D's takeover did not end C's stream";
    held->Open();

    ASSERT_TRUE(PollUntil([&] { return x->OpenStreams() == 0; })) << "C never ended X's stream";
    ExpectTakenOver(*x);
    ExpectTakenOver(*c);
    ASSERT_TRUE(PollUntil([&] { return Holds("d", 1); }));
    EXPECT_EQ(d->OpenStreams(), 1);
    auto answer = Command();
    ASSERT_TRUE(answer.ok()) << answer.error().Text();
    EXPECT_EQ(*answer, "d");

    ASSERT_TRUE(d->Close(10s));
    EXPECT_TRUE(PollUntil([&] { return registry_->Size() == 0; }));
  }
}

// Two or three processes whose streams all register at once, in whatever order the threads
// take: once settled, one of them holds all seven streams (its own connection only) and
// answers a command; every stream of the others has ended as taken over. Three used to go on
// displacing each other stream by stream, leaving the last with a few of its seven.
TEST_F(TakeoverInterleaved, ProcessesConnectingInterleavedSettleOnOneConnection) {
  for (int processes : {2, 3}) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(std::to_string(processes) + " processes, round " + std::to_string(round));
      reads_->Arm(7 * processes);
      std::vector<std::unique_ptr<fakedriver::FakeDriver>> drivers;
      for (int i = 0; i < processes; ++i) drivers.push_back(Driver(std::string(1, char('a' + i))));
      std::vector<std::thread> starts;
      for (int i = 1; i < processes; ++i) {
        starts.emplace_back([&, i] { EXPECT_FALSE(drivers[i]->Start()); });
      }
      EXPECT_FALSE(drivers[0]->Start());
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
          if (d->OpenStreams() == 7 && !winner && Holds(d->options().identity.DriverName, 7)) {
            winner = d.get();
          } else if (d->OpenStreams() != 0) {
            return false;
          }
        }
        return winner != nullptr;
      })) << "open:" << open();
      for (auto& d : drivers) {
        if (d.get() != winner) ExpectTakenOver(*d);
      }

      const std::string name = winner->options().identity.DriverName;
      auto answer = Command();
      ASSERT_TRUE(answer.ok()) << answer.error().Text();
      EXPECT_EQ(*answer, name);
      EXPECT_EQ(winner->OpenStreams(), 7) << "the command ended a stream";

      ASSERT_TRUE(winner->Close(10s));
      EXPECT_TRUE(PollUntil([&] { return registry_->Size() == 0; }));
    }
  }
}

// A's stream waits on a stalled instance read; A's connection drops; B connects fully; then
// A's read returns. A's stream, its call ended, registers nothing: B keeps the instance and
// its seven streams, and answers a command.
TEST_F(TakeoverInterleaved, AStreamOfAnEndedConnectionRegistersNothingWhenItsReadReturns) {
  logger::SetSink(sink_, logger::DebugLevel);  // the stream's end line
  auto held = std::make_shared<testsupport::Gate>();
  reads_->HoldNext(held);
  auto a = Driver("a", {StreamKind::kRun});
  ASSERT_FALSE(a->Start());
  ASSERT_TRUE(PollUntil([&] { return held->arrived.load() == 1; })) << "A's read never came";
  a->Disconnect();
  EXPECT_TRUE(sink_->WaitFor("run stream: 服务=d1. 清空缓存流"))
      << "A's stream did not end with its call while its instance was read";

  auto b = Driver("b");
  ASSERT_FALSE(b->Start());
  ASSERT_TRUE(PollUntil([&] { return b->OpenStreams() == 7 && Holds("b", 7); }));
  const int trims = trims_.load();
  held->Open();
  // A's stream is freed once its registration is over.
  ASSERT_TRUE(PollUntil([&] { return trims_.load() > trims; })) << "A's stream was never freed";

  EXPECT_TRUE(Holds("b", 7)) << "A's late stream took the instance";
  EXPECT_EQ(b->OpenStreams(), 7);
  EXPECT_EQ(sink_->Count(logger::Level::kWarn, kTakeOverPart), 0);
  auto answer = Command();
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  EXPECT_EQ(*answer, "b");
  ASSERT_TRUE(b->Close(10s));
  EXPECT_TRUE(PollUntil([&] { return registry_->Size() == 0; }));
}

// A's connection holds six streams; B takes the instance over with all seven and then leaves;
// a moment later A opens its run stream on the connection B displaced. It stays refused,
// though no record is left to remember A: it neither registers nor takes commands. A process
// that reconnects on a new connection is taken as always.
TEST_F(TakeoverInterleaved, ADisplacedConnectionStaysRefusedAfterItsDisplacerLeaves) {
  std::vector<StreamKind> six;
  for (StreamKind k : fakedriver::AllKinds()) {
    if (k != StreamKind::kRun) six.push_back(k);
  }
  auto a = Driver("a", six, false);
  ASSERT_FALSE(a->Start());
  ASSERT_TRUE(PollUntil([&] { return Holds("a", 6); }));
  auto b = Driver("b");
  ASSERT_FALSE(b->Start());
  ASSERT_TRUE(PollUntil([&] { return b->OpenStreams() == 7 && Holds("b", 7) && a->OpenStreams() == 0; }));
  ExpectTakenOver(*a);
  ASSERT_TRUE(b->Close(10s));
  ASSERT_TRUE(PollUntil([&] { return !registry_->Get("p1")->GetServiceById("d1").ok(); }));

  auto late = Driver("a", {StreamKind::kRun}, false);  // A's connection, still open
  ASSERT_FALSE(late->Start());
  ASSERT_TRUE(PollUntil([&] { return late->StreamStatus(StreamKind::kRun).has_value(); }))
      << "the late run stream of a displaced connection was taken";
  ExpectTakenOver(*late);
  EXPECT_FALSE(registry_->Get("p1")->GetServiceById("d1").ok());
  EXPECT_FALSE(Command().ok());

  auto again = Driver("a");
  ASSERT_FALSE(again->Start());
  ASSERT_TRUE(PollUntil([&] { return again->OpenStreams() == 7 && Holds("a", 7); }));
  auto answer = Command();
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  EXPECT_EQ(*answer, "a");
  ASSERT_TRUE(again->Close(10s));
  EXPECT_TRUE(PollUntil([&] { return registry_->Size() == 0; }));
}

// B takes the instance over from A with six streams, its run stream still to come: a command
// that arrives meanwhile waits for B's run stream and is answered by B, rather than failing
// at once for want of a run stream. Once B holds all seven, nothing waits.
TEST_F(TakeoverInterleaved, ACommandDuringAHandoverWaitsForTheNewConnection) {
  std::vector<StreamKind> six;
  for (StreamKind k : fakedriver::AllKinds()) {
    if (k != StreamKind::kRun) six.push_back(k);
  }
  auto a = Driver("a");
  ASSERT_FALSE(a->Start());
  ASSERT_TRUE(PollUntil([&] { return Holds("a", 7); }));
  auto b = Driver("b", six, false);
  ASSERT_FALSE(b->Start());
  ASSERT_TRUE(PollUntil([&] { return Holds("b", 6) && a->OpenStreams() == 0; }));

  auto command = std::async(std::launch::async, [&] { return Command(); });
  if (command.wait_for(300ms) != std::future_status::timeout) {
    auto early = command.get();
    FAIL() << "a command during the handover did not wait: "
           << (early.ok() ? std::string("answered") : early.error().Text());
  }
  auto run = Driver("b", {StreamKind::kRun}, false);  // B's connection
  ASSERT_FALSE(run->Start());
  auto answer = command.get();
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  EXPECT_EQ(*answer, "b");
  EXPECT_TRUE(Holds("b", 7));
  auto again = Command();
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(*again, "b");
  ASSERT_TRUE(run->Close(10s));
  ASSERT_TRUE(b->Close(10s));
  EXPECT_TRUE(PollUntil([&] { return registry_->Size() == 0; }));
}

}  // namespace
}  // namespace velqor::provider
