// Identifiers: random (v4) and time-based (v1) UUID texts, 12-byte object ids as 24
// lower-case hex digits, and the random bytes of trace and span ids. Nothing else makes random
// ids. Every random byte is read from the system's random source (getrandom), so no id tells
// anything about the next. Safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velqor::ids {

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", 36 characters.
std::string NewUUID();
// "xxxxxxxx-xxxx-1xxx-yxxx-xxxxxxxxxxxx": the 100-nanosecond ticks since 1582-10-15 UTC, a clock
// sequence and a node id. The node is random per process (with the multicast bit set, so it is
// never taken for a network card's address); the clock sequence moves on whenever the clock
// does not, so ids made in one tick or after the clock stepped back stay unique.
std::string NewUUIDv1();
// 4 bytes of seconds since the epoch, 5 random bytes fixed per process, 3 bytes of counter.
std::string NewObjectID();
bool IsObjectIDHex(std::string_view s);

// n random bytes, never all zero (an id of zeros means "none" to a tracer).
void RandomBytes(unsigned char* out, size_t n);
// `bytes` random bytes as 2 * bytes lower-case hex digits, never all zero: 16 bytes make a
// trace id, 8 a span id.
std::string RandomHex(size_t bytes);

}  // namespace velqor::ids
