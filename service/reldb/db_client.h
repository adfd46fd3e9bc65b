// dbClient: the implementation of the store's interfaces over one database handle (or, for
// a client bound to a transaction, over that transaction). It keeps no state of its own
// beyond the handle, a copy of the settings and the queue of its grouped writes, and takes no
// lock outside that queue.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/task_group.h"

#include "service/reldb/client.h"
#include "service/reldb/group_commit.h"

namespace velqor::service::reldb {

// The upkeep of the tables a store has seen: once per table and process, on a task of its own
// with a bound of its own, the columns made narrower than the record's are widened and the
// declared indexes a table lacks are made. Both may rewrite a large table (MySQL copies it to
// change a column's type), so neither runs on a caller's context, whose deadline would cut it
// and whose next caller would start it over.
struct TableUpkeep {
  // The bound of one table's upkeep.
  static constexpr std::chrono::minutes kBound{30};
  enum class State { kRunning, kDone, kFailed };
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, State> tables;  // by project and table
  // Declared last: destroyed first, ending and joining the upkeep under way.
  TaskGroup tasks{1, 2};
};

class dbClient final : public DBClient {
 public:
  dbClient(std::shared_ptr<reldb::DB> db, Executor* exec, DBConfig cfg,
           std::shared_ptr<Clock> clock);

  // SimpleClient
  Error CheckErr(std::string_view dbName, const Error& err) const override;
  Result<int64_t> Create(const Context& ctx, std::string_view projectId, std::string_view tableId,
                         Model result) override;
  Error CreateDB(const Context& ctx, std::string_view dbName) override;
  Error CreateTable(const Context& ctx, std::string_view dbName, std::string_view tableName,
                    Model e) override;
  Error DropColumn(const Context& ctx, std::string_view dbName, std::string_view tableName,
                   std::string_view field) override;
  Error DropDB(const Context& ctx, std::string_view dbName) override;
  Error DropTable(const Context& ctx, std::string_view dbName, std::string_view tableName) override;
  Error Find(const Context& ctx, std::string_view projectId, std::string_view tableId,
             const Value& id, Model result) override;
  Result<std::vector<ColumnType>> GetColumnTypes(const Context& ctx, std::string_view dbName,
                                                 std::string_view tableName) override;
  std::string GetField(std::string_view field) const override;
  Error UpdateTable(const Context& ctx, std::string_view dbName, std::string_view tableName,
                    Model e) override;

  Error DeleteByID(const Context& ctx, std::string_view projectId, std::string_view tableId,
                   const Value& id) override;
  Result<int64_t> DeleteFilter(const Context& ctx, std::string_view projectId, std::string_view tableId,
                               const QueryOption& query) override;
  Result<int64_t> FindCount(const Context& ctx, std::string_view projectId, std::string_view tableId,
                            const QueryOption& filter) override;
  Result<int64_t> FindMany(const Context& ctx, std::string_view projectId, std::string_view tableId,
                           const QueryOption& query, Model result) override;
  Result<int64_t> Replace(const Context& ctx, std::string_view projectId, std::string_view tableId,
                          const Value& id, Model item) override;
  Result<int64_t> ReplaceMany(const Context& ctx, std::string_view projectId, std::string_view tableId,
                              const QueryOption& query, Model item) override;
  Result<int64_t> ReplaceOne(const Context& ctx, std::string_view projectId, std::string_view tableId,
                             Model item) override;
  Result<int64_t> Update(const Context& ctx, std::string_view projectId, std::string_view tableId,
                         const Value& id, Model item) override;
  Result<int64_t> UpdateMany(const Context& ctx, std::string_view projectId, std::string_view tableId,
                             const QueryOption& query, Model item) override;
  Result<int64_t> UpdateOne(const Context& ctx, std::string_view projectId, std::string_view tableId,
                            Model item) override;

