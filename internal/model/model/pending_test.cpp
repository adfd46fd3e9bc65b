#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/ids.h"
#include "internal/model/model/stream.h"

namespace velqor::model {
namespace {

using namespace std::chrono_literals;

::driver::RunResult Answer(const std::string& id, const std::string& msg) {
  ::driver::RunResult r;
  r.set_request(id);
  r.set_message(msg);
  return r;
}

// Runs fn on another thread and fails the test when it has not returned in time, which is
// what a blocked stream handler would look like.
template <class F>
void MustNotBlock(F fn) {
  auto f = std::async(std::launch::async, fn);
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "blocked";
  f.get();
}

TEST(Pending, UnknownOrDeletedIdsAreDropped) {
  RunRequest table;
  EXPECT_FALSE(table.Result(Answer("never-added", "x")));
  auto slot = table.Add("r");
  table.Delete("r");
  EXPECT_FALSE(table.Result(Answer("r", "late")));
  EXPECT_FALSE(slot->Ready());
  EXPECT_EQ(table.Size(), 0u);
}

TEST(Pending, DuplicateAnswersAreDroppedWithoutBlocking) {
  RunRequest table;
  auto slot = table.Add("r");
  MustNotBlock([&] {
    EXPECT_TRUE(table.Result(Answer("r", "first")));
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(table.Result(Answer("r", "again")));
  });
  ::driver::RunResult got;
  EXPECT_EQ(slot->Wait(Context::Background(), Context::Background(), &got), Wake::kAnswer);
  EXPECT_EQ(got.message(), "first");
  // Read once: a further answer is still dropped rather than left for nobody.
  EXPECT_FALSE(table.Result(Answer("r", "after read")));
  EXPECT_FALSE(slot->Ready());
}

TEST(Pending, AddReplacesAnEntryOfTheSameId) {
  DebugRequest table;
  auto old_slot = table.Add("r");
  auto new_slot = table.Add("r");
  ::driver::Debug d;
  d.set_request("r");
  EXPECT_TRUE(table.Result(d));
  EXPECT_TRUE(new_slot->Ready());
  EXPECT_FALSE(old_slot->Ready());
  EXPECT_EQ(table.Size(), 1u);
}

TEST(Pending, WaitEndsWithAnswerContextOrStreamEnd) {
  RunRequest table;
  {  // an answer already there wins over an ended context
    auto slot = table.Add("a");
    table.Result(Answer("a", "ok"));
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    ::driver::RunResult got;
    EXPECT_EQ(slot->Wait(ctx, Context::Background(), &got), Wake::kAnswer);
    EXPECT_EQ(got.message(), "ok");
  }
  {  // the caller's deadline, on the clock
    auto slot = table.Add("b");
    auto clock = std::make_shared<ManualClock>();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s, clock);
    auto wake = std::async(std::launch::async,
                           [&, c = ctx] { return slot->Wait(c, Context::Background(), nullptr); });
    clock->Advance(29s);
    EXPECT_NE(wake.wait_for(0s), std::future_status::ready) << "woke before the deadline";
    clock->Advance(1s);
    ASSERT_EQ(wake.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(wake.get(), Wake::kContextDone);
    cancel();
  }
  {  // the stream the request went down ends while the caller would wait for ever
    auto slot = table.Add("c");
    auto [stream, end_stream] = WithCancel(Context::Background());
    auto wake = std::async(std::launch::async,
                           [&, s = stream] { return slot->Wait(Context::Background(), s, nullptr); });
    end_stream();
    ASSERT_EQ(wake.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(wake.get(), Wake::kStreamEnded);
  }
  {  // an answer arriving while waiting
    auto slot = table.Add("d");
    ::driver::RunResult got;
    auto wake = std::async(std::launch::async, [&] {
      return slot->Wait(Context::Background(), Context::Background(), &got);
    });
    table.Result(Answer("d", "late but fine"));
    ASSERT_EQ(wake.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(wake.get(), Wake::kAnswer);
    EXPECT_EQ(got.message(), "late but fine");
  }
}

TEST(Pending, EndOfStreamWakesEveryWaiterAtOnce) {
  StartRequest table;
  auto [stream, end_stream] = WithCancel(Context::Background());
  constexpr int kWaiters = 16;
  std::atomic<int> ended{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    auto slot = table.Add("r" + std::to_string(i));
    waiters.emplace_back([&, slot, s = stream] {
      if (slot->Wait(Context::Background(), s, nullptr) == Wake::kStreamEnded) ++ended;
    });
  }
  std::this_thread::sleep_for(20ms);
  auto t0 = std::chrono::steady_clock::now();
  end_stream();
  for (auto& w : waiters) w.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(ended.load(), kWaiters);
}

// Many exchanges on one table at once, answered in any order by a separate "stream" thread,
// with duplicates and strays mixed in. Each waiter gets its own answer; the table ends empty.
TEST(Pending, ConcurrentExchangesPairByRequestId) {
  BatchRunRequest table;
  constexpr int kCallers = 8, kEach = 200;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> sent;  // ids the "driver" has to answer
  bool done = false;

  std::thread driver([&] {
    std::unique_lock<std::mutex> l(mu);
    for (;;) {
      cv.wait(l, [&] { return done || !sent.empty(); });
      if (sent.empty() && done) return;
      std::vector<std::string> batch;
      batch.swap(sent);
      l.unlock();
      for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
        ::driver::BatchRunResult r;
        r.set_request(*it);
        r.set_message(*it);
        table.Result(r);
        table.Result(r);  // duplicate
        r.set_request("stray-" + *it);
        table.Result(r);
      }
      l.lock();
    }
  });

  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = ids::NewUUID();
        auto slot = table.Add(id);
        {
          std::lock_guard<std::mutex> l(mu);
          sent.push_back(id);
        }
        cv.notify_one();
        ::driver::BatchRunResult got;
        auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
        if (slot->Wait(ctx, Context::Background(), &got) == Wake::kAnswer && got.message() == id) ++ok;
        table.Delete(id);
        cancel();
      }
    });
  }
  for (auto& c : callers) c.join();
  {
    std::lock_guard<std::mutex> l(mu);
    done = true;
  }
  cv.notify_one();
  driver.join();
  EXPECT_EQ(ok.load(), kCallers * kEach);
  EXPECT_EQ(table.Size(), 0u);
}

