// Record operations: the primitives that run one statement (or one count and one read), and
// the self-healing operations over them.
#include <algorithm>

#include "errors/format.h"
#include "service/reldb/db_client.h"

namespace velqor::service::reldb {

namespace {

// What the ORM-style refusal of an unconditioned update or delete says.
Error ConditionsRequired() { return errors::New("WHERE conditions required"); }

// Keeps the store's error as the cause inside a 400 response that carries the not-found code.
Error NotFound(const Error& cause) {
  return errors::WrapResponseWithField(cause, 400, "", errors::kCodeNotFound, nullptr, kMsgNotFound);
}

// An integer column takes whole seconds since the epoch, any other kind the time itself.
Value StampFor(const ColumnMeta& c, Time now) {
  if (c.kind == ColumnKind::kInt) {
    return Value(static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()));
  }
  return Value(now);
}

// meta.primary holds positions in meta.columns, so i must be such a position and not a position
// within the key.
bool IsKey(const RecordMeta& meta, size_t i) {
  return std::find(meta.primary.begin(), meta.primary.end(), i) != meta.primary.end();
}

// Conditions on a record's primary key; empty when the key has no value.
std::vector<Sql> KeyConds(const Dialect& d, const RecordMeta& meta, const void* rec) {
  std::vector<Sql> out;
  for (size_t p : meta.primary) {
    const ColumnMeta& c = meta.columns[p];
    // One zero part voids the whole key. For a key (a, b) with a = 5 and b unset, keeping only "a
    // = 5" would match the rows of other keys. A record type without any primary column gets an
    // empty list as well.
    if (c.is_zero(rec)) return {};
    out.push_back(Sql(d.Quote(c.name) + " = ").Param(c.get(rec)));
  }
  return out;
}

// Equalities of a map of column to value.
std::vector<Sql> EqualityConds(const Dialect& d, const JsonMap& where) {
  // The shape of the value picks the test: null gives IS NULL, since "= NULL" matches no row; an
  // array gives IN; anything else gives an equality with a bound parameter.
  std::vector<Sql> out;
  for (const auto& [k, v] : where) {
    std::string col = d.GetField(k);
    if (v.is_null()) {
      out.push_back(Sql(col + " IS NULL"));
    } else if (v.is_array()) {
      Sql s(col + " IN (");
      // SQL has no portable empty IN list. IN (NULL) is valid and true for no row, which is what
      // an empty set of choices means.
      if (v.empty()) s.Text("NULL");
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) s.Text(",");
        s.Param(FromJson(v[i]));
      }
      out.push_back(std::move(s.Text(")")));
    } else {
      out.push_back(Sql(col + " = ").Param(FromJson(v)));
    }
  }
  return out;
}

// A condition written by the program with "?" placeholders, as fragments.
Result<Sql> ProgramCondition(std::string_view text, const std::vector<Value>& args) {
  // Each "?" takes the next argument as a bound parameter, and the text between is copied as it
  // stands. The number of "?" must equal the number of arguments: "a = ? AND b = ?" takes exactly
  // two.
  Sql s;
  size_t used = 0;
  for (char c : text) {
    if (c != '?') {
      s.Text(std::string_view(&c, 1));
      continue;
    }
    // Too few arguments end the loop early; the count of "?" below then turns the shortened
    // condition into an error.
    if (used >= args.size()) break;
    s.Param(args[used++]);
  }
  // With two "?" and one argument, used is 1 and matches the arguments, so only the count of "?"
  // shows the mismatch. With two "?" and three arguments, used is 2 and differs at once.
  if (used != args.size() || static_cast<size_t>(std::count(text.begin(), text.end(), '?')) != args.size()) {
    return errors::Errorf("reldb: condition has %d placeholders for %d arguments",
                          static_cast<int64_t>(std::count(text.begin(), text.end(), '?')),
                          static_cast<int64_t>(args.size()));
  }
  return s;
}

// Reads the first cell of the first row. Drivers may hand a count over as an integer, a number or
// text; a result without rows or a cell of another kind counts as 0.
int64_t CountOf(const ResultSet& rs) {
  if (rs.rows.empty() || rs.rows[0].empty()) return 0;
  const Value& v = rs.rows[0][0];
  switch (v.kind()) {
    case Value::Kind::kInt: return v.AsInt();
    case Value::Kind::kFloat: return static_cast<int64_t>(v.AsFloat());
    case Value::Kind::kText: return std::strtoll(v.AsText().c_str(), nullptr, 10);
    default: return 0;
  }
}

}  // namespace

