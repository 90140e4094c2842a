/*
 * Parses a multipart body incrementally and reports each part to a PartSink as on_part, then
 * on_data pieces, then on_part_end. Callers write into the space prepare returns and commit it, or
 * feed a copy. parse then walks a state machine from preamble through delimiter, header block and
 * body, consuming the bytes between begin_ and end_ of one buffer that prepare compacts. Bytes
 * that could still start a delimiter are held back until more data settles them. header_parameters
 * reads the ';'-separated parameters of header values, and finish throws unless the closing
 * delimiter was seen.
 */
#include "http/multipart.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "http/ascii.h"

namespace http {
namespace {

constexpr std::size_t kMaxBoundary = 200;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An RFC 5987 extended value: charset'language'percent-encoded. Only UTF-8 (and its ASCII
// subset) is taken; absent otherwise.
std::optional<std::string> extended_value(std::string_view value) {
  // The language between the two quotes is ignored; "utf-8''a%20b" gives "a b".
  const std::size_t first = value.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = value.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string charset = lower(value.substr(0, first));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  std::string out;
  for (std::size_t i = second + 1; i < value.size(); ++i) {
    // Only a '%' followed by two hex digits is decoded; a lone '%' or "%zz" is copied as it
    // stands.
    if (value[i] == '%' && i + 2 < value.size() && hex_digit(value[i + 1]) >= 0 &&
        hex_digit(value[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(value[i + 1]) * 16 + hex_digit(value[i + 2])));
      i += 2;
    } else {
      out.push_back(value[i]);
    }
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> header_parameters(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  // Starts at the first ';' so the leading value (the media type or "form-data") is skipped; names
  // are lowercased, values keep their case.
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;  // past ';'
    const std::size_t name_end = value.find_first_of("=;", i);
    const std::string name = lower(trim(value.substr(i, name_end - i)));
    // A parameter without '=' is kept with an empty value: "; flag; name=x" gives ("flag", "")
    // then ("name", "x").
    if (name_end == std::string_view::npos || value[name_end] == ';') {
      if (!name.empty()) out.emplace_back(name, "");
      i = name_end;
      continue;
    }
    i = name_end + 1;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::string text;
    if (i < value.size() && value[i] == '"') {
      // A quoted string. Browsers escape '"' as %22 and leave '\' alone, so only \" and \\ are
      // read as escapes.
      ++i;
      while (i < value.size() && value[i] != '"') {
        if (value[i] == '\\' && i + 1 < value.size() && (value[i + 1] == '"' || value[i + 1] == '\\'))
          ++i;
        text.push_back(value[i]);
        ++i;
      }
      // Anything between the closing quote and the next ';' is dropped; an unclosed quote takes
      // the rest of the value and ends the loop.
      i = value.find(';', i);
    } else {
      const std::size_t end = value.find(';', i);
      text = std::string(trim(value.substr(i, end - i)));
      i = end;
    }
    // Empty names are dropped, and repeated names all stay in order, so callers take the first or
    // the last as they choose.
    if (!name.empty()) out.emplace_back(name, std::move(text));
  }
  return out;
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  for (auto& [name, value] : header_parameters(content_type)) {
    if (name == "boundary") return value;
  }
  return std::nullopt;
}

MultipartParser::MultipartParser(std::string_view boundary, PartSink& sink, MultipartLimits limits)
    : delimiter_("\r\n--" + std::string(boundary)), sink_(sink), limits_(limits) {
  if (boundary.empty() || boundary.size() > kMaxBoundary)
    throw MultipartError("The multipart boundary is empty or longer than 200 characters.");
  auto searcher = std::boyer_moore_horspool_searcher(delimiter_.begin(), delimiter_.end());
  search_ = [searcher](const char* first, const char* last) {
    return searcher(first, last).first;
  };
  // The first delimiter may open the body without a line end before it.
  buffer_ = {'\r', '\n'};
  // With this CRLF in front, a body opening with "--xyz" reads as "\r\n--xyz" and matches the
  // delimiter while still in the preamble state.
  end_ = 2;
}

char* MultipartParser::prepare(std::size_t size) {
  // Moves the unconsumed bytes to the front before growing, so the buffer stays about one read
  // plus the held-back bytes; the returned pointer is valid only until the next prepare.
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buffer_.size() < end_ + size) buffer_.resize(end_ + size);
  return buffer_.data() + end_;
}

void MultipartParser::commit(std::size_t size) {
  end_ += std::min(size, buffer_.size() - end_);
  parse();
}

void MultipartParser::feed(std::string_view data) {
  std::memcpy(prepare(data.size()), data.data(), data.size());
  commit(data.size());
}

void MultipartParser::finish() const {
  if (state_ != State::kDone)
    throw MultipartError("The multipart body ended before its closing boundary.");
}

std::size_t MultipartParser::find(std::string_view needle, std::size_t from) const {
  const char* first = buffer_.data() + from;
  const char* last = buffer_.data() + end_;
  // The delimiter, searched for on every piece, uses the searcher built once in the constructor;
  // other needles use a plain search.
  const char* at = needle == delimiter_ ? search_(first, last)
                                         : std::search(first, last, needle.begin(), needle.end());
  return at == last ? std::string_view::npos : static_cast<std::size_t>(at - buffer_.data());
}

void MultipartParser::parse() {
  // With boundary "xyz" the delimiter "\r\n--xyz" has 7 bytes, so up to 6 trailing bytes are held
  // back and a delimiter split across two reads is still found whole.
  const std::size_t keep = delimiter_.size() - 1;  // a delimiter may start in the last bytes
  for (;;) {
    const std::size_t available = end_ - begin_;
    switch (state_) {
      case State::kPreamble: {
        const std::size_t at = find(delimiter_, begin_);
        if (at == std::string_view::npos) {
          if (available > keep) begin_ = end_ - keep;
          return;
        }
        begin_ = at + delimiter_.size();
        state_ = State::kAfterDelimiter;
        break;
      }
      case State::kAfterDelimiter: {
        if (available < 2) return;
        const char* p = buffer_.data() + begin_;
        // "--" right after a delimiter marks the closing one; whatever follows is epilogue.
        if (p[0] == '-' && p[1] == '-') {
          state_ = State::kDone;
          begin_ = end_;
          return;
        }
        // Blanks may pad the delimiter line before its line end.
        std::size_t i = begin_;
        while (i < end_ && (buffer_[i] == ' ' || buffer_[i] == '\t')) ++i;
        if (i - begin_ > limits_.max_header_bytes)
          throw MultipartError("A multipart delimiter line is too long.");
        if (i + 1 >= end_) return;
        if (buffer_[i] != '\r' || buffer_[i + 1] != '\n')
          throw MultipartError("A multipart delimiter is not followed by a line end.");
        // Counted as each header begins, so the part that takes the count past max_parts fails
        // before its header is read.
        if (++parts_ > limits_.max_parts)
          throw MultipartError("The multipart body has too many parts.");
        begin_ = i + 2;
        state_ = State::kHeaders;
        break;
      }
      case State::kHeaders: {
        std::size_t header_end = std::string_view::npos;
        std::size_t body_start = 0;
        // The delimiter line's CRLF is already consumed, so an empty header block shows as a
        // single CRLF, which the search for "\r\n\r\n" would miss.
        if (available >= 2 && buffer_[begin_] == '\r' && buffer_[begin_ + 1] == '\n') {
          header_end = begin_;  // a part without header lines
          body_start = begin_ + 2;
        } else {
          header_end = find("\r\n\r\n", begin_);
          body_start = header_end + 4;
        }
        if (header_end == std::string_view::npos) {
          // The blank line may have begun in the last three bytes.
          if (available > limits_.max_header_bytes + 3)
            throw MultipartError("The header of a multipart part is too large.");
          return;
        }
        if (header_end - begin_ > limits_.max_header_bytes)
          throw MultipartError("The header of a multipart part is too large.");
        begin_part(std::string_view(buffer_.data() + begin_, header_end - begin_));
        begin_ = body_start;
        state_ = State::kBody;
        break;
      }
      case State::kBody: {
        const std::size_t at = find(delimiter_, begin_);
        if (at == std::string_view::npos) {
          if (available > keep) {
            // Passes on all but the held-back tail, so on_data may be called many times per part,
            // with pieces of any size.
            sink_.on_data(buffer_.data() + begin_, available - keep);
            begin_ = end_ - keep;
          }
          return;
        }
        // The CRLF before the delimiter belongs to the delimiter, so it never reaches the part's
        // data.
        if (at > begin_) sink_.on_data(buffer_.data() + begin_, at - begin_);
        sink_.on_part_end();
        begin_ = at + delimiter_.size();
        state_ = State::kAfterDelimiter;
        break;
      }
      case State::kDone:
        begin_ = end_;  // the epilogue
        return;
    }
  }
}

void MultipartParser::begin_part(std::string_view block) {
  PartHeader header;
  bool named = false;
  while (!block.empty()) {
    const std::size_t eol = block.find("\r\n");
    const std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      throw MultipartError("A header line of a multipart part has no colon.");
    const std::string_view name = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "Content-Type")) {
      header.content_type = std::string(value);
    } else if (iequals(name, "Content-Disposition")) {
      std::optional<std::string> extended;
      for (auto& [key, text] : header_parameters(value)) {
        if (key == "name") {
          header.name = std::move(text);
          named = true;
        } else if (key == "filename") {
          header.filename = std::move(text);
        } else if (key == "filename*") {
          extended = extended_value(text);
        }
      }
      // A decodable filename* replaces filename wherever it appears in the header; a repeated name
      // parameter leaves the last value.
      if (extended) header.filename = std::move(extended);
    }
  }
  // A part whose Content-Disposition lacks a name parameter, or that has no Content-Disposition at
  // all, is refused before the sink sees it.
  if (!named) throw MultipartError("A multipart part has no field name.");
  sink_.on_part(header);
}

}  // namespace http
