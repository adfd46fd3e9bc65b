// Time texts in the reference-time layout notation (see timex.h for the known elements).
#include <cstdio>
#include <string>

#include "errors/format.h"
#include "service/util/timex/timex.h"

namespace velqor::service::util::timex {

namespace {

enum class Kind {
  kLiteral, kYear, kMonth, kDay, kHour, kMinute, kSecond, kFrac0, kFrac9, kZoneZ, kZoneNum
};
enum class ZoneForm { kColon, kNoColon, kHours };

struct Elem {
  Kind kind = Kind::kLiteral;
  size_t len = 1;
  int digits = 0;                   // fractions
  ZoneForm form = ZoneForm::kColon;  // zones
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool StartsAt(std::string_view s, size_t i, std::string_view p) {
  return s.substr(i, p.size()) == p;
}

// The layout element that starts at i.
Elem ElemAt(std::string_view l, size_t i) {
  Elem e;
  auto is = [&](std::string_view p, Kind k) {
    if (!StartsAt(l, i, p)) return false;
    e.kind = k;
    e.len = p.size();
    return true;
  };
  auto zone = [&](char lead, Kind k) {
    if (l[i] != lead) return false;
    if (StartsAt(l, i + 1, "07:00")) { e.form = ZoneForm::kColon; e.len = 6; }
    else if (StartsAt(l, i + 1, "0700")) { e.form = ZoneForm::kNoColon; e.len = 5; }
    else if (StartsAt(l, i + 1, "07")) { e.form = ZoneForm::kHours; e.len = 3; }
    else return false;
    e.kind = k;
    return true;
  };
  switch (l[i]) {
    case '2':
      if (is("2006", Kind::kYear)) return e;
      break;
    case '0':
      if (is("01", Kind::kMonth) || is("02", Kind::kDay) || is("04", Kind::kMinute) ||
          is("05", Kind::kSecond))
        return e;
      break;
    case '1':
      if (is("15", Kind::kHour)) return e;
      break;
    case '.':
    case ',':
      if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
        char ch = l[i + 1];
        size_t j = i + 1;
        while (j < l.size() && l[j] == ch) ++j;
        // Only a fraction when the run of digits ends here.
        if (j >= l.size() || !IsDigit(l[j])) {
          e.kind = ch == '0' ? Kind::kFrac0 : Kind::kFrac9;
          e.len = j - i;
          e.digits = static_cast<int>(j - i - 1);
          return e;
        }
      }
      break;
    case 'Z':
      if (zone('Z', Kind::kZoneZ)) return e;
      break;
    case '-':
      if (zone('-', Kind::kZoneNum)) return e;
      break;
    default:
      break;
  }
  return Elem{};
}

std::string ElemText(std::string_view l, size_t i, const Elem& e) {
  return std::string(l.substr(i, e.len));
}

// Reads exactly n digits at v[*pos].
bool Digits(std::string_view v, size_t* pos, size_t n, int64_t* out) {
  if (*pos + n > v.size()) return false;
  int64_t x = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = v[*pos + k];
    if (!IsDigit(c)) return false;
    x = x * 10 + (c - '0');
  }
  *pos += n;
  *out = x;
  return true;
}

// A fraction "." or "," and digits at v[*pos]; the value in nanoseconds (digits beyond the
// ninth are read and ignored). `exact` > 0 requires exactly that many digits.
bool Fraction(std::string_view v, size_t* pos, int exact, int64_t* nanos) {
  size_t p = *pos;
  if (p >= v.size() || (v[p] != '.' && v[p] != ',')) return false;
  ++p;
  size_t start = p;
  while (p < v.size() && IsDigit(v[p])) ++p;
  size_t n = p - start;
  if (n == 0) return false;
  if (exact > 0) {
    if (n < static_cast<size_t>(exact)) return false;
    n = static_cast<size_t>(exact);
    p = start + n;
  }
  int64_t x = 0;
  for (size_t k = 0; k < 9; ++k) x = x * 10 + (k < n ? v[start + k] - '0' : 0);
  *nanos = x;
  *pos = p;
  return true;
}

Error ParseError(std::string_view layout, std::string_view text, std::string_view rest,
                 std::string_view elem) {
  return errors::Errorf("parsing time %q as %q: cannot parse %q as %q", text, layout, rest, elem);
}

Error RangeError(std::string_view text, std::string_view what) {
  return errors::Errorf("parsing time %q: %s out of range", text, what);
}

// The fields a parse fills, with their values when the layout does not name them.
struct Parsed {
  int64_t year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0, nanos = 0;
  std::optional<int> offset;  // seconds east of UTC, when the text gives one
};

// The zone of a kZoneZ or kZoneNum element at text[*vi]: false when the text does not have the
// element's form, an error when the offset is out of range.
Result<bool> ReadZone(std::string_view text, size_t* vi, const Elem& e, Parsed& p) {
  if (e.kind == Kind::kZoneZ && *vi < text.size() && text[*vi] == 'Z') {
    ++*vi;
    p.offset = 0;
    return true;
  }
  if (*vi >= text.size() || (text[*vi] != '+' && text[*vi] != '-')) return false;
  int sign = text[*vi] == '-' ? -1 : 1;
  ++*vi;
  int64_t hh = 0, mm = 0;
  bool ok = Digits(text, vi, 2, &hh);
  if (ok && e.form == ZoneForm::kColon) {
    ok = *vi < text.size() && text[*vi] == ':';
    if (ok) ++*vi;
  }
  if (ok && e.form != ZoneForm::kHours) ok = Digits(text, vi, 2, &mm);
  if (ok && (hh > 24 || mm > 59)) return RangeError(text, "time zone offset");
  if (ok) p.offset = static_cast<int>(sign * (hh * 3600 + mm * 60));
  return ok;
}

// Reads the value of element e (not a literal) at text[*vi]; `li` is where the layout goes on
// after it. False when the text does not match the element, an error when a value is out of
// range.
Result<bool> ReadElem(std::string_view layout, size_t li, std::string_view text, size_t* vi,
                      const Elem& e, Parsed& p) {
  bool ok = true;
  switch (e.kind) {
    case Kind::kYear:
      ok = Digits(text, vi, 4, &p.year);
      break;
    case Kind::kMonth:
      ok = Digits(text, vi, 2, &p.month);
      if (ok && (p.month < 1 || p.month > 12)) return RangeError(text, "month");
      break;
    case Kind::kDay:
      ok = Digits(text, vi, 2, &p.day);
      if (ok && (p.day < 1 || p.day > 31)) return RangeError(text, "day");
      break;
    case Kind::kHour:
      // One or two digits.
      ok = Digits(text, vi, 1, &p.hour);
      if (ok && *vi < text.size() && IsDigit(text[*vi])) {
        p.hour = p.hour * 10 + (text[*vi] - '0');
        ++*vi;
      }
      if (ok && p.hour > 23) return RangeError(text, "hour");
      break;
    case Kind::kMinute:
      ok = Digits(text, vi, 2, &p.minute);
      if (ok && p.minute > 59) return RangeError(text, "minute");
      break;
    case Kind::kSecond: {
      ok = Digits(text, vi, 2, &p.second);
      if (ok && p.second > 59) return RangeError(text, "second");
      // A fraction the layout does not name is still taken right after the seconds.
      if (ok && li < layout.size()) {
        Elem next = ElemAt(layout, li);
        if (next.kind == Kind::kFrac0 || next.kind == Kind::kFrac9) break;
      }
      if (ok && *vi + 1 < text.size() && (text[*vi] == '.' || text[*vi] == ',') &&
          IsDigit(text[*vi + 1])) {
        Fraction(text, vi, 0, &p.nanos);
      }
      break;
    }
    case Kind::kFrac0:
      ok = Fraction(text, vi, e.digits, &p.nanos);
      break;
    case Kind::kFrac9:
      if (*vi + 1 < text.size() && (text[*vi] == '.' || text[*vi] == ',') &&
          IsDigit(text[*vi + 1])) {
        ok = Fraction(text, vi, 0, &p.nanos);
      }
      break;
    case Kind::kZoneZ:
    case Kind::kZoneNum:
      return ReadZone(text, vi, e, p);
    case Kind::kLiteral:
      break;
  }
  return ok;
}

}  // namespace

