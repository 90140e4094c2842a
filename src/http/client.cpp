#include "http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "http/ascii.h"
#include "http/curl_library.h"

namespace http {
namespace {

using Kind = ClientError::Kind;

struct EasyDeleter {
  void operator()(CURL* handle) const noexcept { curl_library().easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_library().slist_free_all(list); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;


bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

// The URL as it may appear in errors and logs: queries carry tokens and the authority may carry
// a password, so both go.
std::string redact_url(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t scheme_end = url.find("://");
  const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t authority_end = std::min(url.find('/', authority), url.size());
  const std::size_t at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
}

// Everything after the first '?', which the redacted URL leaves out.
std::string_view query_of(std::string_view url) {
  const std::size_t mark = url.find('?');
  if (mark == std::string_view::npos) return {};
  const std::string_view query = url.substr(mark + 1);
  return query.substr(0, query.find('#'));
}

// libcurl's messages rarely quote the URL, but a token must not leak even if one does.
std::string scrub(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "...");
    at += 3;
  }
  return text;
}

// State shared with libcurl's callbacks for one transfer. Callbacks never throw: failures are
// parked here and surface after curl_easy_perform returns.
struct Transfer {
  CURL* handle = nullptr;
  bool streaming = false;
  bool head = false;               // the answer has headers only, whatever they declare
  std::size_t max_body_bytes = 0;  // when collecting
  std::string body;                // when collecting
  const std::function<void(long)>* on_status = nullptr;
  const std::function<void(const char*, std::size_t)>* on_data = nullptr;
  std::size_t piece_bytes = 0;

  std::optional<std::uint64_t> declared_length;  // of the header block being read
  bool status_reported = false;
  bool too_large = false;
  std::exception_ptr failure;

  bool aborted() const { return too_large || failure != nullptr; }

