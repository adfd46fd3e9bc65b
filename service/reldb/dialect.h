// One object per database dialect: identifier quoting, placeholders, the table a project's
// statement addresses, column types and table definitions from a record's columns,
// introspection, and the classification of the driver's errors. Identifiers are always
// quoted here; values never enter the SQL text.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "errors/error.h"
#include "service/reldb/record_meta.h"
#include "service/reldb/sql.h"

namespace velqor::service::reldb {

class Executor;

// One column as the database describes it.
struct ColumnType {
  std::string Name;
  std::string DatabaseTypeName;  // the type's name, e.g. varchar, bigint
  std::string ColumnTypeText;    // the full declared type, e.g. varchar(24)
  std::optional<int64_t> Length;
  std::optional<int64_t> Precision;
  std::optional<int64_t> Scale;
  bool Nullable = true;
  bool PrimaryKey = false;
  std::optional<std::string> Default;
  std::string Comment;
};

struct IndexColumn {
  std::string Name;
  bool Desc = false;
  // The characters of the column that the index keeps, on a store whose indexes cannot hold a
  // text of unbounded length (MySQL's LONGTEXT); 0: the whole value.
  int Prefix = 0;
};

struct IndexInfo {
  std::string Name;
  bool Unique = false;
  bool Primary = false;
  std::vector<IndexColumn> Columns;
};

// An index that a record declares, with the name it has in the database.
struct IndexDef {
  std::string declared;  // the name in the declaration
  std::string name;      // the name in the database
  bool unique = false;
  std::vector<IndexColumn> columns;
};

// Index names are unique per schema on PostgreSQL and per database file on SQLite, so the
// database name of an index joins the table's name, the declared name and a short hash of
// both: two tables that declare the same index name never collide.
std::string PhysicalIndexName(std::string_view table, std::string_view declared);
// The indexes a record declares: named indexes (columns ordered by priority, then member
// order) and one unique index per unique column.
std::vector<IndexDef> DeclaredIndexes(std::string_view table, const RecordMeta& meta);

// A project id becomes a database or schema name only in this shape: [A-Za-z0-9_-]{1,63},
// and never as a name that a store keeps for itself (ReservedProjectId).
bool ValidProjectId(std::string_view id);
// The names of the stores' own schemas and databases: PostgreSQL's "public",
// "information_schema" and every "pg_" name; MySQL's and MariaDB's "mysql", "sys",
// "information_schema" and "performance_schema". They are refused on every store, SQLite
// included, so that a project is the same project whatever the store, and in any letter case,
// since MySQL folds the case of database names where lower_case_table_names is set.
bool ReservedProjectId(std::string_view id);

class Dialect {
 public:
  virtual ~Dialect() = default;

  // "mysql", "postgres" or "sqlite".
  virtual std::string_view Name() const = 0;
  virtual PlaceholderStyle Placeholders() const = 0;
  virtual char QuoteChar() const = 0;
  // False on SQLite, where every project shares one set of tables.
  virtual bool ProjectNamespaces() const = 0;
  // Starts a transaction.
  virtual std::string_view BeginText() const = 0;
  // Starts a transaction that only reads, and whose every statement sees one snapshot.
  virtual std::string_view SnapshotBeginText() const = 0;

  // The identifier quoted afresh, inner quote characters doubled.
  std::string Quote(std::string_view ident) const;
  // As Quote, but a name that already is a well-formed quoted identifier stays as it is.
  std::string GetField(std::string_view field) const;
  // The quoted table a project's statement addresses; the project must be valid where it
  // names a database or schema.
  std::string Table(std::string_view project, std::string_view table) const;
  // A text as an SQL string literal (for the program's own texts, such as comments).
  virtual std::string Literal(std::string_view text) const;

  // Learns what of the server the statements depend on. Called once, on the first connection,
  // before the handle is shared: the dialect is read without a lock afterwards.
  virtual Error LearnServer(Executor&, const Context&) { return {}; }

  // Schema statements.
  virtual std::vector<Sql> CreateDatabase(std::string_view project) const = 0;
  virtual std::vector<Sql> DropDatabase(std::string_view project) const = 0;
  virtual std::string ColumnTypeOf(const ColumnMeta& c) const = 0;
  // `collation`: what TableCollation gave for the project; empty: the dialect's own choice.
  std::vector<Sql> CreateTable(std::string_view project, std::string_view table,
                               const RecordMeta& meta, std::string_view collation = {}) const;
  // The collation a new table of the project takes, where the dialect names one; empty where
  // the server's own rules hold.
  virtual Result<std::string> TableCollation(Executor&, const Context&, std::string_view) const {
    return std::string();
  }
  virtual std::vector<Sql> AddColumn(std::string_view project, std::string_view table,
                                     const ColumnMeta& c) const;
  Sql CreateIndex(std::string_view project, std::string_view table, const IndexDef& idx) const;
  // The statements that widen a column of a table that exists to the type the record now
  // gives it (have: the column as the database describes it); none where it holds enough.
  virtual std::vector<Sql> WidenColumn(std::string_view /*project*/, std::string_view /*table*/,
                                       const ColumnMeta& /*c*/, const ColumnType& /*have*/) const {
    return {};
  }
  Sql DropTable(std::string_view project, std::string_view table) const;
  Sql DropColumn(std::string_view project, std::string_view table, std::string_view column) const;

