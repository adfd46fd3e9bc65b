// A stream's outbox where a driver holds its window without answering, on a manual clock, and
// the message limit the outbox shares with the server.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "driver/driver.pb.h"
#include "internal/grpc/provider/stream_outbox.h"
#include "service/app/grpcserver/grpc_server.h"
#include "testsupport/poll.h"

namespace velqor::provider {
namespace {

using namespace std::chrono_literals;

// A transport that takes every write (the test completes them) and keeps the abandons asked.
template <class Req>
class Transport final : public StreamOutbox<Req>::Target {
 public:
  void StartWriting(const Req* msg, bool) override {
    std::lock_guard<std::mutex> l(mu_);
    started_.push_back(msg->request());
  }
  void Finishing(::grpc::Status) override {}
  void Abandon(std::chrono::milliseconds stall) override {
    std::lock_guard<std::mutex> l(mu_);
    abandons_.push_back(stall);
  }
  std::vector<std::string> Started() const {
    std::lock_guard<std::mutex> l(mu_);
    return started_;
  }
  std::vector<std::chrono::milliseconds> Abandons() const {
    std::lock_guard<std::mutex> l(mu_);
    return abandons_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> started_;
  std::vector<std::chrono::milliseconds> abandons_;
};

using Req = ::driver::RunRequest;

Req Request(const std::string& id, size_t command_bytes) {
  Req r;
  r.set_request(id);
  r.set_command(std::string(command_bytes, 'c'));
  return r;
}

constexpr auto kStall = 10s;

class StallingDriver : public ::testing::Test {
 protected:
  // A window of about two small requests.
  void Open(std::chrono::milliseconds stall = kStall) {
    outbox_ = std::make_unique<StreamOutbox<Req>>(&transport_, kDefaultQueueBytes, 0,
                                                  2 * Small("x").ByteSizeLong(), stall, clock_);
  }
  static Req Small(const std::string& id) { return Request(id, 100); }
  std::shared_ptr<model::Posted> Post(const Req& r) {
    auto p = outbox_->Post(r);
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : nullptr;
  }
  size_t Abandons() const { return transport_.Abandons().size(); }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  Transport<Req> transport_;
  std::unique_ptr<StreamOutbox<Req>> outbox_;
};

// One request larger than the window alone, read and never answered: nothing else can be
// written, and at the bound the outbox asks for the call's end, once.
TEST_F(StallingDriver, ARequestLargerThanTheWindowLeftUnansweredEndsTheStreamAtTheBound) {
  Open();
  Post(Request("big", 4096));
  outbox_->WriteDone(true);
  Post(Small("next"));
  EXPECT_EQ(transport_.Started(), (std::vector<std::string>{"big"}));
  clock_->Advance(kStall - 1ms);
  EXPECT_EQ(Abandons(), 0u);
  clock_->Advance(1ms);
  EXPECT_EQ(transport_.Abandons(), (std::vector<std::chrono::milliseconds>{kStall}));
  clock_->Advance(10 * kStall);
  EXPECT_EQ(Abandons(), 1u) << "one end asked per full spell";
  // The reactor's end of the call: no more asks after it.
  outbox_->Finish(::grpc::Status::OK);
  clock_->Advance(10 * kStall);
  EXPECT_EQ(Abandons(), 1u);
}

// Every answer starts the bound afresh; callers taking their requests back while the window
// is full do not, so a driver that drops requests cannot be kept alive by callers giving up.
TEST_F(StallingDriver, OnlyAnAnswerStartsTheBoundAfresh) {
  Open();
  Post(Small("a"));
  outbox_->WriteDone(true);
  Post(Small("b"));
  outbox_->WriteDone(true);
  auto c = Post(Small("c"));  // held back by the window
  EXPECT_EQ(transport_.Started(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(outbox_->Stalling());

  clock_->Advance(kStall - 1s);
  outbox_->Taken("a");  // frees a's share: c goes, and the window is full again
  EXPECT_EQ(transport_.Started(), (std::vector<std::string>{"a", "b", "c"}));
  outbox_->WriteDone(true);
  EXPECT_TRUE(outbox_->Stalling());
  clock_->Advance(kStall - 1s);
  EXPECT_EQ(Abandons(), 0u) << "the answer restarted the bound";

  auto d = Post(Small("d"));
  clock_->Advance(500ms);
  outbox_->Withdraw(d);  // its caller gave up: the window stays full all the same
  Post(Small("e"));
  clock_->Advance(500ms);
  EXPECT_EQ(Abandons(), 1u);
  EXPECT_EQ(transport_.Started(), (std::vector<std::string>{"a", "b", "c"}));
}

// A window with room, a stream without a bound, and a stream whose window emptied: nothing
// is ended however long they wait.
TEST_F(StallingDriver, NothingEndsWhileTheWindowHasRoomOrWithoutABound) {
  Open();
  Post(Small("a"));
  outbox_->WriteDone(true);
  EXPECT_FALSE(outbox_->Stalling());
  clock_->Advance(10 * kStall);
  EXPECT_EQ(Abandons(), 0u);

  Post(Small("b"));
  outbox_->WriteDone(true);
  EXPECT_TRUE(outbox_->Stalling());
  outbox_->Taken("b");  // answers b and, with it, a
  EXPECT_FALSE(outbox_->Stalling());
  clock_->Advance(10 * kStall);
  EXPECT_EQ(Abandons(), 0u);

  Open(0ms);
  Post(Request("big", 4096));
  outbox_->WriteDone(true);
  clock_->Advance(10 * kStall);
  EXPECT_EQ(Abandons(), 0u);
}

// On the real clock the bound ends on the timer's thread, while the reactor's side (answers,
// writes, the end) goes on on others.
TEST(StallTimer, FiresOnItsOwnThreadBesideTheReactor) {
  Transport<Req> transport;
  auto outbox = std::make_unique<StreamOutbox<Req>>(&transport, kDefaultQueueBytes, 0, 256, 20ms);
  std::thread answers([&] {
    for (int i = 0; i < 200; ++i) {
      const std::string id = "r" + std::to_string(i);
      ASSERT_TRUE(outbox->Post(Request(id, 512)).ok());
      outbox->WriteDone(true);
      outbox->Taken(id);
    }
  });
  answers.join();
  // (A spell above may outlast the bound on a busy machine: only what follows is counted.)
  const size_t before = transport.Abandons().size();
  ASSERT_TRUE(outbox->Post(Request("dropped", 512)).ok());
  outbox->WriteDone(true);
  ASSERT_TRUE(testsupport::PollUntil([&] { return transport.Abandons().size() == before + 1; }));
  outbox->Finish(::grpc::Status::OK);
  outbox.reset();
  EXPECT_EQ(transport.Abandons().size(), before + 1);
}

// A message of a given wire size, without holding that many bytes.
struct Sized {
  size_t bytes = 0;
  std::string id = "r";
  size_t ByteSizeLong() const { return bytes; }
  const std::string& request() const { return id; }
};

// The outbox refuses what the server would refuse to send, for every Server.GRPC.Limit: gRPC
// caps its limit at INT_MAX, so from 2048 MiB up a message over INT_MAX bytes is refused
// before it is queued rather than ending the stream when it is written.
TEST(MessageLimit, TheOutboxChecksTheLimitTheServerEnforces) {
  constexpr int64_t kMiB = 1 << 20;
  struct Case {
    int64_t limit_mib;
    int64_t enforced;  // bytes
  } cases[] = {
      {0, 100 * kMiB},       {-5, 100 * kMiB},          {100, 100 * kMiB},
      {2047, 2047 * kMiB},   {2048, INT_MAX},           {4096, INT_MAX},
      {INT64_MAX, INT_MAX},  {INT64_MAX / kMiB + 1, INT_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit_mib);
    const int limit = app::MaxMessageBytes(c.limit_mib);
    EXPECT_EQ(limit, c.enforced);
    Transport<Sized> transport;
    StreamOutbox<Sized> outbox(&transport, SIZE_MAX, static_cast<size_t>(limit));
    auto over = outbox.Post(Sized{static_cast<size_t>(c.enforced) + 1});
    ASSERT_FALSE(over.ok());
    EXPECT_NE(over.error().Text().find("too large"), std::string::npos) << over.error().Text();
    EXPECT_TRUE(outbox.Post(Sized{static_cast<size_t>(c.enforced)}).ok());
  }
}

}  // namespace
}  // namespace velqor::provider
