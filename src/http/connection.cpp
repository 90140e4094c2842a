#include "http/connection.h"

#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <utility>

// Asio's executor comparison trips -Wnull-dereference under optimisation; the warning is in
// library code we do not control.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#pragma GCC diagnostic pop

#include "http/ascii.h"
#include "http/http_error.h"

namespace http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using beast::error_code;

// Large pieces keep TLS records full and system calls few when streaming files.
constexpr std::size_t kFilePiece = 256 * 1024;
constexpr std::size_t kWritePiece = 256 * 1024;
// Initial read buffer: a typical header fits, and body reads move a full TLS record at once.
constexpr std::size_t kReadBuffer = 16 * 1024;
// Bodies up to this size go out in the same write as the header.
constexpr std::size_t kCoalesceLimit = 64 * 1024;
// After answering a request whose body was left unread, keep reading (and dropping) for a
// while so the close does not turn into a reset that destroys the answer at the client.
constexpr std::chrono::milliseconds kLingerTime{2000};
constexpr std::size_t kLingerBytes = 1024 * 1024;

// The socket or TLS stream under a connection, behind one non-template interface so the parser
// code is compiled once.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual std::size_t read_some(net::mutable_buffer buffer, error_code& ec) = 0;
  virtual std::size_t write_some(net::const_buffer buffer, error_code& ec) = 0;
};

class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(tcp::socket& socket) : socket_(socket) {}
  std::size_t read_some(net::mutable_buffer buffer, error_code& ec) override {
    return socket_.read_some(buffer, ec);
  }
  std::size_t write_some(net::const_buffer buffer, error_code& ec) override {
    return socket_.write_some(buffer, ec);
  }

 private:
  tcp::socket& socket_;
};

class TlsTransport final : public Transport {
 public:
  TlsTransport(tcp::socket& socket, net::ssl::context& context) : stream_(socket, context) {}
  void handshake(error_code& ec) { stream_.handshake(net::ssl::stream_base::server, ec); }
  std::size_t read_some(net::mutable_buffer buffer, error_code& ec) override {
    return stream_.read_some(buffer, ec);
  }
  std::size_t write_some(net::const_buffer buffer, error_code& ec) override {
    return stream_.write_some(buffer, ec);
  }

 private:
  net::ssl::stream<tcp::socket&> stream_;
};

// Presents a Transport as the synchronous stream Beast's algorithms expect.
class StreamRef {
 public:
  explicit StreamRef(Transport& transport) : transport_(&transport) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    return transport_->read_some(net::mutable_buffer(*net::buffer_sequence_begin(buffers)), ec);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    return transport_->write_some(net::const_buffer(*net::buffer_sequence_begin(buffers)), ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  Transport* transport_;
};

// Parses a request straight into an http::Request; body bytes go to the buffer set by
// set_target(), so the body streams without an intermediate copy of the whole.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& request) : request_(request) {}

  int version() const { return version_; }
  bool expects_continue() const { return expect_continue_ && version_ >= 11; }
  bool continue_sent = false;

