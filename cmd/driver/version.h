#pragma once

namespace velqor {
inline constexpr const char* kVersion = "0.1.0";
}  // namespace velqor
