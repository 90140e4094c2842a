#pragma once
// A stand-in for the deployment: a real HTTPS server on 127.0.0.1 presenting a certificate for
// localhost from the test CA (see test_pki.h), so a client that trusts ca_file() verifies it
// for real. Tests script answers per path and inspect what arrived.
//
// Thread-safe: scripting and inspection may run while requests are being served. Handlers run
// on the server's connection threads, outside the lock, and may be called concurrently.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/request.h"
#include "http/response.h"
#include "http/server.h"

namespace testsupport {

class MockDeployment {
 public:
  struct Recorded {
    std::string method;
    std::string path;   // percent-decoded, without the query
    std::string query;  // raw text after '?'
    std::vector<http::Header> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;  // case-insensitive
    std::map<std::string, std::string> query_params() const;         // decoded
    // The body parsed, keeping member order. Throws when it is not JSON.
    nlohmann::ordered_json json() const;
  };
  using Handler = std::function<http::Response(const Recorded&)>;

  static constexpr std::size_t kMaxRecordedBody = 64 * 1024 * 1024;

  // Listening when constructed.
  MockDeployment();
  // Cuts pending delays short, stops the server and joins its thread.
  ~MockDeployment();
  MockDeployment(const MockDeployment&) = delete;
  MockDeployment& operator=(const MockDeployment&) = delete;

  int port() const;
  std::string host() const { return "localhost"; }
  std::string base_url() const;        // "https://localhost:<port>"
  const std::string& ca_file() const;  // for SSL_CERT_FILE

  // Replaces any earlier handler for `path`. Unscripted paths answer 404.
  void on(const std::string& path, Handler handler);
  void answer(const std::string& path, int status, std::string body,
              std::string content_type = "application/json");
  // Holds answers to `path` back by `d` (after recording the request).
  void delay(const std::string& path, std::chrono::milliseconds d);

  std::vector<Recorded> requests() const;  // all, in arrival order
  std::vector<Recorded> requests_to(const std::string& path) const;
  // Blocks until at least `count` requests reached `path` (true) or `timeout` passed (false).
  bool wait_for(const std::string& path, std::size_t count,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Forgets recorded requests; scripted answers and delays stay.
  void clear();

  // Scripts what a healthy service start needs: the token refresh answers "refreshed", the
  // start-up check-in answers "fresh", heartbeats are accepted, the server has no mappings.
  void answer_service_start();

 private:
  http::Response serve(http::Request& request);
  std::size_t count_to(const std::string& path) const;  // with mutex_ held

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::vector<Recorded> requests_;
  bool stopping_ = false;

  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

}  // namespace testsupport
