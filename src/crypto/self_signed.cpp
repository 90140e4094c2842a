/*
 * Generates local key material: a self-signed EC P-256 certificate with its private key, a
 * standalone RSA private key, and the public-key PEM of a given private key. generate_self_signed
 * checks its inputs before any OpenSSL call. It then fills the certificate in turn with the
 * version, a random serial, a subject that doubles as issuer, the validity period, the key and the
 * extensions, and signs it last, since the signature covers everything set before. Helpers throw
 * through ossl::failure on the first OpenSSL error, and each entry point's ErrorQueueGuard
 * discards whatever OpenSSL queued.
 */
#include "crypto/self_signed.h"

#include <openssl/bn.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstddef>

#include <fmt/format.h>

#include "crypto/openssl_util.h"

namespace crypto {
namespace {

constexpr std::size_t kMaxCommonNameLength = 64;  // ub-common-name, enforced by OpenSSL too
constexpr int kSerialBits = 128;

// Treats 1 as success; 0, negative values and anything else throw with the queued errors.
void check(int ok, std::string_view what) {
  if (ok != 1) throw ossl::failure(what);
}

// The key is written unencrypted, since no cipher and no passphrase are passed.
std::string private_key_pem(EVP_PKEY* key) {
  const ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) throw ossl::failure("BIO_new");
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
        "writing the private key");
  return ossl::bio_contents(bio.get());
}

ossl::GeneralNamePtr dns_name(const std::string& name) {
  ossl::GeneralNamePtr general(GENERAL_NAME_new());
  // `text` has no owner yet, so the failure path frees it by hand, while `general` frees itself.
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  if (!general || text == nullptr ||
      ASN1_STRING_set(text, name.data(), static_cast<int>(name.size())) != 1) {
    ASN1_IA5STRING_free(text);
    throw ossl::failure("building a DNS name");
  }
  // set0 hands `text` over to `general`, so it must not be freed after this.
  GENERAL_NAME_set0_value(general.get(), GEN_DNS, text);
  return general;
}

ossl::GeneralNamePtr ip_address(const char* address) {
  ossl::GeneralNamePtr general(GENERAL_NAME_new());
  // a2i_IPADDRESS parses the dotted text into raw address bytes and returns null on malformed
  // text.
  ASN1_OCTET_STRING* octets = a2i_IPADDRESS(address);
  if (!general || octets == nullptr) {
    ASN1_OCTET_STRING_free(octets);
    throw ossl::failure("building an IP address name");
  }
  GENERAL_NAME_set0_value(general.get(), GEN_IPADD, octets);
  return general;
}

void add_alternative_names(X509* certificate, const std::string& common_name) {
  const ossl::GeneralNamesPtr names(GENERAL_NAMES_new());
  if (!names) throw ossl::failure("GENERAL_NAMES_new");
  // The stack owns a name only once the push succeeds, so the name is released after the push; on
  // failure, the unique_ptr still frees it.
  auto push = [&](ossl::GeneralNamePtr name) {
    if (sk_GENERAL_NAME_push(names.get(), name.get()) <= 0) throw ossl::failure("adding a name");
    static_cast<void>(name.release());  // now owned by the stack
  };
  push(dns_name(common_name));
  // Keeps localhost from being listed twice when it is already the common name.
  if (common_name != "localhost") push(dns_name("localhost"));
  push(ip_address("127.0.0.1"));
  // The extension is non-critical (flag 0) and is DER-encoded from `names`, which this function
  // still frees.
  check(X509_add1_ext_i2d(certificate, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT),
        "adding subjectAltName");
}

void add_basic_constraints(X509* certificate) {
  const ossl::BasicConstraintsPtr constraints(BASIC_CONSTRAINTS_new());
  if (!constraints) throw ossl::failure("BASIC_CONSTRAINTS_new");
  // Declares a leaf, not a CA; the 1 passed below marks the extension critical.
  constraints->ca = 0;
  check(X509_add1_ext_i2d(certificate, NID_basic_constraints, constraints.get(), 1,
                          X509V3_ADD_DEFAULT),
        "adding basicConstraints");
}

