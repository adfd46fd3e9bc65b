#include "service/reldb/group_commit.h"

#include <algorithm>

#include "service/reldb/unsent.h"

namespace velqor::service::reldb {

GroupCommit::GroupCommit(Committer commit) : commit_(std::move(commit)) {}

GroupCommit::~GroupCommit() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (committer_.joinable()) committer_.join();
}

Error GroupCommit::Run(const std::shared_ptr<Job>& job) {
  // Registered before the lock: the callback takes it, and runs at once when the context has
  // already ended.
  DoneCallback wake = job->ctx.OnDone([this, j = job.get()] {
    std::lock_guard<std::mutex> g(mu_);
    j->cv.notify_all();
  });
  std::unique_lock<std::mutex> l(mu_);
  if (!committer_.joinable()) committer_ = std::thread([this] { Commits(); });
  queue_.push_back(job);
  cv_.notify_one();
  while (!job->done) {
    if (job->ctx.Done() && !job->writing) {
      // The write, once it ran, may be committed by the batch still under way.
      job->left = true;
      auto queued = std::find(queue_.begin(), queue_.end(), job);
      if (queued != queue_.end()) queue_.erase(queued);
      return job->written ? OutcomeUnknown(job->ctx.Err()) : job->ctx.Err();
    }
    job->cv.wait(l);
  }
  if (job->threw) std::rethrow_exception(job->threw);
  return job->err;
}

Error GroupCommit::Write(Job& job, SimpleClient& tx) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (job.left) return job.ctx.Err();
    job.writing = true;
  }
  auto end = [&] {
    {
      std::lock_guard<std::mutex> l(mu_);
      job.writing = false;
      job.written = true;
      job.cv.notify_all();
    }
  };
  Error err;
  try {
    err = (*job.write)(tx);
  } catch (...) {
    end();
    throw;
  }
  end();
  return err;
}

void GroupCommit::Commits() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping
    std::vector<std::shared_ptr<Job>> held(queue_.begin(), queue_.end());
    queue_.clear();
    l.unlock();
    std::vector<Job*> batch;
    for (const auto& j : held) batch.push_back(j.get());
    try {
      commit_(batch);
    } catch (...) {
      // A committer that fails as a whole fails every job of its batch alike.
      for (Job* j : batch) {
        if (!j->err && !j->threw) j->threw = std::current_exception();
      }
    }
    l.lock();
    for (Job* j : batch) {
      j->done = true;
      j->cv.notify_all();
    }
  }
}

size_t GroupCommit::Waiting() {
  std::lock_guard<std::mutex> l(mu_);
  return queue_.size();
}

}  // namespace velqor::service::reldb
