// The wake-ups of batches waiting on the clock, with the thread that made a wait paused just
// before it stores it (the seam below), so that the wait ends and the batch moves on first.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/bll/batch_queue.h"
#include "testsupport/poll.h"

namespace velqor::bll {

class BatchQueueTestPeer {
 public:
  static void OnWaitMade(BatchQueue& q, std::function<void()> hook) {
    q.wait_made_hook_ = std::move(hook);
  }
};

namespace {

using namespace std::chrono_literals;
using testsupport::PollUntil;
using Next = BatchQueue::Next;

// Pauses the first thread that passes until Release.
class Gate {
 public:
  void Pass() {
    std::unique_lock l(mu_);
    if (++passes_ != 1) return;
    paused_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return released_; });
  }
  bool WaitPaused() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return paused_; });
  }
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int passes_ = 0;
  bool paused_ = false, released_ = false;
};

// The first wait of a batch ends while the thread that made it is paused before storing it:
// the batch runs, asks for its next try a second later and that wait is stored. The paused
// thread then stores nothing over it, so the second try comes when the second has passed
// and the batch ends, giving its slot back.
TEST(BatchQueueWakes, AWaitThatEndsBeforeItIsStoredLeavesTheNextOneInPlace) {
  auto clock = std::make_shared<ManualClock>();
  auto [stop, end_stop] = WithCancel(Context::Background());
  BatchQueue q({1, 64, 1024}, clock, stop);  // one worker: it takes batches one after another
  Gate gate;
  BatchQueueTestPeer::OnWaitMade(q, [&] { gate.Pass(); });

  std::atomic<int> calls{0};
  std::atomic<bool> over{false};
  std::thread adder([&] {
    auto admitted = q.Add("p1", 1, clock->Now() + 1s,
                          [&] {
                            const int n = ++calls;
                            return n == 1 ? Next::At(clock->Now() + 1s) : Next::Done();
                          },
                          [&] { over = true; });
    EXPECT_EQ(admitted, BatchQueue::Admit::kOk);
  });
  ASSERT_TRUE(gate.WaitPaused());
  clock->Advance(1s);  // the first wait ends before it is stored
  ASSERT_TRUE(PollUntil([&] { return calls == 1; }));
  // The worker has stored the batch's next wait once it takes the next batch in line.
  std::atomic<bool> other{false};
  ASSERT_EQ(q.Add("p2", 1, clock->Now(), [&] { other = true; return Next::Done(); }, [] {}),
            BatchQueue::Admit::kOk);
  ASSERT_TRUE(PollUntil([&] { return other.load(); }));
  gate.Release();
  adder.join();

  clock->Advance(1s);
  EXPECT_TRUE(PollUntil([&] { return over.load(); })) << "the batch's next wake was lost";
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(q.Pending(), 0u);
  if (over) {
    EXPECT_TRUE(q.Stop(1s));
  }
  end_stop();
}

}  // namespace
}  // namespace velqor::bll
