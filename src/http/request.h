#pragma once
// A request as routes see it: no Beast types. The body is read through `body` as a stream so
// large uploads never have to sit in memory twice.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct Header {
  std::string name;
  std::string value;
};

// Streams a request body. Reads are bounded by the route's body limit and by the server's
// per-piece deadline; a failure (client gone, deadline passed, limit exceeded) throws.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to `size` bytes into `buffer`; 0 means the body has ended.
  virtual std::size_t read_some(char* buffer, std::size_t size) = 0;
  // True once every byte of the body has been read.
  virtual bool done() const = 0;
  // The declared Content-Length, when the request has one.
  virtual std::optional<std::uint64_t> content_length() const = 0;
};

struct Request {
  std::string method;      // as sent: "GET", "POST", ...
  std::string target;      // raw request target
  std::string path;        // percent-decoded path
  std::string raw_query;   // text after '?', undecoded; empty when none
  std::vector<Header> headers;
  std::string remote_address;
  std::string scheme;      // "http" or "https"
  std::map<std::string, std::string> params;  // path parameters filled by the router
  BodyReader* body = nullptr;

  // First header of that name, compared without case.
  std::optional<std::string> header(std::string_view name) const;
  // The path, a question mark and the raw query (the mark stands even when the query is empty).
  std::string path_with_query() const { return path + "?" + raw_query; }
  // The whole body as text. Throws HttpError 413 when it is longer than `limit`.
  std::string read_body(std::size_t limit);
  // Decoded query parameters; the first of each name.
  std::map<std::string, std::string> query() const;
};

// Percent-decodes `text`; with `plus_as_space` a '+' becomes a blank (query strings).
std::string percent_decode(std::string_view text, bool plus_as_space = false);

}  // namespace http
