/*
 * Stores records and JSON maps through SQL and brings databases, tables, columns and indexes up to
 * the layout a record declares. Statements go through exec_, which is the store itself on a
 * top-level client and the open transaction on the client that Transaction hands to its callback.
 * When an insert in Save fails, the class of the error decides what is created or altered before
 * one more try. Widening runs in background tasks whose state per table sits in upkeep_, shared
 * with transaction clients. Grouped writes on SQLite meet in group_, which calls back into
 * CommitGroup.
 */
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>

#include "errors/format.h"
#include "errors/text.h"
#include "logger/logger.h"
#include "service/reldb/db_client.h"
#include "service/reldb/unsent.h"

namespace velqor::service::reldb {

// CheckErr turns a dialect's error into one of these fixed values, and Save compares against them.
// The function-local static is built on first use, so the order of initialisation between source
// files does not matter.
const Error& ErrDBNotExist() {
  static const Error e = errors::New("db not exist");
  return e;
}
const Error& ErrTableNotExist() {
  static const Error e = errors::New("table not exist");
  return e;
}
const Error& ErrUnknownColumn() {
  static const Error e = errors::New("Unknown column");
  return e;
}
// Save answers this one with a plain second insert, as there is no schema to repair.
const Error& ErrCachePlan() {
  static const Error e = errors::New("cached plan must not change result type");
  return e;
}
const Error& ErrNarrowColumn() {
  static const Error e = errors::New("Data too long");
  return e;
}
// CheckErr does not return this value. Save uses its text as a substring to look for in errors
// that the dialect did not classify.
const Error& ErrLackColumn() {
  static const Error e = errors::New("does not exist");
  return e;
}

std::vector<std::string> GetColumns(Model m) {
  return m.meta() ? m.meta()->DeclaredColumns() : std::vector<std::string>{};
}

namespace {

Error UnsupportedModel() { return errors::New("reldb: the value is not a record, a list of records or a map"); }

}  // namespace

// Without exec this is a top-level client with its own upkeep and commit group. With exec it
// belongs to a transaction and has no group; Transaction then lends it the parent's upkeep. exec_
// reads db_ and not the moved-from parameter, so db_ must be declared before it. The group's
// callback holds this, so the client has to stay at its address.
dbClient::dbClient(std::shared_ptr<reldb::DB> db, Executor* exec, DBConfig cfg,
                   std::shared_ptr<Clock> clock)
    : db_(std::move(db)),
      exec_(exec ? exec : db_.get()),
      cfg_(std::move(cfg)),
      clock_(clock ? std::move(clock) : Clock::Real()),
      upkeep_(exec ? nullptr : std::make_shared<TableUpkeep>()),
      group_(exec ? nullptr
                  : std::make_unique<GroupCommit>(
                        [this](std::vector<GroupCommit::Job*>& batch) { CommitGroup(batch); })) {}

Time dbClient::Now() const {
  // Microseconds: what every dialect keeps of a time.
  return std::chrono::time_point_cast<std::chrono::microseconds>(clock_->Now());
}

// No error stays no error. Save classifies errors that have passed through here, so the wrapped
// error must remain recognisable to the dialect's checks.
Error dbClient::resError(const Error& err) const {
  if (!err) return Error();
  return errors::MakeResponse(err, 400, "", dialect().ErrorCode(err), nullptr, "", true);
}

bool dbClient::CheckDBErr(const Error& err) const { return dialect().IsDBErr(err); }
bool dbClient::CheckTableErr(const Error& err) const { return dialect().IsTableErr(err); }
bool dbClient::CheckColumnErr(const Error& err) const { return dialect().IsColumnErr(err); }
bool dbClient::CheckCacheErr(const Error& err) const { return dialect().IsCacheErr(err); }

// The first matching class wins. An error of no known class comes back unchanged, and Save relies
// on that when it tests cls == err.
Error dbClient::CheckErr(std::string_view, const Error& err) const {
  if (!err) return err;
  if (CheckDBErr(err)) return ErrDBNotExist();
  if (CheckTableErr(err)) return ErrTableNotExist();
  if (CheckColumnErr(err)) return ErrUnknownColumn();
  if (CheckCacheErr(err)) return ErrCachePlan();
  if (dialect().IsTooLong(err)) return ErrNarrowColumn();
  return err;
}

std::string dbClient::GetField(std::string_view field) const { return dialect().GetField(field); }

Result<std::string> dbClient::GetTableName(std::string_view projectID, std::string_view table) const {
  // On SQLite a project names nothing, so only the reserved names are refused there.
  if (dialect().ProjectNamespaces() ? !ValidProjectId(projectID) : ReservedProjectId(projectID)) {
    return errors::Errorf("reldb: project id %q cannot name a database or schema", projectID);
  }
  return dialect().Table(projectID, table);
}

std::vector<std::string> dbClient::GetColumns(Model m) const { return reldb::GetColumns(m); }

// ------------------------------------------------------------------ databases and schemas

Error dbClient::RunSchema(const Context& ctx, const std::vector<Sql>& stmts) {
  // Statements run in order and the first real failure stops the rest. "Already exists" counts as
  // done, so two tasks that create the same object both succeed.
  for (const Sql& s : stmts) {
    auto r = exec_->Run(ctx, s);
    if (!r.ok() && !dialect().IsAlreadyExists(r.error())) return r.error();
  }
  return Error();
}

Error dbClient::CreateDB(const Context& ctx, std::string_view dbName) {
  // Where projects name no database or schema there is nothing to create, and that is a success.
  if (!dialect().ProjectNamespaces()) return Error();
  if (!ValidProjectId(dbName)) {
    return resError(errors::Errorf("reldb: project id %q cannot name a database or schema", dbName));
  }
  return resError(RunSchema(ctx, dialect().CreateDatabase(dbName)));
}

Error dbClient::DropDB(const Context& ctx, std::string_view dbName) {
  if (!dialect().ProjectNamespaces()) return Error();
  if (!ValidProjectId(dbName)) {
    return resError(errors::Errorf("reldb: project id %q cannot name a database or schema", dbName));
  }
  // Here any failure is reported at once and the remaining statements do not run.
  for (const Sql& s : dialect().DropDatabase(dbName)) {
    auto r = exec_->Run(ctx, s);
    if (!r.ok()) return resError(r.error());
  }
  return Error();
}

Error dbClient::CreateDBOnErr(const Context& ctx, std::string_view dbName, const Error& err) {
  // Success is also returned when err is of another kind and nothing was done, so it does not mean
  // that err was dealt with.
  if (!CheckDBErr(err)) return Error();
  return CreateDB(ctx, dbName);
}

// ------------------------------------------------------------------ tables

Error dbClient::Migrate(const Context& ctx, std::string_view project, std::string_view table,
                        const RecordMeta& meta) {
  // This only adds: a missing table is created whole, an existing one gets the columns and indexes
  // it lacks. Nothing is dropped or retyped, so a second run over an unchanged layout finds
  // nothing to add.
  auto table_sql = GetTableName(project, table);
  VELQOR_RETURN_IF_ERROR(table_sql);
  const Dialect& d = dialect();
  auto has = d.HasTable(*exec_, ctx, project, table);
  VELQOR_RETURN_IF_ERROR(has);
  if (!*has) {
    auto collation = d.TableCollation(*exec_, ctx, project);
    VELQOR_RETURN_IF_ERROR(collation);
    // This returns before the index loop below, so the indexes of a new table depend on the
    // statements that CreateTable yields.
    return RunSchema(ctx, d.CreateTable(project, table, meta, *collation));
  }
  auto cols = d.Columns(*exec_, ctx, project, table);
  VELQOR_RETURN_IF_ERROR(cols);
  bool fold = d.Name() == "mysql";  // MySQL column names ignore letter case
  for (const ColumnMeta& c : meta.columns) {
    auto found = std::find_if(cols->begin(), cols->end(), [&](const ColumnType& t) {
      return fold ? text::AsciiEqualFold(t.Name, c.name) : t.Name == c.name;
    });
    // A narrow column is the upkeep's (UpdateTable waits for it).
    if (found != cols->end()) continue;
    VELQOR_RETURN_IF_ERROR(RunSchema(ctx, d.AddColumn(project, table, c)));
  }
  // Indexes come after the columns, since a declared index may cover a column that was added just
  // now.
  auto idx = d.Indexes(*exec_, ctx, project, table);
  VELQOR_RETURN_IF_ERROR(idx);
  std::set<std::string> have;
  for (const IndexInfo& i : *idx) have.insert(i.Name);
  for (const IndexDef& def : DeclaredIndexes(table, meta)) {
    // Indexes are matched by name alone. One with the declared name but other columns is left as
    // it is.
    if (have.count(def.name)) continue;
    VELQOR_RETURN_IF_ERROR(RunSchema(ctx, {d.CreateIndex(project, table, def)}));
  }
  return Error();
}

Error dbClient::CreateTableOf(const Context& ctx, std::string_view dbName,
                              std::string_view tableName, const RecordMeta& meta) {
  // A failed look-up is not reported. Migrate runs then too, and its own error tells whether the
  // database is missing.
  auto has = dialect().HasTable(*exec_, ctx, dbName, tableName);
  if (has.ok() && *has) return Error();
  Error err = Migrate(ctx, dbName, tableName, meta);
  if (!err) return Error();
  // The first failure is not returned, whatever its kind. Only a missing database is repaired
  // here; then Migrate runs a second time and its result counts.
  if (CheckDBErr(err)) {
    VELQOR_RETURN_IF_ERROR(CreateDBOnErr(ctx, dbName, err));
  }
  // Also absorbs a table that another task created meanwhile.
  return resError(Migrate(ctx, dbName, tableName, meta));
}

Error dbClient::CreateTable(const Context& ctx, std::string_view dbName, std::string_view tableName,
                            Model e) {
  if (!e.meta()) return Error();
  return CreateTableOf(ctx, dbName, tableName, *e.meta());
}

Error dbClient::UpdateTable(const Context& ctx, std::string_view dbName, std::string_view tableName,
                            Model e) {
  if (!e.meta()) return Error();
  // Missing columns and indexes are added first, within the caller's context. Widening is then
  // asked for anew, even if an earlier upkeep of this table succeeded.
  VELQOR_RETURN_IF_ERROR(resError(Migrate(ctx, dbName, tableName, *e.meta())));
  // Widening waits for the table's upkeep, which the caller's deadline does not cut.
  SeeTable(dbName, tableName, *e.meta(), true);
  // Success means that no upkeep is running any more, not that it went well; a failed upkeep is
  // only logged.
  return resError(AwaitUpkeep(ctx, dbName, tableName));
}

namespace {

// The zero byte keeps pairs apart: project "a" with table "bc" and project "ab" with table "c"
// would otherwise both give "abc".
std::string UpkeepKey(std::string_view project, std::string_view table) {
  std::string k(project);
  k += '\0';
  k += table;
  return k;
}

}  // namespace

// Starts a background upkeep of the table unless one is running. A finished one is repeated only
// with again set; a failed one is repeated at the next call. The work goes to db_ and not to
// exec_, so it stays outside a caller's transaction.
void dbClient::SeeTable(std::string_view project, std::string_view table, const RecordMeta& meta,
                        bool again) {
  std::shared_ptr<TableUpkeep> u = upkeep_;
  if (!u) return;
  std::string key = UpkeepKey(project, table);
  {
    std::lock_guard<std::mutex> l(u->mu);
    auto it = u->tables.find(key);
    if (it != u->tables.end() && (it->second == TableUpkeep::State::kRunning ||
                                  (it->second == TableUpkeep::State::kDone && !again))) {
      return;
    }
    // Marked as running under the same lock as the test above, so two callers cannot both queue a
    // task for one table.
    u->tables[key] = TableUpkeep::State::kRunning;
  }
  // The task queue lives inside the upkeep, so a task that owned the upkeep would form a cycle and
  // keep it alive. The task therefore holds it weakly and skips the bookkeeping if it has gone.
  std::weak_ptr<TableUpkeep> weak = u;
  auto db = db_;
  // Only the address is kept, so the record's layout must outlive the task. The names are copied
  // below because their views may end with the call.
  const RecordMeta* m = &meta;
  bool queued = u->tasks.Go([weak, db, key, project = std::string(project), table = std::string(table),
                             m](const Context& task) {
    // The time limit hangs on the task's context, so the end of the caller that queued it does not
    // cut the work short.
    auto [ctx, cancel] = WithTimeout(task, TableUpkeep::kBound);
    Error err = Upkeep(ctx, *db, project, table, *m);
    cancel();
    // A store closing ends its upkeep: no failure of the table.
    if (err && !task.Done()) {
      logger::WithContext(logger::NewErrorContext(Context::Background(), err))
          .Errorf("reldb: the upkeep of table %s.%s failed", project, table);
    }
    if (auto up = weak.lock()) {
      // The state changes under the lock, so a waiter cannot miss it between testing the state and
      // going to sleep.
      std::lock_guard<std::mutex> l(up->mu);
      up->tables[key] = err ? TableUpkeep::State::kFailed : TableUpkeep::State::kDone;
      up->cv.notify_all();
    }
  });
  // A refused task will not run. Left as running, the table would hold AwaitUpkeep until the
  // caller's context ended and would block each later attempt.
  if (!queued) {
    std::lock_guard<std::mutex> l(u->mu);
    u->tables[key] = TableUpkeep::State::kFailed;
    u->cv.notify_all();
  }
}

Error dbClient::AwaitUpkeep(const Context& ctx, std::string_view project, std::string_view table) {
  std::shared_ptr<TableUpkeep> u = upkeep_;
  if (!u) return Error();
  std::string key = UpkeepKey(project, table);
  // A flag, not ctx.Done(), under the lock: Done may end the context and run the callback,
  // which takes the lock. Registered first, as it runs at once for a context already ended.
  bool ended = false;
  DoneCallback wake = ctx.OnDone([&] {
    std::lock_guard<std::mutex> g(u->mu);
    ended = true;
    u->cv.notify_all();
  });
  std::unique_lock<std::mutex> l(u->mu);
  // Call this only with u->mu held. A table without an entry counts as not running.
  auto running = [&] {
    auto it = u->tables.find(key);
    return it != u->tables.end() && it->second == TableUpkeep::State::kRunning;
  };
  u->cv.wait(l, [&] { return !running() || ended; });
  // The state is read once more under the lock: an upkeep that finished just as the context ended
  // still counts as a success.
  bool still = running();
  // The callback takes this lock, so it is let go before the callback is removed. The removal has
  // to come before the return, because the callback refers to locals of this call.
  l.unlock();
  wake.Reset();
  return still ? ctx.Err() : Error();
}

void dbClient::StopUpkeep() {
  if (upkeep_) upkeep_->tasks.Drain(std::chrono::milliseconds(0));
}

// Works on the store it is given and touches no client, so a queued task does not depend on the
// client that queued it. It widens existing columns and adds missing indexes; the first failure
// ends it and leaves the rest to a later upkeep.
Error dbClient::Upkeep(const Context& ctx, reldb::DB& db, const std::string& project,
                       const std::string& table, const RecordMeta& meta) {
  const Dialect& d = db.dialect();
  auto has = d.HasTable(db, ctx, project, table);
  VELQOR_RETURN_IF_ERROR(has);
  // A table that is not there yet is no failure: Create calls SeeTable before its insert, and Save
  // makes the table when that insert fails.
  if (!*has) return Error();
  // Migrate may be creating the same index at the same time, so "already exists" is accepted here
  // too.
  auto run = [&](const Sql& s) -> Error {
    auto r = db.Run(ctx, s);
    return r.ok() || d.IsAlreadyExists(r.error()) ? Error() : r.error();
  };
  auto cols = d.Columns(db, ctx, project, table);
  VELQOR_RETURN_IF_ERROR(cols);
  bool fold = d.Name() == "mysql";  // MySQL column names ignore letter case
  for (const ColumnMeta& c : meta.columns) {
    auto found = std::find_if(cols->begin(), cols->end(), [&](const ColumnType& t) {
      return fold ? text::AsciiEqualFold(t.Name, c.name) : t.Name == c.name;
    });
    // Adding a missing column is left to Migrate.
    if (found == cols->end()) continue;
    for (const Sql& s : d.WidenColumn(project, table, c, *found)) VELQOR_RETURN_IF_ERROR(run(s));
  }
  auto idx = d.Indexes(db, ctx, project, table);
  VELQOR_RETURN_IF_ERROR(idx);
  std::set<std::string> have;
  for (const IndexInfo& i : *idx) have.insert(i.Name);
  for (const IndexDef& def : DeclaredIndexes(table, meta)) {
    if (have.count(def.name)) continue;
    VELQOR_RETURN_IF_ERROR(run(d.CreateIndex(project, table, def)));
  }
  return Error();
}

Error dbClient::DropTable(const Context& ctx, std::string_view dbName, std::string_view tableName) {
  // Called for its check of the project id; the resulting name is not used, as the dialect builds
  // the statement from the two parts.
  auto t = GetTableName(dbName, tableName);
  VELQOR_RETURN_IF_ERROR(t);
  auto r = exec_->Run(ctx, dialect().DropTable(dbName, tableName));
  return r.ok() ? Error() : r.error();
}

Error dbClient::DropColumn(const Context& ctx, std::string_view dbName, std::string_view tableName,
                           std::string_view field) {
  auto t = GetTableName(dbName, tableName);
  VELQOR_RETURN_IF_ERROR(t);
  auto r = exec_->Run(ctx, dialect().DropColumn(dbName, tableName, field));
  return r.ok() ? Error() : r.error();
}

Result<std::vector<ColumnType>> dbClient::GetColumnTypes(const Context& ctx, std::string_view dbName,
                                                         std::string_view tableName) {
  auto t = GetTableName(dbName, tableName);
  VELQOR_RETURN_IF_ERROR(t);
  return dialect().Columns(*exec_, ctx, dbName, tableName);
}

Error dbClient::CreateSchemaTable(const Context& ctx, std::string_view dbName,
                                  std::string_view tableName, Model e) {
  // CreateTable takes a value without a layout as nothing to do; here it is an error.
  if (!e.meta()) return resError(UnsupportedModel());
  return CreateTableOf(ctx, dbName, tableName, *e.meta());
}

Error dbClient::CreateEntityTable(const Context& ctx, std::string_view dbName, Model en) {
  if (!en.meta()) return Error();
  // The name is read only to prove that the entity has one. CreateEntitySchemaTable reads it again
  // for use.
  std::string table;
  if (!en.TableName(&table)) return errors::New(std::string(kMsgBadFormat));
  return CreateEntitySchemaTable(ctx, dbName, en);
}

Error dbClient::CreateEntitySchemaTable(const Context& ctx, std::string_view dbName, Model e) {
  std::string table;
  if (!e.meta() || !e.TableName(&table)) return errors::New(std::string(kMsgBadFormat));
  // A missing database is not created on this path, unlike in CreateTableOf; Migrate's error goes
  // to the caller.
  auto has = dialect().HasTable(*exec_, ctx, dbName, table);
  if (has.ok() && *has) return Error();
  return resError(Migrate(ctx, dbName, table, *e.meta()));
}

Error dbClient::CheckErrAndCreate(const Context& ctx, std::string_view dbName,
                                  std::string_view tableName, Model en, const Error& err) {
  std::string table;
  if (!en.TableName(&table)) return errors::New(std::string(kMsgBadFormat));
  return CheckSchemaErrAndCreate(ctx, dbName, tableName, en, err);
}

Error dbClient::CheckSchemaErrAndCreate(const Context& ctx, std::string_view dbName,
                                        std::string_view, Model e, const Error& err) {
  // The table's name comes from the entity. The table argument is ignored, also when the call
  // comes through CheckErrAndCreate.
  std::string table;
  if (!e.TableName(&table)) return errors::New(std::string(kMsgBadFormat));
  if (CheckDBErr(err)) {
    VELQOR_RETURN_IF_ERROR(CreateDB(ctx, dbName));
    return CreateTable(ctx, dbName, table, e);
  }
  if (CheckTableErr(err)) return CreateTable(ctx, dbName, table, e);
  // After a successful update the caller still gets ErrUnknownColumn, while the branches above
  // return success once the table is made. In none of these cases has the failed statement been
  // run again.
  if (CheckColumnErr(err)) {
    VELQOR_RETURN_IF_ERROR(UpdateTable(ctx, dbName, table, e));
    return ErrUnknownColumn();
  }
  return err;
}

// ------------------------------------------------------------------ rows

Result<bool> dbClient::BuildInsert(std::string_view table_sql, Model& m, Sql& out, bool upsert) const {
  // Returns false when there are no rows or no columns, leaving out untouched; Create then reports
  // 0 affected rows without running a statement. Records give their declared columns, maps the
  // keys of their first row.
  const Dialect& d = dialect();
  std::vector<std::string> cols;
  std::vector<std::string> keys, update;
  std::vector<std::vector<Value>> rows;
  if (m.kind() == Model::Kind::kRecord || m.kind() == Model::Kind::kRecordList) {
    const RecordMeta& meta = *m.meta();
    Time now = Now();
    for (const auto& c : meta.columns) cols.push_back(c.name);
    // Primary columns decide whether a row exists already; the others are overwritten, apart from
    // creation times.
    if (upsert) {
      for (size_t p : meta.primary) keys.push_back(meta.columns[p].name);
      for (size_t i = 0; i < meta.columns.size(); ++i) {
        const ColumnMeta& c = meta.columns[i];
        bool is_key = std::find(meta.primary.begin(), meta.primary.end(), i) != meta.primary.end();
        // The creation time of a row that exists stays.
        if (!is_key && !c.Has(json::kAutoCreateTime)) update.push_back(c.name);
      }
    }
    for (size_t i = 0; i < m.size(); ++i) {
      VELQOR_RETURN_IF_ERROR(CheckStorableTexts(meta, m.record(i)));
      std::vector<Value> row;
      row.reserve(meta.columns.size());
      for (const auto& c : meta.columns) {
        const void* rec = m.record(i);
        // Only a zero time is filled in, so a time that the caller has set is kept.
        bool stamp = (c.Has(json::kAutoCreateTime) || c.Has(json::kAutoUpdateTime)) && c.is_zero(rec);
        if (stamp) {
          // Integer columns get whole seconds since the epoch, others the time itself. The clock
          // was read once, so all rows of one insert carry the same moment.
          Value v = c.kind == ColumnKind::kInt
                        ? Value(static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                          now.time_since_epoch())
                                                          .count()))
                        : Value(now);
          // The caller's record learns its times, as it would from the row.
          if (m.writable()) {
            // This must come before the push below, which moves v away.
            VELQOR_RETURN_IF_ERROR(c.set(m.mutable_record(i), v));
          }
          row.push_back(std::move(v));
          continue;
        }
        row.push_back(c.get(rec));
      }
      rows.push_back(std::move(row));
    }
  } else if (m.kind() == Model::Kind::kMap || m.kind() == Model::Kind::kMapList) {
    // Checked here because the next line reads row 0.
    if (m.size() == 0) return false;
    nlohmann::json first = m.map_row(0);
    for (auto it = first.begin(); it != first.end(); ++it) cols.push_back(it.key());
    if (upsert && first.contains("id")) {
      keys.push_back("id");
      for (const auto& c : cols) {
        if (c != "id") update.push_back(c);
      }
    }
    for (size_t i = 0; i < m.size(); ++i) {
      nlohmann::json row = m.map_row(i);
      std::vector<Value> vals;
      // Rows follow the first row's columns: after {"a":1,"b":2}, a row {"a":3} gets 3 for a and
      // an empty Value for b.
      for (const auto& c : cols) vals.push_back(row.contains(c) ? FromJson(row[c]) : Value());
      rows.push_back(std::move(vals));
    }
  } else {
    return UnsupportedModel();
  }
  // An empty record list ends here, since its columns are known but it has no rows.
  if (rows.empty() || cols.empty()) return false;
  out = Sql("INSERT INTO ");
  out.Text(table_sql).Text(" (");
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i) out.Text(",");
    out.Text(d.Quote(cols[i]));
  }
  out.Text(") VALUES ");
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r) out.Text(",");
    out.Text("(");
    for (size_t i = 0; i < rows[r].size(); ++i) {
      if (i) out.Text(",");
      // Values travel as parameters and only quoted names enter the text. Two rows of three
      // columns give two groups of three placeholders, six parameters in row order.
      out.Param(std::move(rows[r][i]));
    }
    out.Text(")");
  }
  if (upsert) out.Text(d.Upsert(keys, update));
  // The check comes last so that it sees the whole statement, the upsert clause included.
  VELQOR_RETURN_IF_ERROR(d.CheckStatementSize(out));
  return true;
}

