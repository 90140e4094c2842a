#pragma once
// Base64 (RFC 4648) in its two alphabets. Decoders are strict: they accept exactly what the
// matching encoder produces, so a value has one spelling and nothing odd slips through.
// Pure functions; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace crypto {

// Standard alphabet, '=' padded, one line.
std::string base64_encode(std::string_view bytes);

// Standard alphabet, padding required. Refuses characters outside the alphabet (whitespace
// included), missing or misplaced '=', and non-zero unused bits in the last character.
std::optional<std::string> base64_decode(std::string_view text);

// URL-safe alphabet ('-' and '_'), no padding.
std::string base64url_encode(std::string_view bytes);

// URL-safe alphabet as used in JSON Web Tokens. Refuses '=', whitespace, any other character
// outside the alphabet, a length of 1 modulo 4, and non-zero unused bits in the last character.
std::optional<std::string> base64url_decode_strict(std::string_view text);

}  // namespace crypto