  void set_target(char* data, std::size_t size) {
    out_ = data;
    room_ = size;
    copied_ = 0;
  }
  std::size_t copied() const { return copied_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, error_code&) override {
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     error_code&) override {
    if (name == bhttp::field::expect && iequals(std::string_view(value), "100-continue"))
      expect_continue_ = true;
    request_.headers.push_back({std::string(name_string.data(), name_string.size()),
                                std::string(value.data(), value.size())});
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override {
    return take(std::string_view(body.data(), body.size()), ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return take(std::string_view(body.data(), body.size()), ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t take(std::string_view body, error_code& ec) {
    const std::size_t n = std::min(body.size(), room_);
    if (n > 0) std::memcpy(out_, body.data(), n);
    out_ += n;
    room_ -= n;
    copied_ += n;
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }

  Request& request_;
  int version_ = 11;
  bool expect_continue_ = false;
  char* out_ = nullptr;
  std::size_t room_ = 0;
  std::size_t copied_ = 0;
};

bool is_parse_error(const error_code& ec) {
  static const boost::system::error_category& kHttpCategory =
      make_error_code(bhttp::error::bad_method).category();
  return ec.category() == kHttpCategory && ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::partial_message && ec != bhttp::error::buffer_overflow;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// "Sun, 06 Nov 1994 08:49:37 GMT", formatted at most once a second per thread.
std::string_view http_date() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached_second = 0;
  thread_local char text[32];
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    const auto end = fmt::format_to_n(text, sizeof(text), "{}, {:02} {} {} {:02}:{:02}:{:02} GMT",
                                      kDays[tm.tm_wday % 7], tm.tm_mday, kMonths[tm.tm_mon % 12],
                                      tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    length = std::min(end.size, sizeof(text));
    cached_second = now;
  }
  return {text, length};
}

bool status_has_body(int status) {
  return status >= 200 && status != 204 && status != 304;
}

class Connection;

class ParserBodyReader final : public BodyReader {
 public:
  ParserBodyReader(Connection& connection, RequestParser& parser)
      : connection_(connection), parser_(parser) {}
  std::size_t read_some(char* buffer, std::size_t size) override;
  bool done() const override { return parser_.is_done(); }
  std::optional<std::uint64_t> content_length() const override {
    const boost::optional<std::uint64_t> length = parser_.content_length();
    return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
  }

 private:
  Connection& connection_;
  RequestParser& parser_;
};

class Connection {
 public:
  Connection(const ConnectionEnv& env, tcp::socket& socket, Watchdog::Slot& slot,
             std::string remote_address)
      : env_(env), socket_(socket), slot_(slot), remote_address_(std::move(remote_address)) {}

  void run() {
    if (env_.tls != nullptr) {
      auto tls = std::make_unique<TlsTransport>(socket_, *env_.tls);
      // The handshake counts as waiting for the first header: same deadline, and stop() may
      // cut it short.
      if (!enter_idle()) return;
      error_code ec;
      tls->handshake(ec);
      leave_idle();
      if (ec) return;
      transport_ = std::move(tls);
      scheme_ = "https";
    } else {
      transport_ = std::make_unique<PlainTransport>(socket_);
      scheme_ = "http";
    }
    buffer_.reserve(kReadBuffer);
    while (serve_one()) {
    }
  }

  std::size_t read_body(RequestParser& parser, char* data, std::size_t size);

 private:
  // Marks the connection as waiting for a request, under the header deadline. False when the
  // server is stopping (checked after the mark, so stop() either sees it or it sees stop()).
  bool enter_idle() {
    slot_.set_idle(true);
    if (env_.stopping.load()) {
      slot_.set_idle(false);
      return false;
    }
    slot_.arm(env_.options.header_timeout);
    return true;
  }
  void leave_idle() {
    slot_.disarm();
    slot_.set_idle(false);
  }

  // Serves one request; true when the connection stays open for another.
  bool serve_one();
  bool write_response(const Response& response, bool head, bool keep_alive, int version);
  void answer_error_and_close(int status);
  bool write_all(const char* data, std::size_t size);
  void linger();

  const ConnectionEnv& env_;
  tcp::socket& socket_;
  Watchdog::Slot& slot_;
  std::string remote_address_;
  const char* scheme_ = "http";
  std::unique_ptr<Transport> transport_;
  beast::flat_buffer buffer_;
  std::string out_;                      // response header (and small body), reused
  std::unique_ptr<char[]> file_buffer_;  // allocated on the first file answer
  bool body_failed_ = false;
};

std::size_t ParserBodyReader::read_some(char* buffer, std::size_t size) {
  return connection_.read_body(parser_, buffer, size);
}

bool Connection::serve_one() {
  Request request;
  RequestParser parser(request);
  parser.header_limit(
      static_cast<std::uint32_t>(std::min<std::size_t>(env_.options.max_header_bytes, UINT32_MAX)));
  parser.body_limit(boost::none);
  body_failed_ = false;

  if (!enter_idle()) return false;
  StreamRef stream(*transport_);
  error_code ec;
  bhttp::read_header(stream, buffer_, parser, ec);
  leave_idle();
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      answer_error_and_close(431);
    } else if (is_parse_error(ec)) {
      answer_error_and_close(400);
    }
    return false;
  }

  std::string_view target = request.target;
  // Absolute form ("http://host/path"): route on the path part.
  if (!target.empty() && target.front() != '/' && target.find("://") != std::string_view::npos) {
    const std::size_t slash = target.find('/', target.find("://") + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  const std::size_t mark = target.find('?');
  request.path = percent_decode(target.substr(0, mark));
  if (mark != std::string_view::npos) request.raw_query.assign(target.substr(mark + 1));
  request.remote_address = remote_address_;
  request.scheme = scheme_;
  ParserBodyReader body(*this, parser);
  request.body = &body;

  Response response;
  try {
    response = env_.application(request);
  } catch (...) {
    // The application is expected to turn its own errors into answers; this is the backstop
    // that keeps the connection thread alive.
    response = Response::text("Internal Server Error\n", 500);
  }

  const bool body_done = parser.is_done() && !body_failed_;
  bool keep_alive = parser.keep_alive() && body_done && !env_.stopping.load();
  for (const Header& h : response.headers) {
    if (iequals(h.name, "Connection") && h.value.find("close") != std::string::npos) {
      keep_alive = false;
    }
  }
  if (!write_response(response, request.method == "HEAD", keep_alive, parser.version())) {
    return false;
  }
  // Unread body bytes must never be parsed as the next request.
  if (!body_done) linger();
  return keep_alive;
}

std::size_t Connection::read_body(RequestParser& parser, char* data, std::size_t size) {
  if (size == 0 || parser.is_done()) return 0;
  if (body_failed_) throw HttpError(400, "The request body could not be read.");
  if (parser.expects_continue() && !parser.continue_sent) {
    parser.continue_sent = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!write_all(kContinue.data(), kContinue.size())) {
      body_failed_ = true;
      throw HttpError(400, "The connection ended before the request body arrived.");
    }
  }
  StreamRef stream(*transport_);
  for (;;) {
    parser.set_target(data, size);
    error_code ec;
    slot_.arm(env_.options.body_piece_timeout);
    bhttp::read_some(stream, buffer_, parser, ec);
    slot_.disarm();
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      body_failed_ = true;
      if (slot_.fired()) throw HttpError(408);
      throw HttpError(400, fmt::format("The request body could not be read ({}).", ec.message()));
    }
    // A piece may hold only chunk framing; read on until body bytes arrive or the body ends.
    if (parser.copied() > 0 || parser.is_done()) return parser.copied();
  }
}

bool Connection::write_all(const char* data, std::size_t size) {
  StreamRef stream(*transport_);
  while (size > 0) {
    const std::size_t piece = std::min(size, kWritePiece);
    error_code ec;
    slot_.arm(env_.options.write_piece_timeout);
    net::write(stream, net::const_buffer(data, piece), ec);
    slot_.disarm();
    if (ec) return false;
    data += piece;
    size -= piece;
  }
  return true;
}

bool Connection::write_response(const Response& response, bool head, bool keep_alive, int version) {
  const int status = (response.status >= 100 && response.status <= 999) ? response.status : 500;
  const bool has_body = status_has_body(status);
  const std::uint64_t length = response.file ? response.file->size() : response.body.size();

  auto append_number = [this](std::uint64_t n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof(digits), n).ptr;
    out_.append(digits, end);
  };
  // Header text from the application is cleaned so it cannot split the header.
  auto append_clean = [this](std::string_view text) {
    for (char c : text) out_.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
  };

  out_.clear();
  out_ += "HTTP/1.1 ";
  append_number(static_cast<std::uint64_t>(status));
  out_ += ' ';
  out_ += reason_phrase(status);
  out_ += "\r\nDate: ";
  out_ += http_date();
  out_ += "\r\n";
  bool type_given = false;
  for (const Header& h : response.headers) {
    if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), is_token_char)) continue;
    // Framing is the server's business.
    if (iequals(h.name, "Content-Length") || iequals(h.name, "Transfer-Encoding") ||
        iequals(h.name, "Connection")) {
      continue;
    }
    type_given = type_given || iequals(h.name, "Content-Type");
    out_ += h.name;
    out_ += ": ";
    append_clean(h.value);
    out_ += "\r\n";
  }
  if (has_body) {
    if (!type_given && !response.content_type.empty()) {
      out_ += "Content-Type: ";
      append_clean(response.content_type);
      out_ += "\r\n";
    }
    out_ += "Content-Length: ";
    append_number(length);
    out_ += "\r\n";
  }
  if (!keep_alive) {
    out_ += "Connection: close\r\n";
  } else if (version < 11) {
    out_ += "Connection: keep-alive\r\n";
  }
  out_ += "\r\n";

  if (head || !has_body || length == 0) return write_all(out_.data(), out_.size());

  if (!response.file) {
    if (out_.size() + response.body.size() <= kCoalesceLimit) {
      out_ += response.body;
      return write_all(out_.data(), out_.size());
    }
    return write_all(out_.data(), out_.size()) &&
           write_all(response.body.data(), response.body.size());
  }

  if (!write_all(out_.data(), out_.size())) return false;
  if (!file_buffer_) file_buffer_ = std::make_unique<char[]>(kFilePiece);
  const int fd = response.file->fd();
  std::uint64_t offset = 0;
  while (offset < length) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kFilePiece, length - offset));
    const ssize_t n = ::pread(fd, file_buffer_.get(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // A file that shrank since its size was taken cannot fill the promised length; closing
    // the connection tells the client the answer is incomplete.
    if (n <= 0) return false;
    if (!write_all(file_buffer_.get(), static_cast<std::size_t>(n))) return false;
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

void Connection::answer_error_and_close(int status) {
  Response response = Response::text(fmt::format("{} {}\n", status, reason_phrase(status)), status);
  if (write_response(response, false, false, 11)) linger();
}

void Connection::linger() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return;
  if (!enter_idle()) return;
  slot_.arm(kLingerTime);
  char sink[16 * 1024];
  std::size_t total = 0;
  while (total < kLingerBytes) {
    const std::size_t n = socket_.read_some(net::buffer(sink), ec);
    if (ec) break;
    total += n;
  }
  leave_idle();
}

}  // namespace

void serve_connection(const ConnectionEnv& env, int fd, bool ipv6, std::string remote_address,
                      Watchdog::Slot& slot) noexcept {
  slot.attach(fd);
  bool owned_by_socket = false;
  try {
    tcp::socket socket(env.io);
    socket.assign(ipv6 ? tcp::v6() : tcp::v4(), fd);
    owned_by_socket = true;
    try {
      Connection connection(env, socket, slot, std::move(remote_address));
      connection.run();
    } catch (...) {
      // A reset, a TLS failure or a watchdog shutdown ends only this connection.
    }
    // Detach before the socket closes the descriptor, which may be reused at once.
    slot.detach();
  } catch (...) {
    slot.detach();
    if (!owned_by_socket) ::close(fd);
  }
}

}  // namespace http
