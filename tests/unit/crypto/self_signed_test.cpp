#include "crypto/self_signed.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>

#include "crypto/jwt.h"
#include "support/token_minter.h"

namespace {

struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

Owned<BIO> bio_of(const std::string& pem) {
  return Owned<BIO>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

Owned<X509> load_certificate(const std::string& pem) {
  return Owned<X509>(PEM_read_bio_X509(bio_of(pem).get(), nullptr, nullptr, nullptr));
}

Owned<EVP_PKEY> load_private_key(const std::string& pem) {
  return Owned<EVP_PKEY>(PEM_read_bio_PrivateKey(bio_of(pem).get(), nullptr, nullptr, nullptr));
}

std::string serial_hex(X509* certificate) {
  const Owned<BIGNUM> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr));
  char* hex = BN_bn2hex(serial.get());
  std::string text = hex;
  OPENSSL_free(hex);
  return text;
}

// Seconds from now to `time` (negative: in the past).
long seconds_from_now(const ASN1_TIME* time) {
  int days = 0;
  int seconds = 0;
  EXPECT_EQ(ASN1_TIME_diff(&days, &seconds, nullptr, time), 1);
  return days * 86400L + seconds;
}

TEST(SelfSignedTest, MakesAServerIdentityOpenSslAccepts) {
  const crypto::PemIdentity identity = crypto::generate_self_signed("host-7.example.net", 30);
  const Owned<X509> certificate = load_certificate(identity.certificate_pem);
  const Owned<EVP_PKEY> key = load_private_key(identity.private_key_pem);
  ASSERT_TRUE(certificate);
  ASSERT_TRUE(key);
  EXPECT_NE(identity.private_key_pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

  EXPECT_EQ(X509_check_private_key(certificate.get(), key.get()), 1);
  const Owned<SSL_CTX> context(SSL_CTX_new(TLS_server_method()));
  ASSERT_TRUE(context);
  EXPECT_EQ(SSL_CTX_use_certificate(context.get(), certificate.get()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(context.get(), key.get()), 1);
  EXPECT_EQ(SSL_CTX_check_private_key(context.get()), 1);

  EXPECT_EQ(X509_get_version(certificate.get()), X509_VERSION_3);
  EXPECT_EQ(X509_verify(certificate.get(), key.get()), 1);  // self-signed, by this key
  EXPECT_EQ(X509_get_signature_nid(certificate.get()), NID_ecdsa_with_SHA256);
  char group[32] = {};
  ASSERT_EQ(EVP_PKEY_get_group_name(key.get(), group, sizeof group, nullptr), 1);
  EXPECT_STREQ(group, "prime256v1");

  char common_name[128] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate.get()), NID_commonName, common_name,
                            sizeof common_name);
  EXPECT_STREQ(common_name, "host-7.example.net");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(certificate.get()),
                          X509_get_issuer_name(certificate.get())),
            0);
  EXPECT_EQ(X509_check_host(certificate.get(), "host-7.example.net", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(certificate.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(certificate.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_host(certificate.get(), "example.net", 0, 0, nullptr), 0);

  EXPECT_EQ(X509_check_ca(certificate.get()), 0);
  EXPECT_NE(X509_get_extension_flags(certificate.get()) & EXFLAG_BCONS, 0U);

  const Owned<BIGNUM> serial(
      ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate.get()), nullptr));
  EXPECT_EQ(BN_num_bits(serial.get()), 128);
  EXPECT_FALSE(BN_is_negative(serial.get()));

  EXPECT_NEAR(seconds_from_now(X509_get0_notBefore(certificate.get())), -3600, 60);
  EXPECT_NEAR(seconds_from_now(X509_get0_notAfter(certificate.get())), 30 * 86400L, 60);
  EXPECT_EQ(ERR_peek_error(), 0UL);
}

TEST(SelfSignedTest, EachIdentityHasItsOwnKeyAndSerial) {
  const crypto::PemIdentity first = crypto::generate_self_signed("localhost");
  const crypto::PemIdentity second = crypto::generate_self_signed("localhost");
  EXPECT_NE(first.private_key_pem, second.private_key_pem);
  EXPECT_NE(serial_hex(load_certificate(first.certificate_pem).get()),
            serial_hex(load_certificate(second.certificate_pem).get()));
  EXPECT_EQ(
      X509_check_host(load_certificate(first.certificate_pem).get(), "localhost", 0, 0, nullptr),
      1);
}

TEST(SelfSignedTest, RefusesNamesAndPeriodsItCannotCertify) {
  for (const std::string& name : {std::string(), std::string("two words"), std::string(65, 'a')}) {
    EXPECT_THROW(crypto::generate_self_signed(name), std::runtime_error) << '"' << name << '"';
  }
  EXPECT_THROW(crypto::generate_self_signed("host", 0), std::runtime_error);
}

// The name is one alternative name, never read as a list of them.
TEST(SelfSignedTest, NameCannotSmuggleInAnotherAlternativeName) {
  const Owned<X509> certificate =
      load_certificate(crypto::generate_self_signed("a,DNS:evil.example").certificate_pem);
  ASSERT_TRUE(certificate);
  EXPECT_EQ(X509_check_host(certificate.get(), "evil.example", 0, 0, nullptr), 0);
}

TEST(SelfSignedTest, RsaKeyPairSignsTokensItsPublicHalfVerifies) {
  const std::string private_pem = crypto::generate_rsa_private_key_pem(2048);
  const std::string public_pem = crypto::public_key_pem_of(private_pem);
  EXPECT_EQ(public_pem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0U);
  const std::string token = testsupport::mint_rs256({{"sub", "agent"}}, private_pem);
  EXPECT_EQ(crypto::verify_rs256(token, public_pem, 0).at("sub"), "agent");
}

TEST(SelfSignedTest, PublicKeyOfGarbageCarriesOpenSslsReason) {
  try {
    crypto::public_key_pem_of("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("reading the private key: error:"), std::string::npos)
        << error.what();
  }
  EXPECT_EQ(ERR_peek_error(), 0UL);
}

}  // namespace
