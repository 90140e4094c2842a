#pragma once
// JSON Web Tokens as the deployment issues them: RS256 (RSASSA-PKCS1-v1_5 with SHA-256) and
// nothing else. The verifier checks structure, the algorithm, the signature and only then the
// time claims; a token carrying an audience is refused, as we expect none.
//
// Every failure is a JwtError whose what() is a short reason fit for the log. Tokens over
// kMaxTokenBytes are refused before any parsing. All functions are safe from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace crypto {

class JwtError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t kMaxTokenBytes = 64 * 1024;

// An RSA public key parsed once, for verifying many tokens. Copies share the key; a key may be
// used by several threads at once.
class Rs256PublicKey {
 public:
  // Takes the first PEM block of `pem`: "PUBLIC KEY" (SubjectPublicKeyInfo), "RSA PUBLIC KEY"
  // (PKCS#1) or "CERTIFICATE" (its subject key; the certificate itself is not validated).
  // Throws JwtError("Invalid public key") when there is no such block or the key is not RSA.
  static Rs256PublicKey parse(std::string_view pem);

 private:
  class Key;  // holds the OpenSSL key; defined where OpenSSL is included

  explicit Rs256PublicKey(std::shared_ptr<const Key> key) : key_(std::move(key)) {}
  friend nlohmann::json verify_rs256(std::string_view, const Rs256PublicKey&, std::int64_t);

  std::shared_ptr<const Key> key_;
};

// Verifies `token` against `key` at `now_seconds` (Unix time) and returns its payload, a JSON
// object. `exp` (a number) must be later than now, `nbf` (a number) no later than now; there
// is no leeway. Throws JwtError.
nlohmann::json verify_rs256(std::string_view token, const Rs256PublicKey& key,
                            std::int64_t now_seconds);

// As above, parsing `public_key_pem` first (see Rs256PublicKey::parse).
nlohmann::json verify_rs256(std::string_view token, std::string_view public_key_pem,
                            std::int64_t now_seconds);

// The payload of a token of JWT form (three base64url segments, JSON object header and
// payload), with no check of algorithm, signature or claims: never trust what it returns.
// Throws JwtError.
nlohmann::json decode_unverified(std::string_view token);

}  // namespace crypto