// A stream whose end its table is told of: only the requests filed under that stream wake;
// one filed after the end sees the ended stream.
TEST(Pending, EndStreamWakesOnlyTheRequestsOfThatStream) {
  RunRequest table;
  int old_stream = 0, new_stream = 0;  // their addresses name two streams of one record
  auto [ended, end] = WithCancel(Context::Background());
  auto [live, end_live] = WithCancel(Context::Background());
  auto old_slot = table.Add("old", &old_stream);
  auto new_slot = table.Add("new", &new_stream);
  auto plain = table.Add("plain");

  auto wait_old = std::async(std::launch::async, [&, e = ended] {
    return old_slot->Wait(Context::Background(), e, nullptr, false);
  });
  ::driver::RunResult got;
  auto wait_new = std::async(std::launch::async, [&, l = live] {
    return new_slot->Wait(Context::Background(), l, &got, false);
  });
  end();  // the stream's own end first, then its table is told
  table.EndStream(&old_stream);
  ASSERT_EQ(wait_old.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(wait_old.get(), Wake::kStreamEnded);
  EXPECT_NE(wait_new.wait_for(50ms), std::future_status::ready) << "another stream's end woke it";
  EXPECT_TRUE(table.Result(Answer("new", "still served")));
  ASSERT_EQ(wait_new.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(wait_new.get(), Wake::kAnswer);
  EXPECT_EQ(got.message(), "still served");
  EXPECT_TRUE(table.Result(Answer("plain", "ok"))) << "an entry of no stream was ended";

  // Filed after the table was told: the ended stream is seen at once.
  auto late = table.Add("late", &old_stream);
  MustNotBlock([&] {
    EXPECT_EQ(late->Wait(Context::Background(), ended, nullptr, false), Wake::kStreamEnded);
  });
  end_live();
}

}  // namespace
}  // namespace velqor::model
