// Identical reads made once while they are in flight: the first caller of a key runs the read;
// callers that ask for the same key before it ends wait for it and get a copy of its result.
// Nothing is kept once the read ends, so an answer is never older than a read that was
// already running when it was asked for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/context.h"
#include "errors/error.h"

namespace velqor {

template <class T>
class InFlight {
 public:
  // read runs with the first caller's context. A waiter whose own context ends returns its
  // context's error; when the shared read failed because the first caller's context ended,
  // the waiters whose contexts go on read again.
  Result<T> Do(const Context& ctx, const std::string& key, const std::function<Result<T>(const Context&)>& read) {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      auto it = calls_.find(key);
      if (it == calls_.end()) break;
      std::shared_ptr<Call> call = it->second;
      ++call->waiters;
      while (!call->result && !ctx.Done()) {
        // Woken by the read's end; the bound only notices this caller's own end.
        cv_.wait_for(l, std::chrono::milliseconds(20));
      }
      --call->waiters;
      if (!call->result) return ctx.Err();
      if (call->result->ok() || !call->leader.Done() || ctx.Done()) return *call->result;
      // The first caller went away mid-read: read again (or join whoever does).
    }
    auto call = std::make_shared<Call>();
    call->leader = ctx;
    calls_.emplace(key, call);
    l.unlock();
    std::optional<Result<T>> r;
    try {
      r.emplace(read(ctx));
    } catch (...) {
      l.lock();
      calls_.erase(key);
      call->result.emplace(errors::New("in-flight read threw"));
      cv_.notify_all();
      throw;
    }
    l.lock();
    calls_.erase(key);
    if (call->waiters > 0) {
      call->result = r;
      cv_.notify_all();
    }
    return std::move(*r);
  }

  // Reads running now, and callers waiting for them (for tests).
  size_t Running() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_.size();
  }
  int Waiting() {
    std::lock_guard<std::mutex> l(mu_);
    int n = 0;
    for (const auto& [key, call] : calls_) n += call->waiters;
    return n;
  }

 private:
  struct Call {
    std::optional<Result<T>> result;
    Context leader;
    int waiters = 0;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, std::shared_ptr<Call>> calls_;
};

}  // namespace velqor
