#pragma once
// A throw-away certificate authority for tests: an EC P-256 CA and a server certificate it
// signed for localhost (DNS:localhost, IP:127.0.0.1), so TLS clients can verify a local server
// for real by trusting `ca_file`.
//
// Made once per process on first use; get() is thread-safe and the result never changes. The
// CA file lives in a temporary folder removed at exit.

#include <string>

namespace testsupport {

struct TestPki {
  static const TestPki& get();

  std::string ca_cert_pem;
  std::string server_cert_pem;  // the leaf alone; the CA is not part of the chain sent
  std::string server_key_pem;   // PKCS#8, unencrypted
  std::string ca_file;          // path of a file holding ca_cert_pem
};

}  // namespace testsupport