// Translates only the Filter of the query, on a copy. The result is empty when there is no filter,
// and callers that must not touch a whole table have to test for that, as UpdateMany and
// DeleteFilter do. `columns` may be null when no record type is known.
Result<std::vector<Sql>> dbClient::FilterConds(const QueryOption& query,
                                               const RecordMeta* columns) const {
  WorkingQuery w{query, {}};
  FilterParts f;
  if (!w.q.Filter.empty()) {
    VELQOR_RETURN_IF_ERROR(Translator().WithColumns(columns).QueryFilter(w.q.Filter, f.where));
  }
  return f.where;
}

// Failures come back already passed through resError, so callers return them unchanged.
Result<int64_t> dbClient::RunCount(const Context& ctx, const Sql& q) {
  auto r = exec_->Run(ctx, q);
  if (!r.ok()) return resError(r.error());
  return CountOf(*r);
}

// ------------------------------------------------------------------ reads

Result<int64_t> dbClient::FindManyImpl(const Context& ctx, std::string_view projectId,
                                       std::string_view tableId, const QueryOption& query,
                                       Model& result, const ExcelColNameTypeExtMap* worksheet) {
  if (query.WithCount.value_or(false) && !query.WithoutBody.value_or(false) && !exec_->InTransaction()) {
    // The count and the rows from one snapshot: a row written between the two statements
    // would otherwise be listed but not counted.
    return InSnapshot(ctx, [&](dbClient& tx) {
      // The inner call runs on the client bound to the snapshot, where InTransaction holds. That
      // is what ends the recursion: it skips this branch and runs both statements there.
      return tx.FindManyImpl(ctx, projectId, tableId, query, result, worksheet);
    });
  }
  // The order of the steps below matters: projection, sort and filter all work on the same w, and
  // both the count and the select are built from what they leave in it.
  auto table = GetTableName(projectId, tableId);
  if (!table.ok()) return resError(table.error());
  QueryTranslator tr = Translator().WithColumns(result.meta());
  WorkingQuery w{query, {}};  // the operation's own copy
  tr.InitProjection(w, worksheet != nullptr);
  // Before the filter step, which adds the grouping's own expressions to the projection.
  tr.FilterProject(result, w);
  tr.FilterSort(result, w);
  FilterParts f;
  if (Error e = tr.FilterScope(w, f, worksheet)) return resError(e);
  // A query without body runs the count alone, whether or not WithCount is set, and leaves the
  // result unfilled. It is one statement, so it needs no snapshot.
  if (w.q.WithoutBody.value_or(false)) return RunCount(ctx, tr.Count(*table, w, f, false));
  // A worksheet read ignores Distinct. The same flag goes to the count and the select, so both
  // treat repeated rows alike.
  bool distinct = !worksheet && !w.q.Distinct.empty();
  int64_t count = 0;
  if (w.q.WithCount.value_or(false)) {
    auto c = RunCount(ctx, tr.Count(*table, w, f, distinct));
    if (!c.ok()) return c;
    count = *c;
  }
  auto rs = exec_->Run(ctx, tr.Select(*table, w, f, distinct));
  if (!rs.ok()) return resError(rs.error());
  if (Error e = Fill(result, *rs)) return resError(e);
  // This is 0 when no count was asked for, even if rows were filled in; it is not the number of
  // rows read.
  return count;
}

Result<int64_t> dbClient::InSnapshot(const Context& ctx,
                                     const std::function<Result<int64_t>(dbClient&)>& read) {
  auto tx = db_->BeginSnapshot(ctx);
  if (!tx.ok()) return resError(tx.error());
  // The bound client borrows the executor that tx owns, so it must not be used after this function
  // returns.
  dbClient bound(db_, tx->get(), cfg_, clock_);
  bound.upkeep_ = upkeep_;
  Result<int64_t> out = read(bound);
  // It only read: its end loses nothing, and a failed end drops the connection itself.
  errors::IgnoreError((*tx)->Rollback(Context::Background()));
  return out;
}

Result<int64_t> dbClient::FindMany(const Context& ctx, std::string_view projectId,
                                   std::string_view tableId, const QueryOption& query, Model result) {
  return FindManyImpl(ctx, projectId, tableId, query, result, nullptr);
}

