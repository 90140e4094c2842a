#include "http_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <stdexcept>

namespace http::test {

ServerOptions TestServer::local(ServerOptions options) {
  options.address = "127.0.0.1";
  options.port = 0;
  return options;
}

TestServer::TestServer(ServerOptions options, Server::Application application)
    : server_(local(std::move(options)), std::move(application)) {
  server_.listen();
  thread_ = std::thread([this] { server_.run(); });
}

TestServer::TestServer(Server::Application application)
    : TestServer(ServerOptions{}, std::move(application)) {}

TestServer::~TestServer() {
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

bool TestServer::stop_within(std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  server_.stop();
  thread_.join();
  return std::chrono::steady_clock::now() - start < limit;
}

RawClient::RawClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect failed");
  }
  // A hung server must fail the test, not hang it.
  timeval timeout{5, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
}

RawClient::~RawClient() {
  ::close(fd_);
}

void RawClient::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<std::size_t>(n);
  }
}

bool RawClient::fill() {
  char buffer[64 * 1024];
  const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
  if (n <= 0) return false;
  pending_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

ParsedResponse RawClient::read_response(bool head) {
  ParsedResponse response;
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) {
      ADD_FAILURE() << "connection ended before a full answer header; got: " << pending_;
      return response;
    }
  }
  const std::string header = pending_.substr(0, end);
  pending_.erase(0, end + 4);
  std::size_t line_end = header.find("\r\n");
  const std::string status_line = header.substr(0, line_end);
  if (status_line.size() < 12 || status_line.compare(0, 9, "HTTP/1.1 ") != 0) {
    ADD_FAILURE() << "bad status line: " << status_line;
    return response;
  }
  response.status = std::stoi(status_line.substr(9, 3));
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = header.find("\r\n", start);
    const std::string line = header.substr(start, line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t value_start = colon + 1;
    while (value_start < line.size() && line[value_start] == ' ') ++value_start;
    response.headers.emplace(name, line.substr(value_start));
  }
  if (head || response.status < 200 || response.status == 204 || response.status == 304) {
    return response;
  }
  const std::size_t length = std::stoul(
      response.header("content-length").empty() ? "0" : response.header("content-length"));
  while (pending_.size() < length) {
    if (!fill()) {
      ADD_FAILURE() << "connection ended inside a body of " << length << " bytes";
      return response;
    }
  }
  response.body = pending_.substr(0, length);
  pending_.erase(0, length);
  return response;
}

bool RawClient::closed_within(std::chrono::milliseconds limit) {
  if (!pending_.empty()) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte;
  return ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
}

ParsedResponse RawClient::get(const std::string& target) {
  send("GET " + target + " HTTP/1.1\r\nHost: test\r\n\r\n");
  return read_response();
}

}  // namespace http::test