Error dbClient::Fill(Model& m, const ResultSet& rs) const {
  if (!m.writable()) return errors::New("reldb: the result holder is read-only");
  switch (m.kind()) {
    case Model::Kind::kRecord:
    case Model::Kind::kRecordList: {
      const RecordMeta& meta = *m.meta();
      std::vector<const ColumnMeta*> cols;
      // Each result column is looked up once for all rows. One that the record does not declare
      // gives null and is skipped below, so a table may have more columns than the record.
      for (const auto& name : rs.columns) cols.push_back(meta.Find(name));
      // Only a list is emptied first. A result without rows leaves a single record as it was and
      // is not an error.
      if (m.kind() == Model::Kind::kRecordList) m.Clear();
      for (const auto& row : rs.rows) {
        void* rec = m.NewRecord();
        for (size_t i = 0; i < row.size() && i < cols.size(); ++i) {
          if (!cols[i]) continue;
          VELQOR_RETURN_IF_ERROR(cols[i]->set(rec, row[i]));
        }
      }
      return Error();
    }
    case Model::Kind::kMap:
    case Model::Kind::kMapList: {
      if (m.kind() == Model::Kind::kMapList) m.Clear();
      for (const auto& row : rs.rows) {
        nlohmann::json obj = nlohmann::json::object();
        // If two result columns share a name, the later value replaces the earlier one.
        for (size_t i = 0; i < row.size() && i < rs.columns.size(); ++i) obj[rs.columns[i]] = ToJson(row[i]);
        m.PutMapRow(std::move(obj));
      }
      return Error();
    }
    default: return UnsupportedModel();
  }
}