Result<int64_t> dbClient::FindManyTable(const Context& ctx, std::string_view projectId,
                                        std::string_view tableId, const QueryOption& query,
                                        Model result, const ExcelColNameTypeExtMap& cols) {
  return FindManyImpl(ctx, projectId, tableId, query, result, &cols);
}

Result<int64_t> dbClient::FindCount(const Context& ctx, std::string_view projectId,
                                    std::string_view tableId, const QueryOption& filter) {
  return FindCountOf(ctx, projectId, tableId, filter, nullptr);
}

// Shared by FindCount, which knows no record type and passes null, and Count, which passes the
// columns of its data type so that the filter is translated against them.
Result<int64_t> dbClient::FindCountOf(const Context& ctx, std::string_view projectId,
                                      std::string_view tableId, const QueryOption& filter,
                                      const RecordMeta* columns) {
  auto table = GetTableName(projectId, tableId);
  if (!table.ok()) return resError(table.error());
  QueryTranslator tr = Translator().WithColumns(columns);
  WorkingQuery w{filter, {}};
  FilterParts f;
  if (Error e = tr.FilterScope(w, f)) return resError(e);
  return RunCount(ctx, tr.Count(*table, w, f, false));
}

// Errors return as they came, without the resError step that FindManyImpl applies. The condition
// text becomes part of the statement, so values belong in args.
Error dbClient::FindWhere(const Context& ctx, std::string_view projectId, std::string_view tableId,
                          Model result, std::string_view query, const std::vector<Value>& args) {
  auto table = GetTableName(projectId, tableId);
  VELQOR_RETURN_IF_ERROR(table);
  auto cond = ProgramCondition(query, args);
  VELQOR_RETURN_IF_ERROR(cond);
  Sql q("SELECT * FROM " + *table);
  // An empty condition reads the whole table. Arguments given with it were already refused by
  // ProgramCondition, as there is no "?" to take them.
  if (!query.empty()) q.Text(" WHERE ").Append(*cond);
  auto r = exec_->Run(ctx, q);
  VELQOR_RETURN_IF_ERROR(r);
  return Fill(result, *r);
}

// Counts the rows FindWhere would read for the same condition and arguments, under the same rules
// for placeholders and empty text.
Result<int64_t> dbClient::CountWhere(const Context& ctx, std::string_view projectId,
                                     std::string_view tableId, std::string_view query,
                                     const std::vector<Value>& args) {
  auto table = GetTableName(projectId, tableId);
  VELQOR_RETURN_IF_ERROR(table);
  auto cond = ProgramCondition(query, args);
  VELQOR_RETURN_IF_ERROR(cond);
  Sql q("SELECT count(*) FROM " + *table);
  if (!query.empty()) q.Text(" WHERE ").Append(*cond);
  auto r = exec_->Run(ctx, q);
  VELQOR_RETURN_IF_ERROR(r);
  return CountOf(*r);
}

Error dbClient::FindWhereMap(const Context& ctx, std::string_view projectId, std::string_view tableId,
                             Model result, const JsonMap& where) {
  auto table = GetTableName(projectId, tableId);
  VELQOR_RETURN_IF_ERROR(table);
  Sql q("SELECT * FROM " + *table);
  // Values of the map are bound as parameters; the column names pass through the dialect's
  // GetField first.
  q.Append(QueryTranslator::Where(EqualityConds(dialect(), where)));
  auto r = exec_->Run(ctx, q);
  VELQOR_RETURN_IF_ERROR(r);
  return Fill(result, *r);
}

// The counting twin of FindWhereMap: both build their conditions with EqualityConds, so the same
// map selects the same rows.
Result<int64_t> dbClient::CountWhereMap(const Context& ctx, std::string_view projectId,
                                        std::string_view tableId, const JsonMap& where) {
  auto table = GetTableName(projectId, tableId);
  VELQOR_RETURN_IF_ERROR(table);
  Sql q("SELECT count(*) FROM " + *table);
  q.Append(QueryTranslator::Where(EqualityConds(dialect(), where)));
  auto r = exec_->Run(ctx, q);
  VELQOR_RETURN_IF_ERROR(r);
  return CountOf(*r);
}

// ------------------------------------------------------------------ writes

