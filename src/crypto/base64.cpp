/*
 * Implements the four base64 entry points on top of one encoder and one unpadded decoder, each
 * taking an alphabet and a 256-entry reverse table built at compile time. Padded standard decoding
 * strips up to two trailing '=' and hands the rest to the same unpadded decoder that base64url
 * uses. Both decoders therefore share the length rule and the zero-unused-bits rule.
 */
#include "crypto/base64.h"

#include <array>
#include <cstdint>

namespace crypto {
namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Marks bytes outside the alphabet in the reverse tables; no alphabet index can equal it, since
// indices stop at 63.
constexpr std::uint8_t kInvalid = 0xFF;
using DecodeTable = std::array<std::uint8_t, 256>;

// Maps each alphabet character back to its 6-bit index and every other byte to kInvalid; being
// constexpr, both tables are ready without any runtime setup.
constexpr DecodeTable make_table(std::string_view alphabet) {
  DecodeTable table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr DecodeTable kStandardTable = make_table(kStandardAlphabet);
constexpr DecodeTable kUrlTable = make_table(kUrlAlphabet);

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // This is the exact padded size: 5 bytes round up to 2 groups, which is 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Each full group of 3 bytes packs into 24 bits and yields four 6-bit characters.
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1]))
                                << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[n >> 18 & 0x3F];
    out += alphabet[n >> 12 & 0x3F];
    out += alphabet[n >> 6 & 0x3F];
    out += alphabet[n & 0x3F];
  }
  // A tail of 1 byte gives 2 characters and a tail of 2 bytes gives 3; for example, "M" encodes to
  // "TQ", plus "==" when padded.
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
  if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
  out += alphabet[n >> 18 & 0x3F];
  out += alphabet[n >> 12 & 0x3F];
  if (rest == 2) out += alphabet[n >> 6 & 0x3F];
  if (pad) out.append(rest == 1 ? 2 : 1, '=');
  return out;
}

// Decodes unpadded text. A trailing group of 2 or 3 characters carries 1 or 2 bytes; the bits
// of its last character that fall past those bytes must be zero, else two spellings would decode
// to the same bytes.
std::optional<std::string> decode_unpadded(std::string_view text, const DecodeTable& table) {
  // A lone trailing character carries only 6 bits, less than a byte, so the encoder never produces
  // such a length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (const char c : text) {
    const std::uint8_t value = table[static_cast<unsigned char>(c)];
    if (value == kInvalid) return std::nullopt;
    // Masking to 24 bits keeps the shift bounded, and the at most 12 pending bits always survive
    // it.
    accumulator = (accumulator << 6 | value) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(accumulator >> bits & 0xFF);
    }
  }
  // At most 4 leftover bits remain (2 after three characters, 4 after two).
  if ((accumulator & ((1U << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  return encode(bytes, kStandardAlphabet, true);
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Padded text always comes in whole 4-character groups.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // The loop stops at two '=', the most a group ever needs; the size check keeps an empty input in
  // range.
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  // A third '=' (or one anywhere else) is not in the alphabet and fails below.
  return decode_unpadded(text.substr(0, text.size() - padding), kStandardTable);
}

std::string base64url_encode(std::string_view bytes) {
  return encode(bytes, kUrlAlphabet, false);
}

std::optional<std::string> base64url_decode_strict(std::string_view text) {
  return decode_unpadded(text, kUrlTable);
}

}  // namespace crypto
