#include <sys/stat.h>

#include <cctype>
#include <cerrno>

#include "errors/format.h"
#include "logger/logger.h"
#include "service/reldb/db_client.h"

namespace velqor::service::reldb {

namespace {

// Creates the directory that will hold the database file, with every missing parent. The
// directory is the store's alone: rwx for the owner, rx for the group.
void MakeParentDirs(const std::string& file) {
  size_t slash = file.rfind('/');
  if (slash == std::string::npos || slash == 0) return;
  std::string dir = file.substr(0, slash);
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      std::string part = dir.substr(0, i);
      if (mkdir(part.c_str(), 0750) != 0 && errno != EEXIST) return;
    }
  }
}

}  // namespace

Result<Started<std::shared_ptr<DB>>> New(const Config& cfg, std::shared_ptr<Clock> clock) {
  if (!clock) clock = Clock::Real();
  std::unique_ptr<Dialect> dialect = DialectFor(cfg.DBType);
  Pool::Opener open;
  std::string dsn = cfg.DSN;
  if (dialect->Name() == "mysql") {
    MySQLTarget target;
    // A text that cannot be read leaves the target empty; connecting then fails.
    if (!ParseMySQLDSN(dsn, target)) target = MySQLTarget{};
    open = [target](const Context& ctx) { return OpenMySQL(ctx, target); };
  } else if (dialect->Name() == "postgres") {
    open = [dsn](const Context& ctx) { return OpenPostgres(ctx, dsn); };
  } else {
    open = [dsn](const Context& ctx) { return OpenSqlite(ctx, dsn); };
  }
  StatementLog log;
  log.level = cfg.LogLevel == 0 ? 3 : cfg.LogLevel;
  log.debug = cfg.Debug;
  auto db = std::make_shared<DB>(std::move(dialect), std::move(open), clock, log);

  Context ctx = Context::Background();
  {
    // Opening makes the first connection, which then waits in the pool.
    auto first = db->pool().Acquire(ctx);
    if (!first.ok()) {
      // Closing cannot fail (it only drops idle connections); the open error is the answer.
      errors::IgnoreError(db->Close());
      return errors::Wrapf(kMsgInitDB, first.error());
    }
    if (Error e = first->conn().Ping(ctx)) {
      first->Discard();
      first = Pool::Lease();
      errors::IgnoreError(db->Close());
      return errors::Wrapf(kMsgPingDB, e);
    }
  }
  if (Error e = db->LearnServer(ctx)) {
    errors::IgnoreError(db->Close());
    return errors::Wrapf(kMsgInitDB, e);
  }
  db->pool().SetMaxIdle(cfg.MaxIdleConns.value_or(Pool::kDefaultMaxIdle));
  db->pool().SetMaxOpen(cfg.MaxOpenConns);
  db->pool().SetMaxLifetime(std::chrono::seconds(cfg.MaxLifetime));

  CleanFunc clean = [db] {
    if (Error e = db->Close()) {
      logger::WithContext(logger::NewErrorContext(Context::Background(), e)).Errorf(kMsgCloseDB);
    }
  };
  return Started<std::shared_ptr<DB>>{db, std::move(clean)};
}

Result<Started<std::shared_ptr<DBClient>>> NewDB(const DBConfig& in, std::shared_ptr<Clock> clock) {
  DBConfig cfg = in;
  std::string dsn;
  if (cfg.DBType == "mysql") {
    dsn = cfg.MySQL.DSN();
  } else if (cfg.DBType == "postgres") {
    dsn = cfg.Postgres.DSN();
  } else if (cfg.DBType == "sqlite3") {
    dsn = cfg.Sqlite3.Path;
    MakeParentDirs(dsn);
  } else {
    return errors::New(std::string(kMsgUnknownDBType));
  }
  Config c;
  c.Debug = cfg.Debug;
  c.LogLevel = cfg.LogLevel;
  c.DBType = cfg.DBType;
  c.DSN = dsn;
  c.MaxLifetime = cfg.MaxLifetime;
  c.MaxOpenConns = cfg.MaxOpenConns;
  c.MaxIdleConns = cfg.MaxIdleConns;
  c.TablePrefix = cfg.TablePrefix;
  auto h = New(c, clock);
  VELQOR_RETURN_IF_ERROR(h);
  auto client = std::make_shared<dbClient>(h->value, nullptr, cfg, clock);
  // The tables' upkeep ends before the connections it uses close.
  CleanFunc clean = [weak = std::weak_ptr<dbClient>(client), close = h->clean] {
    if (auto c = weak.lock()) c->StopUpkeep();
    close();
  };
  return Started<std::shared_ptr<DBClient>>{std::shared_ptr<DBClient>(client), std::move(clean)};
}

}  // namespace velqor::service::reldb
