/*
 * Drives a real scheduler, with its own loop and run threads, from a clock that moves only when a
 * test moves it. A test typically waits until the entry has its activation, advances the clock,
 * then polls until the loop or the job shows that it has handled the new time. Advancing again
 * sooner could merge two steps into one. Jobs report through atomics or through vectors under a
 * mutex, because they run on other threads than the test.
 */
#include "service/cron/cron.h"

#include <atomic>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "service/util/timex/scoped_tz.h"
#include "service/util/timex/timex.h"
#include "testsupport/poll.h"

namespace velqor::service::cron {
namespace {

namespace timex = util::timex;
using namespace std::chrono_literals;

// The manual clock decides when jobs are due; PollUntil only waits for the threads to catch up.
using testsupport::PollUntil;

TimePoint Local(const char* text) {
  auto t = timex::ConvertStringToTime(timex::FormatTimeFormat(text), text, timex::Zone::Local());
  EXPECT_TRUE(t.ok()) << text;
  return *t;
}

class CronTest : public ::testing::Test {
 protected:
  // Must stay declared before clock_: members are initialized in this order, and the start time of
  // clock_ is parsed in the local zone.
  timex::ScopedTZ tz_{"Asia/Shanghai"};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(Local("2024-05-15 10:20:30"));

  // Advances the clock and waits until the loop has dealt with the new time.
  void Step(Cron& c, EntryID id, Clock::Duration d) {
    // The loop handles the advance on its own thread; once Next lies past the clock it has done
    // so. An entry without a further activation has the zero time there and would never pass, so
    // Step needs a schedule that goes on.
    clock_->Advance(d);
    ASSERT_TRUE(PollUntil([&] { return c.GetEntry(id).Next > clock_->Now(); }));
  }
};

TEST_F(CronTest, IdsEntriesAndRemoval) {
  Cron c(clock_);
  auto a = c.AddFunc("0 0 * * * *", [] {});
  auto b = c.AddFunc("*/2 * * * * *", [] {});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, 1);
  EXPECT_EQ(*b, 2);
  auto bad = c.AddFunc("* * * * *", [] {});
  EXPECT_FALSE(bad.ok());
  c.Start();
  ASSERT_TRUE(PollUntil([&] { return c.GetEntry(1).Next != TimePoint{}; }));
  auto entries = c.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].ID, 2);  // the sooner one first
  // It is 10:20:30 now, itself an even second, but an activation must lie after the current time,
  // hence 32.
  EXPECT_EQ(entries[0].Next, Local("2024-05-15 10:20:32"));
  EXPECT_EQ(entries[1].Next, Local("2024-05-15 11:00:00"));
  auto third = c.AddFunc("@every 1s", [] {});
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(*third, 3);  // a refused expr takes no id
  // No polling here: adding to a running scheduler fills in Next before AddFunc returns.
  EXPECT_EQ(c.GetEntry(3).Next, Local("2024-05-15 10:20:31"));
  c.Remove(1);
  EXPECT_FALSE(c.GetEntry(1).Valid());
  EXPECT_EQ(c.Entries().size(), 2u);
  c.Stop();
}

TEST_F(CronTest, RunsWhenDueAndNotBefore) {
  Cron c(clock_);
  std::atomic<int> runs{0};
  std::vector<TimePoint> seen;
  std::mutex mu;
  auto id = c.AddFunc("*/2 * * * * *", [&] {
    std::lock_guard lk(mu);
    seen.push_back(clock_->Now());
    ++runs;
  });
  ASSERT_TRUE(id.ok());
  c.Start();
  ASSERT_TRUE(PollUntil([&] { return c.GetEntry(*id).Next != TimePoint{}; }));
  ASSERT_TRUE(clock_->WaitForSleepers(1, 5000ms));
  clock_->Advance(1s);  // 10:20:31: not due
  ASSERT_TRUE(clock_->WaitForSleepers(1, 5000ms));
  EXPECT_EQ(c.GetEntry(*id).Prev, TimePoint{});
  Step(c, *id, 1s);  // 10:20:32
  ASSERT_TRUE(PollUntil([&] { return runs.load() == 1; }));
  Step(c, *id, 2s);  // 10:20:34
  ASSERT_TRUE(PollUntil([&] { return runs.load() == 2; }));
  // A long jump runs once, not once per missed activation.
  Step(c, *id, 60s);
  ASSERT_TRUE(PollUntil([&] { return runs.load() == 3; }));
  c.Stop();
  // The job captures runs, seen and mu, which are declared after c and so destroyed before it;
  // joining here keeps a run from touching them afterwards and makes the count final.
  c.Wait();
  EXPECT_EQ(runs.load(), 3);
  std::lock_guard lk(mu);
  EXPECT_EQ(seen[0], Local("2024-05-15 10:20:32"));
  // The jump went from 10:20:34 to 10:21:34. Prev is the activation that was due, not the time it
  // was handled, and Next is counted from the new time, which drops those in between.
  EXPECT_EQ(c.GetEntry(*id).Prev, Local("2024-05-15 10:20:36"));
  EXPECT_EQ(c.GetEntry(*id).Next, Local("2024-05-15 10:21:36"));
}