Result<int64_t> dbClient::Create(const Context& ctx, std::string_view projectId,
                                 std::string_view tableId, Model result) {
  // The project id is checked before SeeTable, so a refused id does not start an upkeep.
  auto table = GetTableName(projectId, tableId);
  if (!table.ok()) return resError(table.error());
  // A table first written here gets its upkeep (an old table its indexes and widths).
  if (result.meta()) SeeTable(projectId, tableId, *result.meta());
  Sql ins;
  auto built = BuildInsert(*table, result, ins);
  if (!built.ok()) return resError(built.error());
  if (!*built) return int64_t{0};
  auto r = exec_->Run(ctx, ins);
  if (!r.ok()) return resError(r.error());
  return r->affected;
}

Error dbClient::Find(const Context& ctx, std::string_view projectId, std::string_view tableId,
                     const Value& id, Model result) {
  auto table = GetTableName(projectId, tableId);
  if (!table.ok()) return resError(table.error());
  Sql q("SELECT * FROM ");
  q.Text(*table).Text(" WHERE ").Text(dialect().Quote("id")).Text(" = ").Param(id);
  auto r = exec_->Run(ctx, q);
  if (!r.ok()) return resError(r.error());
  // No matching row is a success here: Fill then has nothing to copy.
  return resError(Fill(result, *r));
}