  // The clause that makes an INSERT update the row whose keys it meets: every column of
  // `update` takes the inserted value. Empty keys: a plain insert.
  virtual std::string Upsert(const std::vector<std::string>& keys,
                             const std::vector<std::string>& update) const = 0;
  // True where that clause updates the row met on any unique key, not only on `keys`
  // (MySQL's ON DUPLICATE KEY): there a write by key updates, else inserts, so that a row
  // holding another of the record's unique values is refused, never rewritten.
  virtual bool UpsertMeetsEveryKey() const { return false; }

  // Introspection.
  virtual Result<bool> HasTable(Executor& ex, const Context& ctx, std::string_view project,
                                std::string_view table) const = 0;
  virtual Result<std::vector<ColumnType>> Columns(Executor& ex, const Context& ctx,
                                                  std::string_view project,
                                                  std::string_view table) const = 0;
  virtual Result<std::vector<IndexInfo>> Indexes(Executor& ex, const Context& ctx,
                                                 std::string_view project,
                                                 std::string_view table) const = 0;

  // Error classes. ErrorCode maps the driver's error, as returned, to the store's code.
  virtual int64_t ErrorCode(const Error& err) const = 0;
  virtual bool IsDBErr(const Error& err) const = 0;
  virtual bool IsTableErr(const Error& err) const = 0;
  virtual bool IsColumnErr(const Error& err) const = 0;
  virtual bool IsCacheErr(const Error& err) const = 0;
  // The bytes one statement may send, where the server bounds them (MySQL's
  // max_allowed_packet, learnt from the server); 0: no bound.
  virtual size_t StatementLimit() const { return 0; }
  // Fails when the statement is larger than the server takes: sent, it would end the
  // connection without an answer.
  Error CheckStatementSize(const Sql& q) const;
  // A value was longer than its column holds; the statement stored nothing.
  virtual bool IsTooLong(const Error&) const { return false; }
  // A write met a unique key (the primary one or another) that a row holds; it stored nothing.
  virtual bool IsDuplicateKey(const Error&) const { return false; }
  // The server ended the statement's transaction to break a deadlock; nothing of it stays.
  virtual bool IsDeadlock(const Error&) const { return false; }
  // A schema statement lost a race: what it creates exists already.
  virtual bool IsAlreadyExists(const Error& err) const = 0;
  // A short description of an error for the statement log: codes only, never texts that
  // could quote a bound value.
  virtual std::string LogCode(const Error& err) const = 0;

 protected:
  // Column definition: type, NOT NULL, DEFAULT and, where the dialect has them inline, the
  // comment. `adding`: for ALTER TABLE ADD COLUMN on a table that may hold rows.
  virtual std::string ColumnDef(const ColumnMeta& c, bool adding) const;
  virtual void InlineComment(std::string&, const ColumnMeta&) const {}
  // A unique index as a member of CREATE TABLE, so that no row can enter the new table before
  // it holds; empty where the index is made by a statement of its own.
  virtual std::string InlineUnique(const IndexDef&) const { return ""; }
  // What follows the column list of CREATE TABLE.
  virtual std::string TableOptions(std::string_view /*collation*/) const { return ""; }
  virtual std::vector<Sql> CommentStatements(std::string_view, std::string_view,
                                             const ColumnMeta&) const {
    return {};
  }
  // "IF NOT EXISTS " where the server accepts it on ADD COLUMN and CREATE INDEX. MySQL
  // accepts neither, so there the healing step introspects first and takes a duplicate
  // column or index (a lost race) as success.
  virtual std::string_view IfNotExistsAddColumn() const { return ""; }
  virtual std::string_view IfNotExistsIndex() const { return "IF NOT EXISTS "; }
  // Whether an index names how much of an unbounded text column it keeps.
  virtual bool IndexPrefixes() const { return false; }
  // The DEFAULT clause for a column of that type, or "" where the server takes no default
  // there (MySQL refuses a literal default on TEXT, BLOB and JSON columns).
  virtual std::string DefaultClause(const ColumnMeta& c, std::string_view type,
                                    const std::string& value) const;
};

// The dialect for a DBType lower-cased: "mysql", "postgres", anything else SQLite.
std::unique_ptr<Dialect> DialectFor(std::string_view db_type);

}  // namespace velqor::service::reldb
