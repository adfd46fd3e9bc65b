/*
 * Turns JSON values into plain texts and replaces substrings. The list conversion runs each
 * element through the scalar one and then decides whether an empty result stays. The replacement
 * stands apart and builds its result in a second string.
 */
#include "service/util/formatx/formatx.h"

namespace velqor::service::util::formatx {

std::string InterfaceTypeToString(const nlohmann::json& t) {
  switch (t.type()) {
    case nlohmann::json::value_t::boolean:
      return t.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
      return std::to_string(t.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(t.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return FormatFloat(t.get<double>(), 'f', -1);
    case nlohmann::json::value_t::string:
      return t.get<std::string>();
    default:
      return "";
  }
}

std::vector<std::string> InterfaceListToStringList(const nlohmann::json& params) {
  std::vector<std::string> out;
  if (!params.is_array()) return out;
  for (const auto& p : params) {
    // Tested first because the conversion gives "" for null and for lists too, and those must be
    // dropped.
    if (p.is_string() && p.get_ref<const std::string&>().empty()) {
      out.emplace_back();
      continue;
    }
    std::string s = InterfaceTypeToString(p);
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

bool ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position without moving forward, so the loop below would
  // never end.
  if (from.empty()) return false;
  size_t pos = s.find(from);
  if (pos == std::string::npos) return false;
  std::string out;
  out.reserve(s.size());
  size_t done = 0;
  // With "aaa", "aa" and "b", the match at 0 sets done to 2, nothing more is found, and the rest
  // "a" gives "ba".
  for (; pos != std::string::npos; pos = s.find(from, done)) {
    out.append(s, done, pos - done);
    out.append(to);
    done = pos + from.size();
  }
  out.append(s, done, std::string::npos);
  s = std::move(out);
  return true;
}

}  // namespace velqor::service::util::formatx