// ------------------------------------------------------------------ healing

Error dbClient::FindByID(const Context& ctx, std::string_view projectId, std::string_view tableId,
                         const Value& id, Model result) {
  // The query is passed as a callback that returns a count of 0; the count is dropped and only the
  // error reaches the caller.
  auto r = Heal(ctx, projectId, tableId, result, Missing::kNotFound, true, [&]() -> Result<int64_t> {
    VELQOR_RETURN_IF_ERROR(Find(ctx, projectId, tableId, id, result));
    return int64_t{0};
  });
  return r.ok() ? Error() : r.error();
}

Result<int64_t> dbClient::Save(const Context& ctx, std::string_view projectId,
                               std::string_view tableId, Model result) {
  // The insert is tried first and the schema is touched only after a failure. After a repair there
  // is one more try, whose result is returned whatever it is.
  auto first = Create(ctx, projectId, tableId, result);
  if (first.ok()) return first;
  Error err = first.error();
  Error cls = CheckErr(projectId, err);
  if (cls == ErrDBNotExist()) {
    VELQOR_RETURN_IF_ERROR(CreateDB(ctx, projectId));
    VELQOR_RETURN_IF_ERROR(CreateTable(ctx, projectId, tableId, result));
  } else if (cls == ErrTableNotExist()) {
    // On MySQL the database is created first here as well; one that exists already counts as done
    // in RunSchema.
    if (dialect().Name() == "mysql") {
      VELQOR_RETURN_IF_ERROR(CreateDB(ctx, projectId));
    }
    VELQOR_RETURN_IF_ERROR(CreateTable(ctx, projectId, tableId, result));
  } else if (cls == ErrUnknownColumn() ||
             (cls == err && err.Text().find(ErrLackColumn().Text()) != std::string::npos) ||
             cls == ErrNarrowColumn()) {
    // A text too long for a table made when its columns were narrower: widened, the insert
    // (which stored nothing) runs once more.
    VELQOR_RETURN_IF_ERROR(UpdateTable(ctx, projectId, tableId, result));
  } else if (cls != ErrCachePlan()) {
    return err;
  }
  return Create(ctx, projectId, tableId, result);
}

