#include "service/util/timex/duration.h"

#include <cstdint>
#include <utility>

#include "errors/format.h"

namespace velqor::service::util::timex {

namespace {

// Magnitudes are summed in uint64_t, so that the least int64_t value (one more than the
// greatest) can still be written.
constexpr uint64_t kLimit = uint64_t{1} << 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Leading digits as a number; false when it passes kLimit.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leading digits of a fraction as x / scale; digits that no longer fit are read and dropped.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool full = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (full) continue;
    if (x > (kLimit - 1) / 10) {
      full = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      full = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t UnitNanos(std::string_view u) {
  static constexpr std::pair<std::string_view, uint64_t> kUnits[] = {
      {"ns", 1},          {"us", 1000},          {"\xc2\xb5s", 1000}, {"\xce\xbcs", 1000},
      {"ms", 1000000},    {"s", 1000000000},     {"m", 60000000000},  {"h", 3600000000000},
  };
  for (const auto& [name, n] : kUnits) {
    if (u == name) return n;
  }
  return 0;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto bad = [&] { return errors::Errorf("invalid duration %q", text); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad();
  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !IsDigit(s[0])) return bad();
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return bad();
    bool pre = s.size() != before;
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(s, f, scale);
      post = s.size() != at;
    }
    if (!pre && !post) return bad();  // ".s", "-.h"
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    uint64_t unit = UnitNanos(s.substr(0, u));
    if (unit == 0) return bad();
    s.remove_prefix(u);
    if (v > kLimit / unit) return bad();
    v *= unit;
    if (f > 0) {
      // A double holds the fraction of an hour to the nanosecond: f * unit / scale < 3.6e12.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return bad();
    }
    if (v > kLimit - total) return bad();
    total += v;
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(-total));
  if (total > kLimit - 1) return bad();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace velqor::service::util::timex