TEST_F(CronTest, JobLongerThanItsPeriodNeverOverlaps) {
  Cron c(clock_);
  std::atomic<int> active{0}, max_active{0}, started{0};
  std::mutex mu;
  std::vector<TimePoint> starts;
  auto id = c.AddFunc("* * * * * *", [&] {
    int now_active = ++active;
    int prev = max_active.load();
    while (now_active > prev && !max_active.compare_exchange_weak(prev, now_active)) {}
    {
      std::lock_guard lk(mu);
      starts.push_back(clock_->Now());
    }
    ++started;
    // Sleeps on the manual clock: a run begun at +1 s ends when the clock reaches +3.5 s, so the
    // activations at +2 s and +3 s are skipped and the one at +4 s runs.
    clock_->SleepFor(Context::Background(), 2500ms);
    --active;
  });
  ASSERT_TRUE(id.ok());
  TimePoint t0 = clock_->Now();
  // Due every second; each run takes 2.5 s, so with skipping the runs start 3 s apart.
  const std::vector<TimePoint> want = {t0 + 1s, t0 + 4s, t0 + 7s, t0 + 10s};
  c.Start();
  ASSERT_TRUE(PollUntil([&] { return c.GetEntry(*id).Next != TimePoint{}; }));
  for (int half = 1; half <= 20; ++half) {
    clock_->Advance(500ms);
    TimePoint now = clock_->Now();
    size_t expected = 0;
    while (expected < want.size() && want[expected] <= now) ++expected;
    // Settle: the loop has dealt with the new time, the model's runs have started, each is
    // asleep on the clock, and the one whose 2.5 s are over has ended.
    ASSERT_TRUE(PollUntil([&] {
      Entry e = c.GetEntry(*id);
      if (e.Next <= now || static_cast<size_t>(started.load()) != expected) return false;
      // At +3.5 s the first run is over. Running must be seen to clear before the clock goes to +4
      // s, or that activation could be skipped as an overlap.
      bool over = expected > 0 && now >= want[expected - 1] + 2500ms;
      if (over) return !e.Running && active.load() == 0 && clock_->Sleepers() == 1;
      return clock_->Sleepers() == 1 + active.load();
    })) << "at +" << half * 500 << "ms, runs started " << started.load();
  }
  // Stop comes before the advance: an active loop could start a further run at the new time, and
  // that run would sleep on a clock nobody moves again.
  c.Stop();
  clock_->Advance(10s);  // release a job still asleep
  c.Wait();
  EXPECT_EQ(max_active.load(), 1);
  std::lock_guard lk(mu);
  EXPECT_EQ(starts, want);
}

TEST_F(CronTest, StopStartsNoRunAndDoesNotWaitForRunning) {
  auto init = InitCron(clock_);
  ASSERT_TRUE(init.ok());
  auto cron = init->value;
  std::atomic<int> runs{0};
  std::atomic<bool> finished{false};
  std::latch release(1);
  auto id = cron->AddFunc("* * * * * *", [&] {
    if (++runs == 1) {
      release.wait();
      finished = true;
    }
  });
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(PollUntil([&] { return cron->GetEntry(*id).Next != TimePoint{}; }));
  clock_->Advance(1s);
  ASSERT_TRUE(PollUntil([&] { return runs.load() == 1; }));
  const TimePoint prev = cron->GetEntry(*id).Prev;
  init->clean();  // returns although the run is still going
  EXPECT_FALSE(finished.load());
  // The loop has been joined: nothing handles the new time, so the entry keeps its activation.
  clock_->Advance(5s);
  EXPECT_EQ(cron->GetEntry(*id).Prev, prev);
  EXPECT_EQ(clock_->Sleepers(), 0);
  // Has to come before Wait, which would otherwise join a run that never ends.
  release.count_down();
  cron->Wait();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(finished.load());
}

TEST_F(CronTest, AddedWhileRunningWakesTheLoop) {
  Cron c(clock_);
  c.Start();
  // The loop is now asleep with no entry to wait for, so the scheduler has to act on an addition
  // made during that sleep.
  ASSERT_TRUE(clock_->WaitForSleepers(1, 5000ms));
  std::atomic<int> runs{0};
  auto id = c.AddFunc("@every 5s", [&] { ++runs; });
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(c.GetEntry(*id).Next, clock_->Now() + 5s);
  Step(c, *id, 5s);
  EXPECT_TRUE(PollUntil([&] { return runs.load() == 1; }));
  c.Stop();
}

