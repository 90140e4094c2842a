/*
 * Collects a multipart/form-data body into a Form by streaming it through MultipartParser, with
 * FormCollector as the parser's sink. read_form checks the content type and declared length, then
 * reads the body in pieces straight into the parser's buffer and commits each piece. The collector
 * appends one FormPart per part and keeps the bytes of text fields and of one chosen file part.
 * Form's lookups scan the parts in arrival order.
 */
#include "http/form.h"

#include <algorithm>

#include "http/ascii.h"

namespace http {
namespace {

// Large enough to take several TLS records per read.
constexpr std::size_t kReadPiece = 256 * 1024;

class FormCollector final : public PartSink {
 public:
  FormCollector(Form& form, const FormOptions& options, std::uint64_t size_hint)
      : form_(form), options_(options), size_hint_(size_hint) {}

  void on_part(const PartHeader& header) override {
    form_.parts.push_back({header, {}, 0});
    FormPart& part = form_.parts.back();
    keep_ = !part.is_file();
    // Only the first file part of kept_file_field keeps its bytes; a second file under the same
    // field records just header and size.
    if (part.is_file() && !kept_one_ && header.name == options_.kept_file_field) {
      keep_ = true;
      kept_one_ = true;
      // The part cannot be longer than the body: reserving that much up front means the bytes
      // are never moved, and never held twice while a growing buffer is copied. The pages are
      // only touched as data arrives.
      if (size_hint_ > 0) part.data.reserve(static_cast<std::size_t>(size_hint_));
    }
  }
  void on_data(const char* data, std::size_t size) override {
    FormPart& part = form_.parts.back();
    part.size += size;
    // The limit applies to the part's running total, so with the default 64 KiB a 70 KiB text
    // field fails on the piece that crosses 64 KiB.
    if (!part.is_file() && part.size > options_.max_text_field)
      throw MultipartError("A text field of the form is too long.");
    if (keep_) part.data.append(data, size);
  }
  void on_part_end() override {}

 private:
  Form& form_;
  const FormOptions& options_;
  std::uint64_t size_hint_;
  bool keep_ = false;
  bool kept_one_ = false;
};

}  // namespace

const FormPart* Form::first_file(std::string_view field) const {
  for (const FormPart& part : parts) {
    if (part.is_file() && part.header.name == field) return &part;
  }
  return nullptr;
}

std::optional<std::string> Form::text(std::string_view field) const {
  for (const FormPart& part : parts) {
    if (!part.is_file() && part.header.name == field) return part.data;
  }
  return std::nullopt;
}

std::vector<std::string> Form::file_fields() const {
  std::vector<std::string> names;
  for (const FormPart& part : parts) {
    if (part.is_file() && std::find(names.begin(), names.end(), part.header.name) == names.end())
      names.push_back(part.header.name);
  }
  return names;
}

Form read_form(Request& request, const FormOptions& options) {
  Form form;
  const std::string content_type = request.header("Content-Type").value_or("");
  // Parameters after the first ';' are cut off and trailing blanks trimmed, so
  // "Multipart/Form-Data ; boundary=x" still matches.
  const std::string_view media =
      std::string_view(content_type).substr(0, content_type.find(';'));
  std::string_view trimmed = media;
  while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t'))
    trimmed.remove_suffix(1);
  if (!iequals(trimmed, "multipart/form-data") || request.body == nullptr) return form;

  const std::optional<std::string> boundary = multipart_boundary(content_type);
  if (!boundary) throw MultipartError("The multipart form has no boundary.");

  const std::optional<std::uint64_t> declared = request.body->content_length();
  if (declared && *declared > options.max_body) throw HttpError(413);

  FormCollector collector(form, options, declared.value_or(0));
  MultipartParser parser(*boundary, collector, options.limits);
  std::uint64_t total = 0;
  for (;;) {
    char* room = parser.prepare(kReadPiece);
    const std::size_t n = request.body->read_some(room, kReadPiece);
    if (n == 0) break;
    total += n;
    // Counted even when a length was declared, since it may be absent; the check comes before
    // commit, so with max_body 1000 and reads of 600 and 500 the parser never sees the last 500
    // bytes.
    if (total > options.max_body) throw HttpError(413);
    parser.commit(n);
  }
  parser.finish();
  return form;
}

}  // namespace http
