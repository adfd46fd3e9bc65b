#include "service/reldb/db.h"

#include <string_view>

#include "logger/logger.h"
#include "service/reldb/unsent.h"

namespace velqor::service::reldb {

void StatementLog::Trace(const Context& ctx, const Dialect& d, const std::string& text,
                         std::chrono::steady_clock::duration took,
                         const Result<ResultSet>& r) const {
  int lvl = debug ? 4 : level;
  if (lvl <= 1) return;
  double ms = std::chrono::duration<double, std::milli>(took).count();
  if (!r.ok()) {
    logger::WithContext(ctx).Errorf("%s [%.3fms] [rows:%d] %s", d.LogCode(r.error()), ms, 0, text);
    return;
  }
  int64_t rows = r->rows.empty() ? r->affected : static_cast<int64_t>(r->rows.size());
  if (took >= slow && lvl >= 3) {
    logger::WithContext(ctx).Warnf("SLOW SQL >= %dms [%.3fms] [rows:%d] %s",
                                   static_cast<int64_t>(slow.count()), ms, rows, text);
    return;
  }
  if (lvl >= 4) logger::WithContext(ctx).Infof("[%.3fms] [rows:%d] %s", ms, rows, text);
}

DB::DB(std::unique_ptr<Dialect> dialect, Pool::Opener open, std::shared_ptr<Clock> clock,
       StatementLog log)
    : dialect_(std::move(dialect)), pool_(std::move(open), std::move(clock)), log_(log) {}

// Closing the pool cannot fail: it only drops the idle connections.
DB::~DB() { errors::IgnoreError(pool_.Close()); }

namespace {

// Connections one statement may find broken on send before its error is returned. Each such
// connection is closed; a server that is down fails the opening of a new one instead.
constexpr int kUnsentTries = 8;

// Runs text on a connection of the pool; a statement that failed before it reached the server
// runs again on the next connection, and only such a one: a statement that may have run is
// never repeated. On success the connection goes to *keep when that is given, else back.
Result<ResultSet> RunPooled(Pool& pool, const Context& ctx, const std::string& text,
                            const std::vector<Value>& args, Pool::Lease* keep) {
  for (int tries = 1;; ++tries) {
    auto lease = pool.Acquire(ctx);
    VELQOR_RETURN_IF_ERROR(lease);
    auto r = lease->conn().Run(ctx, text, args);
    if (!r.ok() && IsUnsent(r.error())) {
      lease->Discard();
      if (tries < kUnsentTries && !ctx.Done()) continue;
      return WithoutUnsent(r.error());
    }
    if (keep && r.ok()) *keep = std::move(lease.value());
    return r;
  }
}

}  // namespace

Result<ResultSet> DB::Run(const Context& ctx, const Sql& sql) {
  std::string text = sql.Render(dialect_->Placeholders());
  auto start = std::chrono::steady_clock::now();
  auto r = RunPooled(pool_, ctx, text, sql.args(), nullptr);
  log_.Trace(ctx, *dialect_, text, std::chrono::steady_clock::now() - start, r);
  return r;
}

Result<std::unique_ptr<Tx>> DB::Begin(const Context& ctx) { return BeginWith(ctx, dialect_->BeginText()); }

Result<std::unique_ptr<Tx>> DB::BeginSnapshot(const Context& ctx) {
  return BeginWith(ctx, dialect_->SnapshotBeginText());
}

Result<std::unique_ptr<Tx>> DB::BeginWith(const Context& ctx, std::string_view text) {
  std::string begin(text);
  Pool::Lease lease;
  auto start = std::chrono::steady_clock::now();
  auto r = RunPooled(pool_, ctx, begin, {}, &lease);
  log_.Trace(ctx, *dialect_, begin, std::chrono::steady_clock::now() - start, r);
  VELQOR_RETURN_IF_ERROR(r);
  return std::make_unique<Tx>(this, std::move(lease));
}

Tx::~Tx() {
  // A transaction left open is rolled back; a failed rollback drops the connection itself.
  if (!done_) errors::IgnoreError(Rollback(Context::Background()));
}

Result<ResultSet> Tx::RunText(const Context& ctx, const std::string& text,
                              const std::vector<Value>& args, bool commit) {
  auto start = std::chrono::steady_clock::now();
  // Inside a transaction nothing runs again: the session's state went with the connection.
  Result<ResultSet> r = lease_.conn().Run(ctx, text, args);
  if (!r.ok()) r = WithoutUnsent(r.error());
  if (!r.ok() && !commit) r = WithoutOutcomeUnknown(r.error());
  db_->log().Trace(ctx, db_->dialect(), text, std::chrono::steady_clock::now() - start, r);
  return r;
}

Result<ResultSet> Tx::Run(const Context& ctx, const Sql& sql) {
  std::lock_guard<std::mutex> l(mu_);
  if (done_) return errors::New("sql: transaction has already been committed or rolled back");
  return RunText(ctx, sql.Render(db_->dialect().Placeholders()), sql.args());
}

Error Tx::Commit(const Context& ctx) {
  std::lock_guard<std::mutex> l(mu_);
  return EndLocked(ctx, "COMMIT");
}

Error Tx::Rollback(const Context& ctx) {
  std::lock_guard<std::mutex> l(mu_);
  return EndLocked(ctx, "ROLLBACK");
}

Error Tx::EndLocked(const Context& ctx, const char* text) {
  if (done_) return errors::New("sql: transaction has already been committed or rolled back");
  done_ = true;
  auto r = RunText(ctx, text, {}, std::string_view(text) == "COMMIT");
  if (r.ok()) return Error();
  // Whatever failed, the connection must not go back to the pool inside a transaction.
  auto rb = RunText(Context::Background(), "ROLLBACK", {});
  if (!rb.ok()) lease_.Discard();
  return r.error();
}

}  // namespace velqor::service::reldb
