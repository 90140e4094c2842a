#pragma once
// Issuing RS256 JSON Web Tokens, the counterpart of verify_rs256 (jwt.h): what the deployment
// does with its signing key. Used by the local demo deployment and by the tests' token minter.
// Safe from any thread.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace crypto {

// "header.payload.signature" with the header {"alg":"RS256","typ":"JWT"} and `payload` (a JSON
// object, serialised compactly) signed with RSASSA-PKCS1-v1_5 over SHA-256. The private key is
// an unencrypted PEM (PKCS#8 or PKCS#1) RSA key. Adds no claims of its own: `iat`, `exp` and
// the like are the caller's. Throws std::invalid_argument when `payload` is not an object and
// std::runtime_error (with OpenSSL's text) when the key is unusable or not RSA.
std::string sign_rs256(const nlohmann::json& payload, const std::string& private_key_pem);

// The signature segment alone (base64url, no padding) for `signed_part` taken as is, with the
// same algorithm and key rules as above.
std::string rs256_signature(std::string_view signed_part, const std::string& private_key_pem);

}  // namespace crypto
