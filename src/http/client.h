#pragma once
// HTTPS client for calls to the deployment, on libcurl. Certificates and host names are always
// verified, against the system trust store or, when SSL_CERT_FILE / SSL_CERT_DIR are set, the
// store they name. HTTPS_PROXY / NO_PROXY apply as libcurl reads them.
//
// Thread-safe: every call uses its own handle.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/request.h"

namespace http {

// A request that did not produce an answer.
class ClientError : public std::runtime_error {
 public:
  enum class Kind {
    kConnectTimeout,  // no connection (TCP and TLS) within the time-out
    kTimeout,         // connected, but the answer did not arrive in time
    kConnection,      // refused, name not found, TLS failure, reset
    kTooLarge,        // the answer's body is over the limit
    kOther,
  };
  ClientError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;  // sent as is; set Content-Type in headers
  std::chrono::milliseconds timeout{std::chrono::seconds(5)};  // the whole exchange, connecting too
  std::size_t max_body_bytes = 16 * 1024 * 1024;  // answers over this fail with kTooLarge
};

struct ClientResponse {
  long status = 0;
  std::string body;
};

// Sends `request` and reads the whole answer. Throws ClientError.
ClientResponse send(const ClientRequest& request);

// Sends `request` and streams the answer: `on_status` runs once with the status before any
// body byte; `on_data` then gets the body in pieces of at most `piece_bytes` (at least 1). Either
// may throw to abort the transfer; their exception propagates. No size limit applies. Throws
// ClientError.
void stream(const ClientRequest& request, const std::function<void(long status)>& on_status,
            const std::function<void(const char* data, std::size_t size)>& on_data,
            std::size_t piece_bytes = 8192);

// POSTs `json_text` with Content-Type application/json.
ClientResponse post_json(const std::string& url, const std::string& json_text,
                         std::chrono::milliseconds timeout, std::vector<Header> headers = {});

}  // namespace http
