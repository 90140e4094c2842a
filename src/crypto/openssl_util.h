#pragma once
// Internal to the crypto module: owning handles for OpenSSL objects and the library's
// thread-local error queue. Includes OpenSSL, so keep it out of public headers.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace crypto::ossl {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

// For buffers OpenSSL allocates and hands over (OPENSSL_free is a macro, so not a template
// argument).
struct OpensslFree {
  void operator()(void* p) const noexcept { OPENSSL_free(p); }
};

using BioPtr = std::unique_ptr<BIO, Deleter<&BIO_free_all>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<&EVP_PKEY_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<&EVP_MD_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<&X509_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<&BN_free>>;
using GeneralNamePtr = std::unique_ptr<GENERAL_NAME, Deleter<&GENERAL_NAME_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<&GENERAL_NAMES_free>>;
using BasicConstraintsPtr = std::unique_ptr<BASIC_CONSTRAINTS, Deleter<&BASIC_CONSTRAINTS_free>>;

// Leaves the calling thread's error queue as it was on entry, dropping whatever OpenSSL queued
// in between, so a failed parse here cannot surface later as somebody else's TLS error.
class ErrorQueueGuard {
 public:
  ErrorQueueGuard() { ERR_set_mark(); }
  ~ErrorQueueGuard() { ERR_pop_to_mark(); }
  ErrorQueueGuard(const ErrorQueueGuard&) = delete;
  ErrorQueueGuard& operator=(const ErrorQueueGuard&) = delete;
};

// A read-only memory BIO over `bytes` (which must outlive it). Throws std::runtime_error.
BioPtr memory_bio(std::string_view bytes);

// Everything in a fresh write-only memory BIO so far.
std::string bio_contents(BIO* bio);

// "{what}: {OpenSSL's queued errors, oldest first}"; empties the queue.
std::runtime_error failure(std::string_view what);

}  // namespace crypto::ossl
