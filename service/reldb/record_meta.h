// The relational view of a record type, read once from its VELQOR_FIELDS declaration: one
// column per stored member, with its kind, width, settings, comment and index memberships,
// and type-erased accessors that move a member's value to and from a database Value.
//
// Member types: text, integers, floating point, bool, enums, json::TimePoint, json::Time, std::optional of
// these (NULL when unset), nlohmann::json and json::Raw (JSON columns), and any other type
// with a JSON form (stored as JSON text). json::Inline records add their columns in place;
// json::SkipColumn members are not stored. A member without json::Column is stored under its
// own member name.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/error.h"
#include "json/json.h"
#include "json/record.h"
#include "json/time.h"
#include "service/reldb/value.h"

namespace velqor::service::reldb {

enum class ColumnKind { kText, kInt, kFloat, kBool, kTime, kJson };

struct IndexRef {
  std::string name;
  bool desc = false;
  int priority = 0;
};

struct ColumnMeta {
  std::string name;    // column name
  std::string member;  // member name in code
  bool named = false;  // the declaration names the column explicitly
  ColumnKind kind = ColumnKind::kText;
  bool nullable = false;  // optional member: unset is NULL
  int size = 0;
  std::string type;  // column type given by the declaration
  std::string comment;
  std::string def;  // default expression
  uint32_t flags = 0;
  std::vector<IndexRef> indexes;
  std::function<Value(const void*)> get;
  std::function<Error(void*, const Value&)> set;
  std::function<bool(const void*)> is_zero;

  bool Has(uint32_t f) const { return (flags & f) != 0; }
};

struct RecordMeta {
  std::string name;
  std::vector<ColumnMeta> columns;
  std::vector<size_t> primary;  // positions in columns

