#pragma once
// A request's multipart form, read whole before the route looks at it: text fields as text,
// and one chosen file part's bytes held once in memory (no copy is made after the parser hands
// them over). Other file parts keep only their header and size.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/multipart.h"
#include "http/request.h"

namespace http {

struct FormPart {
  PartHeader header;
  std::string data;         // the bytes; for a file part only when it is the kept one
  std::uint64_t size = 0;   // bytes the part had
  bool is_file() const { return header.filename.has_value(); }
};

struct Form {
  std::vector<FormPart> parts;  // in the order they came

  // The first file part of the field, or null.
  const FormPart* first_file(std::string_view field) const;
  // The first text field of that name, or absent.
  std::optional<std::string> text(std::string_view field) const;
  // The field names of the file parts, in order, each once.
  std::vector<std::string> file_fields() const;
};

struct FormOptions {
  std::uint64_t max_body = 0;            // a longer body answers 413
  std::size_t max_text_field = 64 * 1024;
  std::string kept_file_field;           // whose first file part's bytes are kept
  MultipartLimits limits;
};

// Reads the whole body as multipart/form-data. A request of another content type gives an empty
// form (its body is left unread). Throws MultipartError (400) for a malformed body or a
// multipart type without a boundary, HttpError 413 past max_body, and the body reader's errors.
Form read_form(Request& request, const FormOptions& options);

}  // namespace http
