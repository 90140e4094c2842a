#include "http/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "crypto/self_signed.h"
#include "http/server.h"
#include "support/scoped_env.h"
#include "support/mock_deployment.h"
#include "support/test_pki.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using testsupport::MockDeployment;
using Kind = ClientError::Kind;

constexpr std::size_t kMiB = 1024 * 1024;

using testsupport::ScopedEnv;

// The kind of ClientError `request` ends in (its text in `what`); fails the test without one.
std::optional<Kind> error_kind(const ClientRequest& request, std::string* what = nullptr) {
  try {
    send(request);
  } catch (const ClientError& e) {
    if (what != nullptr) *what = e.what();
    return e.kind();
  }
  ADD_FAILURE() << "no ClientError from " << request.method << " " << request.url;
  return std::nullopt;
}

ClientRequest get(std::string url, std::chrono::milliseconds timeout = 10s) {
  ClientRequest request;
  request.url = std::move(url);
  request.timeout = timeout;
  return request;
}

// A body whose every byte depends on its offset, so a lost or repeated piece shows.
std::string patterned(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

// A socket listening on 127.0.0.1 with the given backlog; closed with the object.
class Listener {
 public:
  explicit Listener(int backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
  }
  ~Listener() {
    for (int fd : clients_) ::close(fd);
    if (fd_ >= 0) ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int fd() const { return fd_; }
  int port() const { return port_; }
  // Connects from here without being accepted: with a backlog of 0 the queue is then full and
  // the kernel drops further connection attempts.
  void fill_backlog() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      throw std::runtime_error("cannot connect to the listener");
    }
    clients_.push_back(fd);
  }
  // Closes the socket so its port refuses connections.
  void close() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> clients_;
};

// A plain-HTTP server for answers http::Server never gives (no Content-Length, chunked,
// stalled). Takes one connection, reads the request head and hands the socket to `script`.
class RawServer {
 public:
  explicit RawServer(std::function<void(int fd)> script) : listener_(8) {
    thread_ = std::thread([this, script = std::move(script)] {
      const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      script(fd);
      ::close(fd);
    });
  }
  ~RawServer() {
    ::shutdown(listener_.fd(), SHUT_RDWR);  // wakes accept when no request came
    thread_.join();
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", listener_.port(), path);
  }

  static bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Blocks until the client closes its end.
  static void wait_for_close(int fd) {
    char buffer[4096];
    while (::recv(fd, buffer, sizeof(buffer), 0) > 0) {
    }
  }

 private:
  Listener listener_;
  std::thread thread_;
};

// An http::Server with any TLS identity on any local address, answering 200 "ok".
class TlsServer {
 public:
  TlsServer(std::string address, TlsIdentity identity) {
    ServerOptions options;
    options.address = std::move(address);
    options.port = 0;
    options.tls = std::move(identity);
    server_ =
        std::make_unique<Server>(std::move(options), [](Request&) { return Response::text("ok"); });
    server_->listen();
    thread_ = std::thread([this] { server_->run(); });
  }
  ~TlsServer() {
    server_->stop();
    thread_.join();
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  int port() const { return server_->port(); }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

class HttpClientTest : public ::testing::Test {
 protected:
  std::string url(std::string_view path_and_query) const {
    return deployment_.base_url() + std::string(path_and_query);
  }

  MockDeployment deployment_;
  ScopedEnv trust_{"SSL_CERT_FILE", deployment_.ca_file()};
  ScopedEnv no_cert_dir_{"SSL_CERT_DIR", std::nullopt};
};

TEST_F(HttpClientTest, RequestArrivesAsSentAndAnyStatusComesBack) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"GET", std::nullopt, 200, R"({"ok":true})"},
      {"POST", R"({"z":1,"a":[2]})", 201, R"({"id":"n1"})"},
      {"PUT", "plain text", 500, R"({"error":"boom"})"},
      {"DELETE", std::nullopt, 404, ""},
      {"HEAD", std::nullopt, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    deployment_.clear();
    deployment_.answer("/v1/hosts/7", c.status, c.answer);

    ClientRequest request = get(url("/v1/hosts/7?name=a%20b&token=t0k"));
    request.method = c.method;
    request.body = c.body;
    request.headers = {{"X-Trace", "abc-1"}, {"Authorization", "Bearer t0k"}};
    if (c.body) request.headers.push_back({"Content-Type", "text/plain"});
    const ClientResponse response = send(request);

    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.answer);
    const auto recorded = deployment_.requests();
    ASSERT_EQ(recorded.size(), 1u);
    const MockDeployment::Recorded& r = recorded[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, "/v1/hosts/7");
    EXPECT_EQ(r.query, "name=a%20b&token=t0k");
    EXPECT_EQ(r.query_params(),
              (std::map<std::string, std::string>{{"name", "a b"}, {"token", "t0k"}}));
    EXPECT_EQ(r.header("x-trace"), "abc-1");
    EXPECT_EQ(r.header("Authorization"), "Bearer t0k");
    EXPECT_EQ(r.body, c.body.value_or(""));
    EXPECT_EQ(r.header("Content-Type"),
              c.body ? std::optional<std::string>("text/plain") : std::nullopt);
  }
}

