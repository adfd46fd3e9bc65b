// The budget of finished batches' results: a batch that finishes over it pushes out the batch
// that finished first, whenever that one started. No driver is connected, so every try ends
// with the same failure text and batches of one shape hold the same bytes.
#include <gtest/gtest.h>

#include <cstdint>

#include "internal/bll/driver_commands.h"
#include "internal/bll/test_pipeline.h"
#include "testsupport/poll.h"

namespace velqor::bll {

class DriverCommandsPeer {
 public:
  static bool Over(DriverCommands& c, const std::string& batch_id) {
    std::lock_guard l(c.batches_mu_);
    auto it = c.batches_.find(batch_id);
    return it != c.batches_.end() && it->second.expires.has_value();
  }
  static size_t Bytes(DriverCommands& c, const std::string& batch_id) {
    std::lock_guard l(c.batches_mu_);
    auto it = c.batches_.find(batch_id);
    return it == c.batches_.end() ? 0 : it->second.bytes;
  }
  static size_t Kept(DriverCommands& c) {
    std::lock_guard l(c.batches_mu_);
    return c.kept_bytes_;
  }
};

namespace {

using namespace std::chrono_literals;
using Peer = DriverCommandsPeer;

class BatchResultsBudget : public ::testing::Test {
 protected:
  void Make(size_t budget) {
    clock_ = std::make_shared<ManualClock>();
    platform_->definitions[{"t1", "d0"}] = {{{"name", "open"}}};
    DriverDeps deps;
    deps.platform = platform_;
    deps.records = std::make_shared<testing::MemoryRecords>();
    deps.flows = std::make_shared<testing::MemoryFlows>();
    deps.clock = clock_;
    deps.settings.BatchThreads = 2;
    deps.settings.WaitBound = 5s;
    deps.settings.BatchResultsBudget = budget;
    commands_ = NewDriver(std::move(deps));
  }

  std::string Start(const std::string& mode, int64_t delay_ms = 0) {
    entity::BatchRunConfig c;
    c.TableId = "t1";
    c.TableDataIds = {"d0"};
    c.Type = mode;
    c.DelayTime = delay_ms;
    c.Command.Name = "open";
    Result<std::string> id = commands_->BatchRun(Context(), "user", "", "p1", "u1", c);
    EXPECT_TRUE(id.ok()) << id.error().Text();
    return id.ok() ? *id : "";
  }

  struct Three {
    std::string first_started, first_finished, last;
  };
  // A "sync" batch waiting a second, then a batch of mode "all" (over at once); then the sync
  // batch finishes, and then another batch of mode "all".
  Three Run() {
    Three t;
    t.first_started = Start("sync", 1000);
    t.first_finished = Start("all");
    EXPECT_TRUE(Peer::Over(*commands_, t.first_finished));
    EXPECT_TRUE(clock_->WaitForAlarms(1, 10s));
    clock_->Advance(1s);
    EXPECT_TRUE(testsupport::PollUntil([&] { return Peer::Over(*commands_, t.first_started); }));
    t.last = Start("all");
    return t;
  }

  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<testing::MemoryPlatform> platform_ = std::make_shared<testing::MemoryPlatform>();
  std::shared_ptr<DriverCommands> commands_;
};

TEST_F(BatchResultsBudget, TheOldestFinishedGoFirst) {
  // The sizes, with room for all three.
  Make(SIZE_MAX);
  Three sized = Run();
  const size_t sync = Peer::Bytes(*commands_, sized.first_started);
  const size_t all = Peer::Bytes(*commands_, sized.first_finished);
  ASSERT_GT(sync, 0u);
  ASSERT_GT(all, 0u);
  ASSERT_EQ(Peer::Bytes(*commands_, sized.last), all);
  EXPECT_EQ(Peer::Kept(*commands_), sync + 2 * all);
  commands_->Stop(10s);

  // One byte short of all three: the batch that finished first goes, not the one that
  // started first.
  Make(sync + 2 * all - 1);
  Three t = Run();
  auto results = [&](const std::string& id) { return commands_->GetBatchRunLog(Context(), "p1", id); };
  EXPECT_TRUE(results(t.first_finished).empty());
  EXPECT_EQ(results(t.first_started).size(), 1u);
  EXPECT_EQ(results(t.last).size(), 1u);
  EXPECT_EQ(Peer::Kept(*commands_), sync + all);

  // Their hour over, the rest go too and give their bytes back.
  clock_->Advance(kBatchKept);
  EXPECT_TRUE(results(t.last).empty());
  EXPECT_EQ(Peer::Kept(*commands_), 0u);
  commands_->Stop(10s);
}

}  // namespace
}  // namespace velqor::bll
