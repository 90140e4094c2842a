#pragma once
// A streaming multipart/form-data parser. The body is handed over in pieces as it arrives; each
// part's header is parsed and its bytes are passed on to a PartSink as soon as they are known
// not to belong to the next delimiter, so a part never has to sit in the parser's buffer whole.
//
// Memory is bounded by the largest piece handed in plus the part-header limit. Malformed input
// raises MultipartError (an HttpError 400 whose description says what was wrong).

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http_error.h"

namespace http {

class MultipartError : public HttpError {
 public:
  explicit MultipartError(std::string description) : HttpError(400, std::move(description)) {}
};

struct PartHeader {
  std::string name;                     // the form field's name
  std::optional<std::string> filename;  // present for a file part (it may be empty)
  std::string content_type;             // empty when the part names none
};

// Receives the parts in order: on_part, then any number of on_data, then on_part_end.
class PartSink {
 public:
  virtual ~PartSink() = default;
  virtual void on_part(const PartHeader& header) = 0;
  virtual void on_data(const char* data, std::size_t size) = 0;
  virtual void on_part_end() = 0;
};

struct MultipartLimits {
  std::size_t max_header_bytes = 16 * 1024;  // one part's header block
  std::size_t max_parts = 1000;
};

class MultipartParser {
 public:
  // Throws MultipartError for a boundary that is empty or longer than 200 bytes.
  MultipartParser(std::string_view boundary, PartSink& sink, MultipartLimits limits = {});

  // Room for `size` more body bytes; write them there and call commit() with the count.
  char* prepare(std::size_t size);
  // Parses what was written since prepare(). Throws MultipartError.
  void commit(std::size_t size);
  // prepare() and commit() in one, for bytes already in memory.
  void feed(std::string_view data);
  // The body has ended: throws MultipartError unless the closing delimiter was seen.
  void finish() const;
  // The closing delimiter was seen; whatever follows is ignored.
  bool done() const { return state_ == State::kDone; }

 private:
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kBody, kDone };

  void parse();
  std::size_t find(std::string_view needle, std::size_t from) const;
  void begin_part(std::string_view header_block);

  std::string delimiter_;  // CR LF "--" boundary
  std::function<const char*(const char*, const char*)> search_;
  PartSink& sink_;
  MultipartLimits limits_;
  State state_ = State::kPreamble;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // first byte not yet parsed
  std::size_t end_ = 0;    // end of the bytes written
  std::size_t parts_ = 0;
};

// Parameters of a header value such as `form-data; name="file"; filename="a.txt"`: the names
// in lower case, quoted values unquoted, in order. The text before the first ';' is skipped.
std::vector<std::pair<std::string, std::string>> header_parameters(std::string_view value);

// The boundary of a multipart Content-Type. Absent when the value has none.
std::optional<std::string> multipart_boundary(std::string_view content_type);

}  // namespace http
