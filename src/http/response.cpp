/*
 * Builds Response values: factories that set the content type and body, a file response whose type
 * is guessed from the download name's extension, and the Content-Disposition text for that name.
 * set_header replaces the first header of the same name, compared without case, instead of adding
 * another.
 */
#include "http/response.h"

#include <unistd.h>

#include <cstring>
#include <utility>

#include "http/ascii.h"

namespace http {
namespace {

// RFC 5987 attr-char: what may stand unescaped in filename*.
bool is_attr_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr would also find the string's terminating NUL, so a zero byte is excluded explicitly.
  return c != '\0' && std::strchr("!#$&+-.^_`|~", c) != nullptr;
}

// Printable ASCII that is also safe inside a quoted-string without escaping.
bool is_plain_quoted_char(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
}

std::string content_disposition(const std::string& name) {
  // An empty name is never plain, so it takes the encoded path below and ends up with the
  // "download" fallback.
  bool plain = !name.empty();
  for (unsigned char c : name) plain = plain && is_plain_quoted_char(c);
  if (plain) return "inline; filename=\"" + name + "\"";

  // Older clients read the quoted fallback; every byte that could break the header or the
  // quoting becomes '_'.
  std::string fallback;
  std::string encoded;
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Each byte goes into both forms: for a name like a"b.txt the fallback is a_b.txt and the
  // encoded form a%22b.txt; a byte such as 0xC3 becomes '_' and %C3.
  for (unsigned char c : name) {
    fallback.push_back(is_plain_quoted_char(c) ? static_cast<char>(c) : '_');
    if (is_attr_char(c)) {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 0xf]);
    }
  }
  if (fallback.empty()) fallback = "download";
  return "inline; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

std::string_view extension_of(std::string_view name) {
  // The text after the last dot: "archive.tar.gz" gives "gz". A name with no dot gives an empty
  // extension, which matches no table entry.
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

std::string type_from_name(std::string_view name) {
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Entry kTypes[] = {
      {"txt", "text/plain; charset=utf-8"},
      {"log", "text/plain; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"json", "application/json"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"mp4", "video/mp4"},
      {"svg", "image/svg+xml"},
  };
  const std::string_view ext = extension_of(name);
  for (const Entry& e : kTypes) {
    // Compared without case, so "PHOTO.JPG" gives image/jpeg; an unknown extension falls through
    // to application/octet-stream.
    if (iequals(e.ext, ext)) return std::string(e.type);
  }
  return "application/octet-stream";
}

}  // namespace

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

Response Response::text(std::string body, int status) {
  Response r;
  r.status = status;
  r.content_type = kTextHtml;
  r.body = std::move(body);
  return r;
}

Response Response::json(std::string body, int status) {
  Response r;
  r.status = status;
  r.content_type = kJson;
  r.body = std::move(body);
  return r;
}

Response Response::png(std::string bytes) {
  Response r;
  r.content_type = "image/png";
  r.body = std::move(bytes);
  return r;
}

Response Response::inline_file(std::shared_ptr<FileBody> file, const std::string& download_name,
                               std::string content_type) {
  Response r;
  // An empty content_type leaves the choice to the download name's extension.
  r.content_type = content_type.empty() ? type_from_name(download_name) : std::move(content_type);
  r.file = std::move(file);
  r.set_header("Content-Disposition", content_disposition(download_name));
  return r;
}

void Response::set_header(std::string name, std::string value) {
  for (Header& h : headers) {
    if (iequals(h.name, name)) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::move(name), std::move(value)});
}

}  // namespace http
