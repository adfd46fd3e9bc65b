/*
 * Turns single JSON or text values into numbers, booleans, text and lists for the settings
 * decoder. The parsers return false instead of raising an error, and their callers pass the fault
 * to State::Fail, which builds the message from the path reached so far. ParseInt leans on
 * ParseUint for digits and base prefixes, and ListText falls back on SplitComma.
 */
#include "service/config/decode.h"

#include <charconv>
#include <cmath>

#include "errors/format.h"

namespace velqor::service::config {

namespace decode {

// The whole text must be consumed: "0x1F" gives 31, while "12x" returns false with 12 already
// written to out, so use out only after true. A leading zero alone keeps base ten, so "0123" is
// 123.
bool ParseUint(std::string_view s, uint64_t& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int base = 10;
  if (s.size() > 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') base = 16;
    else if (p == 'o' || p == 'O') base = 8;
    else if (p == 'b' || p == 'B') base = 2;
    if (base != 10) s.remove_prefix(2);
  }
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool ParseInt(std::string_view s, int64_t& out) {
  bool neg = !s.empty() && s[0] == '-';
  if (neg || (!s.empty() && s[0] == '+')) s.remove_prefix(1);
  // ParseUint takes a plus of its own, so without this check "-+5" would be read as -5.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) return false;
  uint64_t u;
  if (!ParseUint(s, u)) return false;
  if (neg) {
    // A negative magnitude may reach 2^63, one more than INT64_MAX. That value is mapped straight
    // to INT64_MIN, because it does not fit int64_t before it is negated.
    if (u > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    out = u == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(u);
  } else {
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(u);
  }
  return true;
}

bool ParseFloat(std::string_view s, double& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool ParseBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

std::string NumberText(const nlohmann::json& v) {
  // The library counts unsigned values as integers too, so this test comes first; otherwise values
  // above INT64_MAX would be printed through int64_t.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  double d = v.get<double>();
  // Whole floats below 1e15 are printed as integers, so 2500.0 becomes "2500".
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) {
    return std::to_string(static_cast<int64_t>(d));
  }
  return FormatFloat(d, 'f', -1);
}

std::string_view KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_float:
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "number";
    case nlohmann::json::value_t::array: return "list";
    case nlohmann::json::value_t::object: return "map";
    default: return "null";
  }
}

// Empty parts are kept: "a,b,,c" gives four parts and "a," gives two.
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t c = s.find(',', start);
    out.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) break;
    start = c + 1;
  }
  return out;
}

nlohmann::json ListText(const std::string& s) {
  // Only a text that opens a list is tried, so that "[::1]:6379,[::2]:6379" stays two
  // addresses; one that does not parse as JSON is taken as a comma list too.
  size_t first = s.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && s[first] == '[') {
    // With exceptions off, a failed parse yields a discarded value, which is not an array and so
    // falls through to the comma split.
    nlohmann::json j = nlohmann::json::parse(s, nullptr, false);
    if (j.is_array()) return j;
  }
  nlohmann::json out = nlohmann::json::array();
  for (auto& part : SplitComma(s)) out.push_back(std::move(part));
  return out;
}

void State::Fail(std::string_view type, const nlohmann::json& v, std::string_view why) {
  // The first error stays, so the message names the earliest fault and its path.
  if (err) return;
  std::string from = v.is_string() ? Sprintf("%q", v.get_ref<const std::string&>())
                                   : std::string(KindName(v));
  err = errors::New(Sprintf("cannot decode '%s' as %s from %s: %s", path, type, from, why));
}

}  // namespace decode
}  // namespace velqor::service::config
