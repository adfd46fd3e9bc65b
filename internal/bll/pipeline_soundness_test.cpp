// The outcome steps of a command under faults of their seams: a store that throws.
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

}  // namespace
}  // namespace velqor::bll
