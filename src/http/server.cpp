#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// Asio's executor comparison trips -Wnull-dereference under optimisation; the warning is in
// library code we do not control.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#pragma GCC diagnostic pop

#include "http/connection.h"
#include "http/watchdog.h"

// SIGPIPE: every write goes through Asio's send(), which passes MSG_NOSIGNAL on Linux (TLS
// included: OpenSSL writes to a memory BIO and Asio moves the bytes), so a peer that vanished
// mid-answer yields EPIPE on that connection only. The process-wide signal disposition is left
// alone.

namespace http {
namespace {

namespace ssl = boost::asio::ssl;

// How often the watchdog scans deadlines; deadlines fire up to this much late.
constexpr std::chrono::milliseconds kWatchdogPeriod{100};
// How long stop() lets requests in progress finish before shutting their sockets down.
constexpr std::chrono::seconds kDrainTime{10};
constexpr int kMinBacklog = 128;

std::string openssl_error_text() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

std::unique_ptr<ssl::context> make_tls_context(const TlsIdentity& identity) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                       ssl::context::no_compression);
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);

  boost::system::error_code ec;
  context->use_certificate_chain(boost::asio::buffer(identity.certificate_chain_pem.data(),
                                                     identity.certificate_chain_pem.size()),
                                 ec);
  if (ec) throw std::runtime_error("TLS certificate is unusable: " + ec.message());

  // The key is loaded and compared here rather than through use_private_key() so that a
  // mismatch is reported as such whatever the key types are.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(identity.private_key_pem.data(),
                      static_cast<int>(identity.private_key_pem.size())),
      &BIO_free);
  // A password callback that refuses, so an encrypted key fails instead of prompting.
  auto no_password = [](char*, int, int, void*) -> int { return 0; };
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr) : nullptr,
      &EVP_PKEY_free);
  if (!key) throw std::runtime_error("TLS private key is unusable: " + openssl_error_text());
  X509* leaf = SSL_CTX_get0_certificate(native);
  if (leaf == nullptr || X509_check_private_key(leaf, key.get()) != 1) {
    ERR_clear_error();
    throw std::runtime_error("TLS private key does not match the certificate");
  }
  if (SSL_CTX_use_PrivateKey(native, key.get()) != 1 || SSL_CTX_check_private_key(native) != 1) {
    throw std::runtime_error("TLS private key is unusable: " + openssl_error_text());
  }
  return context;
}

std::runtime_error system_failure(const std::string& what, int error) {
  return std::runtime_error(fmt::format("{}: {}", what, std::system_category().message(error)));
}

std::string address_text(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
  }
  return text;
}

}  // namespace

class Server::Impl {
 public:
  Impl(ServerOptions options, Application application)
      : options_(std::move(options)),
        application_(std::move(application)),
        watchdog_(std::max<std::size_t>(options_.max_connections, 1), kWatchdogPeriod),
        threads_(watchdog_.size()),
        env_{options_, application_, io_, nullptr, stopping_} {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw system_failure("cannot create the server's wake-up event", errno);
  }

  ~Impl() {
    stop();
    join_threads();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    ::close(wake_fd_);
  }

  void listen();
  std::uint16_t port() const { return port_; }
  void run();
  void stop();

 private:
  void accept_ready();
  void serve(int fd, bool ipv6, std::string remote, Watchdog::Slot& slot);
  void wait_for_connections();
  void join_threads() {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  ServerOptions options_;
  Application application_;
  boost::asio::io_context io_;  // only hosts the sockets; every operation is synchronous
  std::unique_ptr<ssl::context> tls_;
  std::atomic<bool> stopping_{false};
  Watchdog watchdog_;
  std::vector<std::thread> threads_;  // one per watchdog slot, joined before the slot is reused
  ConnectionEnv env_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::size_t active_ = 0;
};

void Server::Impl::listen() {
  if (listen_fd_ >= 0) throw std::logic_error("Server::listen() called twice");
  if (options_.tls) {
    tls_ = make_tls_context(*options_.tls);
    env_.tls = tls_.get();
  }

  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, options_.address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(options_.port);
    length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, options_.address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(options_.port);
    length = sizeof(sockaddr_in6);
  } else {
    throw std::runtime_error(
        fmt::format("cannot listen on '{}': not an IP address", options_.address));
  }

  const std::string where = fmt::format("cannot listen on {}:{}", options_.address, options_.port);
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw system_failure(where, errno);
  // SO_REUSEADDR lets a restart bind while old connections sit in TIME_WAIT. SO_REUSEPORT is
  // deliberately not set: it would let a second instance share the port silently.
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(fd, std::max(options_.listen_backlog, kMinBacklog)) != 0) {
    const int error = errno;
    ::close(fd);
    throw system_failure(where, error);
  }
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof(bound);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  listen_fd_ = fd;
}

void Server::Impl::run() {
  if (listen_fd_ < 0) throw std::logic_error("Server::run() before listen()");
  watchdog_.start();
  while (!stopping_.load()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (stopping_.load()) break;
    if (fds[0].revents & POLLIN) accept_ready();
  }
  // Closing the listener refuses whatever still waits in the backlog.
  ::close(listen_fd_);
  listen_fd_ = -1;
  wait_for_connections();
  watchdog_.stop();
}

void Server::Impl::accept_ready() {
  for (int i = 0; i < 64 && !stopping_.load(); ++i) {
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof(peer);
    const int fd =
        ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: back off instead of spinning on a ready listener.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return;
    }
    Watchdog::Slot* slot = watchdog_.acquire();
    if (slot == nullptr) {
      // At the cap: refuse at once rather than queue behind connections that may idle for long.
      ::close(fd);
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

    std::thread& thread = threads_[watchdog_.index_of(*slot)];
    if (thread.joinable()) thread.join();  // its connection has ended; the join is immediate
    {
      std::lock_guard lock(mutex_);
      ++active_;
    }
    try {
      thread = std::thread(&Impl::serve, this, fd, peer.ss_family == AF_INET6, address_text(peer),
                           std::ref(*slot));
    } catch (const std::exception&) {
      ::close(fd);
      watchdog_.release(*slot);
      std::lock_guard lock(mutex_);
      --active_;
    }
  }
}

void Server::Impl::serve(int fd, bool ipv6, std::string remote, Watchdog::Slot& slot) {
  serve_connection(env_, fd, ipv6, std::move(remote), slot);
  watchdog_.release(slot);
  {
    std::lock_guard lock(mutex_);
    --active_;
  }
  ended_.notify_all();
}

void Server::Impl::wait_for_connections() {
  std::unique_lock lock(mutex_);
  if (!ended_.wait_for(lock, kDrainTime, [this] { return active_ == 0; })) {
    lock.unlock();
    watchdog_.shut_down_all();
    lock.lock();
    ended_.wait(lock, [this] { return active_ == 0; });
  }
  lock.unlock();
  join_threads();
}

void Server::Impl::stop() {
  stopping_.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(wake_fd_, &one, sizeof(one));
  watchdog_.shut_down_idle();
}

Server::Server(ServerOptions options, Application application)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(application))) {}
Server::~Server() = default;
void Server::listen() {
  impl_->listen();
}
std::uint16_t Server::port() const {
  return impl_->port();
}
void Server::run() {
  impl_->run();
}
void Server::stop() {
  impl_->stop();
}

}  // namespace http
