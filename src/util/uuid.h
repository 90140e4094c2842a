#pragma once
// Random (version 4) UUIDs from the system's cryptographic random source. Thread-safe.

#include <string>

namespace util {

// The 32 lower-case hexadecimal digits of a fresh version 4 UUID, without hyphens.
// Throws std::runtime_error when no random bytes can be had.
std::string uuid4_hex();

}  // namespace util
