// Group commit: writes of concurrent callers share one transaction, so that a store whose
// commits wait for the disk (SQLite's WAL sync, a server's log flush) commits many callers'
// rows per sync instead of one. Nothing is given up for it: every caller returns only after
// the transaction holding its rows committed (or failed), with its own outcome.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "errors/error.h"

namespace velqor::service::reldb {

class Client;
class SimpleClient;

// Runs fc in a transaction shared with the other grouped writes of db queued while the
// previous one committed, each in a savepoint of its own: fc's error (or exception) rolls back
// only fc's rows and reaches only its caller. Returns once that transaction committed; when it
// cannot commit, each of its writes runs again alone, so fc must be safe to run twice. fc
// should only write (it holds the shared transaction while it runs) and make no schema: DDL
// may end a transaction on some stores. On a client bound to a transaction fc runs in it; on a
// server store (PostgreSQL, MySQL), whose writers do not wait for each other, and on a client
// that is not the store's own, in a transaction of its own.
Error Grouped(Client& db, const Context& ctx, const std::function<Error(SimpleClient&)>& fc);

class GroupCommit {
 public:
  // One caller's write.
  struct Job {
    const std::function<Error(SimpleClient&)>* write = nullptr;
    Context ctx;
    Error err;                 // its outcome, set by the committer
    std::exception_ptr threw;  // what its write threw, rethrown to its caller
    bool done = false;
  };
  // Commits a batch: sets every job's `err` (or `threw`).
  using Committer = std::function<void(std::vector<Job*>& batch)>;

  // Queues the job and returns its outcome once its batch is through. The first caller that
  // finds no commit running takes every job queued so far, its own included, and commits them
  // on its own thread; callers that arrive meanwhile wait and form the next batch.
  Error Run(Job& job, const Committer& commit);

  // Jobs queued and not yet taken by a batch.
  size_t Waiting();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> queue_;
  bool busy_ = false;
};

}  // namespace velqor::service::reldb
