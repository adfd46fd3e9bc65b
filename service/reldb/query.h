// The platform's query document and its translation into SQL for one dialect.
//
// The translation is pure: it reads a document and writes conditions, a select list, GROUP BY,
// ORDER BY and paging into statement parts, and never runs anything. Every name that comes
// from a document (filter keys, sort, projection, group and distinct keys, the column of a
// JSON path) is quoted through GetField; every value is a bound parameter. Only the program's
// own texts (operators, date formats) and numbers it formats itself reach the SQL text.
// Expressions that grouping builds live in their own entries of the projection, so a key is
// never taken for an expression because of what its text looks like.
//
// Shapes that the stores would each run differently are refused rather than translated; the
// filter step then fails and no statement is written:
// - the object form of "$or" and "$and" compares each key with its value by plain equality,
//   so an object there (an operator object such as {"$gt": 1}) has no condition to become;
//   binding it as JSON text would match nothing without a word (ErrObjectInGroup's text);
// - a comparison of a time column of the record holder with an operand that is neither a
//   time value nor a readable local time text ("2024-05-01", "2024-05-01 08:00:00"): the
//   servers either refuse it or convert it to a time of their own choice and match every row.
//
// - a dotted name (a path into a JSON document) whose column is a column of the holder that
//   holds no documents (a number, a time, a text not declared to hold JSON, such as an id or
//   a user's id);
// - a dotted name anywhere but a filter's equality (a value, a list, "$eq"): with another
//   operator, in a sort, a grouping or a distinct key it would name the whole path as one
//   column;
// - a NUL byte in any name or text of the document: the stores would cut the SQL text or the
//   value at it, or compare it, each its own way;
// - with "groupBy", a sort by a name that a grouped row does not hold (its groups, the columns
//   it groups by name and the aliases of "groupFields"). The projection of a grouping keeps
//   those alone: another column beside them is left out, since PostgreSQL refuses it and the
//   others fill it from any member of the group.
//
// A path compares only where the row's text is a document (a text column declared to hold
// documents may hold other texts beside them); other rows do not match. A time column
// compared with a time, in any form (a value, a list, "$in", a range), compares at its whole
// second.
//
// A number compared with a text column of the holder is bound as its text (see Operand).
//
// "$regex" reads "^" at the start, "$" at the end and a backslash before a metacharacter (the
// character itself); everything else is sought as written, so a search for "v1.2" finds that
// text. The result is a LIKE pattern with LIKE's own "%", "_" and escape character escaped; on
// SQLite, whose LIKE ignores letter case, a GLOB pattern, so that letter case counts everywhere.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "json/json.h"
#include "json/record.h"
#include "service/reldb/dialect.h"
#include "service/reldb/model.h"
#include "service/reldb/sql.h"
#include "service/reldb/timewords/timewords.h"

namespace velqor::service::reldb {

using JsonMap = std::map<std::string, nlohmann::json>;
using SortMap = std::map<std::string, int64_t>;

struct QueryOption {
  std::optional<int64_t> Limit;
  std::optional<int64_t> Skip;
  SortMap Sort;
  JsonMap Filter;
  std::optional<bool> WithCount;
  JsonMap Project;
  JsonMap GroupBy;
  JsonMap GroupFields;
  std::optional<bool> WithoutBody;
  std::optional<bool> WithTags;
  JsonMap Distinct;
  std::vector<SortMap> Sorts;

  VELQOR_FIELDS(QueryOption, VELQOR_F(Limit, "limit", json::OmitEmpty),
                VELQOR_F(Skip, "skip", json::OmitEmpty), VELQOR_F(Sort, "sort", json::OmitEmpty),
                VELQOR_F(Filter, "filter", json::OmitEmpty),
                VELQOR_F(WithCount, "withCount", json::OmitEmpty),
                VELQOR_F(Project, "project", json::OmitEmpty),
                VELQOR_F(GroupBy, "groupBy", json::OmitEmpty),
                VELQOR_F(GroupFields, "groupFields", json::OmitEmpty),
                VELQOR_F(WithoutBody, "withoutBody", json::OmitEmpty),
                VELQOR_F(WithTags, "withTags", json::OmitEmpty),
                VELQOR_F(Distinct, "distinct", json::OmitEmpty),
                VELQOR_F(Sorts, "sorts", json::OmitEmpty))
};

// Reads the "filter" of the document's text (an object that decoded) once more, its integer
// literals that int64 holds as those integers: the codec reads every number as a double.
void ReadFilterExactly(std::string_view doc, QueryOption& q);

}  // namespace velqor::service::reldb

