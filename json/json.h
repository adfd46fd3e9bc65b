// The JSON codec of the platform: Marshal and Unmarshal behave as the platform's other
// services expect their documents.
//
// Encoding: compact; record members in declaration order, map keys ascending; <, >, & written
// as \u003c, \u003e, \u0026 and U+2028/U+2029 escaped; numbers in the shortest text that reads
// back the same (1 not 1.0, 1e+21, 1e-7); NaN and infinities fail; invalid UTF-8 becomes
// U+FFFD; an absent optional, pointer or dynamic null as null; omit-empty per member.
// std::vector encodes as a list ([] when empty); use std::optional<std::vector<T>> where an
// absent list must read null.
//
// Decoding: a member's exact key first, else a key equal but for letter case; a later
// duplicate wins; unknown keys are ignored; null leaves a plain member unchanged and clears
// optionals, pointers, lists and maps; numbers into a dynamic value are doubles; a value of the
// wrong type fails with a clear message while the other members are still filled.
#pragma once

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/error.h"
#include "errors/text.h"
#include "json/reader.h"
#include "json/record.h"

namespace velqor::json {

// Raw JSON text kept as it is (the platform's raw message): written unchanged, read as the
// exact text of the value, except that bytes which are not UTF-8 (0xff, an encoded
// surrogate) each become U+FFFD, as in every other text the codec reads: raw text is stored
// and sent on, and neither a store's text column nor a JSON reader takes such bytes.
struct Raw {
  std::string text;
  bool empty() const { return text.empty(); }
  friend bool operator==(const Raw& a, const Raw& b) { return a.text == b.text; }
};

using TimePoint = std::chrono::system_clock::time_point;

// A time point in the local zone: the calendar fields of its whole second (rounded down, so
// times before 1970 too) and the nanoseconds past that second.
struct LocalClock {
  struct tm tm;
  int64_t nanos;
};
LocalClock SplitLocal(TimePoint t);

// Time texts in RFC 3339 with nanoseconds, in the local zone ("Z" for offset 0).
std::string FormatRFC3339Nano(TimePoint t);
// Reads RFC 3339 (fraction optional); false when the text is not of that form.
bool ParseRFC3339(std::string_view s, TimePoint& out);

// Custom codecs: specialise Codec<T> with
//   static void Encode(Encoder&, const T&);
//   static void Decode(Reader&, T&, DecodeState&);
//   static bool Empty(const T&);          (optional; for omit-empty)
template <class T, class = void>
struct Codec;

class Encoder {
 public:
  std::string out;
  Error err;

  void Null() { out += "null"; }
  void Bool(bool b) { out += b ? "true" : "false"; }
  template <class I>
  void Int(I v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }
  void Double(double v);
  void Float(float v);
  void String(std::string_view s);
  void Raw(std::string_view s) { out += s; }
  void Dynamic(const nlohmann::json& j);
  void Fail(Error e) {
    if (!err) err = std::move(e);
  }
};

// Escapes s the platform's way and appends it with quotes.
void AppendQuoted(std::string& out, std::string_view s);

// Standard Base64 with padding, the JSON form of a byte string (json::Bytes members). Decoding
// fails on anything else.
std::string EncodeBase64(std::string_view bytes);
bool DecodeBase64(std::string_view text, std::string& out);

// s with every byte that does not begin a valid UTF-8 sequence (a stray byte, a truncated
// sequence, an encoded surrogate or an overlong form) replaced by U+FFFD.
std::string ValidUTF8(std::string_view s);

class DecodeState {
 public:
  // The first type fault, kept while decoding goes on.
  Error err;
  // Names for messages: the record and the dotted member path being decoded.
  std::string_view record;
  std::string path;

