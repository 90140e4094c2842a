/*
 * Backs the crypto module's OpenSSL helpers. It wraps caller bytes in a read-only memory BIO,
 * copies out what a memory BIO holds, and folds the thread's queued OpenSSL errors into one
 * std::runtime_error message.
 */
#include "crypto/openssl_util.h"

#include <climits>

#include <fmt/format.h>

namespace crypto::ossl {

BioPtr memory_bio(std::string_view bytes) {
  // BIO_new_mem_buf takes an int length, so the cast below needs this bound.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    throw std::runtime_error("input too large for OpenSSL");
  }
  BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) throw failure("BIO_new_mem_buf");
  return bio;
}

std::string bio_contents(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // An empty BIO or a failed query both yield an empty string.
  if (size <= 0 || data == nullptr) return {};
  return std::string(data, static_cast<std::size_t>(size));
}

std::runtime_error failure(std::string_view what) {
  std::string errors;
  // ERR_get_error removes the oldest entry on each call and returns 0 once the queue is empty.
  while (const unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    if (!errors.empty()) errors += "; ";
    errors += text;
  }
  if (errors.empty()) errors = "no detail from OpenSSL";
  return std::runtime_error(fmt::format("{}: {}", what, errors));
}

}  // namespace crypto::ossl