Error dbClient::Transaction(const Context& ctx, const std::function<Error(SimpleClient&)>& fc) {
  // The client given to a callback has the transaction as its exec_, so calling Transaction on it
  // ends here.
  if (exec_->InTransaction()) return errors::New("reldb: transactions do not nest");
  auto tx = db_->Begin(ctx);
  VELQOR_RETURN_IF_ERROR(tx);
  // bound lives only for this call, so fc must not keep the reference it is given.
  dbClient bound(db_, tx->get(), cfg_, clock_);
  // Sharing the parent's state means that a table seen inside the transaction is not given a
  // second upkeep while one runs.
  bound.upkeep_ = upkeep_;
  Error err;
  try {
    err = fc(bound);
  } catch (...) {
    // The exception is what the caller hears of; a failed rollback drops the connection itself.
    errors::IgnoreError((*tx)->Rollback(Context::Background()));
    throw;
  }
  // The rollback gets a fresh context, as the caller's may have ended already and may be the very
  // reason why fc failed.
  if (err) {
    // fc's error is the one to report; a failed rollback drops the connection itself.
    errors::IgnoreError((*tx)->Rollback(Context::Background()));
    return err;
  }
  return (*tx)->Commit(ctx);
}

// The result has 16 hexadecimal digits whatever the length of the name, so LockKey gives 7 + 16 =
// 23 bytes, well within MySQL's limit.
std::string NameKey(std::string_view name) {
  // FNV-1a.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // Room for 16 digits and the terminating zero.
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

namespace {

// MySQL's lock names are at most 64 bytes.
std::string LockKey(std::string_view name) { return "velqor:" + NameKey(name); }

// How long the unlock of a lock let go may take before its session is closed all the same.
constexpr auto kUnlockBound = std::chrono::seconds(2);

// What holds a store's lock: the session it was taken on. The lock is given back before the
// session is closed: a server ends a closed session (and its locks) only some time later, and
// a run that starts at once would be told that one is still running. The close ends the lock
// however the unlock fared.
struct HeldLock {
  Pool::Lease lease;
  std::string unlock;
  std::vector<Value> args;
  // Runs when the last owner lets the lock go, on a context of its own since the holder's may have
  // ended. The session is discarded and not returned to the pool, where it could carry a lock that
  // failed to open into another caller's work.
  ~HeldLock() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kUnlockBound);
    (void)lease.conn().Run(ctx, unlock, args);
    cancel();
    lease.Discard();
  }
};

}  // namespace

