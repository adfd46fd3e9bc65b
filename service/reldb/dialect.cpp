/*
 * Renders SQL and reads server answers for MySQL, PostgreSQL and SQLite, so that callers can work
 * from record metadata alone. Shared base methods build identifiers, column definitions and schema
 * statements from ColumnMeta and IndexDef, calling hooks that the subclasses fill with their own
 * types, clauses and catalog queries. Introspection runs on the Executor the caller passes, and
 * its rows come back as ColumnType and IndexInfo. Error methods sort driver failures into store
 * codes and yes-or-no questions such as a missing table. MySQLDialect also holds a collation and a
 * packet limit, which LearnServer sets and later calls read.
 */
#include "service/reldb/dialect.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>

#include "errors/format.h"
#include "errors/text.h"
#include "service/reldb/db.h"
#include "service/reldb/driver_error.h"

namespace velqor::service::reldb {

namespace {

bool Contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// Zero stands for an error that carries no store code, so a caller comparing against a code of 0
// would match those errors too; see PostgresDialect::Is.
int64_t CodeOf(const Error& err) {
  const auto* r = errors::AsResponse(err);
  return r ? r->Code : 0;
}

// NULL and empty text come out alike. Where the difference matters, as for column defaults, the
// readers test is_null first.
std::string TextOf(const Value& v) { return v.is_null() ? std::string() : v.ToText(); }

// Catalog columns arrive as different kinds depending on the driver, so numbers are accepted in
// several forms. Text is read up to its first non-digit and gives 0 when it starts with none, a
// float loses its fraction, and the remaining kinds give 0.
int64_t IntOf(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt: return v.AsInt();
    case Value::Kind::kBool: return v.AsBool() ? 1 : 0;
    case Value::Kind::kFloat: return static_cast<int64_t>(v.AsFloat());
    case Value::Kind::kText: return std::strtoll(v.AsText().c_str(), nullptr, 10);
    default: return 0;
  }
}

// Keeps NULL apart from 0, so a column without a length or precision is reported as having none.
std::optional<int64_t> OptIntOf(const Value& v) {
  if (v.is_null()) return std::nullopt;
  return IntOf(v);
}

bool TruthOf(const Value& v) {
  if (v.kind() == Value::Kind::kBool) return v.AsBool();
  if (v.kind() == Value::Kind::kText) {
    const std::string& s = v.AsText();
    // The spellings are compared exactly, case included; other texts count as false.
    return s == "t" || s == "true" || s == "YES" || s == "1";
  }
  return IntOf(v) != 0;
}

// The hash ends up in index names through PhysicalIndexName, so changing the mixing would give the
// same declared index a different name than the one already in the database.
uint32_t Fnv1a(std::string_view a, std::string_view b) {
  uint32_t h = 2166136261u;
  auto mix = [&](unsigned char c) {
    h ^= c;
    h *= 16777619u;
  };
  for (unsigned char c : a) mix(c);
  // The zero byte marks where the first text ends. Without it the pairs "ab", "c" and "a", "bc"
  // would feed the same bytes and share a hash.
  mix(0);
  for (unsigned char c : b) mix(c);
  return h;
}

// Cuts a UTF-8 text to at most n bytes without splitting a character.
std::string CutUtf8(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // s[end] is the first byte to be dropped. While it is a continuation byte the cut lies inside a
  // character, so it moves back to that character's lead byte. With the three bytes of "aé" and n
  // = 2, s[2] is a continuation byte and s[1] is not, which leaves "a".
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

// Length in parentheses of a declared type such as varchar(24).
std::optional<int64_t> ParenLength(std::string_view type) {
  size_t open = type.find('('), close = type.find(')');
  // The last test rejects empty parentheses and a closing one that comes first, and it keeps the
  // subtraction below from wrapping around.
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open + 1) {
    return std::nullopt;
  }
  std::string inner(type.substr(open + 1, close - open - 1));
  // For a type with precision and scale the first number counts: decimal(10,2) gives 10.
  if (inner.find(',') != std::string::npos) inner = inner.substr(0, inner.find(','));
  char* end = nullptr;
  long long v = std::strtoll(inner.c_str(), &end, 10);
  if (end == inner.c_str()) return std::nullopt;
  return v;
}

// Leaves the primary key out; MySQL's column typing tests that separately.
bool HasIndex(const ColumnMeta& c) { return !c.indexes.empty() || c.Has(json::kUnique); }

// The types of the column kinds other than text in one dialect.
struct KindTypes {
  // The dialects fill these by position, and the members share one type, so two swapped entries
  // would compile and give columns the wrong type.
  const char* integer;
  const char* real;
  const char* boolean;
  const char* time;
  const char* json;
};

// The declared type, else the kind's type; a text column's type comes from text_type.
template <class TextType>
std::string TypeOf(const ColumnMeta& c, const KindTypes& types, TextType text_type) {
  // A declared type is passed to the server as written and overrides both the kind and the size.
  if (!c.type.empty()) return c.type;
  switch (c.kind) {
    // Text leaves the switch and reaches text_type below. A kind without a case of its own would
    // end there as well.
    case ColumnKind::kText: break;
    case ColumnKind::kInt: return types.integer;
    case ColumnKind::kFloat: return types.real;
    case ColumnKind::kBool: return types.boolean;
    case ColumnKind::kTime: return types.time;
    case ColumnKind::kJson: return types.json;
  }
  return text_type(c);
}

// The text rule of PostgreSQL and SQLite: size 24 gives varchar(24), while size 0 gives text
// without a bound. MySQL has its own rule because its keys need a bounded length.
std::string VarcharOrText(const ColumnMeta& c) {
  return c.size > 0 ? "varchar(" + std::to_string(c.size) + ")" : "text";
}

// The rows of an introspection query, each read into one T.
template <class T, class Read>
Result<std::vector<T>> ReadRows(Executor& ex, const Context& ctx, const Sql& q, Read read) {
  auto r = ex.Run(ctx, q);
  VELQOR_RETURN_IF_ERROR(r);
  std::vector<T> out;
  out.reserve(r->rows.size());
  // The readers pick values by position, so a query's select list and its reader have to change
  // together.
  for (const auto& row : r->rows) out.push_back(read(row));
  return out;
}

// True when the count the query selects (first column of the first row) is above zero.
Result<bool> CountAboveZero(Executor& ex, const Context& ctx, const Sql& q) {
  auto r = ex.Run(ctx, q);
  VELQOR_RETURN_IF_ERROR(r);
  return !r->rows.empty() && IntOf(r->rows[0][0]) > 0;
}

// One row of an index listing: one column of one index.
struct IndexRow {
  std::string name;
  bool unique = false;
  bool primary = false;
  IndexColumn column;
};

// The indexes of a listing with one row per index column, the rows of an index together.
template <class Read>
Result<std::vector<IndexInfo>> ReadIndexes(Executor& ex, const Context& ctx, const Sql& q, Read read) {
  auto rows = ReadRows<IndexRow>(ex, ctx, q, read);
  VELQOR_RETURN_IF_ERROR(rows);
  std::vector<IndexInfo> out;
  for (IndexRow& row : *rows) {
    // Compares with the last index only, so the query must order by index name and then by column
    // position. Rows (a, x), (a, y), (b, x) give a with x and y, then b with x; if the rows of a
    // were split by b, a would appear twice. The unique and primary flags come from an index's
    // first row.
    if (out.empty() || out.back().Name != row.name) {
      IndexInfo info;
      info.Name = row.name;
      info.Unique = row.unique;
      info.Primary = row.primary;
      out.push_back(std::move(info));
    }
    out.back().Columns.push_back(std::move(row.column));
  }
  return out;
}

// The log code of an error without a driver code: a context's end reads as its text, which
// quotes nothing; anything else as "error".
std::string PlainLogCode(const Error& err) {
  return err.Is(errors::DeadlineExceeded()) || err.Is(errors::Canceled()) ? err.Text() : "error";
}

}  // namespace