  void TypeError(std::string_view value_kind, std::string_view type_name);
};

template <class T>
std::string TypeName();

namespace detail {

inline std::string_view KindOf(char c) {
  switch (c) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

// Skips a value of the wrong kind and records the fault.
inline void Mismatch(Reader& r, DecodeState& st, std::string_view type_name) {
  char c = r.Peek();
  st.TypeError(KindOf(c), type_name);
  r.Skip();
}

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsSmartPtr<std::unique_ptr<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct IsStringMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

template <class T, class = void>
struct HasCodec : std::false_type {};
template <class T>
struct HasCodec<T, std::void_t<decltype(Codec<T>::Encode)>> : std::true_type {};

template <class T, class = void>
struct HasCodecEmpty : std::false_type {};
template <class T>
struct HasCodecEmpty<T, std::void_t<decltype(Codec<T>::Empty)>> : std::true_type {};

}  // namespace detail

template <class T>
void EncodeValue(Encoder& e, const T& v);
template <class T>
void DecodeValue(Reader& r, T& v, DecodeState& st);

// Whether a member counts as empty for omit-empty.
template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v.is_null();
  } else if constexpr (std::is_same_v<T, Raw>) {
    return v.text.empty();
  } else if constexpr (detail::IsVector<T>::value || detail::IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (detail::IsOptional<T>::value || detail::IsSmartPtr<T>::value) {
    return !v;
  } else if constexpr (detail::HasCodecEmpty<T>::value) {
    return Codec<T>::Empty(v);
  } else {
    return false;  // records and times are never empty
  }
}

namespace detail {

template <class T>
void EncodeRecordMembers(Encoder& e, const T& v, bool& first);

template <class T>
const std::vector<std::string>& KeyPrefixes() {
  static const std::vector<std::string> prefixes = [] {
    std::vector<std::string> p;
    VisitFields<T>([&](const auto& fd) {
      std::string s;
      AppendQuoted(s, fd.key);
      s += ':';
      p.push_back(std::move(s));
    });
    return p;
  }();
  return prefixes;
}

template <class T>
void EncodeRecordMembers(Encoder& e, const T& v, bool& first) {
  const auto& prefixes = KeyPrefixes<T>();
  size_t i = 0;
  VisitFields<T>([&](const auto& fd) {
    const std::string& prefix = prefixes[i++];
    if (fd.Has(kSkipJSON) || fd.key == "-") return;
    const auto& m = fd.Get(v);
    using M = std::decay_t<decltype(m)>;
    if constexpr (kIsRecord<M>) {
      if (fd.Has(kInline)) {
        EncodeRecordMembers(e, m, first);
        return;
      }
    }
    if (fd.Has(kOmitEmpty) && IsEmptyValue(m)) return;
    if (!first) e.out += ',';
    first = false;
    e.out += prefix;
    if constexpr (std::is_arithmetic_v<M>) {
      if (fd.Has(kAsString)) {
        e.out += '"';
        EncodeValue(e, m);
        e.out += '"';
        return;
      }
    }
    if constexpr (std::is_same_v<M, std::string>) {
      if (fd.Has(kBytes)) {
        if (m.empty()) e.Null(); else e.Raw('"' + EncodeBase64(m) + '"');
        return;
      }
    }
    EncodeValue(e, m);
  });
}

// Decoding tables: per record type, one entry per JSON key, own members before inline ones.
template <class T>
struct MemberEntry {
  std::string_view key;
  void (*decode)(Reader&, T&, DecodeState&, const void* extra, std::string_view key);
  const void* extra;
};

template <class T, class FD>
struct MemberDecoder {
  static void Run(Reader& r, T& obj, DecodeState& st, const void* extra, std::string_view) {
    const FD& fd = *static_cast<const FD*>(extra);
    auto& m = fd.Get(obj);
    using M = std::decay_t<decltype(m)>;
    size_t saved = st.path.size();
    if (!st.path.empty()) st.path += '.';
    st.path += fd.key;
    if constexpr (std::is_arithmetic_v<M> && !std::is_same_v<M, bool>) {
      if (fd.Has(kAsString) && r.Peek() == '"') {
        std::string text;
        if (r.ReadString(text)) {
          Reader inner(text);
          DecodeValue(inner, m, st);
          if (inner.failed() || !inner.Finish()) {
            st.TypeError("string", TypeName<M>());
          }
        }
        st.path.resize(saved);
        return;
      }
    }
    if constexpr (std::is_same_v<M, std::string>) {
      if (fd.Has(kBytes) && r.Peek() == '"') {
        std::string text;
        if (r.ReadString(text) && !DecodeBase64(text, m) && !st.err) {
          st.err = errors::New("illegal base64 data in " + st.path);
        }
        st.path.resize(saved);
        return;
      }
    }
    DecodeValue(r, m, st);
    st.path.resize(saved);
  }
};

template <class T>
void CollectEntries(std::vector<MemberEntry<T>>& own, std::vector<MemberEntry<T>>& inl);

template <class T, class Inner, class FD>
struct InlineDecoder {
  // Decodes into an inline member's own member, found by the entry's key.
  static void Run(Reader& r, T& obj, DecodeState& st, const void* extra, std::string_view key);
};

template <class T>
struct FieldTable {
  std::vector<MemberEntry<T>> entries;
};

template <class T>
const FieldTable<T>& Table();

template <class T>
void CollectEntries(std::vector<MemberEntry<T>>& own, std::vector<MemberEntry<T>>& inl) {
  // The field descriptors live in a static tuple so the table can point at them.
  static constexpr auto fields = T::VelqorFields();
  std::apply(
      [&](const auto&... fd) {
        auto add = [&](const auto& f) {
          using FD = std::decay_t<decltype(f)>;
          using M = typename FD::member_type;
          if (f.Has(kSkipJSON) || f.key == "-") return;
          if constexpr (kIsRecord<M>) {
            if (f.Has(kInline)) {
              const auto& subs = Table<M>().entries;
              for (size_t k = 0; k < subs.size(); ++k) {
                inl.push_back({subs[k].key, &InlineDecoder<T, M, FD>::Run, &f});
              }
              return;
            }
          }
          own.push_back({f.key, &MemberDecoder<T, FD>::Run, &f});
        };
        (add(fd), ...);
      },
      fields);
}

template <class T, class Inner, class FD>
void InlineDecoder<T, Inner, FD>::Run(Reader& r, T& obj, DecodeState& st, const void* extra,
                                      std::string_view key) {
  // extra points at the inline member's descriptor; the entry's key names the inner member.
  const FD& fd = *static_cast<const FD*>(extra);
  Inner& inner = fd.Get(obj);
  for (const auto& e : Table<Inner>().entries) {
    if (e.key == key) {
      e.decode(r, inner, st, e.extra, key);
      return;
    }
  }
  r.Skip();
}

template <class T>
const FieldTable<T>& Table() {
  static const FieldTable<T> table = [] {
    FieldTable<T> t;
    std::vector<MemberEntry<T>> own, inl;
    CollectEntries<T>(own, inl);
    t.entries = own;
    for (auto& e : inl) {
      bool shadowed = false;
      for (auto& o : own) shadowed |= o.key == e.key;
      if (!shadowed) t.entries.push_back(e);
    }
    return t;
  }();
  return table;
}

template <class T>
void DecodeRecord(Reader& r, T& v, DecodeState& st) {
  const auto& entries = Table<T>().entries;
  std::string key;
  std::string_view saved_record = st.record;
  if (st.record.empty()) st.record = RecordName<T>();
  while (r.NextMember(key)) {
    const MemberEntry<T>* hit = nullptr;
    for (const auto& e : entries) {
      if (e.key == key) {
        hit = &e;
        break;
      }
    }
    if (!hit) {
      for (const auto& e : entries) {
        if (text::AsciiEqualFold(e.key, key)) {
          hit = &e;
          break;
        }
      }
    }
    if (!hit) {
      if (!r.Skip()) break;
      continue;
    }
    hit->decode(r, v, st, hit->extra, hit->key);
    if (r.failed()) break;
  }
  st.record = saved_record;
}

template <class I>
void DecodeInteger(Reader& r, I& v, DecodeState& st) {
  std::string_view lit;
  if (!r.ReadNumber(lit)) return;
  I out{};
  auto res = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  if (res.ec != std::errc() || res.ptr != lit.data() + lit.size()) {
    st.TypeError("number " + std::string(lit), TypeName<I>());
    return;
  }
  v = out;
}

}  // namespace detail

template <class T>
void EncodeValue(Encoder& e, const T& v) {
  if constexpr (detail::HasCodec<T>::value) {
    Codec<T>::Encode(e, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    e.Bool(v);
  } else if constexpr (std::is_enum_v<T>) {
    e.Int(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_same_v<T, float>) {
    e.Float(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    e.Double(static_cast<double>(v));
  } else if constexpr (std::is_integral_v<T>) {
    e.Int(v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    e.String(v);
  } else if constexpr (std::is_same_v<T, const char*>) {
    if (v) e.String(v); else e.Null();
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    e.Dynamic(v);
  } else if constexpr (std::is_same_v<T, Raw>) {
    if (v.text.empty()) e.Null(); else e.Raw(v.text);
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    e.String(FormatRFC3339Nano(v));
  } else if constexpr (detail::IsOptional<T>::value || detail::IsSmartPtr<T>::value) {
    if (v) EncodeValue(e, *v); else e.Null();
  } else if constexpr (detail::IsVector<T>::value) {
    e.out += '[';
    bool first = true;
    for (const auto& x : v) {
      if (!first) e.out += ',';
      first = false;
      EncodeValue(e, x);
    }
    e.out += ']';
  } else if constexpr (detail::IsStringMap<T>::value) {
    e.out += '{';
    bool first = true;
    auto put = [&](const std::string& k, const auto& x) {
      if (!first) e.out += ',';
      first = false;
      AppendQuoted(e.out, k);
      e.out += ':';
      EncodeValue(e, x);
    };
    if constexpr (std::is_same_v<T, std::map<std::string, typename T::mapped_type>>) {
      for (const auto& [k, x] : v) put(k, x);
    } else {
      std::vector<const typename T::value_type*> items;
      items.reserve(v.size());
      for (const auto& kv : v) items.push_back(&kv);
      std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
      for (auto* kv : items) put(kv->first, kv->second);
    }
    e.out += '}';
  } else if constexpr (kIsRecord<T>) {
    e.out += '{';
    bool first = true;
    detail::EncodeRecordMembers(e, v, first);
    e.out += '}';
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

template <class T>
void DecodeValue(Reader& r, T& v, DecodeState& st) {
  char c = r.Peek();
  if (c == 0) {
    r.Fail("unexpected end of JSON input");
    return;
  }
  if constexpr (detail::HasCodec<T>::value) {
    Codec<T>::Decode(r, v, st);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    r.ReadDynamic(v);
  } else if constexpr (std::is_same_v<T, Raw>) {
    size_t start = r.pos();
    r.Peek();
    start = r.pos();
    if (r.Skip()) v.text = ValidUTF8(r.text().substr(start, r.pos() - start));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (c == 'n') {
      r.ReadNull();
      v.reset();
      return;
    }
    if (!v) v.emplace();
    DecodeValue(r, *v, st);
  } else if constexpr (detail::IsSmartPtr<T>::value) {
    if (c == 'n') {
      r.ReadNull();
      v.reset();
      return;
    }
    using E = typename T::element_type;
    if (!v) {
      if constexpr (std::is_same_v<T, std::shared_ptr<E>>) v = std::make_shared<E>();
      else v = std::make_unique<E>();
    }
    DecodeValue(r, *v, st);
  } else {
    if (c == 'n') {
      r.ReadNull();
      if constexpr (detail::IsVector<T>::value || detail::IsStringMap<T>::value) v.clear();
      return;
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (c != 't' && c != 'f') return detail::Mismatch(r, st, "bool");
      r.ReadBool(v);
    } else if constexpr (std::is_enum_v<T>) {
      if (c != '-' && (c < '0' || c > '9')) return detail::Mismatch(r, st, TypeName<T>());
      std::underlying_type_t<T> u{};
      detail::DecodeInteger(r, u, st);
      v = static_cast<T>(u);
    } else if constexpr (std::is_integral_v<T>) {
      if (c != '-' && (c < '0' || c > '9')) return detail::Mismatch(r, st, TypeName<T>());
      detail::DecodeInteger(r, v, st);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (c != '-' && (c < '0' || c > '9')) return detail::Mismatch(r, st, TypeName<T>());
      std::string_view lit;
      if (!r.ReadNumber(lit)) return;
      T out{};
      auto res = std::from_chars(lit.data(), lit.data() + lit.size(), out);
      if (res.ec != std::errc()) {
        st.TypeError("number " + std::string(lit), TypeName<T>());
        return;
      }
      v = out;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (c != '"') return detail::Mismatch(r, st, "string");
      r.ReadString(v);
    } else if constexpr (std::is_same_v<T, TimePoint>) {
      if (c != '"') return detail::Mismatch(r, st, "time.Time");
      std::string s;
      if (!r.ReadString(s)) return;
      TimePoint t;
      if (!ParseRFC3339(s, t)) {
        if (!st.err) st.err = errors::New("parsing time \"" + s + "\" as \"2006-01-02T15:04:05Z07:00\": cannot parse");
        return;
      }
      v = t;
    } else if constexpr (detail::IsVector<T>::value) {
      if (c != '[') return detail::Mismatch(r, st, TypeName<T>());
      if (!r.BeginArray()) return;
      v.clear();
      while (r.NextElement()) {
        v.emplace_back();
        DecodeValue(r, v.back(), st);
        if (r.failed()) return;
      }
    } else if constexpr (detail::IsStringMap<T>::value) {
      if (c != '{') return detail::Mismatch(r, st, TypeName<T>());
      if (!r.BeginObject()) return;
      std::string key;
      while (r.NextMember(key)) {
        DecodeValue(r, v[key], st);
        if (r.failed()) return;
      }
    } else if constexpr (kIsRecord<T>) {
      if (c != '{') return detail::Mismatch(r, st, TypeName<T>());
      if (!r.BeginObject()) return;
      detail::DecodeRecord(r, v, st);
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON form");
    }
  }
}

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, float>) return "float32";
  else if constexpr (std::is_floating_point_v<T>) return "float64";
  else if constexpr (std::is_enum_v<T>) return TypeName<std::underlying_type_t<T>>();
  else if constexpr (std::is_integral_v<T>) {
    std::string n = std::is_signed_v<T> ? "int" : "uint";
    if constexpr (sizeof(T) == 1) return n + "8";
    else if constexpr (sizeof(T) == 2) return n + "16";
    else if constexpr (sizeof(T) == 4) return n + "32";
    else return n + "64";
  } else if constexpr (std::is_same_v<T, nlohmann::json>) return "interface {}";
  else if constexpr (detail::IsVector<T>::value) return "[]" + TypeName<typename T::value_type>();
  else if constexpr (detail::IsStringMap<T>::value) return "map[string]" + TypeName<typename T::mapped_type>();
  else if constexpr (detail::IsOptional<T>::value) return "*" + TypeName<typename T::value_type>();
  else if constexpr (detail::IsSmartPtr<T>::value) return "*" + TypeName<typename T::element_type>();
  else if constexpr (kIsRecord<T>) return std::string(RecordName<T>());
  else return "value";
}

// Marshal: the value's JSON text, or an error for values without a JSON form (NaN, infinity).
template <class T>
Result<std::string> Marshal(const T& v) {
  Encoder e;
  EncodeValue(e, v);
  if (e.err) return e.err;
  return std::move(e.out);
}

// Unmarshal into target. On a type fault the other members are still filled and the first
// fault is returned.
template <class T>
Error Unmarshal(std::string_view text, T& target) {
  Reader r(text);
  if (r.Peek() == 0) return errors::New("unexpected end of JSON input");
  DecodeState st;
  DecodeValue(r, target, st);
  if (r.failed() || !r.Finish()) return errors::New(r.error());
  return st.err;
}

// Re-indents compact or loose JSON text, one member per line, as the platform's indenter.
std::string Indent(std::string_view text, std::string_view prefix, std::string_view indent);

// Marshal with indentation.
template <class T>
Result<std::string> MarshalIndent(const T& v, std::string_view prefix, std::string_view indent) {
  auto r = Marshal(v);
  VELQOR_RETURN_IF_ERROR(r);
  return Indent(*r, prefix, indent);
}

// Marshal a dynamic value (never fails but for NaN/infinity inside it).
Result<std::string> MarshalDynamic(const nlohmann::json& j);

// A dynamic value from text; numbers become doubles.
Result<nlohmann::json> ParseDynamic(std::string_view text);

}  // namespace velqor::json
