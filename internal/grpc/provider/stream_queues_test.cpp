// Operations started on many threads and completed on the queues' threads, with only gRPC's
// core between the two. Under ThreadSanitizer (make test runs this label there) the completion
// reads what the starter wrote and frees the operation; without the order QueueTag states,
// every one of those accesses is reported.
#include "internal/grpc/provider/stream_queues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/alarm.h>

namespace velqor::provider {
namespace {

using namespace std::chrono_literals;

struct Tally {
  std::mutex mu;
  std::condition_variable cv;
  int fired = 0;
  int wrong = 0;
  int on_starter = 0;  // completed on the thread that started them
};

// One operation: an alarm already due, so it completes while (or just after) it is started.
struct Op {
  Op(Tally* tally, std::string text) : tally(tally), text(std::move(text)) {}

  void Fired(bool ok) {
    bool right = ok && text == "started by " + std::to_string(starter);
    Tally* t = tally;
    delete this;  // freed on the queue's thread, allocated and started on another
    std::lock_guard<std::mutex> l(t->mu);
    ++t->fired;
    if (!right) ++t->wrong;
    t->cv.notify_all();
  }

  Tally* const tally;
  std::string text;
  int starter = -1;
  ::grpc::Alarm alarm;
  MemberTag<Op> tag{this, &Op::Fired};
};

TEST(StreamQueues, CompletionSeesWhatItsStarterWrote) {
  ::grpc::ServerBuilder builder;
  StreamQueues queues(2);
  queues.AddTo(builder);
  std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  queues.Start();

  constexpr int kStarters = 4;
  constexpr int kOpsEach = 50;
  Tally tally;
  std::vector<std::thread> starters;
  for (int s = 0; s < kStarters; ++s) {
    starters.emplace_back([&, s] {
      for (int n = 0; n < kOpsEach; ++n) {
        auto* op = new Op(&tally, "started by " + std::to_string(s));
        op->starter = s;
        ::grpc::ServerCompletionQueue* cq = queues.At(n % queues.Size());
        op->tag.Start(queues, [&](void* tag) { op->alarm.Set(cq, std::chrono::system_clock::now(), tag); });
      }
    });
  }
  for (auto& t : starters) t.join();
  {
    std::unique_lock<std::mutex> l(tally.mu);
    EXPECT_TRUE(tally.cv.wait_for(l, 60s, [&] { return tally.fired == kStarters * kOpsEach; }))
        << tally.fired << " of " << kStarters * kOpsEach << " completed";
    EXPECT_EQ(tally.wrong, 0);
  }
  server->Shutdown();
  queues.Stop();
}

// Streams start operations from tasks and callers' threads while the server stops. One started
// after the queues were shut down would abort the process inside gRPC; instead each completes,
// exactly once, and those the queues no longer took complete not ok on their starter's thread.
TEST(StreamQueues, OperationsStartedWhileTheQueuesStopEachCompleteOnce) {
  ::grpc::ServerBuilder builder;
  StreamQueues queues(2);
  queues.AddTo(builder);
  std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  queues.Start();

  struct Counted {
    explicit Counted(Tally* t) : tally(t) {}
    void Fired(bool ok) {
      bool inline_done = !ok && std::this_thread::get_id() == starter;
      Tally* t = tally;
      delete this;
      std::lock_guard<std::mutex> l(t->mu);
      ++t->fired;
      if (inline_done) ++t->on_starter;
      t->cv.notify_all();
    }
    Tally* const tally;
    std::thread::id starter;
    ::grpc::Alarm alarm;
    MemberTag<Counted> tag{this, &Counted::Fired};
  };

  // Each starter goes on through Stop and for a while after it.
  constexpr int kStarters = 4;
  constexpr int kOpsAfterStop = 50;
  Tally tally;
  std::atomic<int> started{0};
  std::atomic<bool> stopped{false};
  std::vector<std::thread> starters;
  for (int s = 0; s < kStarters; ++s) {
    starters.emplace_back([&, s] {
      for (int n = 0, after = 0; after < kOpsAfterStop; ++n) {
        if (stopped.load()) ++after;
        auto* op = new Counted(&tally);
        op->starter = std::this_thread::get_id();
        ::grpc::ServerCompletionQueue* cq = queues.At((n + s) % queues.Size());
        started.fetch_add(1);
        op->tag.Start(queues, [&](void* tag) {
          op->alarm.Set(cq, std::chrono::system_clock::now(), tag);
        });
      }
    });
  }
  while (started.load() < 200) std::this_thread::yield();
  server->Shutdown();
  queues.Stop();
  stopped.store(true);
  for (auto& t : starters) t.join();
  std::lock_guard<std::mutex> l(tally.mu);
  EXPECT_EQ(tally.fired, started.load());
  EXPECT_GT(tally.on_starter, 0) << "every operation was started before the queues stopped";
}

}  // namespace
}  // namespace velqor::provider
