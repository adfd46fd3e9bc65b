// Numbers in dynamic values and in texts.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "errors/error.h"

namespace velqor::service::util::numberx {

inline constexpr std::string_view kEmptyValue = "该字段值为空";
inline constexpr std::string_view kNotANumber = "该字段不是数字";

// A number as a 64-bit float. Signed integers of every width and floats are numbers; null, or
// a pointer to nothing, fails with kEmptyValue; anything else (unsigned integers, booleans,
// texts, lists, objects) fails with kNotANumber. Dynamic values are read as json::ParseDynamic
// leaves them: numbers decoded from JSON are doubles, so a json holding an unsigned integer
// was put there by code and is no number.
Result<double> GetFloatNumber(const nlohmann::json& data);

namespace detail {
Error EmptyValue();
Error NotANumber();
template <class T>
inline constexpr bool kIsNumber =
    (std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool> &&
     !std::is_same_v<T, char>) ||
    std::is_floating_point_v<T>;
}  // namespace detail

inline Result<double> GetFloatNumber(std::nullptr_t) { return detail::EmptyValue(); }

// The same for values built in code; a pointer stands for a reference.
template <class T, class = std::enable_if_t<!std::is_same_v<T, nlohmann::json>>>
Result<double> GetFloatNumber(const T& data) {
  if constexpr (std::is_pointer_v<T>) {
    using P = std::remove_cv_t<std::remove_pointer_t<T>>;
    if constexpr (detail::kIsNumber<P>) {
      if (data == nullptr) return detail::EmptyValue();
      return static_cast<double>(*data);
    } else {
      return detail::NotANumber();
    }
  } else if constexpr (detail::kIsNumber<T>) {
    return static_cast<double>(data);
  } else {
    return detail::NotANumber();
  }
}

// The leftmost decimal number written in data: an optional "-", ASCII digits, and a "." with
// digits when they follow; "" when there is none.
std::string GetNumberExp(std::string_view data);

}  // namespace velqor::service::util::numberx
