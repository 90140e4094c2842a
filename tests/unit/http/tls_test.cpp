/*
 * Tests the HTTP server's TLS mode using a key and a self-signed certificate that OpenSSL
 * generates in memory. make_key and make_identity build the PEM pair placed in ServerOptions::tls,
 * and the unique_ptr aliases release each OpenSSL object when it goes out of scope. One test
 * drives a real TLS client over a raw socket and reads answers with tls_read_answer. The other
 * checks that listen() throws when the key and the certificate do not belong together.
 */
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "http/router.h"
#include "http/server.h"
#include "http_test_support.h"

namespace http {
namespace {

using namespace std::chrono_literals;

// Adapts an OpenSSL free function into a unique_ptr deleter, so each alias below releases its
// object with the matching call.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;

KeyPtr make_key() {
  char curve[] = "P-256";
  // EVP_PKEY_Q_keygen takes the curve name through its variadic argument as a char pointer, hence
  // the writable array; on failure it returns null.
  return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The returned pointer aims into the BIO's own buffer, which has no terminating NUL, so the copy
  // uses the returned length and must be made before the BIO is freed.
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// A self-signed identity for "localhost", made in memory.
TlsIdentity make_identity(EVP_PKEY* key, EVP_PKEY* signing_key_for_pem) {
  CertPtr cert(X509_new());
  // Version value 2 means X.509 v3, because the field is zero-based.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  const unsigned char cn[] = "localhost";
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0);
  // Using the subject as issuer makes the certificate self-signed, and signing with key ties it to
  // the public key set above.
  X509_set_issuer_name(cert.get(), name);
  X509_sign(cert.get(), key, EVP_sha256());

  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cert_bio.get(), cert.get());
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  // The PEM key comes from signing_key_for_pem, not key, so passing a second key yields a
  // mismatched pair; it is written unencrypted.
  PEM_write_bio_PrivateKey(key_bio.get(), signing_key_for_pem, nullptr, nullptr, 0, nullptr,
                           nullptr);
  return TlsIdentity{bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

std::shared_ptr<Router> scheme_router() {
  auto router = std::make_shared<Router>();
  // Echoes the request's scheme, which lets the test see that the server marked the connection as
  // https.
  router->add("/scheme", {"GET"}, [](Request& r) { return Response::text(r.scheme); });
  return router;
}

// Reads one answer with a small body off a TLS connection.
std::string tls_read_answer(SSL* ssl) {
  std::string data;
  char buffer[4096];
  for (;;) {
    // Once the header block is complete, Content-Length gives the body bytes still needed; headers
    // ending at index 60 with length 5 need 69 bytes in data.
    const std::size_t end = data.find("\r\n\r\n");
    if (end != std::string::npos) {
      const std::size_t at = data.find("Content-Length: ");
      const std::size_t length = std::stoul(data.substr(at + 16));
      if (data.size() >= end + 4 + length) return data.substr(0, end + 4 + length);
    }
    const int n = SSL_read(ssl, buffer, sizeof(buffer));
    if (n <= 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST(HttpTls, ServesHttpsWithKeepAliveAndSurvivesPlainClients) {
  KeyPtr key = make_key();
  ServerOptions options;
  options.tls = make_identity(key.get(), key.get());
  auto router = scheme_router();
  test::TestServer server(options, [router](Request& r) { return router->dispatch(r); });

  test::RawClient raw(server.port());
  SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
  SslPtr ssl(SSL_new(context.get()));
  SSL_set_fd(ssl.get(), raw.fd());
  ASSERT_EQ(SSL_connect(ssl.get()), 1);
  EXPECT_GE(SSL_version(ssl.get()), TLS1_2_VERSION);
  // Two requests on the same TLS session check that the connection stays open between answers.
  for (int i = 0; i < 2; ++i) {
    const std::string request = "GET /scheme HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_EQ(SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())),
              static_cast<int>(request.size()));
    const std::string answer = tls_read_answer(ssl.get());
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
    // The last five bytes are the body, which is the scheme echoed by the route.
    EXPECT_EQ(answer.substr(answer.size() - 5), "https");
  }

  // Plain HTTP on the TLS port fails the handshake; only that connection ends.
  test::RawClient plain(server.port());
  plain.send("GET /scheme HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(plain.closed_within(2s));
}

// A second key makes the certificate and the PEM key disagree, and listen() must throw this exact
// message; a PEM that does not parse at all must throw too.
TEST(HttpTls, ListenRefusesAKeyThatDoesNotMatchTheCertificate) {
  KeyPtr key = make_key();
  KeyPtr other = make_key();
  ServerOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  options.tls = make_identity(key.get(), other.get());
  Server server(options, [](Request&) { return Response::text(""); });
  try {
    server.listen();
    FAIL() << "listen() accepted a mismatched key";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "TLS private key does not match the certificate");
  }

  options.tls->private_key_pem = "not a key";
  Server garbage(options, [](Request&) { return Response::text(""); });
  EXPECT_THROW(garbage.listen(), std::runtime_error);
}

}  // namespace
}  // namespace http
