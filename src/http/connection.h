#pragma once
// Serves the requests of one accepted socket on the calling thread: TLS handshake, header and
// body parsing, the application call and the answer, under the watchdog's deadlines. Internal
// to the server; kept apart so only connection.cpp pays for the Beast headers.

#include <atomic>
#include <string>

#include "http/server.h"
#include "http/watchdog.h"

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}  // namespace ssl
}  // namespace boost::asio

namespace http {

// What every connection shares; owned by the server and outliving all connections.
struct ConnectionEnv {
  const ServerOptions& options;
  const Server::Application& application;
  boost::asio::io_context& io;
  boost::asio::ssl::context* tls;  // null for plain HTTP
  const std::atomic<bool>& stopping;
};

// Serves `fd` until the peer leaves, a deadline passes, an error happens or the server stops.
// Takes ownership of `fd` and closes it; detaches it from `slot` first. Never throws.
void serve_connection(const ConnectionEnv& env, int fd, bool ipv6, std::string remote_address,
                      Watchdog::Slot& slot) noexcept;

}  // namespace http
