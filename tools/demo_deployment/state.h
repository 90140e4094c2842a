#pragma once
// What the demo deployment keeps between runs, in its state folder:
//
//   tls-cert.pem, tls-key.pem     its HTTPS identity: self-signed, CN localhost
//   ca.pem                        the same certificate, for the agent's SSL_CERT_FILE
//   signing-key.pem               the RSA-2048 key that signs every token it hands out
//   signing-public.pem            its public half, as the agent receives it at registration
//
// Private keys are owner-only from the moment their file exists. Whatever is missing is made
// on first use; several processes opening the same folder at once agree on one set.

#include <string>

#include "http/server.h"

namespace demo {

struct DemoState {
  std::string dir;
  http::TlsIdentity tls;
  std::string signing_private_pem;
  std::string signing_public_pem;

  std::string ca_file() const { return dir + "/ca.pem"; }

  // Reads the folder, creating it (owner-only) and anything missing in it first. Throws
  // std::runtime_error / std::system_error.
  static DemoState open(const std::string& dir);
};

}  // namespace demo
