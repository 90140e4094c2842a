/*
 * Fills 16 bytes from OpenSSL's RAND_bytes, sets the version and variant bits, and writes each
 * byte as two hex digits.
 */
#include "util/uuid.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace util {

std::string uuid4_hex() {
  std::array<unsigned char, 16> bytes{};
  // RAND_bytes returns 1 only on success.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw std::runtime_error("no random bytes for a UUID");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(32);
  // The high nibble comes first, so the byte 0xab gives "ab", and the 16 bytes give 32 characters.
  for (unsigned char b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

}  // namespace util