void set_random_serial(X509* certificate) {
  const ossl::BignumPtr serial(BN_new());
  // Top bit set: always exactly 128 bits, positive and non-zero.
  if (!serial || BN_rand(serial.get(), kSerialBits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) == nullptr) {
    throw ossl::failure("making a serial number");
  }
}

}  // namespace

PemIdentity generate_self_signed(const std::string& common_name, int valid_days) {
  // Printable means visible ASCII from '!' to '~', so spaces, control characters and non-ASCII
  // bytes are refused.
  const bool printable = std::all_of(common_name.begin(), common_name.end(),
                                     [](char c) { return c > ' ' && c <= '~'; });
  // A name of 64 characters passes and one of 65 throws, before any key is generated.
  if (common_name.empty() || common_name.size() > kMaxCommonNameLength || !printable) {
    throw std::runtime_error(fmt::format("cannot use '{}' as a certificate name", common_name));
  }
  if (valid_days < 1) {
    throw std::runtime_error(fmt::format("certificate validity of {} days", valid_days));
  }
  const ossl::ErrorQueueGuard errors;

  const ossl::PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) throw ossl::failure("generating an EC P-256 key");

  const ossl::X509Ptr certificate(X509_new());
  if (!certificate) throw ossl::failure("X509_new");
  check(X509_set_version(certificate.get(), X509_VERSION_3), "setting the certificate version");
  set_random_serial(certificate.get());

  X509_NAME* name = X509_get_subject_name(certificate.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.data()),
                                   static_cast<int>(common_name.size()), -1, 0),
        "setting the common name");
  // The issuer equals the subject, which makes the certificate self-issued; it is signed with its
  // own key further down.
  check(X509_set_issuer_name(certificate.get(), name), "setting the issuer");

  // An hour back so that a peer whose clock is a little behind ours accepts it at once.
  if (X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(certificate.get()), valid_days, 0, nullptr) == nullptr) {
    throw ossl::failure("setting the validity period");
  }
  check(X509_set_pubkey(certificate.get(), key.get()), "setting the public key");
  add_basic_constraints(certificate.get());
  add_alternative_names(certificate.get(), common_name);
  // X509_sign returns the signature length, so only zero or a negative value means failure.
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) {
    throw ossl::failure("signing the certificate");
  }

  const ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) throw ossl::failure("BIO_new");
  check(PEM_write_bio_X509(bio.get(), certificate.get()), "writing the certificate");
  return PemIdentity{ossl::bio_contents(bio.get()), private_key_pem(key.get())};
}

std::string generate_rsa_private_key_pem(int bits) {
  // Accepts 1024 to 16384 bits inclusive; for example, 2048 passes and 512 throws before any key
  // work.
  if (bits < 1024 || bits > 16384) {
    throw std::runtime_error(fmt::format("unsupported RSA key size {}", bits));
  }
  const ossl::ErrorQueueGuard errors;
  const ossl::PkeyPtr key(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits)));
  if (!key) throw ossl::failure("generating an RSA key");
  return private_key_pem(key.get());
}

std::string public_key_pem_of(const std::string& private_key_pem) {
  const ossl::ErrorQueueGuard errors;
  const ossl::BioPtr in = ossl::memory_bio(private_key_pem);
  // A callback that supplies no passphrase, so an encrypted key fails instead of prompting on
  // the terminal.
  pem_password_cb* no_passphrase = [](char*, int, int, void*) { return -1; };
  const ossl::PkeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, no_passphrase, nullptr));
  if (!key) throw ossl::failure("reading the private key");
  const ossl::BioPtr out(BIO_new(BIO_s_mem()));
  if (!out) throw ossl::failure("BIO_new");
  // Writes SubjectPublicKeyInfo, the "PUBLIC KEY" block that Rs256PublicKey::parse accepts.
  check(PEM_write_bio_PUBKEY(out.get(), key.get()), "writing the public key");
  return ossl::bio_contents(out.get());
}

}  // namespace crypto