TEST_F(CronTest, RunOnTheCallersThreadEndsAtStop) {
  Cron c(clock_);
  std::atomic<int> runs{0};
  auto id = c.AddFunc("* * * * * *", [&] { ++runs; });
  ASSERT_TRUE(id.ok());
  // Run blocks until Stop, so it needs a thread here; the join below returns only once Run has
  // returned.
  std::thread loop([&] { c.Run(); });
  ASSERT_TRUE(PollUntil([&] { return c.GetEntry(*id).Next != TimePoint{}; }));
  Step(c, *id, 1s);
  ASSERT_TRUE(PollUntil([&] { return runs.load() == 1; }));
  c.Stop();
  loop.join();
}

TEST_F(CronTest, ExtendedExpressionRunsOnlyOnLastDaysOfListedYears) {
  clock_->Set(Local("2024-02-27 12:00:00"));
  auto cron = std::make_shared<Cron>(clock_);
  CustomCron custom(cron);
  std::mutex mu;
  std::vector<std::string> days;
  auto id = custom.AddFuncExt("0 30 2 L * ?", [&] {
    std::lock_guard lk(mu);
    days.push_back(timex::Format(clock_->Now(), timex::kDateTimeLayout));
  });
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_EQ(*id, 1);
  // L is accepted only as the day of month, not as the weekday, and only through AddFuncExt: the
  // plain AddFunc below refuses it.
  EXPECT_FALSE(custom.AddFuncExt("0 30 2 L * L", [] {}).ok());
  EXPECT_FALSE(custom->AddFunc("0 30 2 L * ?", [] {}).ok());
  custom->Start();
  ASSERT_TRUE(PollUntil([&] { return custom->GetEntry(*id).Next != TimePoint{}; }));
  EXPECT_EQ(custom->GetEntry(*id).Next, Local("2024-02-29 02:30:00"));
  // Walk day by day through March: the job fires on 29 February and 31 March only.
  size_t fired = 0;
  for (int i = 0; i < 36; ++i) {
    // Read before the advance, because handling the new time replaces it with the following
    // activation.
    TimePoint due = custom->GetEntry(*id).Next;
    // Each step goes from noon to noon, so an activation at 02:30 is handled at 12:00, the time
    // the job records. The 36 steps end on 3 April, before the next last day of a month.
    clock_->Advance(24h);
    ASSERT_TRUE(PollUntil([&] { return custom->GetEntry(*id).Next > clock_->Now(); }));
    if (due <= clock_->Now()) {
      ++fired;
      // The job reads the clock itself, so it must have recorded its day before the clock moves
      // again.
      ASSERT_TRUE(PollUntil([&] {
        std::lock_guard lk(mu);
        return days.size() == fired;
      })) << timex::Format(clock_->Now(), timex::kDateTimeLayout);
    }
  }
  custom->Stop();
  custom->Wait();
  std::lock_guard lk(mu);
  EXPECT_EQ(days, (std::vector<std::string>{"2024-02-29 12:00:00", "2024-03-31 12:00:00"}));
}

TEST_F(CronTest, ExtendedJobChecksTheClockWhenItRuns) {
  clock_->Set(Local("2025-12-31 23:59:58"));
  auto cron = std::make_shared<Cron>(clock_);
  CustomCron custom(cron);
  std::atomic<int> runs{0};
  auto id = custom.AddFuncExt("* * * * * ? 2025", [&] { ++runs; });
  ASSERT_TRUE(id.ok());
  custom->Start();
  ASSERT_TRUE(PollUntil([&] { return custom->GetEntry(*id).Next != TimePoint{}; }));
  EXPECT_EQ(custom->GetEntry(*id).Next, Local("2025-12-31 23:59:59"));
  // The activation of 23:59:59 is handled only once the clock reads 2026: the job does nothing.
  clock_->Advance(2s);
  // Step does not fit here: Next becomes the zero time, which is never later than the clock. Prev
  // shows that the activation was handled.
  ASSERT_TRUE(PollUntil([&] { return custom->GetEntry(*id).Prev != TimePoint{}; }));
  EXPECT_EQ(custom->GetEntry(*id).Prev, Local("2025-12-31 23:59:59"));
  EXPECT_EQ(custom->GetEntry(*id).Next, TimePoint{});  // nothing after 2025
  custom->Stop();
  custom->Wait();
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
}  // namespace velqor::service::cron
