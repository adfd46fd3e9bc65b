#include "internal/bll/convert_value.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include <boost/multiprecision/cpp_int.hpp>

#include "errors/format.h"
#include "json/json.h"

namespace velqor::bll {

namespace {

using boost::multiprecision::cpp_int;

// Exponents of decimal texts beyond this are refused: such a factor would only make an
// infinite or zero double, and the digits it implies would cost memory without bound.
constexpr int64_t kMaxExponent = 100000;

cpp_int Pow10(int64_t n) { return boost::multiprecision::pow(cpp_int(10), static_cast<unsigned>(n)); }

size_t Digits(const cpp_int& m) {
  if (m == 0) return 1;
  return cpp_int(abs(m)).str().size();
}

// m * 10^exp, exactly.
struct Decimal {
  cpp_int m;
  int64_t exp = 0;

  // Reads [+-]digits[.digits][(e|E)[+-]digits] with at least one digit before the exponent.
  static std::optional<Decimal> Parse(std::string_view s) {
    size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    std::string digits;
    int64_t frac = 0;
    bool dot = false;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c >= '0' && c <= '9') {
        digits.push_back(c);
        if (dot) ++frac;
      } else if (c == '.' && !dot) {
        dot = true;
      } else {
        break;
      }
    }
    if (digits.empty()) return std::nullopt;
    // A leading zero would make the integer reader take the digits as octal.
    size_t nz = digits.find_first_not_of('0');
    digits.erase(0, nz == std::string::npos ? digits.size() - 1 : nz);
    int64_t e = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      bool eneg = false;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
      if (i == s.size()) return std::nullopt;
      for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        e = e * 10 + (s[i] - '0');
        if (e > kMaxExponent) return std::nullopt;
      }
      if (eneg) e = -e;
    }
    if (i != s.size()) return std::nullopt;
    Decimal d;
    d.m = cpp_int(digits);
    if (neg) d.m = -d.m;
    d.exp = e - frac;
    return d;
  }

  // The shortest decimal that reads back as v; none for infinities and NaN.
  static std::optional<Decimal> FromDouble(double v) {
    if (!std::isfinite(v)) return std::nullopt;
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    if (ec != std::errc()) return std::nullopt;
    return Parse(std::string_view(buf, static_cast<size_t>(end - buf)));
  }

  // The double nearest to the exact value (the C library's reading is correctly rounded).
  double ToDouble() const {
    std::string text = m.str() + "e" + std::to_string(exp);
    return std::strtod(text.c_str(), nullptr);
  }

  friend Decimal operator*(const Decimal& a, const Decimal& b) { return {a.m * b.m, a.exp + b.exp}; }

  // Both mantissas over the smaller exponent.
  static std::pair<cpp_int, cpp_int> Aligned(const Decimal& a, const Decimal& b, int64_t& exp) {
    exp = std::min(a.exp, b.exp);
    return {a.m * Pow10(a.exp - exp), b.m * Pow10(b.exp - exp)};
  }
  friend Decimal operator+(const Decimal& a, const Decimal& b) {
    int64_t e;
    auto [x, y] = Aligned(a, b, e);
    return {x + y, e};
  }
  friend Decimal operator-(const Decimal& a, const Decimal& b) {
    int64_t e;
    auto [x, y] = Aligned(a, b, e);
    return {x - y, e};
  }
  friend int Compare(const Decimal& a, const Decimal& b) {
    int64_t e;
    auto [x, y] = Aligned(a, b, e);
    return x < y ? -1 : (x > y ? 1 : 0);
  }

  // q = round(num / den) half away from zero; den != 0.
  static cpp_int DivRound(const cpp_int& num, const cpp_int& den) {
    cpp_int q = num / den;  // truncates toward zero
    cpp_int rem = num % den;
    if (rem != 0 && cpp_int(2 * abs(rem)) >= cpp_int(abs(den))) q += ((num < 0) != (den < 0)) ? -1 : 1;
    return q;
  }

  // Rounded to `places` decimal places (negative: tens, hundreds, ...), half away from zero.
  Decimal Round(int64_t places) const {
    if (exp >= -places) return *this;
    // places < -exp, so k > 0 digits go.
    int64_t k = -places - exp;
    // Fewer digits than are cut: |value| < 10^-places / 10, which rounds to zero.
    if (k > static_cast<int64_t>(Digits(m))) return {cpp_int(0), 0};
    return {DivRound(m, Pow10(k)), -places};
  }

  // a / b rounded to `places` decimal places, half away from zero; b != 0.
  static Decimal Div(const Decimal& a, const Decimal& b, int64_t places) {
    cpp_int num = a.m, den = b.m;
    int64_t shift = a.exp - b.exp + places;
    if (shift >= 0) {
      num *= Pow10(shift);
    } else {
      den *= Pow10(-shift);
    }
    return {DivRound(num, den), -places};
  }
};

constexpr int64_t kDivisionPlaces = 16;

