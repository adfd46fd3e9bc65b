// Decoding a key tree into a settings record, with the weak typing settings need: values from
// the environment are all text, so text is turned into the member's type where it must be.
//
//   member type        accepted
//   text               text; numbers (their text); booleans ("1"/"0")
//   integer, float     numbers (a fraction is cut off for integers); text of a number (decimal,
//                      or with 0x/0o/0b); booleans (1/0); empty text (0)
//   boolean            booleans; numbers (not 0); text 1 t T TRUE true True 0 f F FALSE false
//                      False, empty text (false)
//   Duration           text with units as "1m30s", "300ms", "1.5h" (service/util/timex/
//                      duration.h); a number counts nanoseconds
//   list               lists; text that is a JSON list (`["http://a","http://b"]`, as an
//                      environment value writes a list) as that list; other text split at
//                      commas (empty text: empty list); one other value as a list of one
//   map, record        maps
//   optional           as its value type; absent (or null) stays empty
//
// Record members are found by their member name, without regard to letter case. Members
// without a key, or whose value is null, keep their value; a list given replaces the member's
// list whole. The first value that does not fit fails the decode with its dotted path.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/error.h"
#include "errors/text.h"
#include "json/json.h"
#include "service/util/timex/duration.h"

namespace velqor::service::config {

// A span of time; in JSON a number of nanoseconds.
using Duration = std::chrono::nanoseconds;

namespace decode {

bool ParseInt(std::string_view text, int64_t& out);
bool ParseUint(std::string_view text, uint64_t& out);
bool ParseFloat(std::string_view text, double& out);
bool ParseBool(std::string_view text, bool& out);
std::string NumberText(const nlohmann::json& v);
std::string_view KindName(const nlohmann::json& v);
std::vector<std::string> SplitComma(const std::string& s);
// The list a text stands for: a JSON list when the text is one, else its comma-separated parts.
nlohmann::json ListText(const std::string& s);

struct State {
  std::string path;
  Error err;
  void Fail(std::string_view type, const nlohmann::json& v, std::string_view why);
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V, class C, class A>
struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
std::string TypeText() {
  if constexpr (IsOptional<T>::value) return TypeText<typename T::value_type>();
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, Duration>) return "duration";
  else if constexpr (std::is_floating_point_v<T>) return "float";
  else if constexpr (std::is_integral_v<T>) return std::is_signed_v<T> ? "int" : "uint";
  else if constexpr (IsVector<T>::value) return "list";
  else return "map";
}

template <class T>
void Value(const nlohmann::json& v, T& out, State& st);

template <class T>
void Record(const nlohmann::json& v, T& out, State& st) {
  if (!v.is_object()) return st.Fail(TypeText<T>(), v, "expected a map");
  json::VisitFields<T>([&](const auto& fd) {
    if (st.err) return;
    const nlohmann::json* hit = nullptr;
    for (const auto& [k, x] : v.items()) {
      if (text::AsciiEqualFold(k, fd.name)) {
        hit = &x;
        if (k == fd.name) break;
      }
    }
    if (!hit || hit->is_null()) return;
    size_t saved = st.path.size();
    if (!st.path.empty()) st.path += '.';
    st.path += fd.name;
    Value(*hit, fd.Get(out), st);
    if (!st.err) st.path.resize(saved);
  });
}

template <class T>
void Value(const nlohmann::json& v, T& out, State& st) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = v;
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type x = out.value_or(typename T::value_type{});
    Value(v, x, st);
    if (!st.err) out = std::move(x);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_boolean()) out = v.get<bool>();
    else if (v.is_number_integer() || v.is_number_unsigned()) out = v.get<int64_t>() != 0;
    else if (v.is_number_float()) out = v.get<double>() != 0;
    else if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      if (s.empty()) out = false;
      else if (!ParseBool(s, out)) st.Fail("bool", v, "invalid syntax");
    } else st.Fail("bool", v, "unsupported kind");
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) out = v.get<std::string>();
    else if (v.is_boolean()) out = v.get<bool>() ? "1" : "0";
    else if (v.is_number()) out = NumberText(v);
    else st.Fail("string", v, "unsupported kind");
  } else if constexpr (std::is_same_v<T, Duration>) {
    if (v.is_number_integer() || v.is_number_unsigned()) out = Duration(v.get<int64_t>());
    else if (v.is_number_float()) out = Duration(static_cast<int64_t>(v.get<double>()));
    else if (v.is_string()) {
      auto d = util::timex::ParseDuration(v.get_ref<const std::string&>());
      if (d.ok()) out = *d;
      else st.Fail("duration", v, "invalid duration");
    } else st.Fail("duration", v, "unsupported kind");
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = 0;
    if (v.is_number()) d = v.get<double>();
    else if (v.is_boolean()) d = v.get<bool>() ? 1 : 0;
    else if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      if (!s.empty() && !ParseFloat(s, d)) return st.Fail("float", v, "invalid syntax");
    } else return st.Fail("float", v, "unsupported kind");
    out = static_cast<T>(d);
  } else if constexpr (std::is_integral_v<T>) {
    constexpr bool kSigned = std::is_signed_v<T>;
    int64_t i = 0;
    uint64_t u = 0;
    bool neg = false;
    if (v.is_number_unsigned()) {
      u = v.get<uint64_t>();
    } else if (v.is_number_integer()) {
      i = v.get<int64_t>();
      neg = i < 0;
      u = static_cast<uint64_t>(i);
    } else if (v.is_number_float()) {
      double d = v.get<double>();
      if (d < -9.2e18 || d > 1.8e19) return st.Fail(TypeText<T>(), v, "value out of range");
      neg = d < 0;
      if (neg) i = static_cast<int64_t>(d), u = static_cast<uint64_t>(i);
      else u = static_cast<uint64_t>(d);
    } else if (v.is_boolean()) {
      u = v.get<bool>() ? 1 : 0;
    } else if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      if (!s.empty()) {
        if (!s.empty() && s[0] == '-') {
          if (!ParseInt(s, i)) return st.Fail(TypeText<T>(), v, "invalid syntax");
          neg = i < 0;
          u = static_cast<uint64_t>(i);
        } else if (!ParseUint(s, u)) {
          return st.Fail(TypeText<T>(), v, "invalid syntax");
        }
      }
    } else {
      return st.Fail(TypeText<T>(), v, "unsupported kind");
    }
    if (neg) {
      if constexpr (!kSigned) return st.Fail(TypeText<T>(), v, "value out of range");
      else if (static_cast<int64_t>(u) < static_cast<int64_t>(std::numeric_limits<T>::min()))
        return st.Fail(TypeText<T>(), v, "value out of range");
      out = static_cast<T>(static_cast<int64_t>(u));
    } else {
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return st.Fail(TypeText<T>(), v, "value out of range");
      out = static_cast<T>(u);
    }
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    T list;
    auto one = [&](const nlohmann::json& x, size_t idx) {
      E e{};
      size_t saved = st.path.size();
      st.path += '[';
      st.path += std::to_string(idx);
      st.path += ']';
      Value(x, e, st);
      if (!st.err) st.path.resize(saved);
      list.push_back(std::move(e));
    };
    if (v.is_array()) {
      for (size_t k = 0; k < v.size() && !st.err; ++k) one(v[k], k);
    } else if (v.is_string()) {
      const nlohmann::json parts = ListText(v.get_ref<const std::string&>());
      for (size_t k = 0; k < parts.size() && !st.err; ++k) one(parts[k], k);
    } else if (v.is_object()) {
      return st.Fail("list", v, "unsupported kind");
    } else {
      one(v, 0);
    }
    if (!st.err) out = std::move(list);
  } else if constexpr (IsMap<T>::value) {
    if (!v.is_object()) return st.Fail("map", v, "expected a map");
    for (const auto& [k, x] : v.items()) {
      if (x.is_null()) continue;
      size_t saved = st.path.size();
      st.path += '.';
      st.path += k;
      Value(x, out[k], st);
      if (st.err) return;
      st.path.resize(saved);
    }
  } else if constexpr (json::kIsRecord<T>) {
    Record(v, out, st);
  } else {
    static_assert(sizeof(T) == 0, "settings member of a type the decoder does not know");
  }
}

}  // namespace decode

// Decodes tree (a map) into rec; members the tree does not name keep their value.
template <class T>
Error DecodeTree(const nlohmann::json& tree, T& rec) {
  decode::State st;
  decode::Record(tree, rec, st);
  return st.err;
}

}  // namespace velqor::service::config

namespace velqor::json {

// Durations travel as whole nanoseconds, as the platform's other services write them.
template <>
struct Codec<std::chrono::nanoseconds> {
  static void Encode(Encoder& e, const std::chrono::nanoseconds& d) { e.Int(d.count()); }
  static void Decode(Reader& r, std::chrono::nanoseconds& d, DecodeState& st) {
    int64_t n = 0;
    DecodeValue(r, n, st);
    d = std::chrono::nanoseconds(n);
  }
  static bool Empty(const std::chrono::nanoseconds& d) { return d.count() == 0; }
};

}  // namespace velqor::json