  long status() const {
    long code = 0;
    curl_library().easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  // Runs on_status once; false when it threw.
  bool report_status() {
    if (status_reported) return true;
    status_reported = true;
    if (!streaming) return true;
    try {
      (*on_status)(status());
      return true;
    } catch (...) {
      failure = std::current_exception();
      return false;
    }
  }

  void header_line(std::string_view line) {
    if (line.starts_with("HTTP/")) {  // a new block: an interim answer's headers are done
      declared_length.reset();
      return;
    }
    constexpr std::string_view kName = "content-length:";
    if (line.size() <= kName.size() || !iequals(line.substr(0, kName.size()), kName)) return;
    std::string_view value = line.substr(kName.size());
    const std::size_t begin = value.find_first_not_of(" \t");
    const std::size_t end = value.find_last_not_of(" \t\r\n");
    if (begin == std::string_view::npos || end < begin) return;
    value = value.substr(begin, end + 1 - begin);
    std::uint64_t length = 0;
    const auto [rest, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (rest != value.data() + value.size()) return;  // malformed: libcurl itself will refuse it
    declared_length = error == std::errc::result_out_of_range
                          ? std::numeric_limits<std::uint64_t>::max()
                          : length;
  }

  // Called at the end of each header block. Interim (1xx) blocks are skipped; the final one
  // reports the status, and a declared length over the limit ends the transfer before any
  // body byte is read.
  bool headers_done() {
    const long code = status();
    if (status_reported || code < 200) return true;
    const bool has_body = !head && code != 204 && code != 304;
    if (!streaming && has_body && declared_length) {
      if (*declared_length > max_body_bytes) {
        too_large = true;
        return false;
      }
      body.reserve(static_cast<std::size_t>(*declared_length));
    }
    return report_status();
  }

  bool collect(const char* data, std::size_t size) {
    if (size > max_body_bytes - body.size()) {
      too_large = true;
      return false;
    }
    // Grow by hand so the capacity never passes the limit, as doubling could.
    const std::size_t needed = body.size() + size;
    if (needed > body.capacity()) {
      body.reserve(std::min(max_body_bytes, std::max(needed, body.capacity() * 2)));
    }
    body.append(data, size);
    return true;
  }

  bool deliver(const char* data, std::size_t size) {
    try {
      while (size > 0) {
        const std::size_t piece = std::min(size, piece_bytes);
        (*on_data)(data, piece);
        data += piece;
        size -= piece;
      }
      return true;
    } catch (...) {
      failure = std::current_exception();
      return false;
    }
  }
};

// Returning anything but `size * count` makes libcurl abort with CURLE_WRITE_ERROR.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (transfer.aborted()) return 0;
  const std::string_view line(data, bytes);
  if (line == "\r\n" || line == "\n") return transfer.headers_done() ? bytes : 0;
  transfer.header_line(line);
  return bytes;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (transfer.aborted() || !transfer.report_status()) return 0;
  const bool ok =
      transfer.streaming ? transfer.deliver(data, bytes) : transfer.collect(data, bytes);
  return ok ? bytes : 0;
}

Kind kind_of(CURLcode code, CURL* handle) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: {
      // The pre-transfer mark is set once TCP and TLS are both up; before that the deadline
      // ran out while still connecting.
      curl_off_t pretransfer = 0;
      curl_library().easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      return pretransfer > 0 ? Kind::kTimeout : Kind::kConnectTimeout;
    }
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return Kind::kConnection;
    default:
      return Kind::kOther;
  }
}

template <typename T>
void set(CURL* handle, CURLoption option, T value) {
  const CURLcode code = curl_library().easy_setopt(handle, option, value);
  if (code != CURLE_OK) {
    throw ClientError(Kind::kOther,
                      fmt::format("cannot set up the request: {}", curl_library().easy_strerror(code)));
  }
}

void set_method_and_body(CURL* handle, const ClientRequest& request) {
  if (!is_token(request.method)) {
    throw ClientError(Kind::kOther, fmt::format("invalid request method '{}'", request.method));
  }
  if (request.body || request.method == "POST") {
    static const std::string kNoBody;
    const std::string& body = request.body ? *request.body : kNoBody;  // both lvalues: no copy
    set(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // Not COPYPOSTFIELDS: the request outlives the transfer, so one copy is enough.
    set(handle, CURLOPT_POSTFIELDS, body.data());
    if (request.method != "POST") set(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    set(handle, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    set(handle, CURLOPT_NOBODY, 1L);
  } else {
    set(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

SlistPtr header_list(const ClientRequest& request) {
  SlistPtr list;
  auto append = [&list](const std::string& line) {
    curl_slist* grown = curl_library().slist_append(list.get(), line.c_str());
    if (grown == nullptr) throw ClientError(Kind::kOther, "out of memory building headers");
    static_cast<void>(list.release());
    list.reset(grown);
  };
  bool has_type = false;
  bool has_expect = false;
  for (const Header& h : request.headers) {
    // libcurl sends header lines as given; a line break in one would split the request.
    if (!is_token(h.name) || h.value.find_first_of("\r\n", 0) != std::string::npos ||
        h.value.find('\0') != std::string::npos) {
      throw ClientError(Kind::kOther, fmt::format("invalid request header '{}'", h.name));
    }
    has_type = has_type || iequals(h.name, "Content-Type");
    has_expect = has_expect || iequals(h.name, "Expect");
    // "Name;" is libcurl's way to send a header with an empty value.
    append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // Without these libcurl would label a body as a form and hold larger ones back for a
  // 100-continue that our server never needs.
  if (request.body && !has_type) append("Content-Type:");
  if (!has_expect) append("Expect:");
  return list;
}

// Runs one transfer and returns its status; throws ClientError or the callbacks' exception.
long perform(const ClientRequest& request, Transfer& transfer) {
  const EasyPtr easy(curl_library().easy_init());
  if (!easy) throw ClientError(Kind::kOther, "cannot create a libcurl handle");
  CURL* handle = easy.get();
  transfer.handle = handle;
  transfer.head = request.method == "HEAD" && !request.body;

  char error_text[CURL_ERROR_SIZE] = {};
  set(handle, CURLOPT_ERRORBUFFER, error_text);
  set(handle, CURLOPT_URL, request.url.c_str());
  set(handle, CURLOPT_PROTOCOLS_STR, "https,http");
  set(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // Signals cannot interrupt name resolution on a worker thread.
  set(handle, CURLOPT_NOSIGNAL, 1L);
  set(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  set(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  set(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // libcurl ignores these variables, but operators use them to point at a private CA. Read at
  // each call so a changed environment applies without a restart.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    set(handle, CURLOPT_CAINFO, file);
    set(handle, CURLOPT_PROXY_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    set(handle, CURLOPT_CAPATH, dir);
    set(handle, CURLOPT_PROXY_CAPATH, dir);
  }
  // curl treats 0 as "no limit"; a request must always have one.
  const long timeout_ms = std::max<long>(1, static_cast<long>(request.timeout.count()));
  set(handle, CURLOPT_TIMEOUT_MS, timeout_ms);
  set(handle, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // A proxy's CONNECT answer would otherwise reach the header callback as if it were ours.
  set(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  set_method_and_body(handle, request);
  const SlistPtr headers = header_list(request);
  set(handle, CURLOPT_HTTPHEADER, headers.get());

  set(handle, CURLOPT_HEADERFUNCTION, &on_header);
  set(handle, CURLOPT_HEADERDATA, &transfer);
  set(handle, CURLOPT_WRITEFUNCTION, &on_body);
  set(handle, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = curl_library().easy_perform(handle);
  if (transfer.failure) std::rethrow_exception(transfer.failure);

  const std::string where = fmt::format("{} {}", request.method, redact_url(request.url));
  if (transfer.too_large) {
    throw ClientError(Kind::kTooLarge, fmt::format("{}: the answer is larger than {} bytes", where,
                                                   transfer.max_body_bytes));
  }
  if (code != CURLE_OK) {
    const std::string detail = error_text[0] != '\0' ? error_text : curl_library().easy_strerror(code);
    throw ClientError(kind_of(code, handle),
                      fmt::format("{}: {}", where, scrub(detail, query_of(request.url))));
  }
  // An answer without a body may end before the write callback ever ran.
  if (!transfer.report_status()) std::rethrow_exception(transfer.failure);
  return transfer.status();
}

}  // namespace

ClientResponse send(const ClientRequest& request) {
  Transfer transfer;
  transfer.max_body_bytes = request.max_body_bytes;
  const long status = perform(request, transfer);
  return ClientResponse{status, std::move(transfer.body)};
}

void stream(const ClientRequest& request, const std::function<void(long status)>& on_status,
            const std::function<void(const char* data, std::size_t size)>& on_data,
            std::size_t piece_bytes) {
  if (piece_bytes == 0) throw std::invalid_argument("stream: piece_bytes must be at least 1");
  Transfer transfer;
  transfer.streaming = true;
  transfer.on_status = &on_status;
  transfer.on_data = &on_data;
  transfer.piece_bytes = piece_bytes;
  perform(request, transfer);
}

ClientResponse post_json(const std::string& url, const std::string& json_text,
                         std::chrono::milliseconds timeout, std::vector<Header> headers) {
  const bool typed = std::any_of(headers.begin(), headers.end(),
                                 [](const Header& h) { return iequals(h.name, "Content-Type"); });
  if (!typed) headers.push_back({"Content-Type", "application/json"});
  ClientRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = std::move(headers);
  request.body = json_text;
  request.timeout = timeout;
  return send(request);
}

}  // namespace http
