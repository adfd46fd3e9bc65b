/*
 * Turns times into RFC 3339 text and back, and reads them out of JSON. Both formatters split an
 * instant into calendar fields and nanoseconds, then share one layout routine; they differ in
 * whether the local zone or a stored offset sets the wall clock. Parsing checks the fixed
 * positions, then fraction and zone, and computes the epoch arithmetically, without consulting the
 * local zone. The output argument is written only on success, so a failed decode leaves the old
 * value.
 */
#include "json/time.h"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "errors/text.h"

namespace velqor::json {

namespace {

// Unix seconds that a TimePoint (nanoseconds in 64 bits) holds.
constexpr int64_t kMaxUnixSeconds = 9223372035;

std::string Layout(const struct tm& tm, int64_t nanos, long offset) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    // The nonzero check guarantees a digit that stops this loop: 500000000 ends as ".5".
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    char z[48];
    std::snprintf(z, sizeof z, "%c%02ld:%02ld", offset < 0 ? '-' : '+', std::labs(offset) / 3600,
                  (std::labs(offset) % 3600) / 60);
    out += z;
  }
  return out;
}

}  // namespace

std::string FormatRFC3339Nano(TimePoint t) {
  auto [tm, nanos] = SplitLocal(t);
  return Layout(tm, nanos, tm.tm_gmtoff);
}

std::string FormatRFC3339Nano(const Time& t) {
  if (t.IsZero()) return std::string(kZeroTimeText);
  if (!t.FixedOffset()) return FormatRFC3339Nano(t.Instant());
  using namespace std::chrono;
  TimePoint at = t.Instant();
  // Flooring keeps the nanoseconds non-negative before 1970: -0.5 s becomes second -1 plus
  // 500000000 ns.
  auto secs = floor<seconds>(at);
  int64_t nanos = duration_cast<nanoseconds>(at - secs).count();
  int offset = *t.FixedOffset();
  // The offset is added first because gmtime_r applies no zone itself.
  time_t wall = static_cast<time_t>(secs.time_since_epoch().count() + offset);
  struct tm tm {};
  gmtime_r(&wall, &tm);
  return Layout(tm, nanos, offset);
}

bool ParseRFC3339(std::string_view s, Time& out) {
  // Must come before the range check, which would reject year 1.
  if (s == kZeroTimeText) {
    out = Time();
    return true;
  }
  auto num = [&](size_t at, size_t len, int& v) { return text::FixedDigits(s, at, len, v); };
  int Y, M, D, h, m, sec;
  // Nineteen characters of date and time plus at least one of zone; the length test comes first so
  // the fixed indexes stay in bounds.
  if (s.size() < 20 || !num(0, 4, Y) || s[4] != '-' || !num(5, 2, M) || s[7] != '-' ||
      !num(8, 2, D) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' ||
      !num(14, 2, m) || s[16] != ':' || !num(17, 2, sec)) {
    return false;
  }
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 59) return false;
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are consumed but dropped, so the fraction truncates rather than
      // rounds.
      if (digits < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (i == start) return false;
    for (; digits < 9; ++digits) nanos *= 10;
  }
  if (i >= s.size()) return false;
  int offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om)) {
      return false;
    }
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  if (i != s.size()) return false;
  // Days from the civil date (proleptic Gregorian).
  int y = Y - (M <= 2);
  int era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Years start in March, putting the leap day last: January is month 10, so January 1 gives 306.
  unsigned doy = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, era 4 and day 135080 give 584388 + 135080 - 719468 = 0.
  int64_t days = static_cast<int64_t>(era) * 146097 + static_cast<int64_t>(doe) - 719468;
  int64_t epoch = days * 86400 + h * 3600 + m * 60 + sec - offset;
  // A TimePoint holds about 292 years either side of 1970.
  if (epoch >= kMaxUnixSeconds || epoch <= -kMaxUnixSeconds) return false;
  TimePoint at(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(epoch) +
                                                               std::chrono::nanoseconds(nanos)));
  out = Time(at, offset);
  return true;
}

bool ParseRFC3339(std::string_view s, TimePoint& out) {
  Time t;
  // A TimePoint cannot express the zero time, so its text counts as failure here.
  if (!ParseRFC3339(s, t) || t.IsZero()) return false;
  out = t.Instant();
  return true;
}

void Codec<Time>::Decode(Reader& r, Time& t, DecodeState& st) {
  char c = r.Peek();
  if (c == 'n') {
    r.ReadNull();  // null leaves a time unchanged
    return;
  }
  if (c != '"') return detail::Mismatch(r, st, "time.Time");
  std::string s;
  if (!r.ReadString(s)) return;
  // An earlier error is kept; the string is already consumed, so the reader stands after it either
  // way.
  if (!ParseRFC3339(s, t) && !st.err) {
    st.err = errors::New("parsing time \"" + s + "\" as \"2006-01-02T15:04:05Z07:00\": cannot parse");
  }
}

}  // namespace velqor::json
