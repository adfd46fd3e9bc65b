// The database handle: a dialect, a connection pool and the statement log. Every statement
// goes through Run, which renders the fragments to the dialect's placeholders, takes a
// connection from the pool for that one statement (or uses the transaction's), and logs the
// statement with its placeholders, never with the bound values.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "errors/error.h"
#include "service/reldb/conn.h"
#include "service/reldb/dialect.h"
#include "service/reldb/pool.h"
#include "service/reldb/sql.h"

namespace velqor::service::reldb {

// Where statements run: the handle itself or one transaction.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual const Dialect& dialect() const = 0;
  virtual Result<ResultSet> Run(const Context& ctx, const Sql& sql) = 0;
  virtual bool InTransaction() const = 0;
};

// Statement log levels: 1 silent, 2 failed statements, 3 failed and slow, 4 every statement.
struct StatementLog {
  int level = 3;
  bool debug = false;  // every statement, whatever the level
  std::chrono::milliseconds slow{200};

  void Trace(const Context& ctx, const Dialect& d, const std::string& text,
             std::chrono::steady_clock::duration took, const Result<ResultSet>& r) const;
};

class Tx;

class DB final : public Executor {
 public:
  DB(std::unique_ptr<Dialect> dialect, Pool::Opener open, std::shared_ptr<Clock> clock,
     StatementLog log);
  ~DB() override;

  const Dialect& dialect() const override { return *dialect_; }
  Result<ResultSet> Run(const Context& ctx, const Sql& sql) override;
  bool InTransaction() const override { return false; }

  // Begins a transaction on a connection of its own, held until Commit or Rollback.
  Result<std::unique_ptr<Tx>> Begin(const Context& ctx);
  // Begins a read-only transaction whose statements see one snapshot.
  Result<std::unique_ptr<Tx>> BeginSnapshot(const Context& ctx);

  // Dialect::LearnServer on this handle; only before the handle is shared.
  Error LearnServer(const Context& ctx) { return dialect_->LearnServer(*this, ctx); }

  Pool& pool() { return pool_; }
  const StatementLog& log() const { return log_; }
  Error Close() { return pool_.Close(); }

 private:
  Result<std::unique_ptr<Tx>> BeginWith(const Context& ctx, std::string_view text);

  std::unique_ptr<Dialect> dialect_;
  Pool pool_;
  StatementLog log_;
};

class Tx final : public Executor {
 public:
  Tx(DB* db, Pool::Lease lease) : db_(db), lease_(std::move(lease)) {}
  // Rolls back when neither Commit nor Rollback ran.
  ~Tx() override;

  const Dialect& dialect() const override { return db_->dialect(); }
  Result<ResultSet> Run(const Context& ctx, const Sql& sql) override;
  bool InTransaction() const override { return true; }

  // A failed commit is rolled back.
  Error Commit(const Context& ctx);
  Error Rollback(const Context& ctx);

 private:
  // commit: the statement ends the transaction with its writes, so an unanswered one may
  // have stored them (its outcome-unknown failure is kept); any other statement cut short
  // stores nothing (the transaction cannot commit after it) and fails as the context's.
  Result<ResultSet> RunText(const Context& ctx, const std::string& text,
                            const std::vector<Value>& args, bool commit = false);
  Error EndLocked(const Context& ctx, const char* text);

  DB* db_;
  Pool::Lease lease_;
  std::mutex mu_;  // one statement at a time on the transaction's connection
  bool done_ = false;
};

}  // namespace velqor::service::reldb
