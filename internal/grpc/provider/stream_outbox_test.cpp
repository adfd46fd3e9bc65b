// The outbox of a stream whose driver has stopped reading: a transport that takes writes and
// completes none until the test says so, behind the real registry and exchanges.
#include "internal/grpc/provider/stream_outbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/bll/driver.h"
#include "internal/model/model/driver_service.h"
#include "testsupport/poll.h"

namespace velqor::provider {
namespace {

using namespace std::chrono_literals;
using Req = ::driver::RunRequest;

// The reactor's side of a stream whose writes complete only when the test says so.
class StalledTarget final : public StreamOutbox<Req>::Target {
 public:
  void StartWriting(const Req* msg, bool) override {
    std::lock_guard<std::mutex> l(mu_);
    started_.push_back(*msg);
    cv_.notify_all();
  }
  void Finishing(::grpc::Status) override {}
  void Abandon(std::chrono::milliseconds) override {}  // these outboxes have no stall bound

  // The messages whose writes have begun, in order.
  std::vector<Req> Started() const {
    std::lock_guard<std::mutex> l(mu_);
    return started_;
  }
  bool WaitStarted(size_t n) const {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 10s, [&] { return started_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Req> started_;
};

using testsupport::PollUntil;

using Outcome = std::shared_future<Result<nlohmann::json>>;

bool Ended(const Outcome& f) { return f.wait_for(10s) == std::future_status::ready; }

int64_t CodeOf(const Result<nlohmann::json>& r) {
  if (r.ok()) return 0;
  const errors::ResponseError* re = errors::AsResponse(r.error());
  return re ? re->Code : -1;
}

// One driver (p/s) whose run stream is an outbox over a stalled transport; exchanges go
// through the business object as the command pipeline's do.
class StalledDriver : public ::testing::Test {
 protected:
  // As the reactor does, the stream's end is told to the record's table.
  void Open(size_t max_bytes, size_t window_bytes = kDefaultWindowBytes) {
    outbox_ = std::make_shared<StreamOutbox<Req>>(&target_, max_bytes, 0, window_bytes);
    record_ = registry_->AddStreamServer<model::StreamKind::kRun>({"p", "modbus", "", "s"}, outbox_);
    std::weak_ptr<model::Service> record = record_;
    const void* stream =
        static_cast<const model::StreamServer<model::StreamKind::kRun>*>(outbox_.get());
    outbox_->OnEnd([record, stream] {
      if (auto r = record.lock()) r->GetRunRequest().EndStream(stream);
    });
  }
  void TearDown() override {
    for (auto& [device, cancel] : cancels_) cancel();
    for (auto& f : running_) f.wait();
  }

  // An exchange for the device on a task of its own; GiveUp(device) ends its caller's context.
  Outcome Run(const std::string& device) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancels_[device] = cancel;
    Outcome f = std::async(std::launch::async, [this, ctx = ctx, device] {
                  return bll_.GrpcRun(ctx, "p", "s", "t", device, "n", command_);
                }).share();
    running_.push_back(f);
    return f;
  }
  void GiveUp(const std::string& device) { cancels_.at(device)(); }

  // The driver reads again: the write in flight completes and the driver answers it with its
  // device id. Returns that device id.
  std::string DriverTakesOne() {
    Req msg = target_.Started().back();  // the last write begun is the one in flight
    outbox_->WriteDone(true);
    Answer(msg);
    return msg.id();
  }
  // The driver's answer to msg, handed over as the reactor does.
  void Answer(const Req& msg) {
    ::driver::RunResult r;
    r.set_request(msg.request());
    r.set_message(R"({"code":200,"result":")" + msg.id() + R"("})");
    outbox_->Taken(msg.request());
    record_->GetRunRequest().Result(r);
  }

  std::vector<std::string> StartedDevices() const {
    std::vector<std::string> out;
    for (const auto& m : target_.Started()) out.push_back(m.id());
    return out;
  }

  // The wire size of one exchange's message.
  size_t OneMessage() const {
    Req r;
    r.set_request(std::string(36, 'x'));
    r.set_tableid("t");
    r.set_id("a");
    r.set_serialno("n");
    r.set_command(command_);
    return r.ByteSizeLong();
  }

  std::shared_ptr<model::ProjectService> registry_ = std::make_shared<model::ProjectService>();
  bll::Driver bll_{registry_, std::make_shared<model::ProjectDriverError>()};
  StalledTarget target_;
  std::shared_ptr<StreamOutbox<Req>> outbox_;
  std::shared_ptr<model::Service> record_;
  const std::string command_ = std::string(1000, 'c');
  std::map<std::string, CancelFunc> cancels_;
  std::vector<Outcome> running_;
};

TEST_F(StalledDriver, AQueuedCommandWhoseCallerGaveUpIsNeverWritten) {
  Open(kDefaultQueueBytes);
  Outcome a = Run("a");
  ASSERT_TRUE(target_.WaitStarted(1));  // in flight; the driver reads no more
  Outcome b = Run("b");
  ASSERT_TRUE(PollUntil([&] { return outbox_->Queued() == 2; }));
  Outcome c = Run("c");
  ASSERT_TRUE(PollUntil([&] { return outbox_->Queued() == 3; }));

  GiveUp("b");
  ASSERT_TRUE(Ended(b));
  EXPECT_EQ(CodeOf(b.get()), bll::kCodeTimeout);
  EXPECT_EQ(outbox_->Queued(), 2u);

  // The driver reads again: it gets a and c, never b.
  EXPECT_EQ(DriverTakesOne(), "a");
  ASSERT_TRUE(target_.WaitStarted(2));
  EXPECT_EQ(DriverTakesOne(), "c");
  ASSERT_TRUE(Ended(a) && Ended(c));
  ASSERT_TRUE(a.get().ok()) << a.get().error().Text();
  EXPECT_EQ(*a.get(), "a");
  ASSERT_TRUE(c.get().ok()) << c.get().error().Text();
  EXPECT_EQ(*c.get(), "c");
  EXPECT_EQ(StartedDevices(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(outbox_->Queued(), 0u);
  EXPECT_EQ(outbox_->QueuedBytes(), 0u);
  EXPECT_EQ(record_->GetRunRequest().Size(), 0u);
}

TEST_F(StalledDriver, ACommandWhoseWriteHasBegunIsStillDelivered) {
  Open(kDefaultQueueBytes);
  Outcome a = Run("a");
  ASSERT_TRUE(target_.WaitStarted(1));
  GiveUp("a");
  ASSERT_TRUE(Ended(a));
  EXPECT_EQ(CodeOf(a.get()), bll::kCodeTimeout);
  // The transport holds the message; the outbox must keep it until the write completes.
  EXPECT_EQ(outbox_->Queued(), 1u);
  Outcome b = Run("b");
  ASSERT_TRUE(PollUntil([&] { return outbox_->Queued() == 2; }));
  DriverTakesOne();
  ASSERT_TRUE(target_.WaitStarted(2));
  EXPECT_EQ(DriverTakesOne(), "b");
  ASSERT_TRUE(Ended(b));
  EXPECT_TRUE(b.get().ok());
}

// The caller waits for the answer only: an answer read before the transport reports its
// write done still ends the exchange.
TEST_F(StalledDriver, AnExchangeDoesNotWaitForItsWrite) {
  Open(kDefaultQueueBytes);
  Outcome a = Run("a");
  ASSERT_TRUE(target_.WaitStarted(1));
  ::driver::RunResult r;
  r.set_request(target_.Started().back().request());
  r.set_message(R"({"code":200,"result":"a"})");
  ASSERT_TRUE(record_->GetRunRequest().Result(r));
  ASSERT_TRUE(Ended(a)) << "the exchange waited for its write";
  ASSERT_TRUE(a.get().ok()) << a.get().error().Text();
  EXPECT_EQ(*a.get(), "a");
  EXPECT_EQ(outbox_->Queued(), 1u) << "the write in flight stays until it completes";
  outbox_->WriteDone(true);
  EXPECT_EQ(outbox_->Queued(), 0u);
}

// Nobody waits for writes, so a failed one must wake the exchanges through the stream's end:
// the one in flight and the one queued behind it.
TEST_F(StalledDriver, AFailedWriteEndsTheStreamAndWakesEveryWaiter) {
  Open(kDefaultQueueBytes);
  Outcome a = Run("a");
  ASSERT_TRUE(target_.WaitStarted(1));
  Outcome b = Run("b");
  ASSERT_TRUE(PollUntil([&] { return outbox_->Queued() == 2; }));
  outbox_->WriteDone(false);
  ASSERT_TRUE(Ended(a) && Ended(b));
  EXPECT_EQ(CodeOf(a.get()), bll::kCodeTimeout);
  EXPECT_EQ(CodeOf(b.get()), bll::kCodeTimeout);
  EXPECT_TRUE(outbox_->Ended().Done());
  EXPECT_EQ(outbox_->Queued(), 0u);
  EXPECT_EQ(StartedDevices(), (std::vector<std::string>{"a"}));
  // Later exchanges fail at once with the send error.
  Outcome c = Run("c");
  ASSERT_TRUE(Ended(c));
  EXPECT_EQ(CodeOf(c.get()), bll::kCodeSend);
  EXPECT_EQ(c.get().error().Text(), kStreamEnded);
}

TEST_F(StalledDriver, ASendOverTheQueueBoundFailsAtOnceWithTheSendError) {
  const size_t one = OneMessage();
  Open(2 * one + one / 2);  // room for two
  Outcome a = Run("a");
  ASSERT_TRUE(target_.WaitStarted(1));
  Outcome b = Run("b");
  ASSERT_TRUE(PollUntil([&] { return outbox_->Queued() == 2; }));
  EXPECT_EQ(outbox_->QueuedBytes(), 2 * one);

  Outcome c = Run("c");
  ASSERT_TRUE(Ended(c)) << "a send over the bound waited";
  EXPECT_EQ(CodeOf(c.get()), bll::kCodeSend);
  EXPECT_EQ(c.get().error().Text(), kQueueFull);
  EXPECT_EQ(outbox_->Queued(), 2u);
  EXPECT_EQ(record_->GetRunRequest().Size(), 2u) << "the refused exchange left its entry";

  // A message that leaves unwritten gives its room back.
  GiveUp("b");
  ASSERT_TRUE(Ended(b));
  EXPECT_EQ(outbox_->QueuedBytes(), one);
  Outcome d = Run("d");
  ASSERT_TRUE(PollUntil([&] { return outbox_->Queued() == 2; }));
  EXPECT_EQ(DriverTakesOne(), "a");
  ASSERT_TRUE(target_.WaitStarted(2));
  EXPECT_EQ(DriverTakesOne(), "d");
  ASSERT_TRUE(Ended(d));
  EXPECT_TRUE(d.get().ok());
  EXPECT_EQ(outbox_->QueuedBytes(), 0u);
}

TEST_F(StalledDriver, AMessageAloneIsTakenWhateverItsSize) {
  Open(OneMessage() / 2);
  Outcome a = Run("a");
  ASSERT_TRUE(target_.WaitStarted(1));
  Outcome b = Run("b");
  ASSERT_TRUE(Ended(b));
  EXPECT_EQ(CodeOf(b.get()), bll::kCodeSend);
  EXPECT_EQ(DriverTakesOne(), "a");
  ASSERT_TRUE(Ended(a));
  EXPECT_TRUE(a.get().ok());
}

// A driver whose transport takes writes but which answers nothing holds at most a window of
// requests; the rest wait where their callers can still take them back. An answer frees the
// request it answers and every one written before it.
TEST_F(StalledDriver, WritesStopAtTheWindowUntilTheDriverAnswers) {
  const size_t one = OneMessage();
  Open(kDefaultQueueBytes, 2 * one);
  Outcome a = Run("a");
  ASSERT_TRUE(target_.WaitStarted(1));
  Outcome b = Run("b");
  ASSERT_TRUE(PollUntil([&] { return outbox_->Queued() == 2; }));
  Outcome c = Run("c");
  ASSERT_TRUE(PollUntil([&] { return outbox_->Queued() == 3; }));
  Outcome d = Run("d");
  ASSERT_TRUE(PollUntil([&] { return outbox_->Queued() == 4; }));

  outbox_->WriteDone(true);  // a is the transport's now, b goes next
  ASSERT_TRUE(target_.WaitStarted(2));
  outbox_->WriteDone(true);  // b too: the window is full
  EXPECT_EQ(StartedDevices(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(outbox_->UnseenBytes(), 2 * one);
  EXPECT_EQ(outbox_->Queued(), 2u);

  GiveUp("c");
  ASSERT_TRUE(Ended(c));
  EXPECT_EQ(CodeOf(c.get()), bll::kCodeTimeout);

  // b's answer shows a was read before it: both shares are free, and d goes, never c.
  Answer(target_.Started()[1]);
  ASSERT_TRUE(Ended(b));
  EXPECT_TRUE(b.get().ok());
  ASSERT_TRUE(target_.WaitStarted(3));
  EXPECT_EQ(StartedDevices(), (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_EQ(outbox_->UnseenBytes(), one);
  outbox_->WriteDone(true);
  Answer(target_.Started()[2]);
  ASSERT_TRUE(Ended(d));
  EXPECT_TRUE(d.get().ok());
  EXPECT_EQ(outbox_->UnseenBytes(), 0u);
}

}  // namespace
}  // namespace velqor::provider
