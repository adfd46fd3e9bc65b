// Texts of dynamic values.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/format.h"

namespace velqor::service::util::formatx {

// The text of a scalar: "" for null, "true"/"false", integers in decimal, floats in plain
// decimal with the fewest digits that read back to the same double (never an exponent),
// texts unchanged; "" for lists, objects and anything else.
std::string InterfaceTypeToString(const nlohmann::json& t);

inline std::string InterfaceTypeToString(std::nullptr_t) { return ""; }

// The same for values built in code (a C string counts as text). Other pointers (references)
// and other kinds give "".
template <class T, class = std::enable_if_t<!std::is_same_v<T, nlohmann::json>>>
std::string InterfaceTypeToString(const T& t) {
  if constexpr (std::is_same_v<T, bool>) {
    return t ? "true" : "false";
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char>) {
    return std::to_string(t);
  } else if constexpr (std::is_floating_point_v<T>) {
    return FormatFloat(static_cast<double>(t), 'f', -1);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    if constexpr (std::is_pointer_v<T>) {  // an array is never null
      if (t == nullptr) return "";
    }
    return std::string(std::string_view(t));
  } else {
    return "";
  }
}

// Each element's text in order; an element that is the empty text stays as "", any other
// element whose text is empty (null, lists, objects) is left out. A non-list gives no texts.
std::vector<std::string> InterfaceListToStringList(const nlohmann::json& params);

// Replaces every occurrence of `from` in `s`, left to right and not overlapping, with `to`;
// true when there was one. One pass into a new text: replacing in place moves the rest of the
// text at each match, which for a body of caller-chosen matches costs the square of its size.
bool ReplaceAll(std::string& s, std::string_view from, std::string_view to);

}  // namespace velqor::service::util::formatx