  const ColumnMeta* Find(std::string_view column) const {
    for (const auto& c : columns) {
      if (c.name == column) return &c;
    }
    return nullptr;
  }
  // The column names that the declaration names explicitly, in member order. A name holding
  // ":" does not count (it could not be told apart from a further setting).
  std::vector<std::string> DeclaredColumns() const;
};

// The characters of a text key or indexed text column of no declared width: MySQL bounds such
// a column, since keys need a bounded length.
inline constexpr int kBoundedTextLength = 191;

// The characters a text column keeps on every store: its declared width, or kBoundedTextLength
// for a key or indexed text of no width and no declared type; 0 where no store bounds it.
int KeptLength(const ColumnMeta& c);
// Fails with the column's name when a text of the record is longer than its column keeps or
// holds a NUL byte, so that every store refuses it alike and before it is sent.
Error CheckStorableTexts(const RecordMeta& meta, const void* rec);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

Error ConvertError(std::string_view member, const Value& v, std::string_view want);
bool TextToBool(std::string_view s, bool& out);
bool TextToInt(std::string_view s, int64_t& out);
bool TextToFloat(std::string_view s, double& out);
std::vector<IndexRef> ParseIndexOption(std::string_view option, int priority);

// How one member type is stored.
template <class M, class = void>
struct ColumnCodec {
  // Any other type with a JSON form: a JSON column.
  static constexpr ColumnKind kKind = ColumnKind::kJson;
  static constexpr bool kNullable = false;
  static Value Get(const M& m) {
    auto text = json::Marshal(m);
    return text.ok() ? Value(*text) : Value();
  }
  static Error Set(M& m, const Value& v, std::string_view member) {
    if (v.is_null()) {
      m = M{};
      return Error();
    }
    if (v.kind() != Value::Kind::kText) return ConvertError(member, v, "JSON text");
    if (v.AsText().empty()) {
      m = M{};
      return Error();
    }
    return json::Unmarshal(v.AsText(), m);
  }
  static bool Zero(const M& m) { return json::IsEmptyValue(m); }
};

template <>
struct ColumnCodec<std::string> {
  static constexpr ColumnKind kKind = ColumnKind::kText;
  static constexpr bool kNullable = false;
  static Value Get(const std::string& m) { return Value(m); }
  static Error Set(std::string& m, const Value& v, std::string_view) {
    m = v.is_null() ? std::string() : v.ToText();
    return Error();
  }
  static bool Zero(const std::string& m) { return m.empty(); }
};

template <>
struct ColumnCodec<bool> {
  static constexpr ColumnKind kKind = ColumnKind::kBool;
  static constexpr bool kNullable = false;
  static Value Get(bool m) { return Value(m); }
  static Error Set(bool& m, const Value& v, std::string_view member) {
    switch (v.kind()) {
      case Value::Kind::kNull: m = false; return Error();
      case Value::Kind::kBool: m = v.AsBool(); return Error();
      case Value::Kind::kInt: m = v.AsInt() != 0; return Error();
      case Value::Kind::kFloat: m = v.AsFloat() != 0; return Error();
      case Value::Kind::kText:
        if (TextToBool(v.AsText(), m)) return Error();
        break;
      default: break;
    }
    return ConvertError(member, v, "bool");
  }
  static bool Zero(bool m) { return !m; }
};

template <class M>
struct ColumnCodec<M, std::enable_if_t<(std::is_integral_v<M> && !std::is_same_v<M, bool>) ||
                                       std::is_enum_v<M>>> {
  static constexpr ColumnKind kKind = ColumnKind::kInt;
  static constexpr bool kNullable = false;
  static Value Get(M m) { return Value(static_cast<int64_t>(m)); }
  static Error Set(M& m, const Value& v, std::string_view member) {
    int64_t i = 0;
    switch (v.kind()) {
      case Value::Kind::kNull: m = M{}; return Error();
      case Value::Kind::kBool: i = v.AsBool() ? 1 : 0; break;
      case Value::Kind::kInt: i = v.AsInt(); break;
      case Value::Kind::kFloat: i = static_cast<int64_t>(v.AsFloat()); break;
      case Value::Kind::kText:
        if (!TextToInt(v.AsText(), i)) return ConvertError(member, v, "integer");
        break;
      case Value::Kind::kTime:
        i = std::chrono::duration_cast<std::chrono::seconds>(v.AsTime().time_since_epoch()).count();
        break;
    }
    m = static_cast<M>(i);
    return Error();
  }
  static bool Zero(M m) { return m == M{}; }
};

template <class M>
struct ColumnCodec<M, std::enable_if_t<std::is_floating_point_v<M>>> {
  static constexpr ColumnKind kKind = ColumnKind::kFloat;
  static constexpr bool kNullable = false;
  static Value Get(M m) { return Value(static_cast<double>(m)); }
  static Error Set(M& m, const Value& v, std::string_view member) {
    double d = 0;
    switch (v.kind()) {
      case Value::Kind::kNull: m = 0; return Error();
      case Value::Kind::kBool: d = v.AsBool() ? 1 : 0; break;
      case Value::Kind::kInt: d = static_cast<double>(v.AsInt()); break;
      case Value::Kind::kFloat: d = v.AsFloat(); break;
      case Value::Kind::kText:
        if (!TextToFloat(v.AsText(), d)) return ConvertError(member, v, "number");
        break;
      default: return ConvertError(member, v, "number");
    }
    m = static_cast<M>(d);
    return Error();
  }
  static bool Zero(M m) { return m == 0; }
};

template <>
struct ColumnCodec<Time> {
  static constexpr ColumnKind kKind = ColumnKind::kTime;
  static constexpr bool kNullable = false;
  static Value Get(Time m) { return Value(m); }
  static Error Set(Time& m, const Value& v, std::string_view member) {
    switch (v.kind()) {
      case Value::Kind::kNull: m = Time{}; return Error();
      case Value::Kind::kTime: m = v.AsTime(); return Error();
      case Value::Kind::kText:
        if (ParseLocalTime(v.AsText(), m) || json::ParseRFC3339(v.AsText(), m)) return Error();
        break;
      case Value::Kind::kInt: m = Time(std::chrono::seconds(v.AsInt())); return Error();
      default: break;
    }
    return ConvertError(member, v, "time");
  }
  static bool Zero(Time m) { return m.time_since_epoch().count() == 0; }
};

// A time that keeps its offset stores its instant; one read back is a local time. The zero
// time is stored as NULL.
template <>
struct ColumnCodec<json::Time> {
  static constexpr ColumnKind kKind = ColumnKind::kTime;
  static constexpr bool kNullable = false;
  static Value Get(const json::Time& m) { return m.IsZero() ? Value() : Value(m.Instant()); }
  static Error Set(json::Time& m, const Value& v, std::string_view member) {
    if (v.is_null()) {
      m = json::Time();
      return Error();
    }
    Time t;
    VELQOR_RETURN_IF_ERROR(ColumnCodec<Time>::Set(t, v, member));
    m = json::Time(t);
    return Error();
  }
  static bool Zero(const json::Time& m) { return m.IsZero(); }
};

template <>
struct ColumnCodec<nlohmann::json> {
  static constexpr ColumnKind kKind = ColumnKind::kJson;
  static constexpr bool kNullable = true;
  static Value Get(const nlohmann::json& m) {
    if (m.is_null()) return Value();
    auto text = json::MarshalDynamic(m);
    return text.ok() ? Value(*text) : Value();
  }
  static Error Set(nlohmann::json& m, const Value& v, std::string_view) {
    if (v.is_null()) {
      m = nullptr;
      return Error();
    }
    if (v.kind() != Value::Kind::kText) {
      m = ToJson(v);
      return Error();
    }
    auto parsed = json::ParseDynamic(v.AsText());
    VELQOR_RETURN_IF_ERROR(parsed);
    m = std::move(*parsed);
    return Error();
  }
  static bool Zero(const nlohmann::json& m) { return m.is_null(); }
};

template <>
struct ColumnCodec<json::Raw> {
  static constexpr ColumnKind kKind = ColumnKind::kJson;
  static constexpr bool kNullable = true;
  static Value Get(const json::Raw& m) { return m.text.empty() ? Value() : Value(m.text); }
  static Error Set(json::Raw& m, const Value& v, std::string_view) {
    m.text = v.is_null() ? std::string() : v.ToText();
    return Error();
  }
  static bool Zero(const json::Raw& m) { return m.text.empty(); }
};

template <class X>
struct ColumnCodec<std::optional<X>> {
  static constexpr ColumnKind kKind = ColumnCodec<X>::kKind;
  static constexpr bool kNullable = true;
  static Value Get(const std::optional<X>& m) { return m ? ColumnCodec<X>::Get(*m) : Value(); }
  static Error Set(std::optional<X>& m, const Value& v, std::string_view member) {
    if (v.is_null()) {
      m.reset();
      return Error();
    }
    X x{};
    VELQOR_RETURN_IF_ERROR(ColumnCodec<X>::Set(x, v, member));
    m = std::move(x);
    return Error();
  }
  static bool Zero(const std::optional<X>& m) { return !m; }
};

template <class T>
void AppendColumns(std::vector<ColumnMeta>& out);

template <class T, class FD>
void AppendColumn(std::vector<ColumnMeta>& out, const FD& fd) {
  using M = typename FD::member_type;
  if (fd.Has(json::kSkipColumn)) return;
  auto ptr = fd.ptr;
  if constexpr (json::kIsRecord<M>) {
    if (fd.Has(json::kInline)) {
      std::vector<ColumnMeta> inner;
      AppendColumns<M>(inner);
      for (auto& c : inner) {
        auto g = c.get;
        auto s = c.set;
        auto z = c.is_zero;
        c.get = [ptr, g](const void* o) { return g(&(static_cast<const T*>(o)->*ptr)); };
        c.set = [ptr, s](void* o, const Value& v) { return s(&(static_cast<T*>(o)->*ptr), v); };
        c.is_zero = [ptr, z](const void* o) { return z(&(static_cast<const T*>(o)->*ptr)); };
        out.push_back(std::move(c));
      }
      return;
    }
  }
  using Codec = ColumnCodec<M>;
  ColumnMeta c;
  c.member = std::string(fd.name);
  c.named = !fd.opts.column.empty();
  c.name = c.named ? std::string(fd.opts.column) : c.member;
  c.kind = Codec::kKind;
  c.nullable = Codec::kNullable;
  c.size = fd.opts.size;
  c.type = std::string(fd.opts.type);
  c.comment = std::string(fd.opts.comment);
  c.def = std::string(fd.opts.def);
  c.flags = fd.opts.flags;
  c.indexes = ParseIndexOption(fd.opts.index, fd.opts.priority);
  std::string member = c.member;
  c.get = [ptr](const void* o) { return Codec::Get(static_cast<const T*>(o)->*ptr); };
  c.set = [ptr, member](void* o, const Value& v) {
    return Codec::Set(static_cast<T*>(o)->*ptr, v, member);
  };
  c.is_zero = [ptr](const void* o) { return Codec::Zero(static_cast<const T*>(o)->*ptr); };
  out.push_back(std::move(c));
}

template <class T>
void AppendColumns(std::vector<ColumnMeta>& out) {
  json::VisitFields<T>([&](const auto& fd) { AppendColumn<T>(out, fd); });
}

void FinishMeta(RecordMeta& m);

}  // namespace detail

// The relational view of record type T, built once.
template <class T>
const RecordMeta& MetaOf() {
  static const RecordMeta meta = [] {
    RecordMeta m;
    m.name = std::string(json::RecordName<T>());
    detail::AppendColumns<T>(m.columns);
    detail::FinishMeta(m);
    return m;
  }();
  return meta;
}

}  // namespace velqor::service::reldb
