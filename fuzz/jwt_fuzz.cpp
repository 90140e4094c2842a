// Feeds arbitrary bytes to the token parser and the RS256 verifier. A JwtError is the only
// acceptable failure; anything else escaping, a crash, or a broken invariant below aborts.
#include <openssl/err.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "crypto/jwt.h"

namespace {

// A test-only key (also the unit tests' fixture key); its private half signed the seed tokens in
// corpus/jwt_fuzz so that they verify.
constexpr std::string_view kPublicKeyPem = R"(-----BEGIN PUBLIC KEY-----
MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAvZkNFMoKa/QL8IzIcJ7c
jD9akjF7swm0ZvhzGJtKtBXUGshBPoq+eHnip6ZxG4WRQJkflUGDykGAM0jN3Eg4
evByWYrMnngsSzwebRk1pGVXG+9YpbQ5HY+a1vBwyucTaei6ysIeClGws4WCHqTt
XIhZRUyaT6paoN9EV4zTKyG2/eJdzkPwJ41Mexp503vSTivq7OG/lQKfceA462Vd
SMXcXtuUVsb+hG1xmn1DB7aXFC0QQ3bSxM7UL9soRslKFuN9EJJNoQJAaK6lexiq
pqhRb76SZGk5p565O1QCpTQQF10A3N5S4fFKEDrKqsajo/TxIbfLN1PppX+nzZZy
VwIDAQAB
-----END PUBLIC KEY-----
)";

// Between the seeds' nbf and exp, so that they verify and the claim checks get exercised.
constexpr std::int64_t kNow = 1'700'000'000;

const crypto::Rs256PublicKey& key() {
  static const crypto::Rs256PublicKey parsed = crypto::Rs256PublicKey::parse(kPublicKeyPem);
  return parsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::optional<nlohmann::json> unverified;
  try {
    unverified = crypto::decode_unverified(input);
    if (!unverified->is_object()) std::abort();
  } catch (const crypto::JwtError&) {
  }

  try {
    const nlohmann::json payload = crypto::verify_rs256(input, key(), kNow);
    // What verifies must also have JWT form, and say the same thing.
    if (!payload.is_object() || !unverified || payload != *unverified) std::abort();
  } catch (const crypto::JwtError&) {
  }

  // Failures must not leave errors in the thread's OpenSSL queue.
  if (ERR_peek_error() != 0) std::abort();
  return 0;
}
