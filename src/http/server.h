#pragma once
// The HTTP(S) server: one thread per connection, a cap on open connections, a deadline for
// receiving a request's headers and one for each piece of its body, keep-alive, TLS 1.2+.
//
// The application callback runs on the connection's thread and produces the answer; the server
// catches anything it throws (answering 500) so no exception leaves a connection thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/request.h"
#include "http/response.h"

namespace http {

struct TlsIdentity {
  std::string certificate_chain_pem;
  std::string private_key_pem;
};

struct ServerOptions {
  std::string address = "0.0.0.0";
  std::uint16_t port = 4902;
  std::optional<TlsIdentity> tls;  // plain HTTP when absent
  std::size_t max_connections = 512;
  int listen_backlog = 512;
  std::chrono::milliseconds header_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds body_piece_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds write_piece_timeout{std::chrono::seconds(60)};
  std::size_t max_header_bytes = 16 * 1024;
};

class Server {
 public:
  using Application = std::function<Response(Request&)>;

  Server(ServerOptions options, Application application);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens (SO_REUSEADDR only). Throws std::runtime_error with the system's text
  // when the address is busy or TLS material is unusable (a key that does not match its
  // certificate among them).
  void listen();
  // The port actually bound (useful with port 0).
  std::uint16_t port() const;
  // Accepts connections on the calling thread until stop(). Returns after open connections
  // have ended or were shut down.
  void run();
  // Thread-safe; returns at once. run() then stops accepting, lets requests in progress finish
  // and closes idle connections.
  void stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
