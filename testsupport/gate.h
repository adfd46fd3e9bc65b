// A gate test code waits at (a handler, a middleware) until the test opens it. The wait is
// bounded so that a failing test still ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velqor::testsupport {

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> arrived{0};
  void Wait() {
    ++arrived;
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(30), [&] { return open; });
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

}  // namespace velqor::testsupport