TEST_F(HttpClientTest, PostJsonSendsTypedJsonAndReturnsTheAnswer) {
  deployment_.on("/v1/register", [](const MockDeployment::Recorded& r) {
    return Response::json(fmt::format(R"({{"echo":{}}})", r.body), 201);
  });
  const std::string sent = R"({"zeta":1,"alpha":{"b":2,"a":3}})";
  const ClientResponse response =
      post_json(url("/v1/register"), sent, 5s, {{"X-Agent-Id", "agent-9"}});

  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, R"({"echo":)" + sent + "}");
  const auto recorded = deployment_.requests_to("/v1/register");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].method, "POST");
  EXPECT_EQ(recorded[0].header("content-type"), "application/json");
  EXPECT_EQ(recorded[0].header("X-Agent-Id"), "agent-9");
  EXPECT_EQ(recorded[0].json().dump(), sent);  // member order kept
}

TEST_F(HttpClientTest, UnscriptedPathsAnswer404) {
  const ClientResponse response = send(get(url("/nowhere")));
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, R"({"error":"not scripted"})");
  EXPECT_TRUE(deployment_.wait_for("/nowhere", 1, 0ms));
}

TEST_F(HttpClientTest, ServersThatCannotBeVerifiedAreRefused) {
  const testsupport::TestPki& pki = testsupport::TestPki::get();
  const crypto::PemIdentity stranger = crypto::generate_self_signed("other.example");
  // Trusted chain, but served on an address the certificate does not name.
  TlsServer misnamed("127.0.0.2", {pki.server_cert_pem, pki.server_key_pem});
  // Names localhost, but signed by nobody we trust.
  TlsServer untrusted("127.0.0.1", {stranger.certificate_pem, stranger.private_key_pem});

  // The certificate names 127.0.0.1 as well, so the same chain passes there.
  EXPECT_EQ(send(get(fmt::format("https://127.0.0.1:{}/", deployment_.port()))).status, 404);
  EXPECT_EQ(error_kind(get(fmt::format("https://127.0.0.2:{}/", misnamed.port()))),
            Kind::kConnection);
  EXPECT_EQ(error_kind(get(fmt::format("https://localhost:{}/", untrusted.port()))),
            Kind::kConnection);
  {
    const ScopedEnv system_store("SSL_CERT_FILE", std::nullopt);
    EXPECT_EQ(error_kind(get(url("/"))), Kind::kConnection);
  }
  EXPECT_EQ(send(get(url("/"))).status, 404);  // the environment is read at each call
}

TEST_F(HttpClientTest, TimeOutsAndRefusalsAreTold) {
  deployment_.delay("/slow", 2s);
  EXPECT_EQ(error_kind(get(url("/slow"), 300ms)), Kind::kTimeout);

  // Accepted by the kernel but never answered: the TLS handshake cannot finish.
  Listener mute(8);
  EXPECT_EQ(error_kind(get(fmt::format("https://localhost:{}/", mute.port()), 300ms)),
            Kind::kConnectTimeout);

  // A full accept queue drops the connection attempt: TCP itself never completes.
  Listener full(0);
  full.fill_backlog();
  EXPECT_EQ(error_kind(get(fmt::format("https://127.0.0.1:{}/", full.port()), 300ms)),
            Kind::kConnectTimeout);

  Listener closed(1);
  closed.close();
  EXPECT_EQ(error_kind(get(fmt::format("https://127.0.0.1:{}/", closed.port()))),
            Kind::kConnection);
}

TEST_F(HttpClientTest, AnswersOverTheLimitAreRefused) {
  const std::string big = patterned(kMiB + 1);
  deployment_.on("/blob", [&big](const MockDeployment::Recorded& r) {
    return Response::text(big.substr(0, std::stoul(r.query_params().at("size"))));
  });
  ClientRequest request = get(url("/blob?size=1048576"));
  request.max_body_bytes = kMiB;
  const ClientResponse at_limit = send(request);
  EXPECT_EQ(at_limit.body, big.substr(0, kMiB));

  request.url = url("/blob?size=1048577");
  std::string what;
  EXPECT_EQ(error_kind(request, &what), Kind::kTooLarge);
  EXPECT_NE(what.find("larger than 1048576 bytes"), std::string::npos) << what;
}

TEST(HttpClientLimit, DeclaredLengthOverTheLimitFailsBeforeAnyBodyArrives) {
  // Promises 2 MiB and sends nothing: only a client that checks the header ends before its
  // time-out.
  RawServer server([](int fd) {
    RawServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2097152\r\n\r\n");
    RawServer::wait_for_close(fd);
  });
  ClientRequest request = get(server.url("/big"), 20s);
  request.max_body_bytes = kMiB;
  EXPECT_EQ(error_kind(request), Kind::kTooLarge);
}

