#include "service/reldb/query.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <functional>
#include <optional>
#include <unordered_set>

#include "errors/format.h"
#include "errors/text.h"
#include "json/json.h"
#include "json/reader.h"
#include "service/util/timex/timex.h"

namespace velqor::service::reldb {

namespace timex = util::timex;

namespace {

bool Finite(const nlohmann::json& v) { return !v.is_number_float() || std::isfinite(v.get<double>()); }

// One leading "$" removed.
std::string StripDollar(std::string_view s) {
  if (!s.empty() && s.front() == '$') s.remove_prefix(1);
  return std::string(s);
}

// The kind of a value for equality in RemoveDuplicates: integers built in code of either
// signedness are one kind.
int KindOf(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_unsigned: return static_cast<int>(nlohmann::json::value_t::number_integer);
    default: return static_cast<int>(v.type());
  }
}

// LIKE's escape character in the patterns of "$regex": not the backslash, which MySQL also
// reads inside the SQL text literal.
constexpr char kLikeEscape = '!';

void AppendLikeLiteral(std::string& pattern, std::string_view text) {
  for (char c : text) {
    if (c == '%' || c == '_' || c == kLikeEscape) pattern += kLikeEscape;
    pattern += c;
  }
}

bool RegexMeta(char c) { return std::string_view(".^$|?*+()[]{}\\").find(c) != std::string_view::npos; }

// The LIKE pattern of "$regex"; none for an empty text (and for null, which has no text to
// seek). A value that is not a text is sought as its general text form. Only the anchors ^ at
// the start and $ at the end are read, and a backslash before a metacharacter makes it plain;
// every other character, regex syntax included, is sought as written, as searches always were.
std::optional<std::string> RegexPattern(const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) {
    std::string p = "%";
    AppendLikeLiteral(p, GeneralText(v));
    return p + "%";
  }
  const std::string& t = v.get_ref<const std::string&>();
  if (t.empty()) return std::nullopt;
  size_t begin = 0, end = t.size();
  bool head = t.front() == '^';
  if (head) begin = 1;
  bool tail = false;
  if (end > begin && t[end - 1] == '$') {
    size_t slashes = 0;
    while (end - 1 - slashes > begin && t[end - 2 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 0) {
      tail = true;
      --end;
    }
  }
  std::string body;
  for (size_t i = begin; i < end; ++i) {
    char c = t[i];
    if (c == '\\' && i + 1 < end && RegexMeta(t[i + 1])) c = t[++i];
    AppendLikeLiteral(body, std::string_view(&c, 1));
  }
  return (head ? "" : "%") + body + (tail ? "" : "%");
}

// The LIKE pattern of RegexPattern as a GLOB pattern: its wildcards become GLOB's, and GLOB's
// own characters stand in brackets, where they are plain.
std::string GlobPattern(std::string_view like) {
  std::string out;
  for (size_t i = 0; i < like.size(); ++i) {
    char c = like[i];
    if (c == kLikeEscape && i + 1 < like.size()) {
      c = like[++i];
    } else if (c == '%') {
      out += '*';
      continue;
    } else if (c == '_') {
      out += '?';
      continue;
    }
    if (c == '*' || c == '?' || c == '[') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

// A readable time: a time value, or a local time text of a shape the stores all read.
bool IsTimeOperand(const nlohmann::json& v) {
  if (timex::IsTimeValue(v)) return true;
  Time t;
  return v.is_string() && ParseLocalTime(v.get_ref<const std::string&>(), t);
}

// The keys of a dotted path: "a.b" gives {"a", "b"}; empty keys stay.
std::vector<std::string> SplitDots(std::string_view path) {
  std::vector<std::string> keys;
  for (;;) {
    size_t next = path.find('.');
    keys.emplace_back(path.substr(0, next));
    if (next == std::string_view::npos) return keys;
    path = path.substr(next + 1);
  }
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// A name that no column of a record has: a path into a document, or one holding a NUL byte.
bool UnfitName(std::string_view name) { return name.find('.') != std::string_view::npos || HasNul(name); }

// Whether a text anywhere in v (a key of an object, a text value) holds a NUL byte.
bool HoldsNul(const nlohmann::json& v) {
  if (v.is_string()) return HasNul(v.get_ref<const std::string&>());
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (HasNul(it.key()) || HoldsNul(it.value())) return true;
    }
  }
  if (v.is_array()) return std::any_of(v.begin(), v.end(), HoldsNul);
  if (auto t = GetListElement(v)) return HasNul(*t);
  return false;
}

const char* Aggregate(std::string_view op) {
  if (op == "$avg") return "avg";
  if (op == "$sum") return "sum";
  if (op == "$max") return "max";
  if (op == "$min") return "min";
  if (op == "$count") return "count";
  if (op == "$first") return "min";
  if (op == "$last") return "max";
  return nullptr;
}

bool IsDatePart(std::string_view op) {
  return op == "$year" || op == "$month" || op == "$dayOfMonth" || op == "$hour" || op == "$minute" ||
         op == "$week" || op == "$dayOfWeek" || op == "$dayOfYear";
}

struct TimeFormatRow {
  const char* key;
  const char* pg;
  const char* my;
  const char* lite;
};

constexpr TimeFormatRow kTimeFormats[] = {
    {"$year", "YYYY", "%Y", "%Y"},
    {"$month", "MM", "%m", "%m"},
    {"$dayOfMonth", "DD", "%d", "%d"},
    {"$hour", "HH24", "%H", "%H"},
    {"$minute", "MI", "%i", "%M"},
    {"$week", "WW", "%U", "%W"},
    {"$dayOfWeek", "D", "%w", "%w"},
    {"$dayOfYear", "MM-DD", "%m-%d", "%m-%d"},
    {"%Y", "YYYY", "%Y", "%Y"},
    {"%Y-%V", "YYYY-WW", "%Y-%U", "%Y-%W"},
    {"%Y-%m", "YYYY-MM", "%Y-%m", "%Y-%m"},
    {"%Y-%m-%d", "YYYY-MM-DD", "%Y-%m-%d", "%Y-%m-%d"},
    {"%Y-%m-%dT%H:%M:00", "YYYY-MM-DD HH24:MI:00", "%Y-%m-%d %H:%i:00", "%Y-%m-%d %H:%M:00"},
    {"%Y-%m-%dT%H:00:00", "YYYY-MM-DD HH24:00:00", "%Y-%m-%d %H:00:00", "%Y-%m-%d %H:00:00"},
};

Sql Cond(std::string text) { return Sql(text); }

Sql JoinGroup(const std::vector<Sql>& members, std::string_view sep) {
  if (members.size() == 1) return members[0];
  Sql s("(");
  s.Append(Sql::Join(members, sep));
  s.Text(")");
  return s;
}

void AddProject(std::vector<ProjectKey>& p, ProjectKey k) {
  if (std::find(p.begin(), p.end(), k) == p.end()) p.push_back(std::move(k));
}

}  // namespace

namespace {

// A dynamic value as the codec reads it, but with integer literals that int64 holds kept as
// integers. The text was read once already, so it holds no fault.
void ReadExact(json::Reader& r, nlohmann::json& out) {
  switch (r.Peek()) {
    case '{': {
      out = nlohmann::json::object();
      r.BeginObject();
      std::string key;
      while (r.NextMember(key)) ReadExact(r, out[key]);  // a later duplicate wins
      return;
    }
    case '[': {
      out = nlohmann::json::array();
      r.BeginArray();
      while (r.NextElement()) {
        out.push_back(nullptr);
        ReadExact(r, out.back());
      }
      return;
    }
    case '"': {
      std::string s;
      r.ReadString(s);
      out = std::move(s);
      return;
    }
    case 't':
    case 'f': {
      bool b = false;
      r.ReadBool(b);
      out = b;
      return;
    }
    case 'n':
      r.ReadNull();
      out = nullptr;
      return;
    default: {
      std::string_view lit;
      if (!r.ReadNumber(lit)) return;
      int64_t i = 0;
      auto ri = std::from_chars(lit.data(), lit.data() + lit.size(), i);
      if (lit.find_first_of(".eE") == std::string_view::npos && ri.ec == std::errc() &&
          ri.ptr == lit.data() + lit.size()) {
        out = i;
        return;
      }
      double d = 0;
      std::from_chars(lit.data(), lit.data() + lit.size(), d);
      out = d;
    }
  }
}

}  // namespace

void ReadFilterExactly(std::string_view doc, QueryOption& q) {
  json::Reader r(doc);
  if (!r.BeginObject()) return;
  std::string key;
  while (r.NextMember(key)) {
    // The member the codec filled: "filter" in any letter case, the last one winning.
    if (!text::AsciiEqualFold(key, "filter") || r.Peek() != '{') {
      if (text::AsciiEqualFold(key, "filter") && r.Peek() == 'n') q.Filter.clear();
      if (!r.Skip()) return;
      continue;
    }
    nlohmann::json f;
    ReadExact(r, f);
    if (r.failed()) return;
    for (auto it = f.begin(); it != f.end(); ++it) q.Filter[it.key()] = std::move(it.value());
  }
}

nlohmann::json RemoveDuplicates(const nlohmann::json& s) {
  if (!s.is_array()) return s;
  // Each scalar's kind and value as one key, so that long lists stay linear.
  auto key = [](const nlohmann::json& v) {
    std::string k(1, static_cast<char>(KindOf(v)));
    switch (v.type()) {
      case nlohmann::json::value_t::string: k += v.get_ref<const std::string&>(); break;
      case nlohmann::json::value_t::number_float: {
        double d = v.get<double>();
        if (d == 0) d = 0;  // -0 equals 0
        k.append(reinterpret_cast<const char*>(&d), sizeof d);
        break;
      }
      case nlohmann::json::value_t::number_integer:
      case nlohmann::json::value_t::number_unsigned: {
        if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
          k += 'u';
          uint64_t u = v.get<uint64_t>();
          k.append(reinterpret_cast<const char*>(&u), sizeof u);
        } else {
          int64_t i = v.get<int64_t>();
          k.append(reinterpret_cast<const char*>(&i), sizeof i);
        }
        break;
      }
      case nlohmann::json::value_t::boolean: k += v.get<bool>() ? '1' : '0'; break;
      case nlohmann::json::value_t::binary: {
        const auto& b = v.get_binary();
        k += std::to_string(b.has_subtype() ? b.subtype() : 0) + ":";
        k.append(b.begin(), b.end());
        break;
      }
      default: break;
    }
    return k;
  };
  nlohmann::json out = nlohmann::json::array();
  std::unordered_set<std::string> seen;
  for (const auto& v : s) {
    if (v.is_array() || v.is_object()) return s;
    if (seen.insert(key(v)).second) out.push_back(v);
  }
  return out;
}

