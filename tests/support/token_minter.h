#pragma once
// Makes JSON Web Tokens for tests, well-formed or deliberately wrong, and the RSA key pairs to
// sign them. Nothing here checks anything: it signs what it is given.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace testsupport {

// Two RSA-2048 key pairs (unencrypted PKCS#8 private, SubjectPublicKeyInfo public), made on
// first use and kept for the process; thread-safe.
struct TestKeys {
  std::string private_pem;
  std::string public_pem;

  static const TestKeys& rsa();        // stands in for the deployment's signing key
  static const TestKeys& other_rsa();  // somebody else's
};

// header.payload.signature with header {"alg": alg_header, "typ": "JWT"}, signed with
// RSASSA-PKCS1-v1_5 over `hash` (an OpenSSL digest name). The header names whatever it is told,
// so mint_rs256(p, key, "RS512", "SHA512") makes an honest RS512 token and
// mint_rs256(p, key, "RS256", "SHA512") a lying one.
std::string mint_rs256(const nlohmann::json& payload, const std::string& rsa_private_key_pem,
                       std::string alg_header = "RS256", std::string hash = "SHA256");

// As mint_rs256, from the segments' raw text (which need not be JSON, or an object).
std::string mint_raw_rs256(std::string_view header_text, std::string_view payload_text,
                           const std::string& rsa_private_key_pem, std::string hash = "SHA256");

// The signature segment (base64url) for `signed_part`, taken as is: for tokens whose first two
// segments are themselves malformed.
std::string sign_rs256(std::string_view signed_part, const std::string& rsa_private_key_pem,
                       const std::string& hash = "SHA256");

// alg HS256: HMAC-SHA256 keyed with `secret`.
std::string mint_hs256(const nlohmann::json& payload, std::string_view secret);

// alg none and an empty signature: "header.payload."
std::string mint_unsigned(const nlohmann::json& payload);

}  // namespace testsupport