TEST(HttpClientLimit, EndlessChunkedAnswerIsCutAtTheLimit) {
  // Without a declared length the client must count as it reads; this answer never ends.
  RawServer server([](int fd) {
    const std::string chunk = "10000\r\n" + patterned(0x10000) + "\r\n";
    if (!RawServer::write_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
    while (RawServer::write_all(fd, chunk)) {
    }
  });
  ClientRequest request = get(server.url("/endless"), 20s);
  request.max_body_bytes = kMiB;
  EXPECT_EQ(error_kind(request), Kind::kTooLarge);
}

TEST(HttpClientLimit, ChunkedAnswerWithinTheLimitIsWhole) {
  const std::string body = patterned(300 * 1024);
  RawServer server([&body](int fd) {
    std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += 50000) {
      const std::string_view piece = std::string_view(body).substr(at, 50000);
      answer += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
    }
    RawServer::write_all(fd, answer + "0\r\n\r\n");
  });
  ClientRequest request = get(server.url("/chunked"));
  request.max_body_bytes = body.size();
  EXPECT_EQ(send(request).body, body);
}

TEST_F(HttpClientTest, StreamHandsOverTheStatusFirstThenBoundedPieces) {
  const std::string body = patterned(100 * 1024);
  deployment_.answer("/file", 404, body, "application/octet-stream");
  deployment_.answer("/empty", 204, "");

  ClientRequest request = get(url("/file"));
  request.max_body_bytes = 1024;  // applies to send() only
  std::vector<long> statuses;
  std::string received;
  std::size_t largest = 0;
  stream(
      request,
      [&](long status) {
        EXPECT_TRUE(received.empty()) << "status after body bytes";
        statuses.push_back(status);
      },
      [&](const char* data, std::size_t size) {
        EXPECT_EQ(statuses.size(), 1u) << "body bytes before the status";
        largest = std::max(largest, size);
        received.append(data, size);
      });
  EXPECT_EQ(statuses, std::vector<long>{404});
  EXPECT_EQ(received, body);
  EXPECT_LE(largest, 8192u);

  statuses.clear();
  std::size_t pieces = 0;
  stream(
      get(url("/empty")), [&](long status) { statuses.push_back(status); },
      [&](const char*, std::size_t) { ++pieces; });
  EXPECT_EQ(statuses, std::vector<long>{204});
  EXPECT_EQ(pieces, 0u);
}

struct ReaderGaveUp {
  int code;
};

TEST_F(HttpClientTest, StreamCallbackExceptionPropagatesAndAbortsTheTransfer) {
  deployment_.answer("/file", 200, patterned(512 * 1024), "application/octet-stream");
  struct Case {
    const char* name;
    bool throw_on_status;
    std::size_t expected_pieces;
  };
  for (const Case& c : {Case{"on_status", true, 0}, Case{"on_data", false, 1}}) {
    SCOPED_TRACE(c.name);
    std::size_t pieces = 0;
    try {
      stream(
          get(url("/file")),
          [&](long) {
            if (c.throw_on_status) throw ReaderGaveUp{7};
          },
          [&](const char*, std::size_t) {
            ++pieces;
            throw ReaderGaveUp{8};
          },
          1024);
      ADD_FAILURE() << "no exception";
    } catch (const ReaderGaveUp& e) {
      EXPECT_EQ(e.code, c.throw_on_status ? 7 : 8);
    }
    EXPECT_EQ(pieces, c.expected_pieces);
  }
}

TEST_F(HttpClientTest, ErrorTextsNameTheUrlWithoutItsSecrets) {
  deployment_.delay("/slow", 2s);
  deployment_.answer("/big", 200, std::string(4096, 'x'));
  Listener closed(1);
  closed.close();

  struct Case {
    std::string url;
    std::size_t max_body_bytes;
    const char* path;
  };
  const std::vector<Case> cases = {
      {fmt::format("https://127.0.0.1:{}/v1/ping?token=secret", closed.port()), kMiB, "/v1/ping"},
      {fmt::format("https://user:secret@127.0.0.1:{}/v1/ping", closed.port()), kMiB, "/v1/ping"},
      {url("/slow?token=secret"), kMiB, "/slow"},
      {url("/big?token=secret&x=1"), 1024, "/big"},
      {"https://no-such-host.invalid/v1/ping?token=secret", kMiB, "/v1/ping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ClientRequest request = get(c.url, 500ms);
    request.max_body_bytes = c.max_body_bytes;
    std::string what;
    ASSERT_TRUE(error_kind(request, &what));
    EXPECT_EQ(what.find("secret"), std::string::npos) << what;
    EXPECT_NE(what.find(c.path), std::string::npos) << what;
  }
}

}  // namespace
}  // namespace http
