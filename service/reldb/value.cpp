/*
 * Converts database values between their bound form, JSON and text, and translates between time
 * points and local calendar text. FromJson and ToJson carry values in and out of dynamic
 * documents, while ToText renders one as parameter text through FormatLocalTime for times.
 * ParseLocalTime checks the shape and the ranges first, then hands the fields to LocalTime when
 * the text names no zone or computes UTC itself when it does. The functions keep no state, but
 * local results depend on the time zone of the process.
 */
#include "service/reldb/value.h"

#include <cstdio>
#include <ctime>

#include "errors/format.h"
#include "errors/text.h"
#include "json/json.h"
#include "service/util/timex/timex.h"

namespace velqor::service::reldb {

std::string Value::ToText() const {
  switch (kind()) {
    case Kind::kNull: return {};
    case Kind::kBool: return AsBool() ? "true" : "false";
    case Kind::kInt: return std::to_string(AsInt());
    case Kind::kFloat: return FormatFloat(AsFloat(), 'g', -1);
    case Kind::kText: return AsText();
    case Kind::kTime: return FormatLocalTime(AsTime());
  }
  // A null value and an empty text both come out as an empty string, so a caller that must tell
  // them apart has to check is_null() first.
  return {};
}

Value FromJson(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: return Value();
    case nlohmann::json::value_t::boolean: return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return Value(j.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      // Past int64 the bound integer would wrap to a negative one.
      if (j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return Value(j.get<double>());
      // The check above keeps the cast inside Value lossless. 9223372036854775807 still binds as
      // an integer, while 9223372036854775808 has already left as a double.
      return Value(j.get<uint64_t>());
    case nlohmann::json::value_t::number_float: return Value(j.get<double>());
    case nlohmann::json::value_t::string: return Value(j.get_ref<const std::string&>());
    case nlohmann::json::value_t::binary:
      // Only binary values that GetTimeValue recognises become times; other binary values fall
      // through and are bound as JSON text like arrays and objects.
      if (auto t = util::timex::GetTimeValue(j)) return Value(*t);
      [[fallthrough]];
    default: {
      auto text = json::MarshalDynamic(j);
      // A value that can't be marshalled is bound as null, and the caller gets no error.
      return text.ok() ? Value(*text) : Value();
    }
  }
}

nlohmann::json ToJson(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return nullptr;
    case Value::Kind::kBool: return v.AsBool();
    case Value::Kind::kInt: return v.AsInt();
    case Value::Kind::kFloat: return v.AsFloat();
    case Value::Kind::kText: return v.AsText();
    // The kind is lost here: the time leaves as a string, so passing the result back through
    // FromJson gives a text value, not a time.
    case Value::Kind::kTime: return json::FormatRFC3339Nano(v.AsTime());
  }
  return nullptr;
}

std::string FormatLocalTime(Time t) {
  auto [tm, nanos] = json::SplitLocal(t);
  // Digits below a microsecond are cut, not rounded: 345678901 ns prints as ".345678", and 900 ns
  // prints no fraction. The zero padding matters for small values, as 5 microseconds must read
  // ".000005".
  int64_t micros = nanos / 1000;
  char buf[48];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out(buf, n);
  if (micros != 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros % 1000000));
    out += frac;
  }
  return out;
}

namespace {

struct tm CalendarFields(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm {};
  // struct tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return tm;
}

}  // namespace

Time LocalTime(int year, int month, int day, int hour, int minute, int second, int micros) {
  struct tm tm = CalendarFields(year, month, day, hour, minute, second);
  tm.tm_isdst = -1;  // the zone's rules decide
  // mktime normalises fields that are out of range, so February 30 would become a day in March.
  // ParseLocalTime therefore checks its fields before it calls this.
  time_t tt = mktime(&tm);
  return std::chrono::system_clock::from_time_t(tt) + std::chrono::microseconds(micros);
}

bool ParseLocalTime(std::string_view s, Time& out) {
  auto num = [&](size_t at, size_t len, int& v) { return text::FixedDigits(s, at, len, v); };
  int Y = 0, M = 0, D = 0, h = 0, m = 0, sec = 0;
  // The length test stands before s[4] and s[7] are read, so keep this order. `out` is written
  // only on success.
  if (!num(0, 4, Y) || s.size() < 10 || s[4] != '-' || !num(5, 2, M) || s[7] != '-' ||
      !num(8, 2, D)) {
    return false;
  }
  size_t i = 10;
  int micros = 0;
  if (s.size() > 10) {
    if ((s[10] != ' ' && s[10] != 'T') || !num(11, 2, h) || s.size() < 19 || s[13] != ':' ||
        !num(14, 2, m) || s[16] != ':' || !num(17, 2, sec)) {
      return false;
    }
    i = 19;
    if (i < s.size() && s[i] == '.') {
      ++i;
      int digits = 0;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits after the sixth are consumed but ignored, so ".1234567" gives 123456. The loop
        // after this one scales short fractions up: ".5" becomes 500000.
        if (digits < 6) micros = micros * 10 + (s[i] - '0');
        ++digits;
        ++i;
      }
      if (digits == 0) return false;
      for (; digits < 6; ++digits) micros *= 10;
    }
  }
  // Fields out of range name no time (mktime would carry them into another one).
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
  // The month is tested before it indexes kDays. The table allows February 29, and the leap test
  // then rejects it for years such as 1900 or 2023. A seconds value of 60 is refused.
  if (M < 1 || M > 12 || D < 1 || D > kDays[M - 1] || (M == 2 && D == 29 && !leap) || h > 23 ||
      m > 59 || sec > 59) {
    return false;
  }
  if (i == s.size()) {
    out = LocalTime(Y, M, D, h, m, sec, micros);
    return true;
  }
  // An explicit zone: "Z", "+hh:mm", "+hhmm" or "+hh".
  long offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    if (i + 1 != s.size()) return false;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh = 0, om = 0;
    if (!num(i + 1, 2, oh) || oh > 23) return false;
    size_t j = i + 3;
    if (j < s.size() && s[j] == ':') ++j;
    if (j < s.size()) {
      if (!num(j, 2, om) || om > 59) return false;
      j += 2;
    }
    if (j != s.size()) return false;
    // The offset is local minus UTC, so it is subtracted below: 12:00 at "+05:30" has offset 19800
    // and gives 06:30 UTC.
    offset = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
  } else {
    return false;
  }
  struct tm tm = CalendarFields(Y, M, D, h, m, sec);
  // timegm reads the fields as UTC whatever the process's zone is, which an explicit offset needs;
  // mktime would apply the local rules as well.
  time_t utc = timegm(&tm) - offset;
  out = std::chrono::system_clock::from_time_t(utc) + std::chrono::microseconds(micros);
  return true;
}

}  // namespace velqor::service::reldb
