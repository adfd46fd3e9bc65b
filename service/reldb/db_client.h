// dbClient: the implementation of the store's interfaces over one database handle (or, for
// a client bound to a transaction, over that transaction). It keeps no state of its own
// beyond the handle and a copy of the settings, and takes no lock.
#pragma once

#include <memory>
#include <string>

#include "service/reldb/client.h"

namespace velqor::service::reldb {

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

  // Client
  Error FindByID(const Context& ctx, std::string_view projectId, std::string_view tableId,
                 const Value& id, Model result) override;
  Result<int64_t> Save(const Context& ctx, std::string_view projectId, std::string_view tableId,
                       Model result) override;
  Error Transaction(const Context& ctx, const std::function<Error(SimpleClient&)>& fc) override;

  // DBClient
  std::shared_ptr<reldb::DB> DB() const override { return db_; }
  Result<std::string> GetTableName(std::string_view projectID, std::string_view table) const override;
  std::vector<std::string> GetColumns(Model m) const override;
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

 private:
  // Runs schema statements; one that loses a race with another task creating the same thing
  // counts as done.
  Error RunSchema(const Context& ctx, const std::vector<Sql>& stmts);
  // Creates the table, or adds the columns and indexes it lacks.
  Error Migrate(const Context& ctx, std::string_view project, std::string_view table,
                const RecordMeta& meta);
  Error CreateTableOf(const Context& ctx, std::string_view dbName, std::string_view tableName,
                      const RecordMeta& meta);
  // Insert statement of a model's rows; false when there is nothing to insert.
  Result<bool> BuildInsert(std::string_view table_sql, Model& m, Sql& out) const;
  Error Fill(Model& m, const ResultSet& rs) const;
  Time Now() const;

  std::shared_ptr<reldb::DB> db_;
  Executor* exec_;
  DBConfig cfg_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace velqor::service::reldb
