/*
 * Filters a name one code point at a time with ICU, copying the original bytes of each kept
 * character.
 */
#include "util/safe_filename.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace util {

std::string get_safe_filename(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
  const auto length = static_cast<int32_t>(name.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c = 0;
    // U8_NEXT advances i past the sequence and sets c negative when the sequence is ill-formed.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) continue;  // an ill-formed sequence is dropped like any other unwanted character
    const bool keep = c == ' ' || c == '.' || c == '_' || c == '-' ||
                      (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
    // Example: "ré sumé?.pdf " keeps "ré sumé.pdf " before the trailing blank is trimmed.
    if (keep) out.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace util
