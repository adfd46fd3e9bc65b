#include "service/reldb/group_commit.h"

namespace velqor::service::reldb {

Error GroupCommit::Run(Job& job, const Committer& commit) {
  std::unique_lock<std::mutex> l(mu_);
  queue_.push_back(&job);
  while (!job.done) {
    if (busy_) {
      cv_.wait(l);
      continue;
    }
    busy_ = true;
    std::vector<Job*> batch(queue_.begin(), queue_.end());
    queue_.clear();
    l.unlock();
    try {
      commit(batch);
    } catch (...) {
      // A committer that fails as a whole fails every job of its batch alike.
      for (Job* j : batch) {
        if (!j->err && !j->threw) j->threw = std::current_exception();
      }
    }
    l.lock();
    for (Job* j : batch) j->done = true;
    busy_ = false;
    cv_.notify_all();
  }
  if (job.threw) std::rethrow_exception(job.threw);
  return job.err;
}

size_t GroupCommit::Waiting() {
  std::lock_guard<std::mutex> l(mu_);
  return queue_.size();
}

}  // namespace velqor::service::reldb