Result<int64_t> dbClient::RunUpdate(const Context& ctx, const std::string& table, Model& item,
                                    std::vector<Sql> conds, bool all, bool need_conds) {
  // Builds one UPDATE from a record or a map and returns the affected rows. `all` writes zero
  // members too, as a save needs, while a plain update leaves them alone. `need_conds` refuses a
  // statement that would reach every row; SaveOnce passes false because it has made sure of
  // conditions before it calls.
  const Dialect& d = dialect();
  std::vector<Sql> sets;
  if (item.kind() == Model::Kind::kRecord) {
    const RecordMeta& meta = *item.meta();
    const void* rec = item.record(0);
    // Checked before anything is built, so an overlong text or a NUL byte stores nothing.
    if (Error e = CheckStorableTexts(meta, rec)) return resError(e);
    Time now = Now();
    // The record's key joins the caller's conditions, so a row must meet both. Callers must not
    // add the key themselves, or it would appear twice.
    for (auto& k : KeyConds(d, meta, rec)) conds.push_back(std::move(k));
    for (size_t i = 0; i < meta.columns.size(); ++i) {
      const ColumnMeta& c = meta.columns[i];
      // The key picks the row and is never assigned.
      if (IsKey(meta, i)) continue;
      if (c.Has(json::kAutoUpdateTime)) {
        // The stamp replaces whatever the record holds, zero or not, and is also set in a writable
        // record so that the caller's copy agrees with the row. One `now` serves every such column
        // of the statement.
        Value v = StampFor(c, now);
        if (item.writable()) {
          if (Error e = c.set(item.mutable_record(0), v)) return resError(e);
        }
        sets.push_back(Sql(d.Quote(c.name) + " = ").Param(std::move(v)));
        continue;
      }
      // For a record with an empty name and count 3, an update sets only count, while a save sets
      // both. To store a zero through an update, use a map or an optional member.
      bool zero = c.is_zero(rec);
      // A save writes every column, but never wipes the creation time of a row.
      if (zero && (!all || c.Has(json::kAutoCreateTime))) continue;
      sets.push_back(Sql(d.Quote(c.name) + " = ").Param(c.get(rec)));
    }
  } else if (item.kind() == Model::Kind::kMap) {
    // A map has no notion of unset members: each entry is written, null and zero included, and an
    // "id" entry is assigned like the others.
    nlohmann::json row = item.map_row(0);
    for (auto it = row.begin(); it != row.end(); ++it) {
      sets.push_back(Sql(d.Quote(it.key()) + " = ").Param(FromJson(it.value())));
    }
  } else {
    return resError(errors::New("reldb: an update takes one record or one map"));
  }
  // Comes before the test for nothing to set, so an unconditioned update is refused even when it
  // would have changed nothing.
  if (need_conds && conds.empty()) return resError(ConditionsRequired());
  // An UPDATE needs at least one assignment, so a record with only its key set reports 0 rows
  // without a statement.
  if (sets.empty()) return int64_t{0};
  Sql q("UPDATE " + table + " SET ");
  q.Append(Sql::Join(sets, ","));
  q.Append(QueryTranslator::Where(conds));
  // Refuses a statement too large for the store here instead of sending it.
  if (Error e = d.CheckStatementSize(q)) return resError(e);
  auto r = exec_->Run(ctx, q);
  if (!r.ok()) return resError(r.error());
  return r->affected;
}

Result<int64_t> dbClient::SaveItem(const Context& ctx, const std::string& table, Model& item,
                                   std::vector<Sql> conds) {
  // Saves an item with retries around SaveOnce. A list on a store whose upsert meets every unique
  // key first opens a transaction and calls itself inside it; everything else goes straight to the
  // loop at the end.
  const Dialect& d = dialect();
  if (item.kind() == Model::Kind::kRecordList && d.UpsertMeetsEveryKey() && !exec_->InTransaction()) {
    // Saved record by record (below), so in one transaction: a record that fails takes back
    // those saved before it, as the one statement of the other stores does. A deadlock's
    // victim took back all of it and goes again.
    for (int tries = 1;; ++tries) {
      int64_t total = 0;
      // Remembers an error that came from a save inside the transaction. Such an error has been
      // through resError already, while one from opening or committing has not, which decides the
      // return below.
      Error inside;
      Error err = Transaction(ctx, [&](SimpleClient& tx) -> Error {
        // The client handed in is already in a transaction, so this call skips the branch it came
        // from and reaches SaveOnce.
        auto n = static_cast<dbClient&>(tx).SaveItem(ctx, table, item, conds);
        if (!n.ok()) return inside = n.error();
        total = *n;
        return Error();
      });
      // The total is returned only once the transaction as a whole has succeeded.
      if (!err) return total;
      // The limit counts the first attempt too. A finished context also stops the repeats.
      if (tries < kLostRaceTries && d.IsDeadlock(err) && !ctx.Done()) continue;
      return inside ? err : resError(err);
    }
  }
  for (int tries = 1;; ++tries) {
    // Reset for each attempt, so an earlier lost race cannot excuse a later, different error.
    bool lost = false;
    auto n = SaveOnce(ctx, table, item, conds, lost);
    if (n.ok() || tries >= kLostRaceTries || ctx.Done()) return n;
    // A save that lost a race to a writer beside it goes again, as PostgreSQL's upsert and
    // SQLite's one writer never lose one: its INSERT met the row a concurrent save stored,
    // which a concurrent delete took before it could be updated, or the server made it a
    // deadlock's victim (outside a transaction that is this statement alone, taken back).
    if (!lost && !(d.IsDeadlock(n.error()) && !exec_->InTransaction())) return n;
  }
}