  // Client
  Result<int64_t> Count(const Context& ctx, std::string_view projectId, std::string_view tableId,
                        const QueryOption& filter, Model dataType) override;
  Result<int64_t> FindFilter(const Context& ctx, std::string_view projectId, std::string_view tableId,
                             const QueryOption& query, Model result) override;
  Result<int64_t> FindFilterTable(const Context& ctx, std::string_view projectId,
                                  std::string_view tableId, const QueryOption& query, Model result,
                                  const ExcelColNameTypeExtMap& excelColNameTypeExtMap) override;
  Result<int64_t> ReplaceByID(const Context& ctx, std::string_view projectId, std::string_view tableId,
                              const Value& id, Model item) override;
  Result<int64_t> ReplaceFilter(const Context& ctx, std::string_view projectId,
                                std::string_view tableId, const QueryOption& query,
                                Model item) override;
  Result<int64_t> ReplaceModel(const Context& ctx, std::string_view projectId, std::string_view tableId,
                               Model item) override;
  Result<int64_t> UpdateByID(const Context& ctx, std::string_view projectId, std::string_view tableId,
                             const Value& id, Model item) override;
  Result<int64_t> UpdateFilter(const Context& ctx, std::string_view projectId, std::string_view tableId,
                               const QueryOption& query, Model item) override;
  Result<int64_t> UpdateModel(const Context& ctx, std::string_view projectId, std::string_view tableId,
                              Model item) override;
  Error FindByID(const Context& ctx, std::string_view projectId, std::string_view tableId,
                 const Value& id, Model result) override;
  Result<int64_t> Save(const Context& ctx, std::string_view projectId, std::string_view tableId,
                       Model result) override;
  Error Transaction(const Context& ctx, const std::function<Error(SimpleClient&)>& fc) override;
  Result<StoreLock> TryLock(const Context& ctx, std::string_view name) override;
  // See reldb::Grouped.
  Error Grouped(const Context& ctx, const std::function<Error(SimpleClient&)>& fc);

  // DBClient
  std::shared_ptr<reldb::DB> DB() const override { return db_; }
  Result<std::string> GetTableName(std::string_view projectID, std::string_view table) const override;
  std::vector<std::string> GetColumns(Model m) const override;
  Error FindWhere(const Context& ctx, std::string_view projectId, std::string_view tableId,
                  Model result, std::string_view query, const std::vector<Value>& args) override;
  Result<int64_t> CountWhere(const Context& ctx, std::string_view projectId, std::string_view tableId,
                             std::string_view query, const std::vector<Value>& args) override;
  Error FindWhereMap(const Context& ctx, std::string_view projectId, std::string_view tableId,
                     Model result, const JsonMap& where) override;
  Result<int64_t> CountWhereMap(const Context& ctx, std::string_view projectId,
                                std::string_view tableId, const JsonMap& where) override;
  Result<int64_t> FindManyTable(const Context& ctx, std::string_view projectId,
                                std::string_view tableId, const QueryOption& query, Model result,
                                const ExcelColNameTypeExtMap& excelColNameTypeExtMap) override;
  Result<int64_t> FindManyWithType(const Context& ctx, std::string_view projectId,
                                   std::string_view tableId, const QueryOption& query,
                                   Model dataType, Model result) override;
  QueryTranslator Translator() const override { return QueryTranslator(dialect(), *clock_); }
  bool CheckDBErr(const Error& err) const override;
  bool CheckTableErr(const Error& err) const override;
  bool CheckColumnErr(const Error& err) const override;
  bool CheckCacheErr(const Error& err) const override;
  Error CreateDBOnErr(const Context& ctx, std::string_view dbName, const Error& err) override;
  Error CreateSchemaTable(const Context& ctx, std::string_view dbName, std::string_view tableName,
                          Model e) override;
  Error CreateEntityTable(const Context& ctx, std::string_view dbName, Model en) override;
  Error CreateEntitySchemaTable(const Context& ctx, std::string_view dbName, Model e) override;
  Error CheckErrAndCreate(const Context& ctx, std::string_view dbName, std::string_view tableName,
                          Model en, const Error& err) override;
  Error CheckSchemaErrAndCreate(const Context& ctx, std::string_view dbName,
                                std::string_view tableName, Model e, const Error& err) override;

  // The store's coded error for a database failure (HTTP status 400, code by class).
  Error resError(const Error& err) const;

  const Dialect& dialect() const { return exec_->dialect(); }
  Executor& exec() const { return *exec_; }