Result<StoreLock> dbClient::TryLock(const Context& ctx, std::string_view name) {
  // There are three outcomes: a held lock, an empty StoreLock when another session has it, and an
  // error when the question itself failed. The call does not wait for the lock.
  const std::string_view kind = dialect().Name();
  // No lock is taken on SQLite; the dummy object only makes the result differ from the empty
  // StoreLock that means busy.
  if (kind == "sqlite") return StoreLock(std::make_shared<int>(0));
  // Both forms answer 1 or 0. The 0 given to GET_LOCK is its waiting time, while the one for
  // PostgreSQL is the hash seed. GET_LOCK returns NULL on an error, which COALESCE turns into 0.
  Sql q = kind == "postgres"
              ? Sql("SELECT CASE WHEN pg_try_advisory_lock(hashtextextended(").Param(Value(LockKey(name))).Text(", 0)) THEN 1 ELSE 0 END")
              : Sql("SELECT COALESCE(GET_LOCK(").Param(Value(LockKey(name))).Text(", 0), 0)");
  // These locks belong to a session, so a connection is leased for the lock alone and kept until
  // it is released.
  auto lease = db_->pool().Acquire(ctx);
  if (!lease.ok()) return resError(lease.error());
  auto r = lease->conn().Run(ctx, q.Render(dialect().Placeholders()), q.args());
  if (!r.ok()) {
    // After a failed call the lock may still have been taken on the server; ending the session
    // ends it too.
    lease->Discard();
    return resError(WithoutUnsent(r.error()));
  }
  if (r->rows.empty() || r->rows[0].empty() || r->rows[0][0].ToText() != "1") {
    lease->Discard();
    return StoreLock();
  }
  // The key must be formed exactly as in the query above, with the same hash and seed, or the
  // unlock would miss the lock.
  Sql unlock = kind == "postgres"
                   ? Sql("SELECT pg_advisory_unlock(hashtextextended(").Param(Value(LockKey(name))).Text(", 0))")
                   : Sql("SELECT RELEASE_LOCK(").Param(Value(LockKey(name))).Text(")");
  // Created only once the lock is held, because its destructor runs the unlock without asking.
  auto held = std::make_shared<HeldLock>();
  held->lease = std::move(*lease);
  held->unlock = unlock.Render(dialect().Placeholders());
  held->args = unlock.args();
  return StoreLock(std::move(held));
}

