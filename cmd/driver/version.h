#pragma once

namespace velqor {
inline constexpr const char* kVersion = "v4.2.3";
}  // namespace velqor