std::string GeneralText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return v.get<std::string>();
    case nlohmann::json::value_t::number_float: return FormatFloat(v.get<double>(), 'g', -1);
    case nlohmann::json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::null: return "<nil>";
    case nlohmann::json::value_t::binary:
      if (auto t = timex::GetTimeValue(v)) return FormatLocalTime(*t);
      [[fallthrough]];
    default: {
      auto text = json::MarshalDynamic(v);
      return text.ok() ? *text : std::string();
    }
  }
}

namespace {
constexpr std::uint64_t kListElementSubtype = 0x6c;
}  // namespace

nlohmann::json MakeListElement(std::string_view text) {
  return nlohmann::json::binary(std::vector<std::uint8_t>(text.begin(), text.end()),
                                kListElementSubtype);
}

std::optional<std::string> GetListElement(const nlohmann::json& v) {
  if (!v.is_binary()) return std::nullopt;
  const auto& b = v.get_binary();
  if (!b.has_subtype() || b.subtype() != kListElementSubtype) return std::nullopt;
  return std::string(b.begin(), b.end());
}

Sql QueryTranslator::ListElementCond(std::string_view field, const std::string& element) const {
  // The list's elements read as JSON: a pattern over the text would also meet the quoted id
  // inside another element that ends with it (["a\",\"x"] holds no "x").
  std::string col = GetField(field);
  if (d_.Name() == "postgres") {
    return Sql("(" + col + ")::jsonb @> jsonb_build_array(").Param(element).Text("::text)");
  }
  if (d_.Name() == "mysql") return Sql("JSON_CONTAINS(" + col + ", JSON_QUOTE(").Param(element).Text("))");
  return Sql("EXISTS (SELECT 1 FROM json_each(" + col + ") WHERE value = ").Param(element).Text(")");
}

