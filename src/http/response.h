#pragma once
// An answer: a status, headers and either an in-memory body or an open file that the server
// streams in large pieces.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/request.h"

namespace http {

inline constexpr const char* kTextHtml = "text/html; charset=utf-8";
inline constexpr const char* kJson = "application/json";

// An open file to send; closed when the last owner lets go.
class FileBody {
 public:
  FileBody(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

 private:
  int fd_;
  std::uint64_t size_;
};

struct Response {
  int status = 200;
  std::string content_type = kTextHtml;
  std::vector<Header> headers;
  std::string body;                 // used when file is null
  std::shared_ptr<FileBody> file;   // when set, the body is the file's content

  static Response text(std::string body, int status = 200);
  static Response json(std::string body, int status = 200);
  static Response png(std::string bytes);
  // `file` sent inline under `download_name`, typed from the name.
  static Response inline_file(std::shared_ptr<FileBody> file, const std::string& download_name,
                              std::string content_type);

  void set_header(std::string name, std::string value);
};

}  // namespace http
