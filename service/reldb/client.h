// The relational store: one Client per process, shared by every task without locks. Each
// project's tables live in a database (MySQL) or schema (PostgreSQL) named after the project
// id; on SQLite all projects share one set of tables. The store heals instead of failing:
// reads of what does not exist yet answer as an empty table, and the first write creates the
// database, schema, table and missing columns.
//
// Every operation that runs a statement takes the caller's Context first; its deadline bounds
// both the wait for a pooled connection and the statement itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/started.h"
#include "errors/error.h"
#include "service/reldb/config.h"
#include "service/reldb/db.h"
#include "service/reldb/model.h"
#include "service/reldb/query.h"
#include "service/reldb/value.h"

namespace velqor::service::reldb {

// Texts of the store's failures.
inline constexpr std::string_view kMsgUnknownDBType = "未知数据库类型";
inline constexpr std::string_view kMsgInitDB = "初始化数据库错误:%w";
inline constexpr std::string_view kMsgPingDB = "数据库ping错误:%w";
inline constexpr std::string_view kMsgCloseDB = "关闭orm数据库连接错误";
inline constexpr std::string_view kMsgNotFound = "资源不存在";
inline constexpr std::string_view kMsgBadFormat = "格式不正确";

// The four failure classes of CheckErr, made once and compared by identity, and the text
// that the healing operations look for in unclassified errors.
const Error& ErrDBNotExist();     // "db not exist"
const Error& ErrTableNotExist();  // "table not exist"
const Error& ErrUnknownColumn();  // "Unknown column"
const Error& ErrCachePlan();      // "cached plan must not change result type"
const Error& ErrLackColumn();     // "does not exist"
// A fifth class: a text longer than a column of a table made when the record's columns were
// narrower (MySQL's TEXT); the healing writes widen the table and write once more.
const Error& ErrNarrowColumn();   // "Data too long"

// A lock of the store, released when its last copy goes.
using StoreLock = std::shared_ptr<const void>;

// 16 hex digits that stand for the name, the same in every process and build: a key of fixed
// width for names of any length.
std::string NameKey(std::string_view name);

// The operations that run one statement or one schema step and never heal or retry. A
// transaction's function receives one.
class SimpleClient {
 public:
  virtual ~SimpleClient() = default;

  // The class value of err (ErrDBNotExist, ErrTableNotExist, ErrUnknownColumn, ErrCachePlan)
  // or err itself.
  virtual Error CheckErr(std::string_view dbName, const Error& err) const = 0;
  // Inserts the record, or every record of a list in one statement; rows inserted.
  virtual Result<int64_t> Create(const Context& ctx, std::string_view projectId,
                                 std::string_view tableId, Model result) = 0;
  virtual Error CreateDB(const Context& ctx, std::string_view dbName) = 0;
  // Creates the table from e's record type unless it exists.
  virtual Error CreateTable(const Context& ctx, std::string_view dbName,
                            std::string_view tableName, Model e) = 0;
  virtual Error DropColumn(const Context& ctx, std::string_view dbName, std::string_view tableName,
                           std::string_view field) = 0;
  virtual Error DropDB(const Context& ctx, std::string_view dbName) = 0;
  virtual Error DropTable(const Context& ctx, std::string_view dbName,
                          std::string_view tableName) = 0;
  // Reads the rows whose id column equals id into result.
  virtual Error Find(const Context& ctx, std::string_view projectId, std::string_view tableId,
                     const Value& id, Model result) = 0;
  virtual Result<std::vector<ColumnType>> GetColumnTypes(const Context& ctx,
                                                         std::string_view dbName,
                                                         std::string_view tableName) = 0;
  // The name as a quoted identifier of the dialect.
  virtual std::string GetField(std::string_view field) const = 0;
  // Adds the columns and indexes of e's record type that the table lacks (creating a
  // missing table); never alters or drops.
  virtual Error UpdateTable(const Context& ctx, std::string_view dbName,
                            std::string_view tableName, Model e) = 0;