std::string QueryTranslator::GetFieldByValue(std::string_view field, const nlohmann::json& val) const {
  std::string col = GetField(field);
  const ColumnMeta* c = ColumnOf(field);
  const bool time_column = c && c->kind == ColumnKind::kTime;
  auto is_time = [&](const nlohmann::json& v) {
    return timex::IsTimeValue(v) || (time_column && v.is_string() && IsTimeOperand(v));
  };
  // A list compares to the second as its elements do: one time in it is enough, since
  // CheckOperand has refused any element of a time column that is no time.
  bool times = is_time(val);
  if (val.is_array()) times = std::any_of(val.begin(), val.end(), is_time);
  if (!times) return col;
  if (d_.Name() == "mysql") return "DATE_FORMAT(" + col + ",'%Y-%m-%d %H:%i:%s')";
  if (d_.Name() == "sqlite") return "strftime('%Y-%m-%d %H:%M:%S'," + col + ")";
  // Whole seconds, as the other stores compare and as the listing shows a time: a record
  // stamped within the second of a bound is at the bound.
  return "date_trunc('second'," + col + ")";
}

std::string QueryTranslator::JsonFilter(std::string_view field) const {
  size_t dot = field.find('.');
  if (dot == std::string_view::npos) return GetField(field);
  std::string col = GetField(field.substr(0, dot));
  std::vector<std::string> keys = SplitDots(field.substr(dot + 1));
  if (d_.Name() == "postgres") {
    std::string out = "json_extract_path_text(" + col + "::json";
    for (const auto& k : keys) out += "," + d_.Literal(k);
    return out + ")";
  }
  if (d_.Name() == "mysql" || d_.Name() == "sqlite") {
    std::string path = "$";
    for (const auto& k : keys) path += ".\"" + k + "\"";
    return "JSON_EXTRACT(" + col + "," + d_.Literal(path) + ")";
  }
  return "";
}

// ------------------------------------------------------------------ projection and sort

void QueryTranslator::InitProjection(WorkingQuery& w, bool keep_empty) const {
  w.project.clear();
  for (const auto& [k, v] : w.q.Project) {
    if (k.empty() && !keep_empty) continue;
    w.project.push_back({k, false});
  }
}

void QueryTranslator::FilterProject(const Model& holder, WorkingQuery& w) const {
  if (!holder.meta()) return;  // every key is quoted when written
  auto cols = holder.meta()->DeclaredColumns();
  std::erase_if(w.project, [&](const ProjectKey& k) {
    return !k.expr && std::find(cols.begin(), cols.end(), k.text) == cols.end();
  });
}

void QueryTranslator::FilterSort(const Model& holder, WorkingQuery& w) const {
  if (!holder.meta()) return;
  auto cols = holder.meta()->DeclaredColumns();
  // A grouping's own names (its groups and aggregates) are what its rows hold.
  if (!w.q.GroupBy.empty()) {
    for (const auto& [k, v] : w.q.GroupBy) cols.push_back(k);
    for (const auto& [k, v] : w.q.GroupFields) cols.push_back(k);
  }
  // A dotted name or one holding a NUL byte stays, for the filter step to refuse: dropped, the
  // rows would come back in an order the caller did not ask for.
  auto keep = [&](SortMap& m) {
    std::erase_if(m, [&](const auto& kv) {
      return !UnfitName(kv.first) && std::find(cols.begin(), cols.end(), kv.first) == cols.end();
    });
  };
  keep(w.q.Sort);
  for (auto& s : w.q.Sorts) keep(s);
}

// ------------------------------------------------------------------ filter

Error ErrNotATime(std::string_view column) {
  return errors::Errorf("reldb: %q is a time column; it compares only with a time such as "
                        "\"2024-05-01 08:00:00\"",
                        std::string(column));
}

Error ErrNotADocument(std::string_view column) {
  return errors::Errorf("reldb: %q holds no JSON document; a dotted name reads into one",
                        std::string(column));
}

Error ErrNulInQuery(std::string_view part) {
  return errors::Errorf("reldb: the query's %s holds a NUL byte, which no stored name or text holds",
                        std::string(part));
}

Error ErrDottedName(std::string_view part, std::string_view name) {
  return errors::Errorf("reldb: %q in the query's %s is a dotted name; only a filter reads into a "
                        "document, and only by equality",
                        std::string(name), std::string(part));
}

Error ErrDottedOperator(std::string_view field, std::string_view op) {
  return errors::Errorf("reldb: %q is a dotted name; it compares by equality (a value, a list of "
                        "values or \"$eq\"), not with %q",
                        std::string(field), std::string(op));
}

Error ErrNotGrouped(std::string_view name) {
  return errors::Errorf("reldb: %q is neither a group nor an aggregate of the grouping; a grouping "
                        "sorts by those",
                        std::string(name));
}

bool DocumentColumn(const ColumnMeta& c) {
  return c.kind == ColumnKind::kJson || (c.kind == ColumnKind::kText && c.Has(json::kDocument));
}

