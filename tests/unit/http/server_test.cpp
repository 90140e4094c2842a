/*
 * Runs a real Server through TestServer and talks to it with RawClient. The tests cover request
 * parsing, routing, keep-alive, body handling, size and time limits, the connection cap,
 * exceptions, file streaming and shutdown. The application helper wraps a shared Router as the
 * Server's Application callback and turns HttpError into a text answer with its status and
 * headers, so routing errors reach the wire like any other response. Routes holds the handlers
 * most tests use, and some of them capture this. Each test declares its Routes before its
 * TestServer, so the server is destroyed first.
 */
#include "http/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "http/http_error.h"
#include "http/router.h"
#include "http_test_support.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using test::RawClient;
using test::TestServer;

// Stands in for the application layer: routes, and HttpError turned into an answer.
Server::Application application(std::shared_ptr<Router> router) {
  // The router is captured by shared_ptr, so the callback keeps it alive for as long as the server
  // holds the callback.
  return [router](Request& request) {
    try {
      return router->dispatch(request);
    } catch (const HttpError& e) {
      // e.what() already reads status, reason and description, so clients see the same text
      // HttpError builds.
      Response response = Response::text(e.what(), e.status());
      for (const Header& h : e.headers()) response.set_header(h.name, h.value);
      return response;
    }
  };
}

// A router with the handlers most tests need.
struct Routes {
  std::shared_ptr<Router> router = std::make_shared<Router>();
  // Atomic because the handler runs on a server thread while the test reads the count.
  std::atomic<int> x_hits{0};

  Routes() {
    router->add("/ping", {"GET"}, [](Request&) { return Response::text("pong"); });
    router->add("/x", {"GET"}, [this](Request&) {
      ++x_hits;
      return Response::text("x");
    });
    // Answers without looking at the body.
    router->add("/ignore", {"POST"}, [](Request&) { return Response::text("ignored"); });
    router->add("/echo", {"POST"}, [](Request& r) {
      // Whether a length was declared is taken before the body is read. X-Done then reports
      // whether the body reader reached its end.
      const bool had_length = r.body->content_length().has_value();
      std::string body = r.read_body(1024 * 1024);
      Response response = Response::text(body);
      response.set_header("X-Had-Length", had_length ? "yes" : "no");
      response.set_header("X-Done", r.body->done() ? "yes" : "no");
      return response;
    });
    router->add("/small", {"POST"}, [](Request& r) { return Response::text(r.read_body(1024)); });
    // The server must answer 500 both for a standard exception and for a thrown int.
    router->add("/throw", {"GET"}, [](Request&) -> Response { throw std::logic_error("boom"); });
    router->add("/throw-int", {"GET"}, [](Request&) -> Response { throw 42; });
    router->add("/inspect/<path:rest>", {"GET"}, [](Request& r) {
      // The fields are joined with |, so one assertion checks them all: decoded path, raw query,
      // captured rest, a header looked up by lower-case name, peer address and scheme.
      std::string text = r.method + "|" + r.path + "|" + r.raw_query + "|" + r.params["rest"] +
                         "|" + r.header("x-custom").value_or("-") + "|" + r.remote_address + "|" +
                         r.scheme;
      return Response::text(text);
    });
  }
};

TEST(HttpServer, RequestFieldsReachTheApplication) {
  Routes routes;
  TestServer server(application(routes.router));
  RawClient client(server.port());
  client.send("GET /inspect/a%20b/c%2Fd?q=1%202&r HTTP/1.1\r\nHost: t\r\nX-CUSTOM: hello\r\n\r\n");
  const auto response = client.read_response();
  EXPECT_EQ(response.status, 200);
  // The path and the captured rest are percent-decoded, with %2F becoming a slash, while raw_query
  // keeps its escapes.
  EXPECT_EQ(response.body, "GET|/inspect/a b/c/d|q=1%202&r|a b/c/d|hello|127.0.0.1|http");
  EXPECT_EQ(response.header("content-type"), "text/html; charset=utf-8");
}