  // Starts the table's upkeep unless it runs, or ran (and `again` is not asked; one that
  // failed runs again).
  void SeeTable(std::string_view project, std::string_view table, const RecordMeta& meta,
                bool again = false);
  // Waits for the table's upkeep until ctx ends (its error then).
  Error AwaitUpkeep(const Context& ctx, std::string_view project, std::string_view table);
  // Ends the upkeep under way (at the store's close, before its connections go).
  void StopUpkeep();

 private:
  // One batch of grouped writes in one transaction (see Grouped).
  void CommitGroup(std::vector<GroupCommit::Job*>& batch);
  // Runs schema statements; one that loses a race with another task creating the same thing
  // counts as done.
  Error RunSchema(const Context& ctx, const std::vector<Sql>& stmts);
  // Creates the table, or adds the columns and indexes it lacks.
  Error Migrate(const Context& ctx, std::string_view project, std::string_view table,
                const RecordMeta& meta);
  Error CreateTableOf(const Context& ctx, std::string_view dbName, std::string_view tableName,
                      const RecordMeta& meta);
  // One table's upkeep, on the handle itself.
  static Error Upkeep(const Context& ctx, reldb::DB& db, const std::string& project,
                      const std::string& table, const RecordMeta& meta);
  // Insert statement of a model's rows; false when there is nothing to insert. upsert: a row
  // that meets an existing key updates every column of it.
  Result<bool> BuildInsert(std::string_view table_sql, Model& m, Sql& out, bool upsert = false) const;
  // UPDATE of the item on the rows the conditions select. all: every column (a save) rather
  // than the set members only.
  Result<int64_t> RunUpdate(const Context& ctx, const std::string& table, Model& item,
                            std::vector<Sql> conds, bool all, bool need_conds);
  // Save semantics: update, and insert when nothing changed; a list in one transaction. A
  // save that lost a race to a concurrent one goes again, up to kLostRaceTries in all.
  Result<int64_t> SaveItem(const Context& ctx, const std::string& table, Model& item,
                           std::vector<Sql> conds);
  // One try of SaveItem; `lost` set when its insert met a row that was gone when looked for.
  Result<int64_t> SaveOnce(const Context& ctx, const std::string& table, Model& item,
                           const std::vector<Sql>& conds, bool& lost);
  static constexpr int kLostRaceTries = 5;
  // A statement alone (outside a transaction) that the server made a deadlock's victim was
  // taken back whole, so it runs again, up to kLostRaceTries in all.
  Result<ResultSet> RunAlone(const Context& ctx, const Sql& q);
  // read on a client bound to a read-only transaction of one snapshot.
  Result<int64_t> InSnapshot(const Context& ctx, const std::function<Result<int64_t>(dbClient&)>& read);
  Result<int64_t> FindManyImpl(const Context& ctx, std::string_view projectId,
                               std::string_view tableId, const QueryOption& query, Model& result,
                               const ExcelColNameTypeExtMap* worksheet);
  // The filter's conditions; columns: the record whose time columns the operands are
  // checked against (null: none).
  Result<std::vector<Sql>> FilterConds(const QueryOption& query, const RecordMeta* columns) const;
  Result<int64_t> FindCountOf(const Context& ctx, std::string_view projectId,
                              std::string_view tableId, const QueryOption& filter,
                              const RecordMeta* columns);
  Result<int64_t> RunCount(const Context& ctx, const Sql& q);
  // The healing steps shared by the self-healing operations.
  enum class Missing { kNotFound, kEmpty };
  Result<int64_t> Heal(const Context& ctx, std::string_view projectId, std::string_view tableId,
                       Model model, Missing missing, bool text_test,
                       const std::function<Result<int64_t>()>& primitive);
  Error Fill(Model& m, const ResultSet& rs) const;
  Time Now() const;

  std::shared_ptr<reldb::DB> db_;
  Executor* exec_;
  DBConfig cfg_;
  std::shared_ptr<Clock> clock_;
  // Shared with the clients bound to a transaction.
  std::shared_ptr<TableUpkeep> upkeep_;
  // The grouped writes of the handle; none in a client bound to a transaction. Declared last:
  // destroyed first, so a batch still committing (its callers gone at their deadlines) ends
  // while everything it uses is alive.
  std::unique_ptr<GroupCommit> group_;
};

}  // namespace velqor::service::reldb
