#pragma once
// Helpers for the http tests: a real Server on 127.0.0.1 run on a background thread, and a
// raw-socket client that sends bytes as written and reads answers byte-exactly.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "http/server.h"

namespace http::test {

class TestServer {
 public:
  // Listens on an ephemeral port and runs the server until destroyed.
  TestServer(ServerOptions options, Server::Application application);
  explicit TestServer(Server::Application application);
  ~TestServer();

  std::uint16_t port() const { return server_.port(); }
  Server& server() { return server_; }
  // Stops the server and waits for run() to return; true when that took less than `limit`.
  bool stop_within(std::chrono::milliseconds limit);

 private:
  static ServerOptions local(ServerOptions options);
  Server server_;
  std::thread thread_;
};

struct ParsedResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class RawClient {
 public:
  explicit RawClient(std::uint16_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(const std::string& bytes);
  // Reads one answer; with `head` there is no body whatever Content-Length says. Fails the
  // test (and returns status 0) on EOF or timeout.
  ParsedResponse read_response(bool head = false);
  // True when the server closes (EOF or reset) within `limit` without sending more bytes.
  bool closed_within(std::chrono::milliseconds limit);
  // Shorthand: a GET with Host, answer read.
  ParsedResponse get(const std::string& target);
  int fd() const { return fd_; }

 private:
  bool fill();  // reads more into pending_; false on EOF/error/timeout
  int fd_ = -1;
  std::string pending_;
};

}  // namespace http::test
