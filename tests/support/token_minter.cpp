/*
 * Builds JWTs for tests by hand: each mint function joins base64url segments with dots and signs
 * the first two. The plain RS256 case goes to the product's crypto functions; other digests, HMAC
 * and the unsigned form are done here with OpenSSL. The anonymous helpers own OpenSSL objects
 * through unique_ptr deleters and turn any OpenSSL failure into a runtime_error. The two key pairs
 * are built lazily, one function-local static each, so they differ and are generated once per
 * process.
 */
#include "support/token_minter.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "crypto/base64.h"
#include "crypto/jwt_sign.h"
#include "crypto/self_signed.h"

namespace testsupport {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};

// Clears the thread's OpenSSL error queue before throwing, so a later OpenSSL call in the same
// test does not find stale errors there.
[[noreturn]] void fail(const char* what) {
  ERR_clear_error();
  throw std::runtime_error(std::string("token minter: ") + what);
}

std::string header_segment(std::string_view alg) {
  return crypto::base64url_encode(nlohmann::json{{"alg", alg}, {"typ", "JWT"}}.dump());
}

// Signs in two passes. The first EVP_DigestSign, given no buffer, reports the largest signature
// size; the second writes the signature and lowers size to its real length, which is why the
// result is cut to size. `hash` is an OpenSSL digest name such as SHA512.
std::string sign(std::string_view input, const std::string& private_pem, const std::string& hash) {
  const std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size())));
  const std::unique_ptr<EVP_PKEY, PkeyFree> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) fail("cannot read the private key");
  const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::size_t size = 0;
  if (!ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, hash.c_str(), nullptr, nullptr, key.get(),
                            nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, nullptr, 0) != 1) {
    fail("cannot start signing");
  }
  std::vector<unsigned char> signature(size);
  if (EVP_DigestSign(ctx.get(), signature.data(), &size,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    fail("cannot sign");
  }
  return std::string(signature.begin(), signature.begin() + static_cast<std::ptrdiff_t>(size));
}

TestKeys make_keys() {
  TestKeys keys;
  keys.private_pem = crypto::generate_rsa_private_key_pem(2048);
  keys.public_pem = crypto::public_key_pem_of(keys.private_pem);
  return keys;
}

}  // namespace

// Each function has its own static, so rsa() and other_rsa() give different key pairs, and C++
// makes each static's first initialisation thread-safe.
const TestKeys& TestKeys::rsa() {
  static const TestKeys keys = make_keys();
  return keys;
}

const TestKeys& TestKeys::other_rsa() {
  static const TestKeys keys = make_keys();
  return keys;
}

std::string sign_rs256(std::string_view signed_part, const std::string& rsa_private_key_pem,
                       const std::string& hash) {
  // RS256 proper is the product's signer; other digests stay here, as only tests need them.
  if (hash == "SHA256") return crypto::rs256_signature(signed_part, rsa_private_key_pem);
  // Other digests go through the local sign(), which returns raw bytes, so the result is
  // base64url-encoded here.
  return crypto::base64url_encode(sign(signed_part, rsa_private_key_pem, hash));
}

std::string mint_raw_rs256(std::string_view header_text, std::string_view payload_text,
                           const std::string& rsa_private_key_pem, std::string hash) {
  const std::string signed_part =
      crypto::base64url_encode(header_text) + "." + crypto::base64url_encode(payload_text);
  return signed_part + "." + sign_rs256(signed_part, rsa_private_key_pem, hash);
}

std::string mint_rs256(const nlohmann::json& payload, const std::string& rsa_private_key_pem,
                       std::string alg_header, std::string hash) {
  // Only this plain case goes to the product signer, which takes the JSON payload itself. A
  // non-object payload, or any other alg or digest, is serialised here and signed through
  // mint_raw_rs256.
  if (alg_header == "RS256" && hash == "SHA256" && payload.is_object())
    return crypto::sign_rs256(payload, rsa_private_key_pem);
  return mint_raw_rs256(nlohmann::json{{"alg", alg_header}, {"typ", "JWT"}}.dump(), payload.dump(),
                        rsa_private_key_pem, std::move(hash));
}

std::string mint_hs256(const nlohmann::json& payload, std::string_view secret) {
  const std::string signed_part =
      header_segment("HS256") + "." + crypto::base64url_encode(payload.dump());
  // EVP_MAX_MD_SIZE fits any digest; for SHA-256, HMAC sets size to 32.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac,
           &size) == nullptr) {
    fail("cannot compute the HMAC");
  }
  return signed_part + "." +
         crypto::base64url_encode(std::string_view(reinterpret_cast<const char*>(mac), size));
}

std::string mint_unsigned(const nlohmann::json& payload) {
  return header_segment("none") + "." + crypto::base64url_encode(payload.dump()) + ".";
}

}  // namespace testsupport
