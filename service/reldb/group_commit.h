// Group commit: writes of concurrent callers share one transaction, so that a store whose
// commits wait for the disk (SQLite's WAL sync, a server's log flush) commits many callers'
// rows per sync instead of one. Each caller gets its own outcome; a caller whose context ends
// is not held for the others' writes or for a sync that a loaded disk makes slow.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "errors/error.h"

namespace velqor::service::reldb {

class Client;
class SimpleClient;

// Runs fc in a transaction shared with the other grouped writes of db queued while the
// previous one committed, each in a savepoint of its own: fc's error (or exception) rolls back
// only fc's rows and reaches only its caller. Returns once that transaction committed, or at
// ctx's end: before fc ran with ctx's error (nothing was written), after it with that error
// as an outcome-unknown failure (the commit may still store its rows). When the transaction
// cannot commit, each of its writes runs again alone, so fc must be safe to run twice. fc
// should only write (it holds the shared transaction while it runs) and make no schema: DDL
// may end a transaction on some stores. On a client bound to a transaction fc runs in it; on a
// server store (PostgreSQL, MySQL), whose writers do not wait for each other, and on a client
// that is not the store's own, in a transaction of its own.
Error Grouped(Client& db, const Context& ctx, const std::function<Error(SimpleClient&)>& fc);

class GroupCommit {
 public:
  // One caller's write. Only the committer reads `write`, through Write, and only while the
  // caller waits for it.
  struct Job {
    const std::function<Error(SimpleClient&)>* write = nullptr;
    Context ctx;
    Error err;                 // its outcome, set by the committer
    std::exception_ptr threw;  // what its write threw, rethrown to its caller
    bool done = false;
    // Kept by the group, under its lock.
    bool writing = false;  // its write runs now: its caller waits for that to end
    bool written = false;  // its write ran (in some transaction)
    bool left = false;     // its caller returned at its context's end; the write is not run
    std::condition_variable cv;  // its caller's: woken by its own events only
  };
  // Commits a batch: sets every job's `err` (or `threw`), running each job's write through
  // Write.
  using Committer = std::function<void(std::vector<Job*>& batch)>;

  // Batches are committed one at a time on a thread of the group's own, started by the first
  // Run; the destructor waits for the batch it runs.
  explicit GroupCommit(Committer commit);
  ~GroupCommit();
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Queues the job and returns its outcome once its batch is through, or once its context
  // ended while its write was not running (see Grouped). Jobs queued while a batch commits
  // form the next batch.
  Error Run(const std::shared_ptr<Job>& job);

  // For the committer: runs the job's write on tx, unless its caller has left (then that
  // caller's context error, nothing run). An exception of the write passes through.
  Error Write(Job& job, SimpleClient& tx);

  // Jobs queued and not yet taken by a batch.
  size_t Waiting();

 private:
  void Commits();

  Committer commit_;
  std::mutex mu_;
  std::condition_variable cv_;  // the committer's: a job queued, or the stop
  std::deque<std::shared_ptr<Job>> queue_;
  bool stop_ = false;
  std::thread committer_;
};

}  // namespace velqor::service::reldb
