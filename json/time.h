// A time as the platform's documents carry one: an instant together with the offset it is
// shown in, or the zero time.
//
// A Time made from a TimePoint is shown in the process's local zone (as "now" is); one read
// from a text with a zone suffix keeps that suffix's offset, so that it is written back as it
// came ("Z" stays "Z" whatever the local zone). The zero time is a time that was never set:
// no TimePoint holds it (they span the years 1678 to 2261); it is written
// "0001-01-01T00:00:00Z", and that text reads back as the zero time.
//
// In JSON a Time is RFC 3339 text with nanoseconds (trailing zeros dropped) and its offset;
// like every time it is never empty for omit-empty. Two Times are equal when they are the same
// instant (or both zero), whatever their offsets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace velqor::json {

class Time {
 public:
  Time() = default;  // the zero time
  Time(TimePoint t) : at_(t) {}  // NOLINT: a plain instant is a local time
  // An instant shown at a fixed offset, in seconds east of UTC.
  Time(TimePoint t, int offset_seconds) : at_(t), offset_(offset_seconds) {}

  bool IsZero() const { return !at_; }
  // The instant; the zero time has none and gives TimePoint{}.
  TimePoint Instant() const { return at_.value_or(TimePoint{}); }
  // The fixed offset it is shown at; absent for a local time (and the zero time).
  std::optional<int> FixedOffset() const { return offset_; }

  friend bool operator==(const Time& a, const Time& b) { return a.at_ == b.at_; }

 private:
  std::optional<TimePoint> at_;
  std::optional<int> offset_;
};

// The zero time's text.
inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// RFC 3339 with nanoseconds and the time's own offset ("Z" for offset 0).
std::string FormatRFC3339Nano(const Time& t);
// Reads RFC 3339 (fraction optional) keeping the text's offset; the zero time's text gives the
// zero time. False when the text is not of that form or names an instant no TimePoint holds.
bool ParseRFC3339(std::string_view s, Time& out);

template <>
struct Codec<Time> {
  static void Encode(Encoder& e, const Time& t) { e.String(FormatRFC3339Nano(t)); }
  static void Decode(Reader& r, Time& t, DecodeState& st);
};

}  // namespace velqor::json