Result<TimePoint> ConvertStringToTime(std::string_view layout, std::string_view text,
                                      const Zone& zone, std::optional<int>* text_offset) {
  Parsed p;
  size_t li = 0, vi = 0;
  while (li < layout.size()) {
    Elem e = ElemAt(layout, li);
    std::string_view rest = text.substr(vi);
    if (e.kind == Kind::kLiteral) {
      if (layout[li] == ' ') {
        // A blank matches one or more blanks.
        if (vi < text.size() && text[vi] != ' ') return ParseError(layout, text, rest, " ");
        while (li < layout.size() && layout[li] == ' ') ++li;
        while (vi < text.size() && text[vi] == ' ') ++vi;
        continue;
      }
      if (vi >= text.size() || text[vi] != layout[li]) {
        return ParseError(layout, text, rest, layout.substr(li, 1));
      }
      ++li;
      ++vi;
      continue;
    }
    std::string et = ElemText(layout, li, e);
    li += e.len;
    VELQOR_ASSIGN_OR_RETURN(bool ok, ReadElem(layout, li, text, &vi, e, p));
    if (!ok) return ParseError(layout, text, rest, et);
  }
  if (vi < text.size()) {
    return errors::Errorf("parsing time %q: extra text: %q", text, text.substr(vi));
  }
  if (p.day > DaysIn(p.year, static_cast<int>(p.month))) return RangeError(text, "day");
  if (text_offset) *text_offset = p.offset;
  return Date(p.year, p.month, p.day, p.hour, p.minute, p.second, p.nanos,
              p.offset ? Zone::Fixed(*p.offset) : zone);
}

