// SQLite adapter. Every connection runs in WAL mode so that readers never block the writer,
// and waits for a busy database through a busy handler bounded by the statement's context and
// by kBusyTimeout, so concurrent writers queue instead of failing with "database is locked".
// A connection that met an I/O or read-only failure reports itself broken, so the pool closes
// it and the next statement opens the files afresh: the engine keeps a file it found
// unwritable open read-only, and would refuse every write after the files became writable
// again.
#include <sqlite3.h>

#include <chrono>
#include <unordered_map>

#include "service/reldb/conn.h"
#include "service/reldb/driver_error.h"
#include "service/reldb/unsent.h"

namespace velqor::service::reldb {
namespace {

constexpr std::chrono::milliseconds kBusyTimeout{5000};
constexpr int kProgressSteps = 1000;
constexpr size_t kStmtCacheSize = 64;

class SqliteConn final : public Conn {
 public:
  explicit SqliteConn(sqlite3* db) : db_(db) {
    sqlite3_busy_handler(db_, &SqliteConn::Busy, this);
    sqlite3_progress_handler(db_, kProgressSteps, &SqliteConn::Progress, this);
  }
  ~SqliteConn() override {
    ClearCache();
    sqlite3_close_v2(db_);
  }

  Result<ResultSet> Run(const Context& ctx, const std::string& sql,
                        const std::vector<Value>& args) override {
    if (ctx.Done()) return ctx.Err();
    ctx_ = &ctx;
    busy_waited_ = std::chrono::milliseconds(0);
    auto out = RunLocked(ctx, sql, args);
    ctx_ = nullptr;
    return out;
  }

  Error Ping(const Context& ctx) override {
    auto r = Run(ctx, "SELECT 1", {});
    return r.ok() ? Error() : r.error();
  }

  // Also a connection that opened the database read-only (its file was unwritable then).
  bool Broken() const override { return broken_ || sqlite3_db_readonly(db_, "main") == 1; }

 private:
  Error EngineError(int rc) {
    switch (rc & 0xff) {
      case SQLITE_IOERR:
      case SQLITE_READONLY:
      case SQLITE_CANTOPEN:
        broken_ = true;
        break;
      default: break;
    }
    return Error(std::make_shared<SqliteError>(rc, sqlite3_errmsg(db_)));
  }

  Result<sqlite3_stmt*> Prepare(const std::string& sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) return it->second;
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    if (rc != SQLITE_OK) {
      if (st) sqlite3_finalize(st);
      return EngineError(sqlite3_extended_errcode(db_));
    }
    if (cache_.size() >= kStmtCacheSize) ClearCache();
    cache_.emplace(sql, st);
    return st;
  }

  void ClearCache() {
    for (auto& [_, st] : cache_) sqlite3_finalize(st);
    cache_.clear();
  }

  Result<ResultSet> RunLocked(const Context& ctx, const std::string& sql,
                              const std::vector<Value>& args) {
    auto prepared = Prepare(sql);
    if (!prepared.ok()) {
      if (ctx.Done()) return ctx.Err();
      return prepared.error();
    }
    sqlite3_stmt* st = *prepared;
    struct Reset {
      sqlite3_stmt* st;
      ~Reset() {
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
      }
    } reset{st};
    for (size_t i = 0; i < args.size(); ++i) {
      int idx = static_cast<int>(i + 1);
      const Value& v = args[i];
      int rc = SQLITE_OK;
      switch (v.kind()) {
        case Value::Kind::kNull: rc = sqlite3_bind_null(st, idx); break;
        case Value::Kind::kBool: rc = sqlite3_bind_int(st, idx, v.AsBool() ? 1 : 0); break;
        case Value::Kind::kInt: rc = sqlite3_bind_int64(st, idx, v.AsInt()); break;
        case Value::Kind::kFloat: rc = sqlite3_bind_double(st, idx, v.AsFloat()); break;
        case Value::Kind::kText:
          rc = sqlite3_bind_text64(st, idx, v.AsText().data(), v.AsText().size(),
                                   SQLITE_TRANSIENT, SQLITE_UTF8);
          break;
        case Value::Kind::kTime: {
          std::string t = FormatLocalTime(v.AsTime());
          rc = sqlite3_bind_text64(st, idx, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          break;
        }
      }
      if (rc != SQLITE_OK) return EngineError(rc);
    }
    ResultSet out;
    int ncol = -1;
    for (;;) {
      int rc = sqlite3_step(st);
      if (ncol < 0) {
        // Read the shape after the first step: a step may re-prepare after a schema change.
        ncol = sqlite3_column_count(st);
        out.columns.reserve(ncol);
        for (int c = 0; c < ncol; ++c) {
          const char* name = sqlite3_column_name(st, c);
          out.columns.emplace_back(name ? name : "");
        }
      }
      if (rc == SQLITE_ROW) {
        std::vector<Value> row;
        row.reserve(ncol);
        for (int c = 0; c < ncol; ++c) {
          switch (sqlite3_column_type(st, c)) {
            case SQLITE_INTEGER: row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(st, c))); break;
            case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(st, c)); break;
            case SQLITE_NULL: row.emplace_back(); break;
            default: {
              const char* p = static_cast<const char*>(sqlite3_column_blob(st, c));
              int n = sqlite3_column_bytes(st, c);
              row.emplace_back(std::string(p ? p : "", static_cast<size_t>(n)));
            }
          }
        }
        out.rows.push_back(std::move(row));
        continue;
      }
      if (rc == SQLITE_DONE) break;
      if (ctx.Done()) return ctx.Err();
      int code = sqlite3_extended_errcode(db_);
      // A write refused as read-only stored nothing: it may run on a connection opened afresh
      // (one opened while a file was unwritable refuses writes after it is writable again).
      if ((code & 0xff) == SQLITE_READONLY) return Unsent(EngineError(code));
      return EngineError(code);
    }
    if (!sqlite3_stmt_readonly(st)) out.affected = sqlite3_changes64(db_);
    return out;
  }

  static int Busy(void* p, int count) {
    auto* self = static_cast<SqliteConn*>(p);
    if (!self->ctx_ || self->ctx_->Done()) return 0;
    if (self->busy_waited_ >= kBusyTimeout) return 0;
    auto step = std::chrono::milliseconds(count < 10 ? count + 1 : 10);
    self->ctx_->WaitFor(step);
    self->busy_waited_ += step;
    return self->ctx_->Done() ? 0 : 1;
  }

  static int Progress(void* p) {
    auto* self = static_cast<SqliteConn*>(p);
    return self->ctx_ && self->ctx_->Done() ? 1 : 0;
  }

  sqlite3* db_;
  const Context* ctx_ = nullptr;
  std::chrono::milliseconds busy_waited_{0};
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
  bool broken_ = false;
};

}  // namespace

Result<std::unique_ptr<Conn>> OpenSqlite(const Context& ctx, const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db) sqlite3_close_v2(db);
    return Error(std::make_shared<SqliteError>(rc, msg + ": " + path));
  }
  sqlite3_extended_result_codes(db, 1);
  // A double-quoted name that matches no column must be an error, not a string literal:
  // otherwise an unknown column in a condition silently compares against its own name.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
  auto conn = std::make_unique<SqliteConn>(db);
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA foreign_keys=ON"}) {
    auto r = conn->Run(ctx, pragma, {});
    VELQOR_RETURN_IF_ERROR(r);
  }
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace velqor::service::reldb
