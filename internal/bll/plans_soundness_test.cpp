// Plan changes that meet: on a real store, the plan rows and the filed jobs must agree after
// any two changes of one plan, whether they meet inside one service (the first held in its
// operation-log entry, after its write and before it files its job) or come from two
// instances of the service over one store.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "errors/format.h"
#include "internal/bll/instruct_cycle.h"
#include "logger/logger.h"
#include "service/reldb/test_env.h"
#include "service/util/timex/timex.h"
#include "testsupport/log_capture.h"
#include "testsupport/poll.h"

namespace velqor::bll {
namespace {

namespace cron = service::cron;
namespace timex = service::util::timex;
using namespace std::chrono_literals;

int64_t CodeOf(const Error& e) {
  const auto* r = errors::AsResponse(e);
  return r ? r->Code : 0;
}

// The operation log; when held, the next entry waits until it is let go.
class HeldPlatform final : public model::PlanPlatform {
 public:
  Error CreateLog(const Context& ctx, const std::string&, const entity::OperationLog&) override {
    std::unique_lock lk(mu_);
    if (!hold_) return {};
    hold_ = false;
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_ || ctx.Done(); });
    return {};
  }
  Result<std::vector<std::string>> ListProjects(const Context&) override {
    std::lock_guard lk(mu_);
    return projects_;
  }
  void HoldNext() {
    std::lock_guard lk(mu_);
    hold_ = true;
    entered_ = released_ = false;
  }
  bool Entered() {
    std::lock_guard lk(mu_);
    return entered_;
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void SetProjects(std::vector<std::string> p) {
    std::lock_guard lk(mu_);
    projects_ = std::move(p);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false, entered_ = false, released_ = false;
  std::vector<std::string> projects_;
};

// One instance of the service's plan scheduler over the shared store.
struct Instance {
  std::shared_ptr<cron::Cron> cron;
  std::unique_ptr<InstructCycle> plans;
};

class PlanRaceTest : public service::reldb::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Client();
    logger::SetSink(capture_, logger::DebugLevel);
    clock_ = std::make_shared<ManualClock>(timex::Date(2026, 1, 1, 0, 0, 0));
    tasks_ = std::make_shared<TaskGroup>(2);
    model_ = std::make_shared<model::InstructCycle>(
        store_.value, platform_, std::make_shared<model::DriverInstructLog>(store_.value), tasks_, clock_);
    project_ = NewProject();
    platform_->SetProjects({project_});
  }
  void TearDown() override {
    platform_->Release();
    for (auto& i : instances_) {
      i.cron->Stop();
      i.cron->Wait();
    }
    instances_.clear();
    if (tasks_) {
      EXPECT_TRUE(tasks_->Drain(std::chrono::seconds(60)));
    }
    if (HasFailure()) {
      for (const auto& l : capture_->Lines()) std::cerr << "LOG " << l << "\n";
    }
    logger::SetSink(std::make_shared<testsupport::LogCapture>(), logger::InfoLevel);
    DialectTest::TearDown();
  }

  InstructCycle& NewInstance() {
    Instance i;
    i.cron = std::make_shared<cron::Cron>(clock_);
    i.cron->Start();
    i.plans = std::make_unique<InstructCycle>(model_, i.cron, nullptr);
    instances_.push_back(std::move(i));
    InstructCycle& p = *instances_.back().plans;
    EXPECT_FALSE(p.Start());
    return p;
  }

  static entity::CycleConfig Plan(const std::string& name, int64_t cycle) {
    entity::CycleConfig p;
    p.Input.PlanName = name;
    p.Input.CycleType = "day";
    p.Input.Cycle = cycle;
    p.Input.TimeConfig = {"", 0, "", 0, 0, "02:00:00"};
    return p;
  }

  // The stored clean plans, name -> cycle.
  std::map<std::string, int64_t> Rows(InstructCycle& plans) {
    std::map<std::string, int64_t> out;
    service::reldb::QueryOption q;
    auto rows = plans.QueryConfigs(ctx_, project_, "clean", q);
    EXPECT_TRUE(rows.ok()) << rows.error().Text();
    if (rows.ok()) {
      for (const auto& r : rows->items) out[r.Input.PlanName] = r.Input.Cycle;
    }
    return out;
  }
  // The filed jobs of the names, name -> cycle.
  std::map<std::string, int64_t> Jobs(InstructCycle& plans, const std::vector<std::string>& names) {
    std::map<std::string, int64_t> out;
    for (const auto& n : names) {
      if (auto j = plans.FiledJob(project_, "clean", n)) out[n] = j->Config.Input.Cycle;
    }
    return out;
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<testsupport::LogCapture> capture_ = std::make_shared<testsupport::LogCapture>();
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<TaskGroup> tasks_;
  std::shared_ptr<HeldPlatform> platform_ = std::make_shared<HeldPlatform>();
  std::shared_ptr<model::InstructCycle> model_;
  std::vector<Instance> instances_;
  std::string project_;
};

// A change of plan "a" as a test step: what it does, and the code it is answered with.
struct Step {
  enum Kind { kRename, kUpdate, kDelete } kind;
  std::string to;  // the new name of a rename
  int64_t cycle = 0;

