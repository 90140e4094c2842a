#pragma once
// Key and certificate generation: the agent's own TLS identity when it has none, and RSA key
// pairs for tools and tests that stand in for the deployment's token signer. Safe from any
// thread; every function throws std::runtime_error carrying OpenSSL's error text on failure.

#include <string>

namespace crypto {

struct PemIdentity {
  std::string certificate_pem;
  std::string private_key_pem;  // PKCS#8, unencrypted
};

// A self-signed X.509 v3 certificate and its EC P-256 key, signed with SHA-256. Subject and
// issuer are CN=`common_name` (1 to 64 printable ASCII characters, no spaces); the alternative
// names are DNS:`common_name`, DNS:localhost and IP:127.0.0.1; CA:FALSE; a random 128-bit
// serial. Valid from an hour ago (to absorb clock skew) for `valid_days` (at least 1).
PemIdentity generate_self_signed(const std::string& common_name, int valid_days = 3650);

// A new RSA private key of `bits` bits (1024 to 16384), as unencrypted PKCS#8 PEM.
std::string generate_rsa_private_key_pem(int bits);

// The SubjectPublicKeyInfo PEM ("BEGIN PUBLIC KEY") of an unencrypted private key PEM.
std::string public_key_pem_of(const std::string& private_key_pem);

}  // namespace crypto