TEST(HttpServer, RoutingThroughTheServer) {
  Routes routes;
  TestServer server(application(routes.router));
  RawClient client(server.port());

  auto missing = client.get("/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("404 Not Found: The requested URL"), std::string::npos);

  client.send("DELETE /ping HTTP/1.1\r\nHost: t\r\n\r\n");
  auto wrong_method = client.read_response();
  EXPECT_EQ(wrong_method.status, 405);
  // The 405 carries the Allow header that the application helper copied from the HttpError.
  EXPECT_EQ(wrong_method.header("allow"), "GET, HEAD, OPTIONS");

  // HEAD: the GET route's length, and no body bytes (the next answer must parse cleanly).
  client.send("HEAD /ping HTTP/1.1\r\nHost: t\r\n\r\n");
  auto head = client.read_response(/*head=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "4");

  client.send("OPTIONS /ping HTTP/1.1\r\nHost: t\r\n\r\n");
  auto options = client.read_response();
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.header("allow"), "GET, HEAD, OPTIONS");
  EXPECT_EQ(options.body, "");

  EXPECT_EQ(client.get("/ping").body, "pong");
}

TEST(HttpServer, KeepAliveFollowsVersionAndConnectionHeader) {
  struct Case {
    const char* name;
    const char* request_tail;  // after "GET /ping "
    bool stays_open;
  };
  // HTTP/1.1 stays open unless Connection: close is sent. HTTP/1.0 closes unless Connection:
  // keep-alive is sent.
  const Case cases[] = {
      {"1.1 default", "HTTP/1.1\r\nHost: t\r\n\r\n", true},
      {"1.1 close", "HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", false},
      {"1.0 default", "HTTP/1.0\r\n\r\n", false},
      {"1.0 keep-alive", "HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  Routes routes;
  TestServer server(application(routes.router));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses a fresh client, since the closing cases end their connection.
    RawClient client(server.port());
    client.send(std::string("GET /ping ") + c.request_tail);
    auto first = client.read_response();
    EXPECT_EQ(first.body, "pong");
    if (c.stays_open) {
      EXPECT_NE(first.header("connection"), "close");
      EXPECT_EQ(client.get("/ping").body, "pong");  // second request, same connection
    } else {
      EXPECT_EQ(first.header("connection"), "close");
      EXPECT_TRUE(client.closed_within(2s));
    }
  }
}

TEST(HttpServer, UnreadBodyClosesConnectionAndIsNeverParsedAsARequest) {
  Routes routes;
  TestServer server(application(routes.router));
  RawClient client(server.port());
  const std::string smuggled = "GET /x HTTP/1.1\r\nHost: t\r\n\r\n";
  // Content-Length covers exactly the inner GET bytes, so they are body data that /ignore never
  // reads.
  client.send("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: " +
              std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled);
  auto response = client.read_response();
  EXPECT_EQ(response.body, "ignored");
  EXPECT_EQ(response.header("connection"), "close");
  EXPECT_TRUE(client.closed_within(3s));
  // x_hits staying at 0 shows the unread body was dropped along with the connection, not parsed as
  // the next request.
  EXPECT_EQ(routes.x_hits.load(), 0);

  // A body that was read leaves the connection usable.
  RawClient reader(server.port());
  reader.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello");
  auto echoed = reader.read_response();
  EXPECT_EQ(echoed.body, "hello");
  EXPECT_EQ(echoed.header("x-had-length"), "yes");
  EXPECT_NE(echoed.header("connection"), "close");
  EXPECT_EQ(reader.get("/x").body, "x");
}

TEST(HttpServer, ExpectContinueIsAnsweredOnlyWhenTheBodyIsRead) {
  Routes routes;
  TestServer server(application(routes.router));

  RawClient reader(server.port());
  reader.send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  auto interim = reader.read_response();
  EXPECT_EQ(interim.status, 100);
  reader.send("data");
  auto final_answer = reader.read_response();
  EXPECT_EQ(final_answer.status, 200);
  EXPECT_EQ(final_answer.body, "data");

  RawClient ignorer(server.port());
  ignorer.send(
      "POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  auto direct = ignorer.read_response();
  EXPECT_EQ(direct.status, 200);  // no 100 first
  // The body was neither asked for nor read, so the connection closes after the answer.
  EXPECT_EQ(direct.header("connection"), "close");
}

TEST(HttpServer, ChunkedBodyStreamsThroughBodyReader) {
  Routes routes;
  TestServer server(application(routes.router));
  RawClient client(server.port());
  client.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
  std::this_thread::sleep_for(50ms);  // the handler has to wait for the next piece
  // The ;ext=1 chunk extension is skipped, 7 counts the bytes of ", world", and the zero-size
  // chunk with its empty trailer ends the body.
  client.send("7;ext=1\r\n, world\r\n0\r\n\r\n");
  auto response = client.read_response();
  EXPECT_EQ(response.body, "hello, world");
  EXPECT_EQ(response.header("x-had-length"), "no");
  EXPECT_EQ(response.header("x-done"), "yes");
  EXPECT_EQ(client.get("/ping").body, "pong");  // the terminating chunk was consumed
}

TEST(HttpServer, BodyLimitRefusesHugeDeclaredLengthWithoutReadingIt) {
  Routes routes;
  TestServer server(application(routes.router));
  RawClient client(server.port());
  // Only 3 of the ten billion declared bytes are ever sent. An answer within 2s shows the refusal
  // comes from the header, without waiting for the body, and the connection then closes because
  // that body stays unread.
  client.send("POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000000\r\n\r\nabc");
  const auto start = std::chrono::steady_clock::now();
  auto response = client.read_response();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(response.status, 413);
  EXPECT_EQ(response.header("connection"), "close");

  // Without a declared length the limit is enforced while reading.
  RawClient chunked(server.port());
  const std::string piece(2000, 'a');
  // 7d0 in hex is 2000, so this single chunk already exceeds the 1024-byte limit of /small.
  chunked.send("POST /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" +
               piece + "\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.read_response().status, 413);
}

TEST(HttpServer, BadRequestsAreAnsweredAndClosed) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"garbage request line", "THIS IS NOT HTTP\r\n\r\n", 400},
      {"bad header line", "GET / HTTP/1.1\r\nno colon here\r\n\r\n", 400},
      {"oversized header",
       "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(20000, 'b') + "\r\n\r\n", 431},
  };
  Routes routes;
  ServerOptions options;
  // With an 8 KiB header cap, the 20000-byte X-Big line gets 431.
  options.max_header_bytes = 8 * 1024;
  TestServer server(options, application(routes.router));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    client.send(c.request);
    auto response = client.read_response();
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.header("connection"), "close");
    EXPECT_TRUE(client.closed_within(3s));
  }
  // After the refused requests, the server still serves new connections.
  EXPECT_EQ(RawClient(server.port()).get("/ping").body, "pong");
}

TEST(HttpServer, SlowHeadersAreCutOffAtTheHeaderDeadline) {
  Routes routes;
  ServerOptions options;
  options.header_timeout = 300ms;
  TestServer server(options, application(routes.router));

  RawClient slow(server.port());
  slow.send("GET /ping HTTP/1.1\r\n");
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(150ms);
  slow.send("Host: t\r\n");  // trickling bytes must not extend the deadline
  // The connection must close near the 300ms deadline even though bytes kept arriving. The bounds
  // below leave slack on both sides for scheduling.
  EXPECT_TRUE(slow.closed_within(2s));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 1500ms);

  // The same deadline bounds a keep-alive connection's idle wait.
  RawClient idle(server.port());
  EXPECT_EQ(idle.get("/ping").body, "pong");
  // After one answered request the connection sends nothing more, and it is closed within the same
  // deadline.
  EXPECT_TRUE(idle.closed_within(2s));
}

TEST(HttpServer, ConnectionCapClosesExtraConnectionsAtOnce) {
  Routes routes;
  ServerOptions options;
  options.max_connections = 2;
  TestServer server(options, application(routes.router));

  RawClient first(server.port());
  RawClient second(server.port());
  EXPECT_EQ(first.get("/ping").body, "pong");
  EXPECT_EQ(second.get("/ping").body, "pong");

  RawClient third(server.port());
  // The kernel accepts the third connection, but both slots are held, so the server closes it at
  // once.
  EXPECT_TRUE(third.closed_within(1s));

  // Once a held connection ends its slot serves again.
  ::shutdown(first.fd(), SHUT_RDWR);
  bool served = false;
  // The freed slot may take a moment to show. The loop tries up to 20 times 50ms apart and counts
  // a connection as served when it is not closed within 200ms.
  for (int attempt = 0; attempt < 20 && !served; ++attempt) {
    std::this_thread::sleep_for(50ms);
    RawClient next(server.port());
    next.send("GET /ping HTTP/1.1\r\nHost: t\r\n\r\n");
    served = !next.closed_within(200ms);
    if (served) {
      EXPECT_EQ(next.read_response().body, "pong");
    }
  }
  EXPECT_TRUE(served);
}

TEST(HttpServer, ApplicationExceptionsAnswer500AndServingGoesOn) {
  Routes routes;
  TestServer server(application(routes.router));
  RawClient client(server.port());
  for (const char* target : {"/throw", "/throw-int"}) {
    SCOPED_TRACE(target);
    auto response = client.get(target);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.header("content-type"), "text/html; charset=utf-8");
  }
  EXPECT_EQ(client.get("/ping").body, "pong");
}

class HttpServerFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps concurrently running test processes from sharing the file.
    path_ = std::filesystem::temp_directory_path() /
            ("http_file_test_" + std::to_string(::getpid()) + ".bin");
    // A fixed seed gives the same bytes on every run, and the size is a little over 3 MiB.
    std::mt19937 random(7);
    content_.resize(3 * 1024 * 1024 + 12345);
    for (char& c : content_) c = static_cast<char>(random());
    std::ofstream(path_, std::ios::binary)
        .write(content_.data(), static_cast<std::streamsize>(content_.size()));
    routes_.router->add("/file", {"GET"}, [this](Request&) {
      // The file is opened per request, as the FileBody takes the descriptor and closes it when it
      // is destroyed.
      const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      return Response::inline_file(std::make_shared<FileBody>(fd, content_.size()), "data.bin",
                                   "application/octet-stream");
    });
  }
  void TearDown() override { std::filesystem::remove(path_); }

  std::filesystem::path path_;
  std::string content_;
  Routes routes_;
};

TEST_F(HttpServerFile, StreamsExactBytesAndHeadSendsOnlyTheLength) {
  TestServer server(application(routes_.router));
  RawClient client(server.port());
  auto response = client.get("/file");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("content-length"), std::to_string(content_.size()));
  EXPECT_EQ(response.header("content-disposition"), "inline; filename=\"data.bin\"");
  // EXPECT_TRUE on == avoids printing megabytes of bytes when the check fails.
  EXPECT_TRUE(response.body == content_) << "file bytes differ";

  client.send("HEAD /file HTTP/1.1\r\nHost: t\r\n\r\n");
  auto head = client.read_response(/*head=*/true);
  EXPECT_EQ(head.header("content-length"), std::to_string(content_.size()));
  EXPECT_EQ(client.get("/ping").body, "pong");  // no stray body bytes after HEAD
}

TEST_F(HttpServerFile, ClientVanishingMidDownloadHarmsNothing) {
  TestServer server(application(routes_.router));
  // Three downloads are aborted in a row, and afterwards a fresh request must still get its
  // answer.
  for (int i = 0; i < 3; ++i) {
    RawClient client(server.port());
    client.send("GET /file HTTP/1.1\r\nHost: t\r\n\r\n");
    char some[1024];
    // Waiting for the first bytes ensures the server is already sending the file when the client's
    // close resets the connection.
    ASSERT_GT(::recv(client.fd(), some, sizeof(some), 0), 0);
    linger reset{1, 0};  // close with a reset while the server is still writing
    ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  }
  EXPECT_EQ(RawClient(server.port()).get("/ping").body, "pong");
}

TEST(HttpServer, BusyPortMakesListenThrow) {
  Routes routes;
  TestServer first(application(routes.router));
  ServerOptions options;
  options.address = "127.0.0.1";
  // Same address and port as a running server, so listen() must throw, and its message must
  // contain the system error text.
  options.port = first.port();
  Server second(options, application(routes.router));
  try {
    second.listen();
    FAIL() << "listen() on a busy port succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Address already in use"), std::string::npos) << e.what();
  }
}

