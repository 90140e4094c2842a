#include "crypto/jwt.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <climits>
#include <optional>

#include "crypto/base64.h"
#include "crypto/openssl_util.h"

namespace crypto {

class Rs256PublicKey::Key {
 public:
  explicit Key(ossl::PkeyPtr pkey) : pkey_(std::move(pkey)) {}
  // Verification only reads the key, which OpenSSL allows from several threads at once.
  EVP_PKEY* get() const { return pkey_.get(); }

 private:
  ossl::PkeyPtr pkey_;
};

namespace {

struct Segments {
  std::string_view header;
  std::string_view payload;
  std::string_view signature;
  std::string_view signed_part;  // "header.payload", the bytes the signature covers
};

Segments split(std::string_view token) {
  if (token.size() > kMaxTokenBytes) throw JwtError("Token too large");
  const std::size_t first = token.find('.');
  const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos) throw JwtError("Not enough segments");
  if (token.find('.', second + 1) != std::string_view::npos) throw JwtError("Too many segments");
  return Segments{token.substr(0, first), token.substr(first + 1, second - first - 1),
                  token.substr(second + 1), token.substr(0, second)};
}

std::string decode_segment(std::string_view segment, const char* reason) {
  std::optional<std::string> bytes = base64url_decode_strict(segment);
  if (!bytes) throw JwtError(reason);
  return std::move(*bytes);
}

nlohmann::json parse_object(std::string_view text, const char* reason) {
  // No exceptions from the parser: a discarded value marks malformed JSON.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_object()) throw JwtError(reason);
  return value;
}

void check_algorithm(const nlohmann::json& header) {
  const auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string() || alg->get_ref<const std::string&>() != "RS256") {
    throw JwtError("The specified alg value is not allowed");
  }
  // We understand no header extensions, so a token that marks any as critical is refused.
  if (header.contains("crit")) throw JwtError("Unsupported critical header extension");
}

bool signature_matches(EVP_PKEY* key, std::string_view signed_part, std::string_view signature) {
  ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pkey_ctx = nullptr;  // owned by ctx
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), &pkey_ctx, "SHA256", nullptr, nullptr, key,
                                      nullptr) != 1) {
    return false;
  }
  // PKCS#1 v1.5 is the RSA default; stated so that nothing upstream can turn it into PSS.
  if (EVP_PKEY_CTX_set_rsa_padding(pkey_ctx, RSA_PKCS1_PADDING) != 1) return false;
  return EVP_DigestVerify(
             ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
             reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
}

// True when the claim (a JSON number) is at or before `now`. Integers compare exactly; the parser
// keeps non-negative ones as unsigned, so both kinds occur.
bool at_or_before(const nlohmann::json& claim, std::int64_t now) {
  if (claim.is_number_unsigned()) {
    return now >= 0 && claim.get<std::uint64_t>() <= static_cast<std::uint64_t>(now);
  }
  if (claim.is_number_integer()) return claim.get<std::int64_t>() <= now;
  return claim.get<double>() <= static_cast<double>(now);
}

void check_claims(const nlohmann::json& payload, std::int64_t now) {
  if (const auto exp = payload.find("exp"); exp != payload.end()) {
    if (!exp->is_number()) throw JwtError("Expiration Time claim (exp) must be a number");
    if (at_or_before(*exp, now)) throw JwtError("Signature has expired");
  }
  if (const auto nbf = payload.find("nbf"); nbf != payload.end()) {
    if (!nbf->is_number()) throw JwtError("Not Before claim (nbf) must be a number");
    if (!at_or_before(*nbf, now)) throw JwtError("The token is not yet valid (nbf)");
  }
  if (payload.contains("aud")) throw JwtError("Invalid audience");
}

// The key in the first PEM block of `pem`, or null.
ossl::PkeyPtr key_from_pem(std::string_view pem) {
  if (pem.empty() || pem.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  const ossl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) return nullptr;
  const std::unique_ptr<char, ossl::OpensslFree> own_name(name);
  const std::unique_ptr<char, ossl::OpensslFree> own_header(header);
  const std::unique_ptr<unsigned char, ossl::OpensslFree> own_data(data);

  const std::string_view label(name);
  const unsigned char* cursor = data;
  ossl::PkeyPtr key;
  if (label == PEM_STRING_PUBLIC) {
    key.reset(d2i_PUBKEY(nullptr, &cursor, length));
  } else if (label == PEM_STRING_RSA_PUBLIC) {
    key.reset(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, length));
  } else if (label == PEM_STRING_X509) {
    const ossl::X509Ptr certificate(d2i_X509(nullptr, &cursor, length));
    if (certificate) key.reset(X509_get_pubkey(certificate.get()));
  }
  // Bytes left over after the structure mean the block is not what its label says.
  if (cursor != data + length) return nullptr;
  return key;
}

}  // namespace

Rs256PublicKey Rs256PublicKey::parse(std::string_view pem) {
  const ossl::ErrorQueueGuard errors;
  ossl::PkeyPtr key = key_from_pem(pem);
  // Only plain RSA: an RSA-PSS key ("RSA-PSS") cannot make PKCS#1 v1.5 signatures.
  if (!key || EVP_PKEY_is_a(key.get(), "RSA") != 1) throw JwtError("Invalid public key");
  return Rs256PublicKey(std::make_shared<const Key>(std::move(key)));
}

nlohmann::json verify_rs256(std::string_view token, const Rs256PublicKey& key,
                            std::int64_t now_seconds) {
  const Segments segments = split(token);
  check_algorithm(parse_object(decode_segment(segments.header, "Invalid header padding"),
                               "Invalid header string"));
  const std::string payload_text = decode_segment(segments.payload, "Invalid payload padding");
  const std::string signature = decode_segment(segments.signature, "Invalid crypto padding");
  {
    const ossl::ErrorQueueGuard errors;
    if (!signature_matches(key.key_->get(), segments.signed_part, signature)) {
      throw JwtError("Signature verification failed");
    }
  }
  // Only now is the payload ours to read.
  nlohmann::json payload = parse_object(payload_text, "Invalid payload string");
  check_claims(payload, now_seconds);
  return payload;
}

nlohmann::json verify_rs256(std::string_view token, std::string_view public_key_pem,
                            std::int64_t now_seconds) {
  return verify_rs256(token, Rs256PublicKey::parse(public_key_pem), now_seconds);
}

nlohmann::json decode_unverified(std::string_view token) {
  const Segments segments = split(token);
  parse_object(decode_segment(segments.header, "Invalid header padding"), "Invalid header string");
  nlohmann::json payload = parse_object(decode_segment(segments.payload, "Invalid payload padding"),
                                        "Invalid payload string");
  decode_segment(segments.signature, "Invalid crypto padding");
  return payload;
}

}  // namespace crypto