Result<int64_t> dbClient::SaveOnce(const Context& ctx, const std::string& table, Model& item,
                                   const std::vector<Sql>& conds_in, bool& lost) {
  // One attempt at a save. A list is upserted whole or saved record by record; a record or map is
  // first updated by its conditions and inserted only when no row was affected. It sets `lost`
  // when repeating the whole attempt may end differently, and leaves the repeating to SaveItem.
  const Dialect& d = dialect();
  std::vector<Sql> conds = conds_in;
  auto insert = [&](bool upsert) -> Result<int64_t> {
    Sql ins;
    auto built = BuildInsert(table, item, ins, upsert);
    if (!built.ok()) return resError(built.error());
    // BuildInsert answers false when there is nothing to insert; that counts as 0 rows and sends
    // no statement.
    if (!*built) return int64_t{0};
    auto r = exec_->Run(ctx, ins);
    if (!r.ok()) return resError(r.error());
    return r->affected;
  };
  // The row of `conds` was not there to update. Where the upsert clause would meet any unique
  // key, the record is inserted: a key it meets is the key's refusal unless it is the row's
  // own, which a writer beside this one stored meanwhile (or which was there unchanged, as an
  // update of the same values counts no rows there): that row is updated.
  // `key`: the row's conditions in full; `given`: those RunUpdate does not add itself.
  auto insert_new = [&](const std::vector<Sql>& key, std::vector<Sql> given) -> Result<int64_t> {
    // On these stores one upsert statement settles the race with a concurrent insert, so none of
    // the steps below are needed.
    if (!d.UpsertMeetsEveryKey()) return insert(true);
    Sql ins;
    auto built = BuildInsert(table, item, ins, false);
    if (!built.ok()) return resError(built.error());
    if (!*built) return int64_t{0};
    auto r = exec_->Run(ctx, ins);
    if (r.ok()) return r->affected;
    // Only a duplicate key can mean that the row appeared meanwhile; any other failure is final
    // for this attempt.
    if (!d.IsDuplicateKey(r.error())) return resError(r.error());
    Sql count("SELECT count(*) FROM " + table);
    count.Append(QueryTranslator::Where(key));
    auto held = RunCount(ctx, count);
    if (!held.ok()) return held;
    // No row has the item's own key, so either it was deleted again or a different unique key
    // refused the insert. The two look alike here. Take a new id 7 whose unique name is held by id
    // 3: the count is 0 on each attempt, and after the last one SaveItem returns the duplicate-key
    // error.
    if (*held == 0) {
      lost = true;
      return resError(r.error());
    }
    // The row exists under its own key, so it is updated with every column. A result of 0 is
    // accepted this time, as it may just mean equal values.
    return RunUpdate(ctx, table, item, std::move(given), true, false);
  };
  switch (item.kind()) {
    case Model::Kind::kRecordList: {
      // The whole list goes into one statement, which succeeds or fails as one.
      if (!d.UpsertMeetsEveryKey()) return insert(true);
      // Record by record, each by its own key (in SaveItem's transaction).
      int64_t total = 0;
      for (size_t i = 0; i < item.size(); ++i) {
        Model one = item.Element(i);
        // Goes through SaveItem and not SaveOnce, so a lost race repeats this one record and not
        // the list. The first record that fails ends the loop, and the transaction around it takes
        // back the earlier ones.
        auto n = SaveItem(ctx, table, one, {});
        if (!n.ok()) return n;
        total += *n;
      }
      return total;
    }
    case Model::Kind::kRecord: {
      // Without a key value the record is new.
      if (KeyConds(d, *item.meta(), item.record(0)).empty()) return insert(false);
      // Both copies are made before conds is moved into RunUpdate. `given` leaves the key out
      // because RunUpdate adds a record's key itself; `key` has it for the count, which gets no
      // such help.
      std::vector<Sql> given = conds, key = conds;
      for (auto& k : KeyConds(d, *item.meta(), item.record(0))) key.push_back(std::move(k));
      auto n = RunUpdate(ctx, table, item, std::move(conds), true, false);
      // An error or an updated row settles the save. Only 0 rows leads on to the insert.
      if (!n.ok() || *n > 0) return n;
      return insert_new(key, std::move(given));
    }
    case Model::Kind::kMap: {
      nlohmann::json row = item.map_row(0);
      // A map carries no record type, so its "id" entry is the only key it can bring.
      if (row.contains("id")) conds.push_back(Sql(d.Quote("id") + " = ").Param(FromJson(row["id"])));
      // With neither an id nor conditions an update would reach every row, so the map is inserted
      // as a new row.
      if (conds.empty()) return insert(false);
      std::vector<Sql> key = conds;
      auto n = RunUpdate(ctx, table, item, std::move(conds), true, false);
      if (!n.ok() || *n > 0) return n;
      // RunUpdate adds no conditions for a map, so the full list serves both as the key to count
      // by and as the conditions given.
      return insert_new(key, key);
    }
    default: return resError(errors::New("reldb: the value is not a record, a list of records or a map"));
  }
}