Error Grouped(Client& db, const Context& ctx, const std::function<Error(SimpleClient&)>& fc) {
  // Another kind of Client has no commit group, so its write gets a transaction of its own.
  if (auto* own = dynamic_cast<dbClient*>(&db)) return own->Grouped(ctx, fc);
  return db.Transaction(ctx, fc);
}

Error dbClient::Grouped(const Context& ctx, const std::function<Error(SimpleClient&)>& fc) {
  // Inside a transaction fc simply joins it. Nothing is committed here, and an error from fc is
  // left to the owner of that transaction.
  if (exec_->InTransaction() || !group_) return fc(*this);
  // Only a store with one writer at a time gains: a server runs concurrent transactions side
  // by side and groups their log flushes itself, and one shared transaction would put them in
  // a row (measured on PostgreSQL: several times slower at 64 writers).
  if (dialect().Name() != "sqlite") return Transaction(ctx, fc);
  auto job = std::make_shared<GroupCommit::Job>();
  // Only the address of fc is stored, so Run must not return while the job may still be written.
  job->write = &fc;
  job->ctx = ctx;
  return group_->Run(job);
}

namespace {

// The context of a batch's shared transaction: of a caller still waiting, the one with the
// latest deadline (none counts as latest), so that a caller's end does not cut the others'
// commit.
const Context& SharedContext(const std::vector<GroupCommit::Job*>& batch) {
  // The batch must not be empty. With deadlines in 2 s and 5 s and a third caller of 9 s already
  // ended, the 5 s context is chosen: the ended one is skipped and 5 is later than 2. If all have
  // ended, the first caller's context is returned.
  const Context* best = &batch.front()->ctx;
  for (const GroupCommit::Job* j : batch) {
    if (j->ctx.Done()) continue;
    auto d = j->ctx.Deadline();
    if (!d) return j->ctx;
    auto b = best->Deadline();
    // The starting choice may itself have ended; then the first waiting caller replaces it, even
    // with an earlier deadline.
    if (best->Done() || (b && *d > *b)) best = &j->ctx;
  }
  return *best;
}

}  // namespace

