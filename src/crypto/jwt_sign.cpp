/*
 * Produces RS256 tokens. sign_rs256 builds the base64url header and payload segments, and
 * rs256_signature loads the PEM key afresh on each call, signs the joined bytes and returns the
 * base64url signature. OpenSSL failures become std::runtime_error carrying the queued messages,
 * and the ErrorQueueGuard leaves the thread's error queue as it found it.
 */
#include "crypto/jwt_sign.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <stdexcept>
#include <vector>

#include "crypto/base64.h"
#include "crypto/openssl_util.h"

namespace crypto {
namespace {

ossl::PkeyPtr rsa_private_key(const std::string& pem) {
  const ossl::BioPtr bio = ossl::memory_bio(pem);
  ossl::PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) throw ossl::failure("reading the private key");
  // Plain RSA only: an RSA-PSS key cannot make the PKCS#1 v1.5 signatures verifiers expect.
  if (EVP_PKEY_is_a(key.get(), "RSA") != 1) throw std::runtime_error("The private key is not RSA");
  return key;
}

}  // namespace

std::string rs256_signature(std::string_view signed_part, const std::string& private_key_pem) {
  const ossl::ErrorQueueGuard errors;
  const ossl::PkeyPtr key = rsa_private_key(private_key_pem);
  const ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pkey_ctx = nullptr;  // owned by ctx
  std::size_t size = 0;
  if (!ctx ||
      EVP_DigestSignInit_ex(ctx.get(), &pkey_ctx, "SHA256", nullptr, nullptr, key.get(),
                            nullptr) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pkey_ctx, RSA_PKCS1_PADDING) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, nullptr, 0) != 1) {
    throw ossl::failure("starting an RS256 signature");
  }
  std::vector<unsigned char> signature(size);
  // The second call writes the signature and lowers `size` to its real length, which the encoding
  // below uses.
  if (EVP_DigestSign(ctx.get(), signature.data(), &size,
                     reinterpret_cast<const unsigned char*>(signed_part.data()),
                     signed_part.size()) != 1) {
    throw ossl::failure("making an RS256 signature");
  }
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(signature.data()), size));
}

std::string sign_rs256(const nlohmann::json& payload, const std::string& private_key_pem) {
  if (!payload.is_object()) throw std::invalid_argument("a token's payload must be a JSON object");
  // The header is built once, on the first call, as a thread-safe static; its key order comes from
  // the raw string, not from JSON serialisation.
  static const std::string header = base64url_encode(R"({"alg":"RS256","typ":"JWT"})");
  const std::string signed_part = header + "." + base64url_encode(payload.dump());
  return signed_part + "." + rs256_signature(signed_part, private_key_pem);
}

}  // namespace crypto