Result<int64_t> dbClient::Update(const Context& ctx, std::string_view projectId,
                                 std::string_view tableId, const Value& id, Model item) {
  auto table = GetTableName(projectId, tableId);
  if (!table.ok()) return resError(table.error());
  std::vector<Sql> conds;
  // If the item is a record with a key value of its own, RunUpdate adds that as well, and the row
  // must match both.
  conds.push_back(Sql(dialect().Quote("id") + " = ").Param(id));
  return RunUpdate(ctx, *table, item, std::move(conds), false, true);
}

Result<int64_t> dbClient::UpdateOne(const Context& ctx, std::string_view projectId,
                                    std::string_view tableId, Model item) {
  auto table = GetTableName(projectId, tableId);
  if (!table.ok()) return resError(table.error());
  std::vector<Sql> conds;
  if (item.kind() == Model::Kind::kMap) {
    nlohmann::json row = item.map_row(0);
    // A null id would give "id = NULL", which matches no row and would pass for an update of 0
    // rows. Left out, it leads to the refusal for lack of conditions.
    if (row.contains("id") && !row["id"].is_null()) {
      conds.push_back(Sql(dialect().Quote("id") + " = ").Param(FromJson(row["id"])));
    }
  }
  // A record's key conditions are added by RunUpdate; none at all is refused.
  return RunUpdate(ctx, *table, item, std::move(conds), false, true);
}

Result<int64_t> dbClient::UpdateMany(const Context& ctx, std::string_view projectId,
                                     std::string_view tableId, const QueryOption& query, Model item) {
  auto table = GetTableName(projectId, tableId);
  if (!table.ok()) return resError(table.error());
  auto conds = FilterConds(query, item.meta());
  if (!conds.ok()) return resError(conds.error());
  // Tested here and not left to RunUpdate: that adds a record's key first, so an empty filter
  // beside a keyed record would pass its test and update by the key alone.
  if (conds->empty()) return resError(ConditionsRequired());
  return RunUpdate(ctx, *table, item, std::move(*conds), false, true);
}

Result<int64_t> dbClient::Replace(const Context& ctx, std::string_view projectId,
                                  std::string_view tableId, const Value& id, Model item) {
  auto table = GetTableName(projectId, tableId);
  if (!table.ok()) return resError(table.error());
  std::vector<Sql> conds;
  conds.push_back(Sql(dialect().Quote("id") + " = ").Param(id));
  // Unlike Update, this writes zero members too and may insert the row when none matches.
  return SaveItem(ctx, *table, item, std::move(conds));
}

Result<int64_t> dbClient::ReplaceOne(const Context& ctx, std::string_view projectId,
                                     std::string_view tableId, Model item) {
  auto table = GetTableName(projectId, tableId);
  if (!table.ok()) return resError(table.error());
  // No conditions of its own: the record's key or the map's id decides between updating and
  // inserting.
  return SaveItem(ctx, *table, item, {});
}

