#include "service/reldb/group_commit.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>

#include "testsupport/gate.h"
#include "testsupport/poll.h"

namespace velqor::service::reldb {
namespace {

// Callers arriving while a commit runs wait and go together in the next batch, each with
// its own outcome: an error or an exception reaches only the caller whose write it was.
TEST(GroupCommitTest, CallersDuringACommitShareTheNextBatchEachWithItsOwnOutcome) {
  GroupCommit group;
  testsupport::Gate first_commit;
  std::mutex mu;
  std::vector<size_t> batches;
  std::vector<std::thread::id> committers;
  // The writes are never run here: the committer tells the jobs apart by their write.
  std::vector<std::function<Error(SimpleClient&)>> writes(4);
  std::vector<GroupCommit::Job> jobs(4);
  auto commit = [&](std::vector<GroupCommit::Job*>& batch) {
    {
      std::lock_guard<std::mutex> l(mu);
      batches.push_back(batch.size());
      committers.push_back(std::this_thread::get_id());
    }
    if (batch.front() == &jobs[0]) first_commit.Wait();
    for (GroupCommit::Job* j : batch) {
      const size_t i = static_cast<size_t>(j->write - writes.data());
      if (i == 2) j->err = errors::New("refused 2");
      if (i == 3) j->threw = std::make_exception_ptr(std::runtime_error("abrupt 3"));
    }
  };
  for (size_t i = 0; i < jobs.size(); ++i) jobs[i].write = &writes[i];
  std::vector<Error> errs(4);
  std::vector<std::string> thrown(4);
  std::vector<std::thread::id> callers(4);
  auto run = [&](size_t i) {
    callers[i] = std::this_thread::get_id();
    try {
      errs[i] = group.Run(jobs[i], commit);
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
  EXPECT_EQ(committers[0], callers[0]);  // the first caller commits on its own thread
  EXPECT_NE(committers[1], callers[0]);  // and is not held for the next batch
  EXPECT_FALSE(errs[0]);
  EXPECT_FALSE(errs[1]);
  EXPECT_EQ(errs[2].Text(), "refused 2");
  EXPECT_THAT(thrown, ::testing::ElementsAre("", "", "", "abrupt 3"));
  EXPECT_EQ(group.Waiting(), 0u);
}

}  // namespace
}  // namespace velqor::service::reldb
