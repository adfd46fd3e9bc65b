// Identifiers: random (v4) and time-based (v1) UUID texts, and 12-byte object ids as 24
// lower-case hex digits. Safe from any thread.
#pragma once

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

}  // namespace velqor::ids