namespace velqor::json {
// A query document reads its integers exactly: a filter compares them with integer columns,
// and past 2^53 a double would name another number.
template <>
struct Codec<service::reldb::QueryOption> {
  static void Encode(Encoder& e, const service::reldb::QueryOption& v) {
    e.out += '{';
    bool first = true;
    detail::EncodeRecordMembers(e, v, first);
    e.out += '}';
  }
  static void Decode(Reader& r, service::reldb::QueryOption& v, DecodeState& st) {
    char c = r.Peek();
    if (c == 'n') {
      r.ReadNull();
      return;
    }
    if (c != '{') return detail::Mismatch(r, st, RecordName<service::reldb::QueryOption>());
    size_t start = r.pos();
    if (!r.BeginObject()) return;
    detail::DecodeRecord(r, v, st);
    if (!r.failed()) service::reldb::ReadFilterExactly(r.text().substr(start, r.pos() - start), v);
  }
};
}  // namespace velqor::json

namespace velqor::service::reldb {

// The argument of "$dateToString".
struct GroupDateToString {
  std::string Format;
  std::string Date;
  VELQOR_FIELDS(GroupDateToString, VELQOR_F(Format, "format"), VELQOR_F(Date, "date"))
};

// One key of the working projection: a column name (quoted when written) or an expression
// that grouping built (written as built).
struct ProjectKey {
  std::string text;
  bool expr = false;
  friend bool operator==(const ProjectKey&, const ProjectKey&) = default;
};

// An operation's own copy of the document with its working projection.
struct WorkingQuery {
  QueryOption q;
  std::vector<ProjectKey> project;
};

// What the filter step puts onto a statement.
struct FilterParts {
  std::vector<Sql> where;             // all must hold
  std::vector<std::string> group_by;  // quoted names
};

// The list without repeated elements, first occurrences kept in order. Elements are equal when
// they are of the same kind and value. A list holding a list or an object is returned as it is.
nlohmann::json RemoveDuplicates(const nlohmann::json& s);
template <class T>
std::vector<T> RemoveDuplicates(const std::vector<T>& s) {
  std::vector<T> out;
  for (const T& v : s) {
    bool seen = false;
    for (const T& k : out) seen = seen || k == v;
    if (!seen) out.push_back(v);
  }
  return out;
}

// The general text form of a value: texts unchanged, numbers in the shortest form that reads
// back the same (1e+06 for a million read from JSON), integers built in code in decimal,
// booleans as true/false.
std::string GeneralText(const nlohmann::json& v);

// A filter value that only code builds (no query text can carry it): the column holds a JSON
// array of texts as the JSON codec writes it, and the condition holds when one element is the
// text exactly, byte for byte. The column is read as JSON on every store.
nlohmann::json MakeListElement(std::string_view text);
std::optional<std::string> GetListElement(const nlohmann::json& v);

// The refusal of an object value inside the object form of "$or" or "$and": the operator
// ("$or"/"$and") and the key that held the object.
Error ErrObjectInGroup(std::string_view op, std::string_view key);

// The refusal of a time column compared with an operand that is no time.
Error ErrNotATime(std::string_view column);
// The refusals of a number or a boolean column compared with what reads as neither.
Error ErrNotANumber(std::string_view column);
Error ErrNotABoolean(std::string_view column);

// The refusal of a dotted name whose column is a column of the holder that holds no JSON
// document; every store would answer it its own way (an error, or no row).
Error ErrNotADocument(std::string_view column);
// The refusals of a NUL byte in a part of the query ("filter", "sort", ...), of a dotted name
// where no document is read (a sort, a grouping, a distinct key) or with an operator other than
// equality, and of a sort by a name that a grouped row does not hold.
Error ErrNulInQuery(std::string_view part);
Error ErrDottedName(std::string_view part, std::string_view name);
Error ErrDottedOperator(std::string_view field, std::string_view op);
Error ErrNotGrouped(std::string_view name);

// A column that holds JSON documents: a JSON column, or a text column declared with
// json::Document. A text of any other column may be anything but JSON (a name, an id), which
// each store would read its own way: an error, or no row.
bool DocumentColumn(const ColumnMeta& c);

// PostgreSQL's pattern of a text that a path reads into as a document; its server (15) has no
// test of JSON that does not fail.
inline constexpr std::string_view kDocumentTextPattern = "^[[:space:]]*[[{].*[]}][[:space:]]*$";
// PostgreSQL's reading of a text as a document, null for a text that is none (`{x}`): a
// function each session makes for itself (pg_temp) when its connection opens.
inline constexpr std::string_view kPgDocumentFunction = "pg_temp.velqor_document";

class QueryTranslator {
 public:
  QueryTranslator(const Dialect& d, const Clock& clock) : d_(d), clock_(clock) {}