Error ErrObjectInGroup(std::string_view op, std::string_view key) {
  return errors::Errorf("reldb: %s as an object compares keys with plain values; %q holds an object",
                        std::string(op), std::string(key));
}

Error QueryTranslator::QueryFilter(JsonMap& filter, std::vector<Sql>& out,
                                   const ExcelColNameTypeExtMap* worksheet) const {
  // Each store would cut the SQL text or the value at the NUL, or refuse it its own way.
  for (const auto& [k, v] : filter) {
    if (HasNul(k) || HoldsNul(v)) return ErrNulInQuery("filter");
  }
  nlohmann::json f = nlohmann::json::object();
  for (auto& [k, v] : filter) f[k] = std::move(v);
  if (worksheet) FormatDynamicTimeRangeMap(clock_, f, *worksheet);
  static const ExcelColNameTypeExtMap kNoColumns;
  FormatDynamicTimeRangeMap(clock_, f, kNoColumns);
  filter.clear();
  for (auto it = f.begin(); it != f.end(); ++it) filter[it.key()] = it.value();
  for (const auto& [k, v] : filter) {
    VELQOR_RETURN_IF_ERROR(Operator(out, k, k, v));
  }
  return {};
}

void QueryTranslator::InList(std::vector<Sql>& out, std::string_view field, const std::string& col,
                             const nlohmann::json& list, std::string_view op, bool dedupe) const {
  nlohmann::json items = dedupe ? RemoveDuplicates(list) : list;
  Sql s(col);
  s.Text(op);
  if (items.empty()) {
    s.Text("NULL");  // matches no row, negated or not
  } else {
    bool first = true;
    for (const auto& v : items) {
      if (!first) s.Text(",");
      first = false;
      s = Bound(std::move(s), field, v);
    }
  }
  s.Text(")");
  out.push_back(std::move(s));
}

// A path into a document compares with JSON's own types on every store: a text equals only a
// text of the same bytes, a number only a number of the same value (1 and 1.0 alike), a
// boolean only that boolean.
Sql QueryTranslator::PathEqCond(std::string_view field, const nlohmann::json& val) const {
  if (val.is_null()) return Sql("1 = 0");  // no value equals null
  // Only a row whose text is a document is read into: a text column declared to hold
  // documents may hold other texts too (an event's text data), which every store but MariaDB
  // would refuse to read as JSON. CASE reads its branch only when the guard holds. PostgreSQL
  // 15 has no test of JSON that does not fail: there the guard passes the texts that begin
  // with "{" or "[" and end with "}" or "]", and the session's own function reads those that
  // are still none (`{x}`) as null.
  std::string col = GetField(field.substr(0, field.find('.')));
  std::string guard = d_.Name() == "postgres" ? "(" + col + ")::text ~ '" + std::string(kDocumentTextPattern) + "'"
                      : d_.Name() == "mysql"  ? "JSON_VALID(" + col + ")"
                                              : "json_valid(" + col + ")";
  Sql s("(CASE WHEN " + guard + " THEN ");
  s.Append(PathEqUnguarded(field, val)).Text(" END)");
  return s;
}

Sql QueryTranslator::PathEqUnguarded(std::string_view field, const nlohmann::json& val) const {
  size_t dot = field.find('.');
  std::string col = GetField(field.substr(0, dot));
  std::vector<std::string> keys = SplitDots(field.substr(dot + 1));
  if (d_.Name() == "postgres") {
    Sql s("jsonb_extract_path(" + std::string(kPgDocumentFunction) + "((" + col + ")::text)");
    for (const auto& k : keys) s.Text(",").Param(k);
    auto text = json::MarshalDynamic(val);
    s.Text(") = ").Param(text.ok() ? *text : std::string("null")).Text("::jsonb");
    return s;
  }
  std::string path = "$";
  for (const auto& k : keys) path += "." + k;
  const bool mysql = d_.Name() == "mysql";
  auto typed = [&](std::string_view types) {
    Sql s(mysql ? "(JSON_TYPE(JSON_EXTRACT(" + col + ",": "(json_type(" + col + ",");
    s.Param(path).Text(mysql ? ")) IN (" : ") IN (").Text(types).Text(")");
    return s;
  };
  auto extracted = [&] {
    Sql s(mysql ? "JSON_UNQUOTE(JSON_EXTRACT(" + col + "," : "json_extract(" + col + ",");
    s.Param(path).Text(mysql ? "))" : ")");
    return s;
  };
  if (val.is_boolean()) {
    const char* b = val.get<bool>() ? "true" : "false";
    if (!mysql) return typed(std::string("'") + b + "'").Text(")");
    Sql s = typed("'BOOLEAN'");
    s.Text(" AND ").Append(extracted()).Text(std::string(" = '") + b + "')");
    return s;
  }
  if (val.is_number()) {
    Sql s = typed(mysql ? "'INTEGER','UNSIGNED INTEGER','DOUBLE','DECIMAL'" : "'integer','real'");
    s.Text(" AND ").Append(extracted()).Text(" = ").Param(FromJson(val)).Text(")");
    return s;
  }
  if (val.is_string()) {
    Sql s = typed(mysql ? "'STRING'" : "'text'");
    s.Text(" AND ").Append(extracted()).Text(mysql ? " = CAST(" : " = ").Param(FromJson(val));
    s.Text(mysql ? " AS BINARY))" : ")");
    return s;
  }
  Sql s(mysql ? "JSON_EXTRACT(" + col + "," : "json_extract(" + col + ",");
  s.Param(path).Text(") = ").Param(FromJson(val));
  return s;
}

void QueryTranslator::PathEq(std::vector<Sql>& out, std::string_view field, const nlohmann::json& val) const {
  out.push_back(PathEqCond(field, val));
}