Result<int64_t> dbClient::ReplaceMany(const Context& ctx, std::string_view projectId,
                                      std::string_view tableId, const QueryOption& query, Model item) {
  auto table = GetTableName(projectId, tableId);
  if (!table.ok()) return resError(table.error());
  auto conds = FilterConds(query, item.meta());
  if (!conds.ok()) return resError(conds.error());
  // An empty filter is not refused here as it is in UpdateMany; the save then goes by the item's
  // own key, or inserts.
  return SaveItem(ctx, *table, item, std::move(*conds));
}

Error dbClient::DeleteByID(const Context& ctx, std::string_view projectId, std::string_view tableId,
                           const Value& id) {
  auto table = GetTableName(projectId, tableId);
  if (!table.ok()) return resError(table.error());
  Sql q("DELETE FROM " + *table + " WHERE " + dialect().Quote("id") + " = ");
  q.Param(id);
  auto r = RunAlone(ctx, q);
  // The number of deleted rows is dropped, so deleting an id that does not exist succeeds.
  return r.ok() ? Error() : resError(r.error());
}

Result<int64_t> dbClient::DeleteFilter(const Context& ctx, std::string_view projectId,
                                       std::string_view tableId, const QueryOption& query) {
  auto table = GetTableName(projectId, tableId);
  if (!table.ok()) return resError(table.error());
  // A delete has no item and so no record type to translate the filter against.
  auto conds = FilterConds(query, nullptr);
  if (!conds.ok()) return resError(conds.error());
  // Without this test an empty filter would delete every row of the table.
  if (conds->empty()) return resError(ConditionsRequired());
  Sql q("DELETE FROM " + *table);
  q.Append(QueryTranslator::Where(*conds));
  auto r = RunAlone(ctx, q);
  if (!r.ok()) return resError(r.error());
  return r->affected;
}

// Runs a statement again when it was a deadlock's victim. Outside a transaction the statement was
// undone as a whole, so a repeat starts afresh. Inside one, earlier statements are lost with it,
// so the error goes to the caller, who alone can start over.
Result<ResultSet> dbClient::RunAlone(const Context& ctx, const Sql& q) {
  for (int tries = 1;; ++tries) {
    auto r = exec_->Run(ctx, q);
    if (r.ok() || tries >= kLostRaceTries || ctx.Done() || exec_->InTransaction() ||
        !dialect().IsDeadlock(r.error())) {
      return r;
    }
  }
}

// ------------------------------------------------------------------ healing

Result<int64_t> dbClient::Heal(const Context& ctx, std::string_view projectId,
                               std::string_view tableId, Model model, Missing missing,
                               bool text_test, const std::function<Result<int64_t>()>& primitive) {
  // Runs the primitive and, on a failure it knows how to mend, at most once more. The result of
  // the second run is returned as it is, even if it fails the same way, so a table that cannot be
  // mended causes no loop. The primitive must therefore be repeatable after a failure.
  auto first = primitive();
  if (first.ok()) return first;
  Error err = first.error();
  // CheckErr sorts the error into a known class. When it hands the error back unchanged, text_test
  // allows a search for the missing-column wording in its text.
  Error cls = CheckErr(projectId, err);
  if (cls == ErrDBNotExist() || cls == ErrTableNotExist()) {
    // A missing database or table holds no rows: operations on one item report not found, reads
    // and filtered writes report 0. Neither creates the table.
    if (missing == Missing::kNotFound) return NotFound(err);
    return int64_t{0};
  }
  // A column missing, or (ErrNarrowColumn) a table made when its text columns were narrower:
  // the table is brought up to the record, the statement (which stored nothing) runs once more.
  if (cls == ErrUnknownColumn() || cls == ErrNarrowColumn() ||
      (text_test && cls == err && err.Text().find(ErrLackColumn().Text()) != std::string::npos)) {
    // `model` supplies the shape the table is brought to, so it must describe the columns the
    // primitive uses. If the table update fails, its error is returned and the primitive does not
    // run again.
    VELQOR_RETURN_IF_ERROR(UpdateTable(ctx, projectId, tableId, model));
    return primitive();
  }
  // The table needs no change in this case; running the statement again is the whole remedy.
  if (cls == ErrCachePlan()) return primitive();
  return err;
}

