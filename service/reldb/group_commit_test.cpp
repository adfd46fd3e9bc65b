#include "service/reldb/group_commit.h"

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>

#include "base/clock.h"
#include "service/reldb/client.h"
#include "service/reldb/unsent.h"
#include "testsupport/gate.h"
#include "testsupport/poll.h"

namespace velqor::service::reldb {
namespace {

std::vector<std::shared_ptr<GroupCommit::Job>> Jobs(std::vector<std::function<Error(SimpleClient&)>>& writes) {
  std::vector<std::shared_ptr<GroupCommit::Job>> jobs;
  for (auto& w : writes) {
    jobs.push_back(std::make_shared<GroupCommit::Job>());
    jobs.back()->write = &w;
  }
  return jobs;
}

// Callers arriving while a commit runs wait and go together in the next batch, each with
// its own outcome: an error or an exception reaches only the caller whose write it was.
TEST(GroupCommitTest, CallersDuringACommitShareTheNextBatchEachWithItsOwnOutcome) {
  testsupport::Gate first_commit;
  std::mutex mu;
  std::vector<size_t> batches;
  // The writes are never run here: the committer tells the jobs apart by their write.
  std::vector<std::function<Error(SimpleClient&)>> writes(4);
  auto jobs = Jobs(writes);
  GroupCommit group([&](std::vector<GroupCommit::Job*>& batch) {
    {
      std::lock_guard<std::mutex> l(mu);
      batches.push_back(batch.size());
    }
    if (batch.front() == jobs[0].get()) first_commit.Wait();
    for (GroupCommit::Job* j : batch) {
      const size_t i = static_cast<size_t>(j->write - writes.data());
      if (i == 2) j->err = errors::New("refused 2");
      if (i == 3) j->threw = std::make_exception_ptr(std::runtime_error("abrupt 3"));
    }
  });
  std::vector<Error> errs(4);
  std::vector<std::string> thrown(4);
  auto run = [&](size_t i) {
    try {
      errs[i] = group.Run(jobs[i]);
    } catch (const std::runtime_error& e) {
      thrown[i] = e.what();
    }
  };
  std::thread leader(run, 0);
  ASSERT_TRUE(testsupport::PollUntil([&] { return first_commit.arrived.load() == 1; }));
  std::vector<std::thread> others;
  for (size_t i = 1; i < 4; ++i) others.emplace_back(run, i);
  ASSERT_TRUE(testsupport::PollUntil([&] { return group.Waiting() == 3; }));
  first_commit.Open();
  leader.join();
  for (auto& t : others) t.join();

  EXPECT_THAT(batches, ::testing::ElementsAre(1, 3));
  EXPECT_FALSE(errs[0]);
  EXPECT_FALSE(errs[1]);
  EXPECT_EQ(errs[2].Text(), "refused 2");
  EXPECT_THAT(thrown, ::testing::ElementsAre("", "", "", "abrupt 3"));
  EXPECT_EQ(group.Waiting(), 0u);
}

// A batch held by a slow sync holds no caller past its deadline: the caller whose write went
// into it returns at its deadline with an unknown outcome (the commit may still store it), the
// caller queued behind it with its deadline's error, and its write never runs.
TEST(GroupCommitTest, ACallerWhoseTimeRunsOutIsNotHeldByTheBatchesOfOthers) {
  auto clock = std::make_shared<ManualClock>();
  testsupport::Gate sync;
  std::atomic<int> ran{0};
  std::vector<std::function<Error(SimpleClient&)>> writes(2, [&](SimpleClient&) {
    ++ran;
    return Error();
  });
  auto jobs = Jobs(writes);
  std::vector<CancelFunc> cancels;
  for (auto& j : jobs) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(3), clock);
    j->ctx = ctx;
    cancels.push_back(cancel);
  }
  // The writes touch no store; Write only needs a client to hand them.
  char tmpl[] = "/tmp/reldb-group.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  DBConfig cfg;
  cfg.DBType = "sqlite3";
  cfg.Sqlite3.Path = dir + "/group.db";
  auto store = NewDB(cfg);
  ASSERT_TRUE(store.ok()) << store.error().Text();
  SimpleClient& tx = *store->value;
  GroupCommit group([&](std::vector<GroupCommit::Job*>& batch) {
    for (GroupCommit::Job* j : batch) j->err = group.Write(*j, tx);
    if (batch.front() == jobs[0].get()) sync.Wait();
  });

  std::vector<Error> errs(2);
  std::atomic<int> returned{0};
  std::thread first([&] {
    errs[0] = group.Run(jobs[0]);
    ++returned;
  });
  ASSERT_TRUE(testsupport::PollUntil([&] { return sync.arrived.load() == 1; }));
  std::thread second([&] {
    errs[1] = group.Run(jobs[1]);
    ++returned;
  });
  ASSERT_TRUE(testsupport::PollUntil([&] { return group.Waiting() == 1; }));
  clock->Advance(std::chrono::seconds(3));
  const bool both = testsupport::PollUntil([&] { return returned.load() == 2; });
  sync.Open();  // lets a caller still held go, so that the test ends either way
  first.join();
  second.join();

  EXPECT_TRUE(both) << "a caller was held past its deadline by a batch that did not end";
  EXPECT_TRUE(IsOutcomeUnknown(errs[0])) << errs[0].Text();
  EXPECT_TRUE(errs[0].Is(errors::DeadlineExceeded())) << errs[0].Text();
  EXPECT_FALSE(IsOutcomeUnknown(errs[1])) << errs[1].Text();
  EXPECT_TRUE(errs[1].Is(errors::DeadlineExceeded())) << errs[1].Text();
  EXPECT_EQ(ran.load(), 1) << "the write of a caller that had left ran";
  EXPECT_EQ(group.Waiting(), 0u);
  for (auto& c : cancels) c();
  store->clean();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velqor::service::reldb
