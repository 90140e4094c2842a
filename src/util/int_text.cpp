/*
 * Parses a decimal 64-bit integer that may be surrounded by blanks and carry a sign, using
 * std::from_chars.
 */
#include "util/int_text.h"

#include <charconv>

namespace util {

std::optional<std::int64_t> parse_int(std::string_view text) {
  // These are the six characters that isspace accepts in the C locale.
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // This rejects "", "+", "-", "+-5" and " x", all of which from_chars would otherwise read
  // differently or reject less plainly.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  // from_chars reads a '-' itself but not a '+'.
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An out-of-range value sets an error, and any character left over rejects inputs such as "12a"
  // or "1 2". Example: " -42\n" trims to "-42" and gives -42.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace util