  // Deletes the row whose id column equals id (no row: no error).
  virtual Error DeleteByID(const Context& ctx, std::string_view projectId, std::string_view tableId,
                           const Value& id) = 0;
  // Deletes the rows the query's filter selects; a filter without conditions is refused.
  virtual Result<int64_t> DeleteFilter(const Context& ctx, std::string_view projectId,
                                       std::string_view tableId, const QueryOption& query) = 0;
  // Counts the rows the filter selects.
  virtual Result<int64_t> FindCount(const Context& ctx, std::string_view projectId,
                                    std::string_view tableId, const QueryOption& filter) = 0;
  // Reads and/or counts the rows the query selects (projection, grouping, sort, paging,
  // withCount, withoutBody, distinct).
  virtual Result<int64_t> FindMany(const Context& ctx, std::string_view projectId,
                                   std::string_view tableId, const QueryOption& query,
                                   Model result) = 0;
  // Saves item on the row id: every column written; inserted when nothing changed; an insert
  // that meets an existing key updates that row.
  virtual Result<int64_t> Replace(const Context& ctx, std::string_view projectId,
                                  std::string_view tableId, const Value& id, Model item) = 0;
  virtual Result<int64_t> ReplaceMany(const Context& ctx, std::string_view projectId,
                                      std::string_view tableId, const QueryOption& query,
                                      Model item) = 0;
  virtual Result<int64_t> ReplaceOne(const Context& ctx, std::string_view projectId,
                                     std::string_view tableId, Model item) = 0;
  // Updates the row id with item: a record writes its set members (and its update time), a
  // map exactly its keys.
  virtual Result<int64_t> Update(const Context& ctx, std::string_view projectId,
                                 std::string_view tableId, const Value& id, Model item) = 0;
  // Updates every row the query's filter selects; a filter without conditions is refused.
  virtual Result<int64_t> UpdateMany(const Context& ctx, std::string_view projectId,
                                     std::string_view tableId, const QueryOption& query,
                                     Model item) = 0;
  // Updates the row that item's primary key names; an item without one is refused.
  virtual Result<int64_t> UpdateOne(const Context& ctx, std::string_view projectId,
                                    std::string_view tableId, Model item) = 0;
};

// The self-healing operations: a missing database or table reads as an empty table (counts
// 0) or as the not-found error (by id), an unknown column adds the model's columns and tries
// once more, PostgreSQL's cached-plan failure tries once more. The caller's query document is
// never changed.
class Client : public SimpleClient {
 public:
  virtual Result<int64_t> Count(const Context& ctx, std::string_view projectId,
                                std::string_view tableId, const QueryOption& filter,
                                Model dataType) = 0;
  virtual Result<int64_t> FindFilter(const Context& ctx, std::string_view projectId,
                                     std::string_view tableId, const QueryOption& query,
                                     Model result) = 0;
  virtual Result<int64_t> FindFilterTable(const Context& ctx, std::string_view projectId,
                                          std::string_view tableId, const QueryOption& query,
                                          Model result,
                                          const ExcelColNameTypeExtMap& excelColNameTypeExtMap) = 0;
  virtual Result<int64_t> ReplaceByID(const Context& ctx, std::string_view projectId,
                                      std::string_view tableId, const Value& id, Model item) = 0;
  virtual Result<int64_t> ReplaceFilter(const Context& ctx, std::string_view projectId,
                                        std::string_view tableId, const QueryOption& query,
                                        Model item) = 0;
  virtual Result<int64_t> ReplaceModel(const Context& ctx, std::string_view projectId,
                                       std::string_view tableId, Model item) = 0;
  virtual Result<int64_t> UpdateByID(const Context& ctx, std::string_view projectId,
                                     std::string_view tableId, const Value& id, Model item) = 0;
  virtual Result<int64_t> UpdateFilter(const Context& ctx, std::string_view projectId,
                                       std::string_view tableId, const QueryOption& query,
                                       Model item) = 0;
  virtual Result<int64_t> UpdateModel(const Context& ctx, std::string_view projectId,
                                      std::string_view tableId, Model item) = 0;
  // Find that answers a missing database or table with the not-found error (code 100030002)
  // and adds missing columns once.
  virtual Error FindByID(const Context& ctx, std::string_view projectId, std::string_view tableId,
                         const Value& id, Model result) = 0;
  // Create that creates the missing database, schema, table or columns, then inserts once more.
  virtual Result<int64_t> Save(const Context& ctx, std::string_view projectId,
                               std::string_view tableId, Model result) = 0;
  // Runs fc inside one transaction: committed when fc returns no error, rolled back when it
  // returns one or throws.
  virtual Error Transaction(const Context& ctx, const std::function<Error(SimpleClient&)>& fc) = 0;
  // A lock named `name` that every process on the store shares (PostgreSQL's advisory locks,
  // MySQL's named locks), held until the last copy of the handle goes; null when another
  // session holds it. On SQLite, whose file is one host's, a handle that holds nothing: the
  // caller keeps its own process's runs apart.
  virtual Result<StoreLock> TryLock(const Context& ctx, std::string_view name) = 0;
};

// The store's client as it is built: Client plus the operations of no interface.
class DBClient : public Client {
 public:
  // The database handle.
  virtual std::shared_ptr<reldb::DB> DB() const = 0;
  // The quoted table that the project's statements address; fails for a project id that
  // cannot name a database or schema.
  virtual Result<std::string> GetTableName(std::string_view projectID, std::string_view table) const = 0;
  // The column names that m's record type declares explicitly.
  virtual std::vector<std::string> GetColumns(Model m) const = 0;