std::string Format(TimePoint t, std::string_view layout, const Zone& zone) {
  Civil c = CivilOf(t, zone);
  std::string out;
  char buf[32];
  size_t i = 0;
  while (i < layout.size()) {
    Elem e = ElemAt(layout, i);
    switch (e.kind) {
      case Kind::kLiteral:
        out += layout[i];
        break;
      case Kind::kYear:
        std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(c.year));
        out += buf;
        break;
      case Kind::kMonth:
      case Kind::kDay:
      case Kind::kHour:
      case Kind::kMinute:
      case Kind::kSecond: {
        int v = e.kind == Kind::kMonth ? c.month
                : e.kind == Kind::kDay ? c.day
                : e.kind == Kind::kHour ? c.hour
                : e.kind == Kind::kMinute ? c.minute
                                          : c.second;
        std::snprintf(buf, sizeof buf, "%02d", v);
        out += buf;
        break;
      }
      case Kind::kFrac0:
      case Kind::kFrac9: {
        std::snprintf(buf, sizeof buf, "%09lld", static_cast<long long>(c.nanos));
        std::string digits(buf, static_cast<size_t>(e.digits < 9 ? e.digits : 9));
        if (e.kind == Kind::kFrac9) {
          while (!digits.empty() && digits.back() == '0') digits.pop_back();
          if (digits.empty()) break;
        }
        out += layout[i];
        out += digits;
        break;
      }
      case Kind::kZoneZ:
      case Kind::kZoneNum: {
        if (e.kind == Kind::kZoneZ && c.offset == 0) {
          out += 'Z';
          break;
        }
        int off = c.offset < 0 ? -c.offset : c.offset;
        out += c.offset < 0 ? '-' : '+';
        std::snprintf(buf, sizeof buf, "%02d", off / 3600);
        out += buf;
        if (e.form == ZoneForm::kColon) out += ':';
        if (e.form != ZoneForm::kHours) {
          std::snprintf(buf, sizeof buf, "%02d", off % 3600 / 60);
          out += buf;
        }
        break;
      }
    }
    i += e.len;
  }
  return out;
}

namespace {

bool IsOffsetText(std::string_view s) {
  return s.size() == 6 && (s[0] == '+' || s[0] == '-') && IsDigit(s[1]) && IsDigit(s[2]) &&
         s[3] == ':' && IsDigit(s[4]) && IsDigit(s[5]);
}

// How the zone suffix of a time text ("Z", or an offset such as "+08:00") enters its layout.
// The suffix is read as a zone, so a text with an offset names the instant it says, and the
// zone given to the parse only applies to texts without one. Returns "" when the suffix is no
// zone at all; such a text gets the layout without a suffix.
std::string ZoneSuffixLayout(std::string_view suffix) {
  if (suffix == "Z") return "Z07:00";
  if (IsOffsetText(suffix)) return "-07:00";
  return "";
}

}  // namespace

std::string FormatTimeFormat(std::string_view text) {
  const size_t n = text.size();
  if (n == 4) return "2006";
  if (n == 7) return "2006-01";
  if (n == 10) return "2006-01-02";
  std::string base = text.find('T') != std::string_view::npos ? "2006-01-02T15:04:05"
                                                                : "2006-01-02 15:04:05";
  if (text.find('Z') == std::string_view::npos) {
    if (n < 25 || n == 26) return base;
    if (n == 25) {
      std::string zone = ZoneSuffixLayout(text.substr(19, 6));
      return zone.empty() ? base : base + zone;
    }
    std::string zone = ZoneSuffixLayout(text.substr(n - 6));
    return zone.empty() ? base : base + "." + std::string(n - 26, '0') + zone;
  }
  if (n < 20 || n == 21) return base;
  std::string zone = ZoneSuffixLayout("Z");
  if (n == 20) return base + zone;
  return base + "." + std::string(n - 21, '0') + zone;
}

}  // namespace velqor::service::util::timex