// dataType is not filled. It gives the columns for translating the filter and the shape for
// mending the table.
Result<int64_t> dbClient::Count(const Context& ctx, std::string_view projectId,
                                std::string_view tableId, const QueryOption& filter, Model dataType) {
  return Heal(ctx, projectId, tableId, dataType, Missing::kEmpty, true,
              [&] { return FindCountOf(ctx, projectId, tableId, filter, dataType.meta()); });
}

Result<int64_t> dbClient::FindFilter(const Context& ctx, std::string_view projectId,
                                     std::string_view tableId, const QueryOption& query, Model result) {
  // A missing table reads as an empty list with count 0, not as an error.
  return Heal(ctx, projectId, tableId, result, Missing::kEmpty, true,
              [&] { return FindMany(ctx, projectId, tableId, query, result); });
}

Result<int64_t> dbClient::FindFilterTable(const Context& ctx, std::string_view projectId,
                                          std::string_view tableId, const QueryOption& query,
                                          Model result, const ExcelColNameTypeExtMap& cols) {
  // The same healing as FindFilter, with the worksheet's columns handed through to the read.
  return Heal(ctx, projectId, tableId, result, Missing::kEmpty, true,
              [&] { return FindManyTable(ctx, projectId, tableId, query, result, cols); });
}

Result<int64_t> dbClient::FindManyWithType(const Context& ctx, std::string_view projectId,
                                           std::string_view tableId, const QueryOption& query,
                                           Model dataType, Model result) {
  // Heals in two layers: FindFilter first mends the table from `result`, and what still fails is
  // mended here from dataType. This suits a result that holds only part of the stored columns. The
  // outer layer goes by error class alone, without the text search.
  return Heal(ctx, projectId, tableId, dataType, Missing::kEmpty, false,
              [&] { return FindFilter(ctx, projectId, tableId, query, result); });
}

Result<int64_t> dbClient::UpdateByID(const Context& ctx, std::string_view projectId,
                                     std::string_view tableId, const Value& id, Model item) {
  // Not found is reported only for a missing database or table. An id without a row in an existing
  // table gives 0 affected rows and no error.
  return Heal(ctx, projectId, tableId, item, Missing::kNotFound, true,
              [&] { return Update(ctx, projectId, tableId, id, item); });
}

Result<int64_t> dbClient::UpdateModel(const Context& ctx, std::string_view projectId,
                                      std::string_view tableId, Model item) {
  // The row comes from the item's own key, and an item without one is refused by UpdateOne; Heal
  // passes that refusal on.
  return Heal(ctx, projectId, tableId, item, Missing::kNotFound, true,
              [&] { return UpdateOne(ctx, projectId, tableId, item); });
}

Result<int64_t> dbClient::UpdateFilter(const Context& ctx, std::string_view projectId,
                                       std::string_view tableId, const QueryOption& query, Model item) {
  // A filter that finds no table matched nothing, so this gives 0 where UpdateByID gives not
  // found.
  return Heal(ctx, projectId, tableId, item, Missing::kEmpty, true,
              [&] { return UpdateMany(ctx, projectId, tableId, query, item); });
}

Result<int64_t> dbClient::ReplaceByID(const Context& ctx, std::string_view projectId,
                                      std::string_view tableId, const Value& id, Model item) {
  // A save can insert a missing row, yet not a missing table: that is answered with not found.
  return Heal(ctx, projectId, tableId, item, Missing::kNotFound, true,
              [&] { return Replace(ctx, projectId, tableId, id, item); });
}

Result<int64_t> dbClient::ReplaceModel(const Context& ctx, std::string_view projectId,
                                       std::string_view tableId, Model item) {
  // Repeating after a table update is possible because the failed statement stored nothing, and a
  // list saved record by record is taken back by its transaction.
  return Heal(ctx, projectId, tableId, item, Missing::kNotFound, true,
              [&] { return ReplaceOne(ctx, projectId, tableId, item); });
}

Result<int64_t> dbClient::ReplaceFilter(const Context& ctx, std::string_view projectId,
                                        std::string_view tableId, const QueryOption& query,
                                        Model item) {
  // Like UpdateFilter, a missing table gives 0, and the item is not stored.
  return Heal(ctx, projectId, tableId, item, Missing::kEmpty, true,
              [&] { return ReplaceMany(ctx, projectId, tableId, query, item); });
}

}  // namespace velqor::service::reldb