TEST(HttpServer, StopClosesIdleConnectionsAndRunReturnsPromptly) {
  Routes routes;
  auto server = std::make_unique<TestServer>(application(routes.router));
  RawClient idle(server->port());
  EXPECT_EQ(idle.get("/ping").body, "pong");  // now waiting for its next request
  // run() must return within 1s even though an idle keep-alive connection is open, and that
  // connection must then be closed.
  EXPECT_TRUE(server->stop_within(1s));
  EXPECT_TRUE(idle.closed_within(1s));
}

TEST(HttpServer, StopLetsARequestInProgressFinish) {
  auto router = std::make_shared<Router>();
  std::atomic<bool> entered{false};
  router->add("/slow", {"GET"}, [&](Request&) {
    entered = true;
    std::this_thread::sleep_for(300ms);
    return Response::text("done");
  });
  TestServer server(application(router));
  RawClient client(server.port());
  client.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  while (!entered) std::this_thread::sleep_for(5ms);
  // stop is called only once the handler is running. It must wait for the 300ms handler and still
  // deliver its answer, marked Connection: close.
  EXPECT_TRUE(server.stop_within(3s));
  auto response = client.read_response();
  EXPECT_EQ(response.body, "done");
  EXPECT_EQ(response.header("connection"), "close");
}

}  // namespace
}  // namespace http
