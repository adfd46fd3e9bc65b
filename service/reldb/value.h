// Values that travel between the store and the database drivers: bound parameters and the
// cells of result rows. Times are local wall time on every database: a time is written as the
// process's local date and time of day without zone and read back as local time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace velqor::service::reldb {

using Time = std::chrono::system_clock::time_point;

class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kFloat, kText, kTime };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int v) : v_(int64_t{v}) {}
  Value(long v) : v_(int64_t{v}) {}
  Value(long long v) : v_(int64_t{v}) {}
  Value(unsigned v) : v_(int64_t{v}) {}
  Value(unsigned long v) : v_(static_cast<int64_t>(v)) {}
  Value(unsigned long long v) : v_(static_cast<int64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(float v) : v_(double{v}) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Time t) : v_(t) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsText() const { return std::get<std::string>(v_); }
  Time AsTime() const { return std::get<Time>(v_); }

  // The value as parameter text, the way the text-protocol drivers send it: numbers in their
  // shortest form, booleans as true/false, times as local wall time.
  std::string ToText() const;

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, Time> v_;
};

// A dynamic value (from a query document or a map record) as a bound value. A time value
// (util::timex::MakeTimeValue) is bound as a time; lists and objects as their JSON text.
Value FromJson(const nlohmann::json& j);
// A result cell as a dynamic value: times become RFC 3339 texts in the local zone.
nlohmann::json ToJson(const Value& v);

// Local wall time as "YYYY-MM-DD HH:MM:SS" with ".ffffff" when there is a fraction.
std::string FormatLocalTime(Time t);
// Reads "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS[.f]" (blank or T) as local time; a trailing "Z" or
// offset is honoured. False when the text has another shape.
bool ParseLocalTime(std::string_view s, Time& out);
// Builds a time from local calendar fields (DST resolved by the C library).
Time LocalTime(int year, int month, int day, int hour, int minute, int second, int micros = 0);

}  // namespace velqor::service::reldb