// A project id becomes a database name on MySQL and a schema name on PostgreSQL, so the servers'
// own names are refused whatever dialect is in use. The comparison is on the lowercased id:
// "MySQL" and "PG_x" are both reserved.
bool ReservedProjectId(std::string_view id) {
  std::string lower(id);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view name : {"public", "information_schema", "mysql", "sys", "performance_schema"}) {
    if (lower == name) return true;
  }
  return lower.rfind("pg_", 0) == 0;
}

bool ValidProjectId(std::string_view id) {
  // The bound matches PostgreSQL's 63-byte identifier limit and holds for the other stores too, so
  // that a server does not shorten two long ids to the same name.
  if (id.empty() || id.size() > 63) return false;
  for (char c : id) {
    // The cast matters: isalnum has undefined behaviour for a negative char, which a byte above
    // 127 can be.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  }
  return !ReservedProjectId(id);
}

// Index names share one space per schema on PostgreSQL and per database on SQLite, so the table's
// name is part of the result. The hash covers both full names, which keeps two long names apart
// even when they are cut to the same beginning.
std::string PhysicalIndexName(std::string_view table, std::string_view declared) {
  char hash[16];
  // The suffix is an underscore and eight hex digits, nine bytes in all, which leaves 54 of the 63
  // bytes for the readable part. It is added to short names as well.
  std::snprintf(hash, sizeof hash, "_%08x", Fnv1a(table, declared));
  std::string base = std::string(table) + "_" + std::string(declared);
  // 63 bytes is PostgreSQL's identifier limit; longer names would be cut by the server.
  return CutUtf8(base, 63 - 9) + hash;
}

std::vector<IndexDef> DeclaredIndexes(std::string_view table, const RecordMeta& meta) {
  struct Part {
    IndexColumn col;
    int priority;
    size_t order;
  };
  // The map sorts by name, so this list keeps the order in which the indexes first appear in the
  // record; the statements are produced in that order.
  std::vector<std::string> order;
  std::map<std::string, std::vector<Part>> named;
  for (size_t i = 0; i < meta.columns.size(); ++i) {
    const ColumnMeta& c = meta.columns[i];
    // A text declared "text" has no bound (LONGTEXT on MySQL): its index keeps a prefix of
    // the width a bounded key gets.
    const int prefix = text::AsciiEqualFold(c.type, "text") ? kBoundedTextLength : 0;
    for (const IndexRef& ref : c.indexes) {
      if (!named.count(ref.name)) order.push_back(ref.name);
      named[ref.name].push_back({{c.name, ref.desc, prefix}, ref.priority, i});
    }
  }
  std::vector<IndexDef> out;
  for (const std::string& name : order) {
    auto parts = named[name];
    // Columns of equal priority keep their order in the record, which decides the column order of
    // the index. Columns a, b and c with priorities 2, 1 and 2 give b, a, c.
    std::stable_sort(parts.begin(), parts.end(),
                     [](const Part& a, const Part& b) { return a.priority < b.priority; });
    IndexDef d;
    d.declared = name;
    d.name = PhysicalIndexName(table, name);
    for (auto& p : parts) d.columns.push_back(p.col);
    out.push_back(std::move(d));
  }
  for (const ColumnMeta& c : meta.columns) {
    // A primary key is already backed by a unique index, so a second one would only cost writes.
    if (!c.Has(json::kUnique) || c.Has(json::kPrimaryKey)) continue;
    IndexDef d;
    // The prefixed name goes through the same hashing as a named index, so CreateTable and a later
    // comparison with the live indexes arrive at the same physical name.
    d.declared = "uni_" + c.name;
    d.name = PhysicalIndexName(table, d.declared);
    d.unique = true;
    d.columns.push_back({c.name, false});
    out.push_back(std::move(d));
  }
  return out;
}

namespace {
// Plain quoted names for the unique members inside CREATE TABLE. Prefix lengths and descending
// order are written by CreateIndex alone.
std::string IndexColumnList(const Dialect& d, const IndexDef& idx) {
  std::string s;
  for (size_t i = 0; i < idx.columns.size(); ++i) s += (i ? "," : "") + d.Quote(idx.columns[i].Name);
  return s;
}
}  // namespace

// Lets a record that is too large fail with a readable error before it is sent. A limit of 0 means
// that none is known and lets the statement pass. With a limit of 1,048,576 bytes, the largest
// statement accepted is 1,047,552. The message gives sizes and nothing of the record's contents.
Error Dialect::CheckStatementSize(const Sql& q) const {
  const size_t limit = StatementLimit();
  if (limit == 0) return Error();
  // The protocol's own framing and the statement's other fields.
  constexpr size_t kMargin = 1024;
  const size_t bytes = q.Bytes();
  if (bytes + kMargin <= limit) return Error();
  return errors::Errorf("reldb: the record is %d bytes; the store takes statements of at most %d bytes",
                        static_cast<int64_t>(bytes), static_cast<int64_t>(limit - kMargin));
}

// Doubling the quote character inside the name keeps the identifier from ending early: with double
// quotes, a"b becomes "a""b".
std::string Dialect::Quote(std::string_view ident) const {
  char q = QuoteChar();
  std::string out;
  out.reserve(ident.size() + 2);
  out += q;
  for (char c : ident) {
    if (c == q) out += q;
    out += c;
  }
  out += q;
  return out;
}

// Accepts a field that may already be quoted and avoids quoting it twice. It is passed through
// only if the quotes inside it are doubled; "a""b" stays as it is, while "a"b" counts as a raw
// name and is quoted whole.
std::string Dialect::GetField(std::string_view field) const {
  char q = QuoteChar();
  if (field.size() >= 2 && field.front() == q && field.back() == q) {
    bool ok = true;
    for (size_t i = 1; i + 1 < field.size(); ++i) {
      if (field[i] != q) continue;
      // The bound keeps the closing quote from serving as the second half of a pair, so the text
      // "a"" is treated as a raw name.
      if (i + 2 < field.size() && field[i + 1] == q) {
        ++i;
      } else {
        ok = false;
        break;
      }
    }
    if (ok) return std::string(field);
  }
  return Quote(field);
}

std::string Dialect::Table(std::string_view project, std::string_view table) const {
  // Without namespaces the project is dropped, so the same table name under two projects renders
  // as the same table.
  if (!ProjectNamespaces()) return Quote(table);
  return Quote(project) + "." + Quote(table);
}

// For places that take no placeholder, such as column comments. A backslash is an ordinary
// character here, as in standard SQL strings; MySQL overrides this because it reads one as an
// escape.
std::string Dialect::Literal(std::string_view text) const {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// The value is SQL text and is inserted as it stands, so a text default must bring its own quotes.
// An empty value means no default, which differs from '' for the empty text.
std::string Dialect::DefaultClause(const ColumnMeta&, std::string_view,
                                   const std::string& value) const {
  return value.empty() ? std::string() : " DEFAULT " + value;
}

namespace {
// On PostgreSQL texts order by their bytes, as on the other stores, whatever collation the
// database was made with (a language's collation orders "a" before "B").
std::string CollateClause(std::string_view dialect, std::string_view type) {
  if (dialect != "postgres") return "";
  // The length and the blanks before it are stripped for the comparison, so "VARCHAR (24)" is
  // recognised as varchar. Types not listed below get no clause, since PostgreSQL refuses COLLATE
  // on types that have no collation.
  std::string t(type.substr(0, type.find('(')));
  for (auto& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  if (t == "text" || t == "varchar" || t == "character varying" || t == "char" || t == "character") {
    return " COLLATE \"C\"";
  }
  return "";
}
}  // namespace

// Builds a column for CREATE TABLE, or with adding set for a table that may hold rows. An integer
// NOT NULL column n without a default, added on PostgreSQL, becomes "n" bigint NOT NULL DEFAULT 0;
// at creation the default is left out.
std::string Dialect::ColumnDef(const ColumnMeta& c, bool adding) const {
  const std::string type = ColumnTypeOf(c);
  std::string def = Quote(c.name) + " " + type + CollateClause(Name(), type);
  // A primary key implies NOT NULL only at creation. AddColumn does not create the key itself, so
  // there the declared flag alone decides.
  bool not_null = c.Has(json::kNotNull) || (!adding && c.Has(json::kPrimaryKey));
  std::string dflt = c.def;
  if (adding && not_null && dflt.empty()) {
    // Rows already in the table need a value for a NOT NULL column.
    switch (c.kind) {
      case ColumnKind::kText: dflt = "''"; break;
      case ColumnKind::kInt:
      case ColumnKind::kFloat: dflt = "0"; break;
      // PostgreSQL does not take an integer as the default of a boolean column.
      case ColumnKind::kBool: dflt = Name() == "postgres" ? "false" : "0"; break;
      // Times and JSON have no neutral value to fill in, so the column is added as nullable rather
      // than failing on a table with rows.
      default: not_null = false;
    }
  }
  if (not_null) def += " NOT NULL";
  def += DefaultClause(c, type, dflt);
  InlineComment(def, c);
  return def;
}

// The statements must run in the order returned: the table first, then the indexes that could not
// be declared inside it, then the column comments. On a table that already exists the first
// statement changes nothing, so missing columns have to come from AddColumn.
std::vector<Sql> Dialect::CreateTable(std::string_view project, std::string_view table,
                                      const RecordMeta& meta, std::string_view collation) const {
  std::string s = "CREATE TABLE IF NOT EXISTS " + Table(project, table) + " (";
  for (size_t i = 0; i < meta.columns.size(); ++i) {
    if (i) s += ",";
    s += ColumnDef(meta.columns[i], false);
  }
  if (!meta.primary.empty()) {
    s += ",PRIMARY KEY (";
    for (size_t i = 0; i < meta.primary.size(); ++i) {
      if (i) s += ",";
      // meta.primary holds positions in meta.columns, and its order is the column order of the
      // key.
      s += Quote(meta.columns[meta.primary[i]].name);
    }
    s += ")";
  }
  const std::vector<IndexDef> indexes = DeclaredIndexes(table, meta);
  std::vector<const IndexDef*> separate;
  for (const IndexDef& idx : indexes) {
    // A dialect that returns empty text has no inline form, and its unique index joins the plain
    // ones as a statement of its own. The pointers in separate stay valid because indexes is const
    // and outlives them.
    std::string member = idx.unique ? InlineUnique(idx) : std::string();
    if (member.empty()) separate.push_back(&idx);
    else s += "," + member;
  }
  s += ")";
  s += TableOptions(collation);
  std::vector<Sql> out;
  out.emplace_back(s);
  for (const IndexDef* idx : separate) out.push_back(CreateIndex(project, table, *idx));
  for (const ColumnMeta& c : meta.columns) {
    for (auto& st : CommentStatements(project, table, c)) out.push_back(std::move(st));
  }
  return out;
}

// Adds the column and its comment, but none of the indexes declared on it. Where the dialect has
// no IF NOT EXISTS for columns, a repeated add fails with an error that IsAlreadyExists
// recognises.
std::vector<Sql> Dialect::AddColumn(std::string_view project, std::string_view table,
                                    const ColumnMeta& c) const {
  std::vector<Sql> out;
  out.emplace_back("ALTER TABLE " + Table(project, table) + " ADD COLUMN " +
                   std::string(IfNotExistsAddColumn()) + ColumnDef(c, true));
  for (auto& st : CommentStatements(project, table, c)) out.push_back(std::move(st));
  return out;
}

Sql Dialect::CreateIndex(std::string_view project, std::string_view table,
                         const IndexDef& idx) const {
  std::string s = idx.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ";
  s += std::string(IfNotExistsIndex()) + Quote(idx.name) + " ON " + Table(project, table) + " (";
  for (size_t i = 0; i < idx.columns.size(); ++i) {
    if (i) s += ",";
    s += Quote(idx.columns[i].Name);
    // The prefix must come before the direction, as in a(64) DESC. Dialects without index prefixes
    // index the full text, and a prefix of 0 means the whole column.
    if (idx.columns[i].Prefix > 0 && IndexPrefixes()) s += "(" + std::to_string(idx.columns[i].Prefix) + ")";
    if (idx.columns[i].Desc) s += " DESC";
  }
  s += ")";
  return Sql(s);
}

Sql Dialect::DropTable(std::string_view project, std::string_view table) const {
  return Sql("DROP TABLE IF EXISTS " + Table(project, table));
}

// Unlike DropTable this has no existence clause, so a column the table lacks makes the statement
// fail.
Sql Dialect::DropColumn(std::string_view project, std::string_view table,
                        std::string_view column) const {
  return Sql("ALTER TABLE " + Table(project, table) + " DROP COLUMN " + Quote(column));
}

namespace {

// ---------------------------------------------------------------- MySQL / MariaDB

class MySQLDialect final : public Dialect {
 public:
  std::string_view Name() const override { return "mysql"; }
  bool IndexPrefixes() const override { return true; }
  PlaceholderStyle Placeholders() const override { return PlaceholderStyle::kQuestion; }
  // MySQL reads double quotes as string delimiters unless ANSI_QUOTES is set, so identifiers take
  // backquotes.
  char QuoteChar() const override { return '`'; }
  bool ProjectNamespaces() const override { return true; }
  std::string_view BeginText() const override { return "START TRANSACTION"; }
  // InnoDB's default isolation (repeatable read) keeps the snapshot the first read takes.
  std::string_view SnapshotBeginText() const override {
    return "START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY";
  }

  std::string Literal(std::string_view text) const override {
    std::string out = "'";
    for (char c : text) {
      // Under the default SQL mode a backslash starts an escape, so it is doubled like the quote.
      // Left single, a text ending in a backslash would swallow the closing quote.
      if (c == '\'' || c == '\\') out += c;
      out += c;
    }
    out += '\'';
    return out;
  }

  // A new database compares its texts exactly, as SQLite and PostgreSQL do: without a
  // collation the server's default for utf8mb4 would hold, which ignores letter case, trailing
  // blanks and the difference between any two characters beyond the BMP (emoji).
  std::vector<Sql> CreateDatabase(std::string_view project) const override {
    return {Sql("CREATE DATABASE IF NOT EXISTS " + Quote(project) +
                " DEFAULT CHARACTER SET = `utf8mb4` COLLATE = " + Quote(binary_collation_) + ";")};
  }

  // The binary collation that does not pad: "utf8mb4_bin" takes "a" and "a " as equal.
  // MariaDB calls it utf8mb4_nopad_bin, MySQL 8 utf8mb4_0900_bin; older servers have neither.
  Error LearnServer(Executor& ex, const Context& ctx) override {
    // Writes two members that the const methods read without a lock, which is why it has to finish
    // before the handle is shared. When the server lists neither collation, utf8mb4_bin stays in
    // force.
    auto r = ex.Run(ctx, Sql("SELECT COLLATION_NAME FROM information_schema.COLLATIONS "
                             "WHERE COLLATION_NAME IN ('utf8mb4_nopad_bin', 'utf8mb4_0900_bin')"));
    VELQOR_RETURN_IF_ERROR(r);
    if (!r->rows.empty()) binary_collation_ = TextOf(r->rows[0][0]);
    auto packet = ex.Run(ctx, Sql("SELECT @@max_allowed_packet"));
    VELQOR_RETURN_IF_ERROR(packet);
    // A missing or zero answer leaves the limit at 0, and CheckStatementSize then accepts
    // statements of whatever size.
    if (!packet->rows.empty() && !packet->rows[0].empty() && IntOf(packet->rows[0][0]) > 0) {
      packet_limit_ = static_cast<size_t>(IntOf(packet->rows[0][0]));
    }
    return {};
  }
  size_t StatementLimit() const override { return packet_limit_; }

  // A database that exists keeps its collation for new tables too, so that the tables of one
  // project compare alike; one whose character set is not utf8mb4 takes the binary collation
  // (its tables have always been utf8mb4).
  Result<std::string> TableCollation(Executor& ex, const Context& ctx,
                                     std::string_view project) const override {
    Sql q("SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA "
          "WHERE SCHEMA_NAME = ");
    q.Param(project);
    auto r = ex.Run(ctx, q);
    VELQOR_RETURN_IF_ERROR(r);
    // A utf8mb4 database set to utf8mb4_general_ci gives its new tables that same collation. A
    // latin1 database, or one that has no row because it does not exist yet, gets the binary
    // collation.
    if (r->rows.empty() || TextOf(r->rows[0][0]) != "utf8mb4") return binary_collation_;
    return TextOf(r->rows[0][1]);
  }
  std::vector<Sql> DropDatabase(std::string_view project) const override {
    return {Sql("DROP DATABASE IF EXISTS " + Quote(project) + ";")};
  }

  // A column declared "text" holds what it holds on the other stores: MySQL's TEXT stops at
  // 65,535 bytes.
  std::string ColumnTypeOf(const ColumnMeta& c) const override {
    // Has to come before TypeOf, which would return the declared "text" unchanged. WidenColumn
    // relies on this answer to find columns that are still too narrow.
    if (IsPlainText(c.type)) return "longtext";
    return TypeOf(c, {"bigint", "double", "boolean", "datetime(6)", "json"},
                  [](const ColumnMeta& t) -> std::string {
                    // A utf8mb4 character takes up to four bytes, so 16383 of them need 65,532
                    // bytes, just under MySQL's 65,535-byte row limit. A size of 20000 therefore
                    // becomes longtext.
                    if (t.size > 0 && t.size <= 16383) return "varchar(" + std::to_string(t.size) + ")";
                    if (t.size > 16383) return "longtext";
                    // Keys and indexes need a bounded length.
                    if (t.Has(json::kPrimaryKey) || HasIndex(t)) {
                      return "varchar(" + std::to_string(kBoundedTextLength) + ")";
                    }
                    return "longtext";
                  });
  }

  // MySQL's clause does not name the conflicting key, so keys serves only to decide whether there
  // is a clause and to build the assignment that changes nothing.
  std::string Upsert(const std::vector<std::string>& keys,
                     const std::vector<std::string>& update) const override {
    if (keys.empty()) return "";
    std::string s = " ON DUPLICATE KEY UPDATE ";
    // Assigning a key column to itself leaves the existing row as it is. INSERT IGNORE would do
    // that too, but it would also turn other errors into warnings.
    if (update.empty()) return s + Quote(keys[0]) + "=" + Quote(keys[0]);
    for (size_t i = 0; i < update.size(); ++i) {
      // VALUES(column) is what the insert would have stored for the row in conflict, so a
      // statement with several rows updates each from its own values.
      s += (i ? "," : "") + Quote(update[i]) + "=VALUES(" + Quote(update[i]) + ")";
    }
    return s;
  }
  // ON DUPLICATE KEY fires for a clash on the primary key or on another unique index, not just on
  // the columns passed as keys. ON CONFLICT, used by the other two dialects, covers the named
  // columns alone.
  bool UpsertMeetsEveryKey() const override { return true; }

  // Tables made before their text columns were LONGTEXT.
  std::vector<Sql> WidenColumn(std::string_view project, std::string_view table, const ColumnMeta& c,
                               const ColumnType& have) const override {
    if (ColumnTypeOf(c) != "longtext") return {};
    std::string t = have.DatabaseTypeName;
    for (auto& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Only the smaller types of the same family are widened. A live varchar column is left alone,
    // as is one that is already longtext.
    if (t != "tinytext" && t != "text" && t != "mediumtext") return {};
    // MODIFY COLUMN replaces the whole definition, and attributes left out of it are lost. That is
    // why the full ColumnDef is sent, with its NOT NULL, default and comment, rather than the new
    // type alone.
    return {Sql("ALTER TABLE " + Table(project, table) + " MODIFY COLUMN " + ColumnDef(c, true))};
  }

  Result<bool> HasTable(Executor& ex, const Context& ctx, std::string_view project,
                        std::string_view table) const override {
    Sql q("SELECT count(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = ");
    // The last condition leaves out views, which information_schema lists beside the tables.
    q.Param(project).Text(" AND TABLE_NAME = ").Param(table).Text(" AND TABLE_TYPE = 'BASE TABLE'");
    return CountAboveZero(ex, ctx, q);
  }

  Result<std::vector<ColumnType>> Columns(Executor& ex, const Context& ctx,
                                          std::string_view project,
                                          std::string_view table) const override {
    Sql q(
        "SELECT COLUMN_NAME, DATA_TYPE, COLUMN_TYPE, CHARACTER_MAXIMUM_LENGTH, NUMERIC_PRECISION, "
        "NUMERIC_SCALE, IS_NULLABLE, COLUMN_KEY, COLUMN_DEFAULT, COLUMN_COMMENT "
        "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ");
    q.Param(project).Text(" AND TABLE_NAME = ").Param(table).Text(" ORDER BY ORDINAL_POSITION");
    return ReadRows<ColumnType>(ex, ctx, q, [](const std::vector<Value>& row) {
      ColumnType c;
      c.Name = TextOf(row[0]);
      c.DatabaseTypeName = TextOf(row[1]);
      c.ColumnTypeText = TextOf(row[2]);
      c.Length = OptIntOf(row[3]);
      c.Precision = OptIntOf(row[4]);
      c.Scale = OptIntOf(row[5]);
      c.Nullable = TextOf(row[6]) == "YES";
      c.PrimaryKey = TextOf(row[7]) == "PRI";
      // For a nullable column without a default MariaDB reports the text NULL where MySQL reports
      // an SQL NULL. Both leave Default unset.
      if (!row[8].is_null() && TextOf(row[8]) != "NULL") c.Default = TextOf(row[8]);
      c.Comment = TextOf(row[9]);
      return c;
    });
  }

  Result<std::vector<IndexInfo>> Indexes(Executor& ex, const Context& ctx,
                                         std::string_view project,
                                         std::string_view table) const override {
    Sql q("SELECT INDEX_NAME, NON_UNIQUE, COLUMN_NAME, COLLATION FROM information_schema.STATISTICS "
          "WHERE TABLE_SCHEMA = ");
    // ReadIndexes depends on this order to keep an index's rows together and its columns in key
    // order.
    q.Param(project).Text(" AND TABLE_NAME = ").Param(table).Text(" ORDER BY INDEX_NAME, SEQ_IN_INDEX");
    return ReadIndexes(ex, ctx, q, [](const std::vector<Value>& row) {
      IndexRow r;
      r.name = TextOf(row[0]);
      // The catalog column states the opposite, non-unique, so 0 means unique.
      r.unique = IntOf(row[1]) == 0;
      r.primary = r.name == "PRIMARY";
      r.column = {TextOf(row[2]), TextOf(row[3]) == "D"};
      return r;
    });
  }

  int64_t ErrorCode(const Error& err) const override {
    if (const auto* m = DriverErrorAs<MySQLError>(err)) {
      switch (m->number()) {
        case 1049: return errors::kCodeNoDatabase;
        case 1054: return errors::kCodeUnknownColumn;
        case 1146: return errors::kCodeNoTable;
        default: return errors::kCodeDatabase;
      }
    }
    return errors::kCodeDatabase;
  }
  // Tries three forms in turn: an error already turned into a store code, the driver's own error,
  // and lastly the text, for an error whose type was lost on the way. A text with "Error 1146" in
  // it therefore still counts as a missing table.
  bool Is(const Error& err, int64_t code, unsigned number) const {
    if (!err) return false;
    if (CodeOf(err) == code) return true;
    if (const auto* m = err.As<MySQLError>(); m && m->number() == number) return true;
    return Contains(err.Text(), "Error " + std::to_string(number));
  }
  bool IsDBErr(const Error& err) const override { return Is(err, errors::kCodeNoDatabase, 1049); }
  bool IsTableErr(const Error& err) const override { return Is(err, errors::kCodeNoTable, 1146); }
  bool IsColumnErr(const Error& err) const override { return Is(err, errors::kCodeUnknownColumn, 1054); }
  bool IsCacheErr(const Error&) const override { return false; }
  bool IsTooLong(const Error& err) const override {
    const auto* m = err.As<MySQLError>();
    return m && m->number() == 1406;
  }
  // 1062 and 1586 both report a duplicate entry; they differ in how the message names the key.
  bool IsDuplicateKey(const Error& err) const override {
    const auto* m = err.As<MySQLError>();
    return m && (m->number() == 1062 || m->number() == 1586);
  }
  // On a deadlock InnoDB rolls back the victim's whole transaction, which is what makes a lone
  // statement repeatable. A lock wait timeout has another number and does not count here.
  bool IsDeadlock(const Error& err) const override {
    const auto* m = err.As<MySQLError>();
    return m && m->number() == 1213;
  }
  bool IsAlreadyExists(const Error& err) const override {
    const auto* m = err.As<MySQLError>();
    if (!m) return false;
    switch (m->number()) {
      case 1007:  // database exists
      case 1050:  // table exists
      case 1060:  // duplicate column name
      case 1061:  // duplicate key name
        return true;
      default: return false;
    }
  }
  // Logs the number without the message, because MySQL's messages can quote stored values, as in a
  // duplicate entry.
  std::string LogCode(const Error& err) const override {
    if (const auto* m = err.As<MySQLError>()) return "Error " + std::to_string(m->number());
    return PlainLogCode(err);
  }

 protected:
  void InlineComment(std::string& def, const ColumnMeta& c) const override {
    if (!c.comment.empty()) def += " COMMENT " + Literal(c.comment);
  }
  // An empty collation falls back to the binary one, so a caller that did not ask TableCollation
  // still gets exact comparison.
  std::string TableOptions(std::string_view collation) const override {
    return " DEFAULT CHARSET=utf8mb4 COLLATE=" + Quote(collation.empty() ? binary_collation_ : collation);
  }
  std::string InlineUnique(const IndexDef& idx) const override {
    return "UNIQUE KEY " + Quote(idx.name) + " (" + IndexColumnList(*this, idx) + ")";
  }
  std::string_view IfNotExistsIndex() const override { return ""; }
  std::string DefaultClause(const ColumnMeta&, std::string_view type,
                            const std::string& value) const override {
    if (value.empty()) return "";
    // MySQL refuses a plain literal as the default of text, blob, JSON and geometry columns, so
    // those go on to the rule below. A varchar(24) keeps its DEFAULT as written.
    if (!LargeObjectType(type)) return " DEFAULT " + value;
    // Existing rows of an added NOT NULL text column take the type's implicit empty value, so
    // the synthesised '' is not needed; a declared default becomes an expression, which
    // both servers accept on these types.
    return value == "''" ? std::string() : " DEFAULT (" + value + ")";
  }

 private:
  static bool IsPlainText(std::string_view type) { return text::AsciiEqualFold(type, "text"); }
  // The substring tests cover the sized variants as well, such as tinytext, longtext and
  // mediumblob.
  static bool LargeObjectType(std::string_view type) {
    std::string t(type.substr(0, type.find('(')));
    for (auto& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return t.find("text") != std::string::npos || t.find("blob") != std::string::npos ||
           t == "json" || t == "geometry";
  }

  std::string binary_collation_ = "utf8mb4_bin";
  // Stays 0, meaning no known limit, until LearnServer has read the server's value.
  size_t packet_limit_ = 0;
};

// PostgreSQL and SQLite share the ON CONFLICT form.
class OnConflictDialect : public Dialect {
 public:
  // The server requires a unique index or primary key on exactly these columns. For key id and
  // update name the result is ON CONFLICT ("id") DO UPDATE SET "name"=excluded."name", where
  // excluded is the row that could not be inserted. A clash on another unique key still fails as a
  // duplicate.
  std::string Upsert(const std::vector<std::string>& keys,
                     const std::vector<std::string>& update) const final {
    if (keys.empty()) return "";
    std::string s = " ON CONFLICT (";
    for (size_t i = 0; i < keys.size(); ++i) s += (i ? "," : "") + Quote(keys[i]);
    s += ")";
    if (update.empty()) return s + " DO NOTHING";
    s += " DO UPDATE SET ";
    for (size_t i = 0; i < update.size(); ++i) {
      s += (i ? "," : "") + Quote(update[i]) + "=excluded." + Quote(update[i]);
    }
    return s;
  }
};

// ---------------------------------------------------------------- PostgreSQL

class PostgresDialect final : public OnConflictDialect {
 public:
  // ColumnDef and CollateClause compare against this text, so changing it would drop the
  // byte-order collation and the boolean default.
  std::string_view Name() const override { return "postgres"; }
  PlaceholderStyle Placeholders() const override { return PlaceholderStyle::kDollar; }
  char QuoteChar() const override { return '"'; }
  bool ProjectNamespaces() const override { return true; }
  std::string_view BeginText() const override { return "BEGIN"; }
  // Read committed, the default, takes a snapshot per statement.
  std::string_view SnapshotBeginText() const override {
    return "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
  }

  std::vector<Sql> CreateDatabase(std::string_view project) const override {
    // A project is a schema inside the one connected database, not a database of its own.
    return {Sql("CREATE SCHEMA IF NOT EXISTS " + Quote(project) + ";")};
  }
  std::vector<Sql> DropDatabase(std::string_view project) const override {
    // Without CASCADE the server refuses to drop a schema that still holds tables.
    return {Sql("DROP SCHEMA IF EXISTS " + Quote(project) + " CASCADE;")};
  }

  std::string ColumnTypeOf(const ColumnMeta& c) const override {
    // The entries follow the member order of KindTypes. A declared "text" needs no special case,
    // since PostgreSQL's text has no small limit as MySQL's has.
    return TypeOf(c, {"bigint", "double precision", "boolean", "timestamp(6)", "jsonb"},
                  VarcharOrText);
  }

  Result<bool> HasTable(Executor& ex, const Context& ctx, std::string_view project,
                        std::string_view table) const override {
    Sql q("SELECT count(*) FROM pg_catalog.pg_tables WHERE schemaname = ");
    q.Param(project).Text(" AND tablename = ").Param(table);
    return CountAboveZero(ex, ctx, q);
  }

  Result<std::vector<ColumnType>> Columns(Executor& ex, const Context& ctx,
                                          std::string_view project,
                                          std::string_view table) const override {
    Sql q(
        "SELECT a.attname, t.typname, format_type(a.atttypid, a.atttypmod), a.atttypmod, "
        "a.attnotnull, pg_get_expr(d.adbin, d.adrelid), col_description(a.attrelid, a.attnum), "
        "EXISTS (SELECT 1 FROM pg_catalog.pg_index i WHERE i.indrelid = a.attrelid AND "
        "i.indisprimary AND a.attnum = ANY (i.indkey::int2[])) "
        "FROM pg_catalog.pg_attribute a "
        "JOIN pg_catalog.pg_class c ON c.oid = a.attrelid "
        "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
        "JOIN pg_catalog.pg_type t ON t.oid = a.atttypid "
        "LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
        "WHERE n.nspname = ");
    // System columns have negative numbers, and a dropped column stays in the catalog as a marked
    // entry, so both have to be filtered out.
    q.Param(project).Text(" AND c.relname = ").Param(table).Text(
        " AND c.relkind = 'r' AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum");
    return ReadRows<ColumnType>(ex, ctx, q, [](const std::vector<Value>& row) {
      ColumnType c;
      c.Name = TextOf(row[0]);
      c.DatabaseTypeName = TextOf(row[1]);
      c.ColumnTypeText = TextOf(row[2]);
      // PostgreSQL stores these modifiers with 4 added and uses -1 for none. varchar(24) is stored
      // as 28, giving 24. numeric(10,2) is stored as 655366; less 4 that is 655362, whose upper
      // half is 10 and lower half 2.
      int64_t typmod = IntOf(row[3]);
      if ((c.DatabaseTypeName == "varchar" || c.DatabaseTypeName == "bpchar") && typmod > 4) {
        c.Length = typmod - 4;
      } else if (c.DatabaseTypeName == "numeric" && typmod > 4) {
        c.Precision = ((typmod - 4) >> 16) & 0xFFFF;
        c.Scale = (typmod - 4) & 0xFFFF;
      }
      c.Nullable = !TruthOf(row[4]);
      // This is the expression as the server prints it, often with a cast, such as 'x'::text, so
      // it need not equal the declared default letter for letter.
      if (!row[5].is_null()) c.Default = TextOf(row[5]);
      c.Comment = TextOf(row[6]);
      c.PrimaryKey = TruthOf(row[7]);
      return c;
    });
  }

  Result<std::vector<IndexInfo>> Indexes(Executor& ex, const Context& ctx,
                                         std::string_view project,
                                         std::string_view table) const override {
    // WITH ORDINALITY counts from 1 while indoption counts from 0, hence the subtraction; its
    // lowest bit marks a descending column. A key part that is an expression has attribute number
    // 0, finds no match in pg_attribute and is left out of the list.
    Sql q(
        "SELECT ic.relname, i.indisunique, i.indisprimary, a.attname, "
        "(i.indoption[k.ord - 1] & 1) = 1 "
        "FROM pg_catalog.pg_index i "
        "JOIN pg_catalog.pg_class ic ON ic.oid = i.indexrelid "
        "JOIN pg_catalog.pg_class tc ON tc.oid = i.indrelid "
        "JOIN pg_catalog.pg_namespace n ON n.oid = tc.relnamespace "
        "CROSS JOIN LATERAL unnest(i.indkey::int2[]) WITH ORDINALITY AS k(attnum, ord) "
        "JOIN pg_catalog.pg_attribute a ON a.attrelid = tc.oid AND a.attnum = k.attnum "
        "WHERE n.nspname = ");
    q.Param(project).Text(" AND tc.relname = ").Param(table).Text(" ORDER BY ic.relname, k.ord");
    return ReadIndexes(ex, ctx, q, [](const std::vector<Value>& row) {
      IndexRow r;
      r.name = TextOf(row[0]);
      r.unique = TruthOf(row[1]);
      r.primary = TruthOf(row[2]);
      r.column = {TextOf(row[3]), TruthOf(row[4])};
      return r;
    });
  }

  int64_t ErrorCode(const Error& err) const override {
    if (const auto* p = DriverErrorAs<PgError>(err)) {
      if (p->sqlstate() == "42P01") return errors::kCodeNoTable;
      if (p->sqlstate() == "42703") return errors::kCodeUnknownColumn;
      if (p->sqlstate() == "3F000") return errors::kCodeNoDatabase;
    }
    return errors::kCodeDatabase;
  }
  bool Is(const Error& err, int64_t code, std::string_view state) const {
    if (!err) return false;
    // The test for a nonzero code matters for IsCacheErr, which passes 0: CodeOf also gives 0 for
    // an error without a code, and the two would match for unrelated failures.
    if (code && CodeOf(err) == code) return true;
    if (const auto* p = err.As<PgError>(); p && p->sqlstate() == state) return true;
    return Contains(err.Text(), "SQLSTATE " + std::string(state));
  }
  bool IsDBErr(const Error& err) const override { return Is(err, errors::kCodeNoDatabase, "3F000"); }
  bool IsTableErr(const Error& err) const override { return Is(err, errors::kCodeNoTable, "42P01"); }
  bool IsColumnErr(const Error& err) const override { return Is(err, errors::kCodeUnknownColumn, "42703"); }
  // PostgreSQL reports this state when a prepared statement's cached plan no longer fits its
  // result type, as after a column was added. There is no store code for it, so the state or the
  // text has to match.
  bool IsCacheErr(const Error& err) const override { return Is(err, 0, "0A000"); }
  bool IsDuplicateKey(const Error& err) const override {
    const auto* p = err.As<PgError>();
    return p && p->sqlstate() == "23505";
  }
  bool IsDeadlock(const Error& err) const override {
    const auto* p = err.As<PgError>();
    return p && p->sqlstate() == "40P01";
  }
  bool IsAlreadyExists(const Error& err) const override {
    const auto* p = err.As<PgError>();
    if (!p) return false;
    // 42P07 is an existing table or index, 42P06 a schema, 42701 a column and 42710 another object
    // such as a constraint.
    const std::string& s = p->sqlstate();
    // 23505 on a schema statement is the catalog's own unique index: a concurrent CREATE
    // of the same schema, table or index won.
    return s == "42P07" || s == "42P06" || s == "42701" || s == "42710" || s == "23505";
  }
  // The state alone is logged, since the message and its detail can quote the values of a row.
  std::string LogCode(const Error& err) const override {
    if (const auto* p = err.As<PgError>()) return "SQLSTATE " + p->sqlstate();
    return PlainLogCode(err);
  }

 protected:
  // PostgreSQL has no comment clause within a column definition, so the comment is a statement of
  // its own and can run only once the column exists.
  std::vector<Sql> CommentStatements(std::string_view project, std::string_view table,
                                     const ColumnMeta& c) const override {
    if (c.comment.empty()) return {};
    return {Sql("COMMENT ON COLUMN " + Table(project, table) + "." + Quote(c.name) + " IS " +
                Literal(c.comment))};
  }
  std::string_view IfNotExistsAddColumn() const override { return "IF NOT EXISTS "; }
  std::string InlineUnique(const IndexDef& idx) const override {
    // The index behind a constraint takes the constraint's name, so Indexes later reports it under
    // the same physical name.
    return "CONSTRAINT " + Quote(idx.name) + " UNIQUE (" + IndexColumnList(*this, idx) + ")";
  }
};

// ---------------------------------------------------------------- SQLite

class SqliteDialect final : public OnConflictDialect {
 public:
  std::string_view Name() const override { return "sqlite"; }
  PlaceholderStyle Placeholders() const override { return PlaceholderStyle::kQuestion; }
  char QuoteChar() const override { return '"'; }
  // The tables share one namespace, so Table leaves the project out and creating or dropping a
  // project needs no statement.
  bool ProjectNamespaces() const override { return false; }
  // Takes the write lock at once: a deferred transaction that later writes can fail with
  // SQLITE_BUSY without waiting.
  std::string_view BeginText() const override { return "BEGIN IMMEDIATE"; }
  // A deferred transaction's first read takes the snapshot (WAL) and no write lock.
  std::string_view SnapshotBeginText() const override { return "BEGIN"; }

  std::vector<Sql> CreateDatabase(std::string_view) const override { return {}; }
  std::vector<Sql> DropDatabase(std::string_view) const override { return {}; }

  std::string ColumnTypeOf(const ColumnMeta& c) const override {
    // SQLite has no storage class for booleans or JSON, so the first are kept as numbers and the
    // second as text.
    return TypeOf(c, {"integer", "real", "numeric", "datetime", "text"}, VarcharOrText);
  }

  Result<bool> HasTable(Executor& ex, const Context& ctx, std::string_view,
                        std::string_view table) const override {
    Sql q("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ");
    q.Param(table);
    return CountAboveZero(ex, ctx, q);
  }

  Result<std::vector<ColumnType>> Columns(Executor& ex, const Context& ctx, std::string_view,
                                          std::string_view table) const override {
    Sql q("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(");
    q.Param(table).Text(") ORDER BY cid");
    return ReadRows<ColumnType>(ex, ctx, q, [](const std::vector<Value>& row) {
      ColumnType c;
      c.Name = TextOf(row[0]);
      c.ColumnTypeText = TextOf(row[1]);
      // Declared types come back as they were written, so the base name is lowercased and cut at
      // the parenthesis: VARCHAR(24) gives varchar, with 24 as the length.
      std::string base = c.ColumnTypeText.substr(0, c.ColumnTypeText.find('('));
      for (auto& ch : base) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      c.DatabaseTypeName = base;
      c.Length = ParenLength(c.ColumnTypeText);
      c.Nullable = IntOf(row[2]) == 0;
      if (!row[3].is_null()) c.Default = TextOf(row[3]);
      // pk is the column's position in the primary key, counted from 1, so in a composite key the
      // values are 1, 2 and so on.
      c.PrimaryKey = IntOf(row[4]) > 0;
      return c;
    });
  }

  Result<std::vector<IndexInfo>> Indexes(Executor& ex, const Context& ctx, std::string_view,
                                         std::string_view table) const override {
    Sql q("SELECT il.name, il.\"unique\", il.origin, ii.name, ii.\"desc\" FROM pragma_index_list(");
    // Rows with key 0 are columns SQLite appends to find the table row, not declared members of
    // the index. An integer primary key that stands for the rowid has no index of its own and so
    // does not appear.
    q.Param(table).Text(") AS il, pragma_index_xinfo(il.name) AS ii WHERE ii.key = 1 "
                        "ORDER BY il.name, ii.seqno");
    return ReadIndexes(ex, ctx, q, [](const std::vector<Value>& row) {
      IndexRow r;
      r.name = TextOf(row[0]);
      r.unique = IntOf(row[1]) != 0;
      r.primary = TextOf(row[2]) == "pk";
      r.column = {TextOf(row[3]), IntOf(row[4]) != 0};
      return r;
    });
  }

  // SQLite tells these errors by their texts only.
  static bool NoTable(std::string_view t) { return Contains(t, "no such table:"); }
  static bool NoColumn(std::string_view t) {
    return Contains(t, "no such column:") || Contains(t, "has no column named");
  }
  int64_t ErrorCode(const Error& err) const override {
    std::string t = err.Text();
    if (NoTable(t)) return errors::kCodeNoTable;
    if (NoColumn(t)) return errors::kCodeUnknownColumn;
    return errors::kCodeDatabase;
  }
  // There is no separate database or schema per project that could be missing.
  bool IsDBErr(const Error&) const override { return false; }
  bool IsTableErr(const Error& err) const override { return err && NoTable(err.Text()); }
  bool IsColumnErr(const Error& err) const override { return err && NoColumn(err.Text()); }
  bool IsCacheErr(const Error&) const override { return false; }
  bool IsDuplicateKey(const Error& err) const override {
    const auto* s = err.As<SqliteError>();
    // SQLITE_CONSTRAINT_PRIMARYKEY, SQLITE_CONSTRAINT_UNIQUE
    return s && (s->code() == 1555 || s->code() == 2067);
  }
  bool IsAlreadyExists(const Error& err) const override {
    // The type is checked before the text, so an error from another layer that happens to use the
    // same words does not count as an existing object.
    if (!err.As<SqliteError>()) return false;
    std::string t = err.Text();
    return Contains(t, "already exists") || Contains(t, "duplicate column name");
  }
  std::string LogCode(const Error& err) const override {
    if (const auto* s = err.As<SqliteError>()) return "sqlite error " + std::to_string(s->code());
    return PlainLogCode(err);
  }
};

}  // namespace

// Matches without regard to letter case. Anything other than "mysql" and "postgres", the empty
// text included, selects SQLite rather than failing. Each call makes a new object, so what
// LearnServer stores belongs to one handle.
std::unique_ptr<Dialect> DialectFor(std::string_view db_type) {
  std::string t(db_type);
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "mysql") return std::make_unique<MySQLDialect>();
  if (t == "postgres") return std::make_unique<PostgresDialect>();
  return std::make_unique<SqliteDialect>();
}

}  // namespace velqor::service::reldb