  Error Run(InstructCycle& plans, const Context& ctx, const std::string& project) const {
    entity::CycleConfig change;
    change.Input.PlanName = kind == kRename ? to : "a";
    change.Input.Cycle = cycle;
    if (kind == kDelete) return plans.DeleteConfigs(ctx, project, "clean", {"a"}, {}).error();
    return plans.UpdateConfig(ctx, project, "a", "clean", &change, {}).error();
  }
};

struct RaceCase {
  std::string name;
  Step first, second;
  int64_t second_code;  // 0: answered without error
  std::map<std::string, int64_t> rows;  // what is stored (and filed) after both
};

const std::vector<RaceCase>& RaceCases() {
  static const std::vector<RaceCase> cases = {
      {"two renames", {Step::kRename, "b", 2}, {Step::kRename, "c", 3}, 130060008, {{"b", 2}}},
      {"a rename, then a change", {Step::kRename, "b", 2}, {Step::kUpdate, "", 3}, 130060008, {{"b", 2}}},
      {"a change, then a rename", {Step::kUpdate, "", 2}, {Step::kRename, "b", 3}, 0, {{"b", 3}}},
      {"two changes", {Step::kUpdate, "", 2}, {Step::kUpdate, "", 3}, 0, {{"a", 3}}},
      {"a deletion, then a rename", {Step::kDelete}, {Step::kRename, "b", 3}, 130060008, {}},
      {"a deletion, then a change", {Step::kDelete}, {Step::kUpdate, "", 3}, 130060008, {}},
  };
  return cases;
}

// The first change is held after its write; the second meets it there. Either it waits for
// the first to end or it ends on its own: the test lets the first go at whichever comes.
TEST_P(PlanRaceTest, ChangesOfOnePlanThatMeetLeaveRowsAndJobsAlike) {
  InstructCycle& plans = NewInstance();
  for (const auto& c : RaceCases()) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, cycle] : Rows(plans)) {
      ASSERT_TRUE(plans.DeleteConfigs(ctx_, project_, "clean", {name}, {}).ok());
    }
    entity::CycleConfig a = Plan("a", 1);
    ASSERT_TRUE(plans.CreateConfig(ctx_, project_, "clean", &a, {}).ok());

    platform_->HoldNext();
    Error first;
    std::thread held([&] { first = c.first.Run(plans, ctx_, project_); });
    ASSERT_TRUE(testsupport::PollUntil([&] { return platform_->Entered(); }, 30s));
    std::atomic<bool> second_done{false};
    Error second;
    std::thread meets([&] {
      second = c.second.Run(plans, ctx_, project_);
      second_done = true;
    });
    EXPECT_TRUE(testsupport::PollUntil([&] { return second_done.load() || plans.WaitingChanges() == 1; }, 30s));
    platform_->Release();
    held.join();
    meets.join();

    EXPECT_FALSE(first) << first.Text();
    EXPECT_EQ(CodeOf(second), c.second_code) << second.Text();
    EXPECT_EQ(Rows(plans), c.rows);
    EXPECT_EQ(Jobs(plans, {"a", "b", "c"}), c.rows) << "every filed job has its row, as it is stored";
  }
}

// Two instances of the service have each filed plan "a". A change that the other has made
// unknown meanwhile (its write matches no row) is answered as for an unknown plan and files
// nothing; a change that writes what the row already holds (counted as no row changed by
// MySQL) is still a change of a known plan.
TEST_P(PlanRaceTest, AChangeThatMatchesNoRowFilesNoJob) {
  InstructCycle& one = NewInstance();
  entity::CycleConfig a = Plan("a", 1);
  ASSERT_TRUE(one.CreateConfig(ctx_, project_, "clean", &a, {}).ok());
  InstructCycle& two = NewInstance();
  ASSERT_TRUE(two.FiledJob(project_, "clean", "a")) << "filed at its start";

  entity::CycleConfig same;
  same.Input.PlanName = "a";
  same.Input.Cycle = 1;
  for (int i = 0; i < 2; ++i) {
    auto r = two.UpdateConfig(ctx_, project_, "a", "clean", &same, {});
    EXPECT_TRUE(r.ok()) << r.error().Text();
  }

  entity::CycleConfig to_b;
  to_b.Input.PlanName = "b";
  to_b.Input.Cycle = 2;
  ASSERT_TRUE(one.UpdateConfig(ctx_, project_, "a", "clean", &to_b, {}).ok());
  entity::CycleConfig to_c = to_b;
  to_c.Input.PlanName = "c";
  EXPECT_EQ(CodeOf(two.UpdateConfig(ctx_, project_, "a", "clean", &to_c, {}).error()), 130060008);
  EXPECT_EQ(Rows(two), (std::map<std::string, int64_t>{{"b", 2}}));
  EXPECT_EQ(Jobs(two, {"a", "c"}), (std::map<std::string, int64_t>{})) << "no job without its row";

  ASSERT_TRUE(one.DeleteConfigs(ctx_, project_, "clean", {"b"}, {}).ok());
  InstructCycle& three = NewInstance();
  entity::CycleConfig b = Plan("b", 4);
  ASSERT_TRUE(three.CreateConfig(ctx_, project_, "clean", &b, {}).ok());
  ASSERT_TRUE(one.DeleteConfigs(ctx_, project_, "clean", {"b"}, {}).ok());
  entity::CycleConfig change;
  change.Input.PlanName = "b";
  change.Input.Cycle = 5;
  EXPECT_EQ(CodeOf(three.UpdateConfig(ctx_, project_, "b", "clean", &change, {}).error()), 130060008);
  EXPECT_TRUE(Rows(three).empty());
  EXPECT_EQ(Jobs(three, {"b"}), (std::map<std::string, int64_t>{}));
}

INSTANTIATE_TEST_SUITE_P(All, PlanRaceTest, ::testing::ValuesIn(service::reldb::testing::AllDialects()),
                         service::reldb::testing::DialectName);

}  // namespace
}  // namespace velqor::bll
