// Spans of time written the platform's way: "1m30s", "-1.5h", "300ms", "0". A text is an
// optional sign and one or more terms, each a decimal number (a fraction allowed) and a unit:
// ns, us (or µs, μs), ms, s, m, h. A bare number other than "0" has no unit and is refused.
//
// The value counts whole nanoseconds in 64 bits: every term and the total are checked against
// that range exactly (-9223372036854775808ns is the least value, 9223372036854775807ns the
// greatest), and digits of a fraction beyond what a nanosecond can show are dropped. The
// settings decoder and the cron "@every" form both read durations here.
#pragma once

#include <chrono>
#include <string_view>

#include "errors/error.h"

namespace velqor::service::util::timex {

// Fails with `invalid duration "<text>"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace velqor::service::util::timex