// Reads an optional sign and decimal digits, within int64.
std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') ++b;
  if (b == e) return std::nullopt;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e) return std::nullopt;
  return v;
}

// A finite 64-bit decimal floating-point reading of the whole text.
std::optional<double> ParseFloat(const std::string& s) {
  if (s.empty()) return std::nullopt;
  // strtod also reads hex floats, "inf" and "nan"; a decimal text has none of their letters.
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E';
    if (!ok) return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  if (!std::isfinite(v)) return std::nullopt;  // overflow
  return v;
}

}  // namespace

const Error& ErrValNil() {
  static const Error kErr = errors::New400Response(kCodeValNil, "%s", kValNil);
  return kErr;
}

void ConvertKeyValue(std::map<std::string, double>& target, const std::string& key,
                     const nlohmann::json& source) {
  if (!source.is_object()) return;
  auto it = source.find(key);
  if (it == source.end()) return;
  if (it->is_number_float()) {
    target[key] = it->get<double>();
  } else if (it->is_number_integer()) {
    target[key] = it->is_number_unsigned() ? static_cast<double>(it->get<uint64_t>())
                                           : static_cast<double>(it->get<int64_t>());
  } else if (it->is_string()) {
    if (auto v = ParseFloat(it->get<std::string>())) target[key] = *v;
  }
}

Result<double> ConvertValue(const nlohmann::json& form_entry, const nlohmann::json& raw) {
  if (raw.is_null()) return ErrValNil();

  // The form as the JSON codec reads it: its numbers become doubles.
  nlohmann::json form;
  {
    Result<std::string> text = json::Marshal(form_entry);
    if (!text.ok()) return errors::Wrap400Response(text.error(), kCodeFormCopy);
    Error err = json::Unmarshal(*text, form);
    if (!err && !form.is_object()) err = errors::New("json: cannot unmarshal into map");
    if (err) return errors::Wrap400Response(err, kCodeFormCopy);
  }

  double raw_double = 0;
  if (raw.is_number_float()) {
    raw_double = raw.get<double>();
  } else if (raw.is_number_unsigned()) {
    raw_double = static_cast<double>(raw.get<uint64_t>());
  } else if (raw.is_number_integer()) {
    raw_double = static_cast<double>(raw.get<int64_t>());
  } else {
    return errors::New400Response(kCodeNotNumber, "%s", kNotNumber);
  }
  std::optional<Decimal> received = Decimal::FromDouble(raw_double);
  if (!received) return errors::New400Response(kCodeNotNumber, "%s", kNotNumber);
  Decimal v = *received;
  const Decimal& r = *received;

  auto tv = form.find("tagValue");
  if (tv != form.end() && tv->is_object()) {
    std::map<std::string, double> read;
    for (const char* k : {"minValue", "maxValue", "minRaw", "maxRaw"}) ConvertKeyValue(read, k, *tv);
    std::map<std::string, Decimal> d;
    for (auto& [k, x] : read) d.emplace(k, *Decimal::FromDouble(x));
    auto has = [&](const char* k) { return d.count(k) != 0; };
    if (has("minValue") && Compare(v, d["minValue"]) < 0) v = d["minValue"];
    if (has("maxValue") && Compare(v, d["maxValue"]) > 0) v = d["maxValue"];
    if (has("minValue") && has("maxValue") && has("minRaw") && has("maxRaw") &&
        Compare(d["minValue"], d["maxValue"]) != 0) {
      Decimal ratio = Decimal::Div(r - d["minValue"], d["maxValue"] - d["minValue"], kDivisionPlaces);
      v = ratio * (d["maxRaw"] - d["minRaw"]) + d["minRaw"];
    }
  }

  auto fixed = form.find("fixed");
  if (fixed != form.end()) {
    std::optional<int64_t> places;
    if (fixed->is_number()) {
      double f = std::trunc(fixed->get<double>());
      // Beyond these every value is left as it is, or rounds to zero.
      constexpr double kBound = 1e15;
      places = static_cast<int64_t>(std::clamp(f, -kBound, kBound));
    } else if (fixed->is_string()) {
      const std::string& s = fixed->get_ref<const std::string&>();
      places = ParseInt(s);
      if (!places) {
        return errors::Wrap400Response(
            errors::Errorf("strconv.Atoi: parsing %q: invalid syntax", s), kCodeBadFixed);
      }
    }
    if (places) v = v.Round(*places);
  }

  auto mod = form.find("mod");
  if (mod != form.end()) {
    std::optional<Decimal> factor;
    if (mod->is_number()) {
      factor = Decimal::FromDouble(mod->get<double>());
    } else if (mod->is_string()) {
      factor = Decimal::Parse(mod->get_ref<const std::string&>());
    }
    if (factor) v = v * *factor;
  }

  double out = v.ToDouble();
  if (!std::isfinite(out)) return errors::New("value out of the range of a double");
  return out;
}

}  // namespace velqor::bll
