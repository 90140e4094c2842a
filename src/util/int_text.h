#pragma once
// Integers typed into forms and query strings.

#include <cstdint>
#include <optional>
#include <string_view>

namespace util {

// The integer that `text` spells: ASCII blanks around it allowed, an optional sign, decimal
// digits. Absent for anything else, and for values outside the 64-bit range.
std::optional<std::int64_t> parse_int(std::string_view text);

}  // namespace util
