// The outcome steps of commands beyond the busy outcome workers, and what a stop tells the
// commands it cuts: against the real registry and exchange with in-memory stand-ins.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/bll/driver_commands.h"
#include "internal/bll/test_pipeline.h"
#include "logger/logger.h"
#include "testsupport/log_capture.h"
#include "testsupport/poll.h"

namespace velqor::bll {
namespace {

using namespace std::chrono_literals;
using model::StreamKind;
using nlohmann::json;
using testing::AnsweringStream;
using testsupport::PollUntil;

const entity::MetaData kMeta{"p1", "modbus", "串口", "s1"};

// Holds every operation log until the test opens the gate (the call's own end aside), then
// keeps it with whether its context had ended.
class GatedLogPlatform final : public CommandPlatform {
 public:
  Result<std::vector<json>> FindTableDataCommandById(const Context&, const std::string&,
                                                     const std::string&,
                                                     const std::string&) override {
    return std::vector<json>{{{"name", "open"}}};
  }
  Error CreateLog(const Context& ctx, const std::string&, const json&) override {
    DoneCallback wake = ctx.OnDone([this] {
      std::lock_guard<std::mutex> l(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> l(mu_);
    ++waiting_;
    cv_.wait(l, [&] { return open_ || ctx.Done(); });
    --waiting_;
    if (ctx.Done()) return ctx.Err();
    ++written_;
    return {};
  }
  Result<entity::TableStruct> GetTableSchema(const Context&, const std::string&,
                                             const std::string&) override {
    return errors::New("unused");
  }
  Result<std::vector<entity::TableDataSchema>> QueryTableDataByTableId(
      const Context&, const std::string&, const std::string&, const json&) override {
    return errors::New("unused");
  }
  int Waiting() {
    std::lock_guard<std::mutex> l(mu_);
    return waiting_;
  }
  int Written() {
    std::lock_guard<std::mutex> l(mu_);
    return written_;
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  int written_ = 0;
  bool open_ = false;
};

entity::Command Open() {
  entity::Command c;
  c.Table = "t1";
  c.TableData = "d1";
  c.Name = "open";
  return c;
}

struct Rig {
  std::shared_ptr<GatedLogPlatform> platform = std::make_shared<GatedLogPlatform>();
  std::shared_ptr<testing::MemoryRecords> records = std::make_shared<testing::MemoryRecords>();
  std::shared_ptr<DriverCommands> commands;
  std::shared_ptr<AnsweringStream<StreamKind::kRun>> stream;

  Rig() {
    DriverDeps deps;
    deps.platform = platform;
    deps.records = records;
    deps.flows = std::make_shared<testing::MemoryFlows>();
    commands = NewDriver(std::move(deps));
    EXPECT_FALSE(commands->Cache().Get("p1").Get("t1").Set("d1", "s1"));
    stream = AnsweringStream<StreamKind::kRun>::Connect(commands->Exchange().Registry(), kMeta);
    stream->answer = [](const auto&) { return std::optional<std::string>(); };  // never answers
  }
  // A command whose caller gives up (its time runs out) once the driver has it.
  std::future<Result<json>> TimedOut() {
    return std::async(std::launch::async, [this] {
      auto [ctx, cancel] = WithTimeout(Context(), 20ms);
      Result<json> r = commands->Run(ctx, "user", "", "p1", "u1", Open());
      cancel();
      return r;
    });
  }
  std::vector<testing::MemoryRecords::Status> Statuses() {
    std::lock_guard l(records->mu);
    return records->statuses;
  }
};

// Commands whose time ran out while every outcome worker is held by the operation log: they
// are answered at once, and their status logs and operation logs are still written, on
// contexts their callers' end does not reach, when the workers free up. The last of them
// settle while the first workers, let go, look for more work and leave: each round checks
// that no queued outcome is left without a worker to take it.
TEST(OutcomeQueue, OutcomesBeyondTheBusyWorkersAreAllWritten) {
  constexpr int kWorkers = 256, kBeyond = 64;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Rig rig;
    std::vector<std::future<Result<json>>> calls;
    for (int i = 0; i < kWorkers; ++i) calls.push_back(rig.TimedOut());
    ASSERT_TRUE(testsupport::PollUntil([&] { return rig.platform->Waiting() == kWorkers; }, 60s))
        << rig.platform->Waiting();
    // Half of them settle, and are answered, while every worker is still held...
    std::vector<std::future<Result<json>>> beyond;
    for (int i = 0; i < kBeyond / 2; ++i) beyond.push_back(rig.TimedOut());
    for (auto& c : beyond) {
      ASSERT_EQ(c.wait_for(30s), std::future_status::ready) << "a caller is held by a busy worker";
    }
    EXPECT_EQ(rig.platform->Written(), 0);
    // ...the others while the workers, let go, take the queue and leave as it empties.
    for (int i = kBeyond / 2; i < kBeyond; ++i) {
      beyond.push_back(rig.TimedOut());
      if (i == kBeyond / 2 + kBeyond / 4) rig.platform->Open();
    }
    for (auto& c : beyond) calls.push_back(std::move(c));
    for (auto& c : calls) {
      Result<json> r = c.get();
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(errors::AsResponse(r.error())->Code, kCodeTimeout);
    }
    ASSERT_TRUE(testsupport::PollUntil([&] { return rig.platform->Written() == kWorkers + kBeyond; }, 60s))
        << rig.platform->Written() << " operation logs written";
    EXPECT_TRUE(rig.commands->Stop(10s));
    auto statuses = rig.Statuses();
    ASSERT_EQ(statuses.size(), static_cast<size_t>(kWorkers + kBeyond));
    for (const auto& s : statuses) {
      EXPECT_FALSE(s.ctx_done) << "a status log was written on its caller's ended context";
      EXPECT_EQ(s.s.Desc, kTimeout);
    }
  }
}

// The stop's texts: a command waiting on the driver when the service begins to stop, and one
// arriving after, keep their codes and say that the service is stopping, in the answer and in
// the status log.
TEST(OutcomeQueue, AStopSaysSoInTheAnswerAndTheStatusLog) {
  Rig rig;
  rig.platform->Open();
  auto waiting = std::async(std::launch::async, [&] {
    return rig.commands->Run(Context(), "user", "", "p1", "u1", Open());
  });
  ASSERT_TRUE(testsupport::PollUntil([&] { return !rig.stream->Sent().empty(); }, 30s));
  rig.commands->Exchange().Registry().BeginStop();
  rig.stream->End();  // as the stop ends every stream
  Result<json> cut = waiting.get();
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(errors::AsResponse(cut.error())->Code, kCodeTimeout);
  EXPECT_EQ(cut.error().Text(), kStoppingUnknown);

  // The stream's end took the record with it, as a stream handler's end does.
  rig.commands->Exchange().Registry().DeleteService("p1", "s1");
  Result<json> late = rig.commands->Run(Context(), "user", "", "p1", "u1", Open());
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(errors::AsResponse(late.error())->Code, model::kCodeServiceNotFound);
  EXPECT_EQ(late.error().Text(), kStoppingUnsent);

  EXPECT_TRUE(rig.commands->Stop(10s));
  auto statuses = rig.Statuses();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].s.Desc, kStoppingUnknown);
  EXPECT_EQ(statuses[1].s.Desc, kStoppingUnsent);
}

// A status log the store did not take is written again, without a worker waiting between the
// tries: once the store takes it, stored once under its own id; while the store refuses it, it
// is given up at the retry bound (and at the stop), with a line that names its serial.
TEST(OutcomeQueue, AStatusLogTheStoreDidNotTakeIsWrittenAgain) {
  struct Case {
    const char* what;
    bool store_comes_back;
  };
  for (const Case& c : {Case{"the store answers again", true}, Case{"the store stays down", false}}) {
    SCOPED_TRACE(c.what);
    auto capture = std::make_shared<testsupport::LogCapture>();
    logger::SetSink(capture, logger::InfoLevel);
    auto clock = std::make_shared<ManualClock>();
    auto records = std::make_shared<testing::MemoryRecords>();
    records->status_error = errors::New("store down");
    DriverDeps deps;
    deps.platform = std::make_shared<testing::MemoryPlatform>();
    deps.records = records;
    deps.flows = std::make_shared<testing::MemoryFlows>();
    deps.clock = clock;
    auto commands = NewDriver(std::move(deps));
    // The command fails after its record is stored: no definition, no driver.
    EXPECT_FALSE(commands->Run(Context(), "user", "", "p1", "u1", Open()).ok());
    std::string serial, id;
    {
      std::lock_guard l(records->mu);
      ASSERT_EQ(records->statuses.size(), 1u);
      serial = records->statuses[0].s.SerialNo;
      id = records->statuses[0].s.Id;
    }
    ASSERT_TRUE(clock->WaitForSleepers(1, 10s)) << "nothing waits to write it again";
    if (c.store_comes_back) {
      // A few rounds still refused, then taken.
      for (size_t i = 0; i < 3; ++i) {
        clock->Advance(10s);
        ASSERT_TRUE(PollUntil(
            [&] {
              std::lock_guard l(records->mu);
              return records->statuses.size() == i + 2;
            },
            10s, 1ms));
        ASSERT_TRUE(clock->WaitForSleepers(1, 10s));
      }
      {
        std::lock_guard l(records->mu);
        records->status_error = Error();
      }
      ASSERT_TRUE(PollUntil(
          [&] {
            clock->Advance(10s);
            std::lock_guard l(records->mu);
            return !records->stored_statuses.empty();
          },
          10s, 1ms));
      std::lock_guard l(records->mu);
      EXPECT_EQ(records->stored_statuses, std::set<std::string>{id});
      EXPECT_EQ(records->statuses.size(), 5u) << "the first write, three refused, one taken";
      for (const auto& st : records->statuses) EXPECT_EQ(st.s.SerialNo, serial);
    } else {
      // Past the bound, in steps the retries wait at most.
      ASSERT_TRUE(PollUntil(
          [&] {
            clock->Advance(5s);
            return capture->Count(logger::Level::kError, serial) > 0;
          },
          30s, 1ms));
      EXPECT_EQ(capture->Count(logger::Level::kError, "不再重试"), 1);
      std::lock_guard l(records->mu);
      EXPECT_TRUE(records->stored_statuses.empty());
    }
    EXPECT_TRUE(commands->Stop(5s));
    EXPECT_EQ(capture->Count(logger::Level::kError, "不再重试"), c.store_comes_back ? 0 : 1);
    logger::SetSink(std::make_shared<testsupport::LogCapture>(), logger::InfoLevel);
  }
}

// The stop gives up what is still not stored, each with a line that names its serial.
TEST(OutcomeQueue, AStopGivesUpTheStatusLogsStillNotStored) {
  auto capture = std::make_shared<testsupport::LogCapture>();
  logger::SetSink(capture, logger::InfoLevel);
  auto clock = std::make_shared<ManualClock>();
  auto records = std::make_shared<testing::MemoryRecords>();
  records->status_error = errors::New("store down");
  DriverDeps deps;
  deps.platform = std::make_shared<testing::MemoryPlatform>();
  deps.records = records;
  deps.flows = std::make_shared<testing::MemoryFlows>();
  deps.clock = clock;
  auto commands = NewDriver(std::move(deps));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(commands->Run(Context(), "user", "", "p1", "u1", Open()).ok());
  ASSERT_TRUE(clock->WaitForSleepers(1, 10s));
  EXPECT_TRUE(commands->Stop(5s));
  std::lock_guard l(records->mu);
  ASSERT_EQ(records->statuses.size(), 6u) << "each written once more at the stop";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(capture->Count(logger::Level::kError, records->statuses[i].s.SerialNo), 1) << i;
  }
  logger::SetSink(std::make_shared<testsupport::LogCapture>(), logger::InfoLevel);
}

// A stop while a try waits on a store that does not answer ends that try: the stop is not held
// by it, and the log is given up with its line.
TEST(OutcomeQueue, AStopEndsATryWaitingOnAFrozenStore) {
  auto capture = std::make_shared<testsupport::LogCapture>();
  logger::SetSink(capture, logger::InfoLevel);
  auto clock = std::make_shared<ManualClock>();
  auto records = std::make_shared<testing::MemoryRecords>();
  records->status_error = errors::New("store down");
  DriverDeps deps;
  deps.platform = std::make_shared<testing::MemoryPlatform>();
  deps.records = records;
  deps.flows = std::make_shared<testing::MemoryFlows>();
  deps.clock = clock;
  auto commands = NewDriver(std::move(deps));
  EXPECT_FALSE(commands->Run(Context(), "user", "", "p1", "u1", Open()).ok());
  ASSERT_TRUE(clock->WaitForSleepers(1, 10s));
  records->freeze_status_checks = 1;
  clock->Advance(10s);
  ASSERT_TRUE(PollUntil([&] { return records->frozen.load() == 1; }, 10s, 1ms)) << "no try began";
  const bool stopped = commands->Stop(5s);
  records->thaw = true;  // a stop that failed must still be able to end
  EXPECT_TRUE(stopped) << "the stop waited for the frozen store";
  std::string serial;
  {
    std::lock_guard l(records->mu);
    serial = records->statuses[0].s.SerialNo;
  }
  EXPECT_EQ(capture->Count(logger::Level::kError, serial), 1);
  logger::SetSink(std::make_shared<testsupport::LogCapture>(), logger::InfoLevel);
}

}  // namespace
}  // namespace velqor::bll