void dbClient::CommitGroup(std::vector<GroupCommit::Job*>& batch) {
  // A lone write needs no savepoint, as its transaction holds nothing else to protect. An
  // exception is stored in the job, like the error, so that each caller can be given its own
  // outcome.
  if (batch.size() == 1) {
    GroupCommit::Job& j = *batch.front();
    try {
      j.err = Transaction(j.ctx, [&](SimpleClient& tx) { return group_->Write(j, tx); });
    } catch (...) {
      j.threw = std::current_exception();
    }
    return;
  }
  // Each write in a savepoint, so that a failed one takes back only its own statements. The
  // shared transaction runs on a waiting caller's context (SharedContext); each write on its
  // own.
  static const Sql kSavepoint("SAVEPOINT velqor_group");
  static const Sql kRollbackTo("ROLLBACK TO SAVEPOINT velqor_group");
  static const Sql kRelease("RELEASE SAVEPOINT velqor_group");
  // Outcomes are gathered here and copied to the jobs only after the commit. Until then no write
  // may be reported as stored.
  std::vector<Error> errs(batch.size());
  std::vector<std::exception_ptr> threw(batch.size());
  const Context& shared_ctx = SharedContext(batch);
  Error shared = Transaction(shared_ctx, [&](SimpleClient& tx) -> Error {
    // Transaction passes a dbClient bound to the open transaction, so its exec_ runs the
    // savepoints on the same connection as the writes.
    Executor& exec = *static_cast<dbClient&>(tx).exec_;
    for (size_t i = 0; i < batch.size(); ++i) {
      errs[i] = Error();
      threw[i] = nullptr;
      // A caller whose time ran out gets nothing written.
      if (batch[i]->ctx.Done()) {
        errs[i] = batch[i]->ctx.Err();
        continue;
      }
      auto sp = exec.Run(shared_ctx, kSavepoint);
      // A savepoint statement that fails ends the shared transaction, and the jobs go to the
      // one-by-one path at the end.
      if (!sp.ok()) return sp.error();
      try {
        errs[i] = group_->Write(*batch[i], tx);
      } catch (...) {
        threw[i] = std::current_exception();
      }
      // If the second of three writes fails, its statements alone are undone; the first and third
      // are committed and the second caller gets its own error.
      if (errs[i] || threw[i]) {
        auto back = exec.Run(Context::Background(), kRollbackTo);
        if (!back.ok()) return back.error();
      }
      // Needed after a rollback too, since ROLLBACK TO undoes the work but leaves the savepoint in
      // place. The fresh context keeps an ended caller from leaving it open.
      auto rel = exec.Run(Context::Background(), kRelease);
      if (!rel.ok()) return rel.error();
    }
    return Error();
  });
  if (!shared) {
    for (size_t i = 0; i < batch.size(); ++i) {
      batch[i]->err = errs[i];
      batch[i]->threw = threw[i];
    }
    return;
  }
  // Nothing of the shared transaction is stored: each write again alone, so that whatever
  // failed fails only its own caller.
  for (GroupCommit::Job* j : batch) {
    try {
      j->err = Transaction(j->ctx, [&](SimpleClient& tx) { return group_->Write(*j, tx); });
    } catch (...) {
      j->threw = std::current_exception();
    }
  }
}

}  // namespace velqor::service::reldb
