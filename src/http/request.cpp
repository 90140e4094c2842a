/*
 * Implements Request's header lookup, bounded body reading and query parsing, plus the percent
 * decoder the query parser uses. read_body checks the limit against the declared length and again
 * against the bytes actually received. query() splits raw_query on '&' and '=' and decodes each
 * side with '+' as a blank.
 */
#include "http/request.h"

#include <algorithm>

#include "http/ascii.h"
#include "http/http_error.h"

namespace http {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::string Request::read_body(std::size_t limit) {
  std::string out;
  if (body == nullptr) return out;
  // Refuse a declared length over the limit before reading anything, so a huge upload is not
  // received only to be thrown away.
  const std::optional<std::uint64_t> declared = body->content_length();
  if (declared && *declared > limit) throw HttpError(413);

  constexpr std::size_t kPiece = 64 * 1024;
  if (declared) out.reserve(static_cast<std::size_t>(*declared));
  std::size_t used = 0;
  for (;;) {
    // Ask for one byte past the limit so an over-long chunked body is noticed.
    const std::size_t want = std::min(kPiece, limit + 1 - used);
    // The string grows to hold the next read and is trimmed to `used` only at the end. With limit
    // 100 and no declared length, the first read asks for 101 bytes; if all 101 arrive, used
    // exceeds the limit and 413 is thrown.
    if (out.size() < used + want) out.resize(used + want);
    const std::size_t n = body->read_some(out.data() + used, want);
    if (n == 0) break;
    used += n;
    if (used > limit) throw HttpError(413);
  }
  out.resize(used);
  return out;
}

std::map<std::string, std::string> Request::query() const {
  std::map<std::string, std::string> out;
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2" or after a trailing '&', are skipped; a name without '=' maps
    // to an empty value.
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    std::string name = percent_decode(pair.substr(0, eq), true);
    std::string value =
        eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    out.emplace(std::move(name), std::move(value));  // keeps the first of each name
  }
  return out;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // An escape needs two valid hex digits after the '%' (hex_value returns -1 otherwise); a '%'
    // too near the end or before text such as "zz" is copied unchanged.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

}  // namespace http