  // Reads (counts) the rows with a condition written by the program as SQL text with "?"
  // placeholders, args bound to them; the text must never come from outside input. Failures
  // come back as the database reported them.
  virtual Error FindWhere(const Context& ctx, std::string_view projectId, std::string_view tableId,
                          Model result, std::string_view query, const std::vector<Value>& args) = 0;
  virtual Result<int64_t> CountWhere(const Context& ctx, std::string_view projectId,
                                     std::string_view tableId, std::string_view query,
                                     const std::vector<Value>& args) = 0;
  // The same with equality conditions from a map of column to value.
  virtual Error FindWhereMap(const Context& ctx, std::string_view projectId,
                             std::string_view tableId, Model result, const JsonMap& where) = 0;
  virtual Result<int64_t> CountWhereMap(const Context& ctx, std::string_view projectId,
                                        std::string_view tableId, const JsonMap& where) = 0;
  // FindMany with the worksheet-aware translation.
  virtual Result<int64_t> FindManyTable(const Context& ctx, std::string_view projectId,
                                        std::string_view tableId, const QueryOption& query,
                                        Model result,
                                        const ExcelColNameTypeExtMap& excelColNameTypeExtMap) = 0;
  // FindFilter that adds dataType's columns when a column is still unknown.
  virtual Result<int64_t> FindManyWithType(const Context& ctx, std::string_view projectId,
                                           std::string_view tableId, const QueryOption& query,
                                           Model dataType, Model result) = 0;
  // The translator of query documents for this client's dialect.
  virtual QueryTranslator Translator() const = 0;

  virtual bool CheckDBErr(const Error& err) const = 0;
  virtual bool CheckTableErr(const Error& err) const = 0;
  virtual bool CheckColumnErr(const Error& err) const = 0;
  virtual bool CheckCacheErr(const Error& err) const = 0;
  // CreateDB when err says that the database or schema is missing.
  virtual Error CreateDBOnErr(const Context& ctx, std::string_view dbName, const Error& err) = 0;

  // The steps for records that name their own table (a TableName() member).
  virtual Error CreateSchemaTable(const Context& ctx, std::string_view dbName,
                                  std::string_view tableName, Model e) = 0;
  virtual Error CreateEntityTable(const Context& ctx, std::string_view dbName, Model en) = 0;
  virtual Error CreateEntitySchemaTable(const Context& ctx, std::string_view dbName, Model e) = 0;
  virtual Error CheckErrAndCreate(const Context& ctx, std::string_view dbName,
                                  std::string_view tableName, Model en, const Error& err) = 0;
  virtual Error CheckSchemaErrAndCreate(const Context& ctx, std::string_view dbName,
                                        std::string_view tableName, Model e, const Error& err) = 0;
};

// The column names that m's record type declares explicitly, in member order.
std::vector<std::string> GetColumns(Model m);

// Opens the database handle for a dialect and a connection text; the clean function closes
// it. The clock times connection lifetimes (the real clock when null).
Result<Started<std::shared_ptr<reldb::DB>>> New(const Config& cfg, std::shared_ptr<Clock> clock = nullptr);

// Opens the store from its settings; the clean function closes its connection pool.
Result<Started<std::shared_ptr<DBClient>>> NewDB(const DBConfig& cfg, std::shared_ptr<Clock> clock = nullptr);

}  // namespace velqor::service::reldb