namespace {

// A text that reads whole as a number, as that number.
std::optional<nlohmann::json> NumberOfText(const nlohmann::json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.empty() || std::isspace(static_cast<unsigned char>(s.front())) ||
      std::isspace(static_cast<unsigned char>(s.back()))) {
    return std::nullopt;
  }
  nlohmann::json n = nlohmann::json::parse(s, nullptr, false);
  if (!n.is_number()) return std::nullopt;
  return n;
}

// A boolean, "true"/"false", 1 or 0 as the boolean it names.
std::optional<bool> TruthOfOperand(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s == "true") return true;
    if (s == "false") return false;
    return std::nullopt;
  }
  if (v.is_number() && (v == 0 || v == 1)) return v == 1;
  return std::nullopt;
}

}  // namespace

Error ErrNotANumber(std::string_view column) {
  return errors::Errorf("reldb: %q is a number column; it compares only with a number", std::string(column));
}

Error ErrNotABoolean(std::string_view column) {
  return errors::Errorf("reldb: %q is a boolean column; it compares only with true or false",
                        std::string(column));
}

const ColumnMeta* QueryTranslator::ColumnOf(std::string_view field) const {
  return columns_ ? columns_->Find(field) : nullptr;
}

// An operand as its column's kind, the same on every store: a number or a boolean compared
// with a text column is its text (booleans true/false); a boolean compared with a number
// column is 1 or 0 and a text that reads as a number that number; a boolean column takes
// true/false as booleans, texts or 1/0. CheckOperand refuses what reads as none of these.
Value QueryTranslator::Operand(std::string_view field, const nlohmann::json& val) const {
  if (const ColumnMeta* c = ColumnOf(field)) {
    switch (c->kind) {
      case ColumnKind::kText:
        // MySQL would read every text of the column as a number, SQLite a fraction as its own
        // text ("10.0"): the number's own text compares alike everywhere.
        if (val.is_number() || val.is_boolean()) return Value(GeneralText(val));
        break;
      case ColumnKind::kInt:
      case ColumnKind::kFloat:
        if (val.is_boolean()) return Value(int64_t{val.get<bool>() ? 1 : 0});
        if (auto n = NumberOfText(val)) return FromJson(*n);
        break;
      case ColumnKind::kBool:
        if (auto b = TruthOfOperand(val)) return Value(*b);
        break;
      case ColumnKind::kTime:
        // The instant the text names, as a time value would be.
        if (Time t; val.is_string() && ParseLocalTime(val.get_ref<const std::string&>(), t)) return Value(t);
        break;
      default: break;
    }
  }
  return FromJson(val);
}

Sql QueryTranslator::Bound(Sql s, std::string_view field, const nlohmann::json& val) const {
  Value v = Operand(field, val);
  const Value::Kind kind = v.kind();
  s.Param(std::move(v));
  // PostgreSQL reads an untyped parameter as its column's type: a fraction or a number past
  // an integer column's range would be refused there instead of compared.
  const ColumnMeta* c = ColumnOf(field);
  if (d_.Name() == "postgres" && c && (c->kind == ColumnKind::kInt || c->kind == ColumnKind::kFloat)) {
    if (kind == Value::Kind::kInt) s.Text("::bigint");
    else if (kind == Value::Kind::kFloat) s.Text("::numeric");
  }
  return s;
}

Error QueryTranslator::CheckJsonPath(std::string_view field) const {
  size_t dot = field.find('.');
  if (!columns_ || dot == std::string_view::npos) return {};
  const ColumnMeta* c = columns_->Find(field.substr(0, dot));
  if (!c || DocumentColumn(*c)) return {};
  return ErrNotADocument(field.substr(0, dot));
}

Error QueryTranslator::CheckOperand(std::string_view field, const nlohmann::json& val) const {
  const ColumnMeta* c = ColumnOf(field);
  if (!c) return {};
  if (val.is_array()) {
    for (const auto& v : val) VELQOR_RETURN_IF_ERROR(CheckOperand(field, v));
    return {};
  }
  if (val.is_null()) return {};
  switch (c->kind) {
    case ColumnKind::kTime:
      if (!IsTimeOperand(val)) return ErrNotATime(field);
      break;
    case ColumnKind::kInt:
    case ColumnKind::kFloat:
      if (!val.is_number() && !val.is_boolean() && !NumberOfText(val)) return ErrNotANumber(field);
      break;
    case ColumnKind::kBool:
      if (!TruthOfOperand(val)) return ErrNotABoolean(field);
      break;
    default: break;
  }
  return {};
}

Error QueryTranslator::Like(std::vector<Sql>& out, const std::string& col, const nlohmann::json& val,
                            bool negated) const {
  std::optional<std::string> p = RegexPattern(val);
  if (!p) return {};
  if (d_.Name() == "sqlite") {
    // SQLite's LIKE folds ASCII letter case; GLOB compares exactly, as the other stores do.
    out.push_back(Sql(col + (negated ? " NOT GLOB " : " GLOB ")).Param(GlobPattern(*p)));
    return {};
  }
  Sql s(col + (negated ? " not like " : " like "));
  s.Param(*p).Text(std::string(" ESCAPE '") + kLikeEscape + "'");
  out.push_back(std::move(s));
  return {};
}

Error QueryTranslator::NotValue(std::vector<Sql>& out, std::string_view field,
                                const nlohmann::json& val) const {
  VELQOR_RETURN_IF_ERROR(CheckOperand(field, val));
  std::string col = GetFieldByValue(field, val);
  if (val.is_array()) {
    InList(out, field, col, val, " NOT IN (", false);
  } else if (val.is_null()) {
    out.push_back(Cond(col + " IS NOT NULL"));
  } else {
    out.push_back(Bound(Sql(col + " <> "), field, val));
  }
  return {};
}

