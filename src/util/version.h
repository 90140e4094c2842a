#pragma once

namespace util {

// The agent's version, sent with every registration and check-in and logged at start.
inline constexpr const char* kVersion = "1.8";

}  // namespace util
