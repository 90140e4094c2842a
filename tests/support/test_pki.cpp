/*
 * Generates a test PKI with OpenSSL: an EC P-256 key and a self-signed CA certificate, then a
 * server key and a certificate for localhost signed by that CA. The PEM texts are kept in a
 * TestPki, and the CA certificate is also written to a temp folder so clients can load it from a
 * file. TestPki::get() builds all this once per process and returns the same result afterwards.
 */
#include "support/test_pki.h"

#include <openssl/bn.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "crypto/openssl_util.h"
#include "support/temp_dir.h"

namespace testsupport {
namespace {

namespace ossl = crypto::ossl;

constexpr long kBackdateSeconds = 3600;  // absorbs clock skew between test machines
constexpr long kValidDays = 30;

// Used for the OpenSSL calls that return 1 on success; any other value throws with `what`.
void check(int ok, const char* what) {
  if (ok != 1) throw ossl::failure(what);
}

ossl::PkeyPtr make_key() {
  ossl::PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) throw ossl::failure("generating an EC P-256 key");
  return key;
}

// The context names both certificates so values like "hash" and "keyid:always" can be computed.
// X509_add_ext stores its own copy, so the extension is freed before the result is checked.
void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_nconf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) throw ossl::failure(value);
  const int added = X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
  check(added, value);
}

// A certificate for `subject_key` named CN=`common_name`; self-signed when `issuer` is null.
ossl::X509Ptr make_certificate(const char* common_name, EVP_PKEY* subject_key, X509* issuer,
                               EVP_PKEY* issuer_key) {
  ossl::X509Ptr certificate(X509_new());
  if (!certificate) throw ossl::failure("X509_new");
  X509* cert = certificate.get();
  check(X509_set_version(cert, X509_VERSION_3), "setting the version");

  const ossl::BignumPtr serial(BN_new());
  // 128 random bits with the top bit forced to one, so every serial has its full length.
  if (!serial || BN_rand(serial.get(), 128, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) == nullptr) {
    throw ossl::failure("making a serial number");
  }
  X509_NAME* name = X509_get_subject_name(cert);
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0),
        "setting the common name");
  X509* signer = issuer != nullptr ? issuer : cert;
  check(X509_set_issuer_name(cert, X509_get_subject_name(signer)), "setting the issuer");
  // Valid from one hour before now until 30 days after now.
  if (X509_gmtime_adj(X509_getm_notBefore(cert), -kBackdateSeconds) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert), static_cast<int>(kValidDays), 0, nullptr) ==
          nullptr) {
    throw ossl::failure("setting the validity period");
  }
  check(X509_set_pubkey(cert, subject_key), "setting the public key");

  // The CA's subject key identifier is what keyid:always copies into the server certificate, so it
  // is added to both certificates.
  add_extension(cert, signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert, signer, NID_authority_key_identifier, "keyid:always");
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
    // Both names are listed so clients verify whether they connect to localhost or to 127.0.0.1.
    add_extension(cert, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  // X509_sign returns the signature size, so zero or less means failure.
  if (X509_sign(cert, issuer_key, EVP_sha256()) <= 0) throw ossl::failure("signing");
  return certificate;
}

std::string certificate_pem(X509* certificate) {
  const ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) throw ossl::failure("BIO_new");
  check(PEM_write_bio_X509(bio.get(), certificate), "writing a certificate");
  return ossl::bio_contents(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
  const ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) throw ossl::failure("BIO_new");
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
        "writing a key");
  return ossl::bio_contents(bio.get());
}

// The server certificate and key stay in memory; only the CA certificate goes to ca.pem.
TestPki generate(const TempDir& folder) {
  const ossl::ErrorQueueGuard errors;
  const ossl::PkeyPtr ca_key = make_key();
  const ossl::X509Ptr ca = make_certificate("Test CA", ca_key.get(), nullptr, ca_key.get());
  const ossl::PkeyPtr server_key = make_key();
  const ossl::X509Ptr server =
      make_certificate("localhost", server_key.get(), ca.get(), ca_key.get());

  TestPki pki;
  pki.ca_cert_pem = certificate_pem(ca.get());
  pki.server_cert_pem = certificate_pem(server.get());
  pki.server_key_pem = key_pem(server_key.get());
  pki.ca_file = folder.write("ca.pem", pki.ca_cert_pem);
  return pki;
}

}  // namespace

// A function-local static is initialised once even when first calls happen concurrently, so every
// caller gets the same keys and CA file.
const TestPki& TestPki::get() {
  // Statics die in reverse order of construction, so the folder outlives nothing that needs it.
  static const TempDir folder;
  static const TestPki pki = generate(folder);
  return pki;
}

}  // namespace testsupport