Error QueryTranslator::Not(std::vector<Sql>& out, std::string_view field, const nlohmann::json& val) const {
  std::string col = GetField(field);
  std::vector<Sql> alts;
  for (auto it = val.begin(); it != val.end(); ++it) {
    const std::string& k = it.key();
    const nlohmann::json& v = it.value();
    const char* op = k == "$gt" ? " <= " : k == "$gte" ? " < " : k == "$lt" ? " >= " : k == "$lte" ? " > " : nullptr;
    if (op) {
      VELQOR_RETURN_IF_ERROR(CheckOperand(field, v));
      alts.push_back(Bound(Sql(GetFieldByValue(field, v) + op), field, v));
    } else if (k == "$in") {
      VELQOR_RETURN_IF_ERROR(NotValue(out, field, v));
    } else if (k == "$regex") {
      VELQOR_RETURN_IF_ERROR(Like(out, col, v, true));
    }
  }
  if (!alts.empty()) out.push_back(JoinGroup(alts, " OR "));
  return {};
}

Error QueryTranslator::Group(std::vector<Sql>& out, const nlohmann::json& val, bool any) const {
  std::vector<Sql> members;
  if (val.is_array()) {
    for (const auto& el : val) {
      if (!el.is_object()) continue;
      std::vector<Sql> conds;
      for (auto it = el.begin(); it != el.end(); ++it) {
        VELQOR_RETURN_IF_ERROR(Operator(conds, it.key(), it.key(), it.value()));
      }
      if (!conds.empty()) members.push_back(JoinGroup(conds, " AND "));
    }
  } else if (val.is_object()) {
    // Plain equalities; operator objects are not read here.
    std::vector<Sql> conds;
    for (auto it = val.begin(); it != val.end(); ++it) {
      const nlohmann::json& v = it.value();
      std::string col = GetFieldByValue(it.key(), v);
      if (v.is_object()) return ErrObjectInGroup(any ? "$or" : "$and", it.key());
      if (it.key().find('.') != std::string::npos) {
        VELQOR_RETURN_IF_ERROR(Operator(conds, it.key(), it.key(), v));
        continue;
      }
      VELQOR_RETURN_IF_ERROR(CheckOperand(it.key(), v));
      if (v.is_array()) {
        InList(conds, it.key(), col, v, " IN (", false);
      } else if (v.is_null()) {
        conds.push_back(Cond(col + " IS NULL"));
      } else {
        conds.push_back(Bound(Sql(col + " = "), it.key(), v));
      }
    }
    if (!conds.empty()) members.push_back(JoinGroup(conds, " AND "));
  }
  if (!members.empty()) out.push_back(JoinGroup(members, any ? " OR " : " AND "));
  return {};
}

Error QueryTranslator::Operator(std::vector<Sql>& out, std::string_view field, std::string_view key,
                                const nlohmann::json& val) const {
  if (auto element = GetListElement(val)) {
    out.push_back(ListElementCond(field, *element));
    return {};
  }
  bool dotted = field.find('.') != std::string_view::npos;
  if (dotted) {
    VELQOR_RETURN_IF_ERROR(CheckJsonPath(field));
    // These would name the whole path as one column.
    for (const char* op : {"$lt", "$lte", "$gt", "$gte", "$ne", "$in", "$nin", "$regex", "$exists", "$not"}) {
      if (key == op) return ErrDottedOperator(field, key);
    }
  }
  auto compare = [&](const char* op) -> Error {
    VELQOR_RETURN_IF_ERROR(CheckOperand(field, val));
    out.push_back(Bound(Sql(GetFieldByValue(field, val) + op), field, val));
    return {};
  };
  if (key == "$lt") return compare(" < ");
  if (key == "$lte") return compare(" <= ");
  if (key == "$gt") return compare(" > ");
  if (key == "$gte") return compare(" >= ");
  if (key == "$ne") {
    if (!val.is_null()) return compare(" != ");
    out.push_back(Cond(GetFieldByValue(field, val) + " is not NULL"));
  } else if (key == "$eq") {
    if (dotted) {
      PathEq(out, field, val);
    } else if (val.is_null()) {
      out.push_back(Cond(GetFieldByValue(field, val) + " IS NULL"));
    } else {
      return compare(" = ");
    }
  } else if (key == "$in" || key == "$nin") {
    if (val.is_array()) {
      VELQOR_RETURN_IF_ERROR(CheckOperand(field, val));
      InList(out, field, GetFieldByValue(field, val), val, key == "$nin" ? " not in (" : " in (", true);
    }
  } else if (key == "$regex") {
    return Like(out, GetFieldByValue(field, val), val, false);
  } else if (key == "$exists") {
    if (val.is_boolean()) {
      out.push_back(Cond(GetFieldByValue(field, val) + (val.get<bool>() ? " is not null" : " is null")));
    }
  } else if (key == "$not") {
    return val.is_object() ? Not(out, field, val) : NotValue(out, field, val);
  } else if (key == "$or" || key == "$and") {
    return Group(out, val, key == "$or");
  } else if (val.is_array()) {  // any other key from here on
    if (!dotted) {
      VELQOR_RETURN_IF_ERROR(CheckOperand(field, val));
      InList(out, field, GetFieldByValue(field, val), val, " in (", true);
    } else {
      std::vector<Sql> alts;
      for (const auto& v : val) alts.push_back(PathEqCond(field, v));
      if (!alts.empty()) out.push_back(JoinGroup(alts, " OR "));
    }
  } else if (val.is_object()) {
    for (auto it = val.begin(); it != val.end(); ++it) {
      VELQOR_RETURN_IF_ERROR(Operator(out, field, it.key(), it.value()));
    }
  } else if (dotted) {
    PathEq(out, field, val);
  } else if (val.is_null()) {
    out.push_back(Cond(GetField(field) + " IS NULL"));
  } else {
    VELQOR_RETURN_IF_ERROR(CheckOperand(field, val));
    out.push_back(Bound(Sql(GetFieldByValue(field, val) + " = "), field, val));
  }
  return {};
}

// ------------------------------------------------------------------ grouping

