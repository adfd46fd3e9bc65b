// Identifiers: random UUID v4 texts and 12-byte object ids as 24 lower-case hex digits.
// Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace velqor::ids {

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", 36 characters.
std::string NewUUID();
// 4 bytes of seconds since the epoch, 5 random bytes fixed per process, 3 bytes of counter.
std::string NewObjectID();
bool IsObjectIDHex(std::string_view s);

}  // namespace velqor::ids