  // The same translator checking comparisons against the columns of a record holder (null:
  // no column is known, and the database alone judges the operands).
  QueryTranslator WithColumns(const RecordMeta* columns) const {
    QueryTranslator t(*this);
    t.columns_ = columns;
    return t;
  }

  std::string GetField(std::string_view field) const { return d_.GetField(field); }
  // The column expression a comparison with val uses: a time column formatted on MySQL and
  // SQLite when val is a time value.
  std::string GetFieldByValue(std::string_view field, const nlohmann::json& val) const;
  // A dotted name as a JSON extraction expression.
  std::string JsonFilter(std::string_view field) const;

  // The working projection from "project"; the empty key is dropped unless keep_empty.
  void InitProjection(WorkingQuery& w, bool keep_empty) const;
  // Projection and sort keys restricted to a record holder's declared columns; with "groupBy",
  // the sort may also name its groups and the aliases of "groupFields".
  void FilterProject(const Model& holder, WorkingQuery& w) const;
  void FilterSort(const Model& holder, WorkingQuery& w) const;

  // The filter step: the filter (after its dynamic time words), then "groupFields", then
  // "groupBy". worksheet: the worksheet-aware form with that column map. Fails only on a
  // refused shape (see the top of this file).
  Error FilterScope(WorkingQuery& w, FilterParts& out,
                    const ExcelColNameTypeExtMap* worksheet = nullptr) const;
  // The conditions of one filter document (time words rewritten in place first).
  Error QueryFilter(JsonMap& filter, std::vector<Sql>& out,
                    const ExcelColNameTypeExtMap* worksheet = nullptr) const;
  // The conditions of one key of a filter.
  Error Operator(std::vector<Sql>& out, std::string_view field, std::string_view key,
                 const nlohmann::json& val) const;

  // SELECT over the table with both steps; distinct: the keys of "distinct" as the select list.
  Sql Select(std::string_view table, const WorkingQuery& w, const FilterParts& f,
             bool distinct) const;
  // The count of the rows (or groups, or distinct rows) that the filter step selects.
  Sql Count(std::string_view table, const WorkingQuery& w, const FilterParts& f,
            bool distinct) const;
  // " WHERE ..." for the conditions; empty when there are none.
  static Sql Where(const std::vector<Sql>& conds);

 private:
  Sql ListElementCond(std::string_view field, const std::string& element) const;
  Error Group(std::vector<Sql>& out, const nlohmann::json& val, bool any) const;
  Error Not(std::vector<Sql>& out, std::string_view field, const nlohmann::json& val) const;
  Error NotValue(std::vector<Sql>& out, std::string_view field, const nlohmann::json& val) const;
  // Fails when field is a time column of the holder and val (or an element of a list) is
  // neither null nor a time.
  // Refuses an operand that its column's kind cannot compare with (a time column: a time; a
  // number column: a number, a boolean or a number's text; a boolean column: a boolean).
  Error CheckOperand(std::string_view field, const nlohmann::json& val) const;
  const ColumnMeta* ColumnOf(std::string_view field) const;
  // s with the operand bound at its end, typed so that it compares as its column's kind.
  Sql Bound(Sql s, std::string_view field, const nlohmann::json& val) const;
  Error Like(std::vector<Sql>& out, const std::string& col, const nlohmann::json& val,
             bool negated) const;
  void PathEq(std::vector<Sql>& out, std::string_view field, const nlohmann::json& val) const;
  Sql PathEqCond(std::string_view field, const nlohmann::json& val) const;
  Sql PathEqUnguarded(std::string_view field, const nlohmann::json& val) const;
  void InList(std::vector<Sql>& out, std::string_view field, const std::string& col,
              const nlohmann::json& list, std::string_view op, bool dedupe) const;
  // A comparison's operand bound as the holder's column takes it: a number compared with a
  // text column is its general text, so that no store converts the column's texts to numbers.
  Value Operand(std::string_view field, const nlohmann::json& val) const;
  // Fails when the column of a dotted name is a column of the holder that holds no document.
  Error CheckJsonPath(std::string_view field) const;
  void GroupFields(WorkingQuery& w) const;
  // Fails on a sort name that a grouped row does not hold.
  Error GroupBy(WorkingQuery& w, FilterParts& out, bool worksheet) const;
  // Refuses names that no column has (dotted names outside the filter) and NUL bytes, which
  // each store would read its own way, in every part of the document but the filter, which
  // QueryFilter checks.
  Error CheckNames(const WorkingQuery& w) const;
  std::string TimeFormat(std::string_view op, bool worksheet) const;

  const Dialect& d_;
  const Clock& clock_;
  const RecordMeta* columns_ = nullptr;
};

}  // namespace velqor::service::reldb