void QueryTranslator::GroupFields(WorkingQuery& w) const {
  w.project.clear();
  for (const auto& [alias, def] : w.q.GroupFields) {
    if (!def.is_object()) continue;
    std::string as = ") AS " + GetField(alias);
    auto add = [&](const char* fn, const nlohmann::json& arg) {
      if (!fn) return;
      if (arg.is_string()) {
        AddProject(w.project, {std::string(fn) + "(" + GetField(StripDollar(arg.get_ref<const std::string&>())) + as, true});
      } else if (arg.is_number() && Finite(arg)) {
        AddProject(w.project, {std::string(fn) + "(" + GeneralText(arg) + as, true});
      }
    };
    for (auto it = def.begin(); it != def.end(); ++it) {
      const nlohmann::json& arg = it.value();
      if (arg.is_object()) {
        for (auto in = arg.begin(); in != arg.end(); ++in) add(Aggregate(in.key()), in.value());
      } else {
        add(Aggregate(it.key()), arg);
      }
    }
  }
}

std::string QueryTranslator::TimeFormat(std::string_view op, bool worksheet) const {
  if (worksheet && op == "%Y-%V" && d_.Name() == "mysql") return "%Y-%u";
  for (const auto& row : kTimeFormats) {
    if (op != row.key) continue;
    if (d_.Name() == "postgres") return row.pg;
    if (d_.Name() == "mysql") return row.my;
    return row.lite;
  }
  return "";
}

Error QueryTranslator::GroupBy(WorkingQuery& w, FilterParts& out, bool worksheet) const {
  // The names a grouped row holds: its groups, the columns grouped by name and the aggregates.
  std::vector<std::string> names;
  for (const auto& [alias, def] : w.q.GroupFields) names.push_back(alias);
  for (const auto& [group, def] : w.q.GroupBy) {
    names.push_back(group);
    if (def.is_string()) names.push_back(StripDollar(def.get_ref<const std::string&>()));
  }
  for (const auto& [group, def] : w.q.GroupBy) {
    if (def.is_string()) {
      const std::string& s = def.get_ref<const std::string&>();
      if (s.empty()) {
        out.group_by.push_back(GetField(group));
        AddProject(w.project, {group, false});
      } else {
        std::string col = GetField(StripDollar(s));
        out.group_by.push_back(col);
        AddProject(w.project, {col + " AS " + GetField(group), true});
      }
      continue;
    }
    if (!def.is_object()) continue;
    for (auto it = def.begin(); it != def.end(); ++it) {
      const std::string& op = it.key();
      const nlohmann::json& arg = it.value();
      std::string column, fmt;
      if (IsDatePart(op)) {
        if (worksheet || !arg.is_string()) continue;
        column = StripDollar(arg.get_ref<const std::string&>());
        fmt = TimeFormat(op, worksheet);
      } else if (op == "$dateToString") {
        if (!arg.is_object()) continue;
        GroupDateToString g;
        auto text = json::MarshalDynamic(arg);
        if (!text.ok() || json::Unmarshal(*text, g)) continue;
        column = StripDollar(g.Date);
        fmt = TimeFormat(g.Format, worksheet);
      } else {
        continue;
      }
      if (fmt.empty() || column.empty()) continue;
      std::string col = GetField(column), alias = GetField(group);
      std::string expr;
      if (d_.Name() == "postgres") {
        expr = "to_char(" + col + (worksheet ? "::DATE" : "") + ",'" + fmt + "') AS " + alias;
      } else if (d_.Name() == "mysql") {
        expr = "DATE_FORMAT(" + col + ",'" + fmt + "') AS " + alias;
      } else {
        expr = "strftime('" + fmt + "'," + col + ") AS " + alias;
      }
      out.group_by.push_back(alias);
      AddProject(w.project, {expr, true});
      if (!worksheet && w.q.Sort.empty()) w.q.Sort[group] = 1;
    }
  }
  // A grouped row holds its groups and aggregates alone: a column of one of its members
  // beside them is refused by PostgreSQL and filled from any member by the others.
  std::erase_if(w.project, [&](const ProjectKey& k) {
    return !k.expr && std::find(out.group_by.begin(), out.group_by.end(), GetField(k.text)) == out.group_by.end();
  });
  auto check = [&](const SortMap& m) -> Error {
    for (const auto& [k, v] : m) {
      if (std::find(names.begin(), names.end(), k) == names.end()) return ErrNotGrouped(k);
    }
    return {};
  };
  VELQOR_RETURN_IF_ERROR(check(w.q.Sort));
  for (const auto& m : w.q.Sorts) VELQOR_RETURN_IF_ERROR(check(m));
  return {};
}

Error QueryTranslator::CheckNames(const WorkingQuery& w) const {
  auto names = [](const JsonMap& m, std::string_view part) -> Error {
    for (const auto& [k, v] : m) {
      if (HasNul(k) || HoldsNul(v)) return ErrNulInQuery(part);
      if (k.find('.') != std::string::npos) return ErrDottedName(part, k);
    }
    return {};
  };
  // Column arguments ("$price", {"date": "$time"}) name columns as keys do.
  std::function<Error(const nlohmann::json&, std::string_view)> args =
      [&](const nlohmann::json& v, std::string_view part) -> Error {
    if (v.is_string() && v.get_ref<const std::string&>().find('.') != std::string::npos) {
      return ErrDottedName(part, v.get_ref<const std::string&>());
    }
    if (v.is_object()) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (it.key() != "format") VELQOR_RETURN_IF_ERROR(args(it.value(), part));
      }
    }
    return {};
  };
  VELQOR_RETURN_IF_ERROR(names(w.q.GroupBy, "groupBy"));
  VELQOR_RETURN_IF_ERROR(names(w.q.GroupFields, "groupFields"));
  VELQOR_RETURN_IF_ERROR(names(w.q.Distinct, "distinct"));
  for (const auto& [k, v] : w.q.GroupBy) VELQOR_RETURN_IF_ERROR(args(v, "groupBy"));
  for (const auto& [k, v] : w.q.GroupFields) VELQOR_RETURN_IF_ERROR(args(v, "groupFields"));
  for (const auto& [k, v] : w.q.Project) {
    if (HasNul(k)) return ErrNulInQuery("project");
  }
  auto sort = [&](const SortMap& m) -> Error {
    for (const auto& [k, v] : m) {
      if (HasNul(k)) return ErrNulInQuery("sort");
      if (k.find('.') != std::string::npos) return ErrDottedName("sort", k);
    }
    return {};
  };
  VELQOR_RETURN_IF_ERROR(sort(w.q.Sort));
  for (const auto& m : w.q.Sorts) VELQOR_RETURN_IF_ERROR(sort(m));
  return {};
}

