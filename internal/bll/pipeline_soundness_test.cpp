// The outcome steps of a command under faults of their seams: a store that throws, and a
// platform that takes the operation log and never answers while the outcome pool is full.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/bll/driver_commands.h"
#include "internal/bll/test_pipeline.h"
#include "testsupport/log_capture.h"
#include "testsupport/poll.h"

namespace velqor::bll {
namespace {

using namespace std::chrono_literals;
using model::StreamKind;
using nlohmann::json;
using testing::AnsweringStream;

const entity::MetaData kMeta{"p1", "modbus", "串口", "s1"};

// Stores records and relations; the status log throws, as a store adapter might.
class ThrowingRecords final : public CommandRecords {
 public:
  Error CreateInstruct(const Context&, const std::string&, const InstructRecord&) override {
    return {};
  }
  Error CreateRelation(const Context&, const std::string&, const std::string&,
                       const std::string&) override {
    return {};
  }
  Error CreateStatus(const Context&, const std::string&, const InstructStatus&) override {
    throw std::runtime_error("status store adapter threw");
  }
  Result<bool> StatusStored(const Context&, const std::string&, const std::string&) override {
    return false;
  }
};

// Takes the operation log and answers when the call's context ends, or once the test lets the
// held calls go: a platform that never answers, behind a client that keeps the call's deadline.
class SilentLogPlatform final : public CommandPlatform {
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
    cv_.wait(l, [&] { return released_ || ctx.Done(); });
    --waiting_;
    return ctx.Done() ? ctx.Err() : Error();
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
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool released_ = false;
};

entity::Command Open() {
  entity::Command c;
  c.Table = "t1";
  c.TableData = "d1";
  c.Name = "open";
  return c;
}

std::shared_ptr<DriverCommands> Commands(std::shared_ptr<CommandPlatform> platform,
                                         std::shared_ptr<CommandRecords> records) {
  DriverDeps deps;
  deps.platform = std::move(platform);
  deps.records = std::move(records);
  deps.flows = std::make_shared<testing::MemoryFlows>();
  auto commands = NewDriver(std::move(deps));
  EXPECT_FALSE(commands->Cache().Get("p1").Get("t1").Set("d1", "s1"));
  AnsweringStream<StreamKind::kRun>::Connect(commands->Exchange().Registry(), kMeta);
  return commands;
}

// An outcome step that throws still ends its caller's wait (a caller without deadline would
// otherwise wait for good), and the exception is logged once, whether the steps ran on the
// outcome pool or inline once the pool has stopped taking work.
TEST(OutcomeFaults, AThrowingStoreEndsTheWaitAndIsLoggedOnce) {
  auto capture = std::make_shared<testsupport::LogCapture>();
  logger::SetSink(capture, logger::InfoLevel);
  for (bool pool_stopped : {false, true}) {
    SCOPED_TRACE(pool_stopped ? "inline" : "on the pool");
    capture->Take();
    auto platform = std::make_shared<testing::MemoryPlatform>();
    platform->definitions[{"t1", "d1"}] = {{{"name", "open"}}};
    auto commands = Commands(platform, std::make_shared<ThrowingRecords>());
    if (pool_stopped) commands->Stop(0ms);
    // No deadline: only the end of the steps ends the wait (the test's own end aside).
    auto [ctx, give_up] = WithCancel(Context());
    auto run = std::async(std::launch::async, [&, ctx = ctx] {
      return commands->Run(ctx, "user", "10.0.0.9", "p1", "u1", Open());
    });
    EXPECT_EQ(run.wait_for(10s), std::future_status::ready) << "the caller still waits";
    give_up();
    errors::IgnoreError(run.get());
    EXPECT_EQ(capture->Count(logger::Level::kError, "status store adapter threw"), 1);
    commands->Stop(5s);
  }
  logger::SetSink(std::make_shared<testsupport::LogCapture>(), logger::InfoLevel);
}

// With the outcome pool full of operation logs the platform does not answer, a further
// command runs its outcome steps inline, and they end by its deadline all the same.
TEST(OutcomeFaults, InlineOutcomesEndByTheCallersDeadline) {
  auto platform = std::make_shared<SilentLogPlatform>();
  auto commands = Commands(platform, std::make_shared<testing::MemoryRecords>());
  // Whatever fails below, the held calls go before the pipeline is stopped.
  struct Release {
    SilentLogPlatform& p;
    ~Release() { p.Release(); }
  } release{*platform};
  constexpr int kPooled = 256;  // the pending outcomes the pool holds before it runs them inline
  std::vector<std::future<Result<json>>> pooled;
  std::vector<CancelFunc> give_up;
  for (int i = 0; i < kPooled; ++i) {
    auto [ctx, cancel] = WithCancel(Context());
    give_up.push_back(cancel);
    pooled.push_back(std::async(std::launch::async, [&, ctx = ctx] {
      return commands->Run(ctx, "user", "", "p1", "u1", Open());
    }));
  }
  ASSERT_TRUE(testsupport::PollUntil([&] { return platform->Waiting() == kPooled; }, 60s));

  auto [ctx, cancel] = WithTimeout(Context(), 300ms);
  const auto start = std::chrono::steady_clock::now();
  auto late = std::async(std::launch::async, [&, ctx = ctx] {
    return commands->Run(ctx, "user", "", "p1", "u1", Open());
  });
  const bool answered = late.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the inline outcomes hold the caller past its deadline";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms + 5s);
  platform->Release();
  EXPECT_TRUE(late.get().ok()) << "the driver answered it";
  cancel();

  for (auto& c : give_up) c();
  for (auto& f : pooled) EXPECT_TRUE(f.get().ok());
  EXPECT_TRUE(commands->Stop(10s));
}

}  // namespace
}  // namespace velqor::bll
