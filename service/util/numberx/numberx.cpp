#include "service/util/numberx/numberx.h"

namespace velqor::service::util::numberx {

namespace detail {
Error EmptyValue() { return errors::New(std::string(kEmptyValue)); }
Error NotANumber() { return errors::New(std::string(kNotANumber)); }
}  // namespace detail

Result<double> GetFloatNumber(const nlohmann::json& data) {
  switch (data.type()) {
    case nlohmann::json::value_t::null:
      return detail::EmptyValue();
    case nlohmann::json::value_t::number_integer:
      return static_cast<double>(data.get<int64_t>());
    case nlohmann::json::value_t::number_float:
      return data.get<double>();
    default:
      return detail::NotANumber();
  }
}

std::string GetNumberExp(std::string_view data) {
  auto digit = [&](size_t i) { return i < data.size() && data[i] >= '0' && data[i] <= '9'; };
  for (size_t i = 0; i < data.size(); ++i) {
    size_t start = i;
    if (data[i] == '-') {
      if (!digit(i + 1)) continue;
      ++i;
    } else if (!digit(i)) {
      continue;
    }
    size_t end = i;
    while (digit(end)) ++end;
    if (end < data.size() && data[end] == '.' && digit(end + 1)) {
      ++end;
      while (digit(end)) ++end;
    }
    return std::string(data.substr(start, end - start));
  }
  return "";
}

}  // namespace velqor::service::util::numberx