Error QueryTranslator::FilterScope(WorkingQuery& w, FilterParts& out,
                                   const ExcelColNameTypeExtMap* worksheet) const {
  VELQOR_RETURN_IF_ERROR(CheckNames(w));
  if (!w.q.Filter.empty()) {
    VELQOR_RETURN_IF_ERROR(QueryFilter(w.q.Filter, out.where, worksheet));
  }
  if (!w.q.GroupFields.empty()) GroupFields(w);
  if (!w.q.GroupBy.empty()) VELQOR_RETURN_IF_ERROR(GroupBy(w, out, worksheet != nullptr));
  return {};
}

// ------------------------------------------------------------------ statements

Sql QueryTranslator::Where(const std::vector<Sql>& conds) {
  if (conds.empty()) return Sql();
  Sql s(" WHERE ");
  s.Append(Sql::Join(conds, " AND "));
  return s;
}

namespace {

std::string SelectList(const QueryTranslator& t, const std::vector<ProjectKey>& keys) {
  std::string out;
  for (const auto& k : keys) {
    if (!out.empty()) out += ",";
    out += k.expr ? k.text : t.GetField(k.text);
  }
  return out;
}

std::string DistinctList(const QueryTranslator& t, const JsonMap& distinct) {
  std::string out;
  for (const auto& [k, v] : distinct) {
    if (!out.empty()) out += ",";
    out += t.GetField(k);
  }
  return out;
}

std::string GroupByText(const std::vector<std::string>& g) {
  if (g.empty()) return "";
  std::string out = " GROUP BY ";
  for (size_t i = 0; i < g.size(); ++i) out += (i ? "," : "") + g[i];
  return out;
}

}  // namespace

Sql QueryTranslator::Select(std::string_view table, const WorkingQuery& w, const FilterParts& f,
                            bool distinct) const {
  Sql s("SELECT ");
  if (distinct && !w.q.Distinct.empty()) {
    s.Text("DISTINCT ").Text(DistinctList(*this, w.q.Distinct));
  } else if (!w.project.empty()) {
    s.Text(SelectList(*this, w.project));
  } else {
    s.Text("*");
  }
  s.Text(" FROM ").Text(table);
  s.Append(Where(f.where));
  s.Text(GroupByText(f.group_by));
  std::vector<std::string> order, sorted;
  // NULL is below every value on every store: first going up, last going down (PostgreSQL's
  // own rule is the other way round).
  const bool pg = d_.Name() == "postgres";
  auto add = [&](const SortMap& m) {
    for (const auto& [k, v] : m) {
      if (v != 1 && v != -1) continue;
      std::string col = GetField(k);
      if (std::find(sorted.begin(), sorted.end(), col) != sorted.end()) continue;
      sorted.push_back(col);
      if (v == 1) order.push_back(col + " asc" + (pg ? " NULLS FIRST" : ""));
      else order.push_back(col + " desc" + (pg ? " NULLS LAST" : ""));
    }
  };
  add(w.q.Sort);
  for (const auto& m : w.q.Sorts) add(m);
  // Rows of equal sort values in the key's order, so that pages of one sort partition its rows.
  if (!order.empty() && f.group_by.empty() && !(distinct && !w.q.Distinct.empty()) && columns_) {
    for (size_t p : columns_->primary) {
      std::string col = GetField(columns_->columns[p].name);
      if (std::find(sorted.begin(), sorted.end(), col) == sorted.end()) order.push_back(col + " asc");
    }
  }
  for (size_t i = 0; i < order.size(); ++i) s.Text(i ? "," : " ORDER BY ").Text(order[i]);
  const auto& skip = w.q.Skip;
  const auto& limit = w.q.Limit;
  // A negative skip passes over no row; it never lifts the limit.
  if (limit && *limit >= 0) {
    s.Text(" LIMIT " + std::to_string(*limit));
    if (skip && *skip > 0) s.Text(" OFFSET " + std::to_string(*skip));
  }
  return s;
}

Sql QueryTranslator::Count(std::string_view table, const WorkingQuery& w, const FilterParts& f,
                           bool distinct) const {
  if ((distinct && !w.q.Distinct.empty()) || !f.group_by.empty()) {
    // Count the distinct rows or the groups through a derived table.
    Sql inner("SELECT ");
    if (distinct && !w.q.Distinct.empty()) {
      inner.Text("DISTINCT ").Text(DistinctList(*this, w.q.Distinct));
    } else if (!w.project.empty()) {
      inner.Text(SelectList(*this, w.project));
    } else {
      std::string cols;
      for (const auto& g : f.group_by) cols += (cols.empty() ? "" : ",") + g;
      inner.Text(cols);
    }
    inner.Text(" FROM ").Text(table);
    inner.Append(Where(f.where));
    inner.Text(GroupByText(f.group_by));
    Sql s("SELECT count(*) FROM (");
    s.Append(inner).Text(") AS ").Text(d_.Quote("counted"));
    return s;
  }
  Sql s("SELECT count(*) FROM ");
  s.Text(table);
  s.Append(Where(f.where));
  return s;
}

}  // namespace velqor::service::reldb
