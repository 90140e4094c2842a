/*
 * Appends each field or file as a part that opens with "--" and the boundary. text() adds the
 * closing delimiter, so the body can be read at any point and still be extended afterwards.
 */
#pragma once
// Builds a multipart/form-data request body the way browsers send one.

#include <string>

namespace testsupport {

class MultipartBody {
 public:
  // The same boundary is spelled again inside kContentType, so both must change together.
  static constexpr const char* kBoundary = "----DezuFormBoundary7MA4YWxkTrZu0gW";
  static constexpr const char* kContentType =
      "multipart/form-data; boundary=----DezuFormBoundary7MA4YWxkTrZu0gW";

  MultipartBody& field(const std::string& name, const std::string& value) {
    parts_ += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + name +
              "\"\r\n\r\n" + value + "\r\n";
    return *this;
  }
  // Every file part is labelled application/octet-stream, whatever its name.
  MultipartBody& file(const std::string& name, const std::string& filename,
                      const std::string& bytes) {
    parts_ += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + name +
              "\"; filename=\"" + filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
              bytes + "\r\n";
    return *this;
  }
  // The whole body, closing delimiter included.
  std::string text() const { return parts_ + "--" + kBoundary + "--\r\n"; }
  // The request header line.
  std::string content_type() const { return std::string("Content-Type: ") + kContentType; }

 private:
  std::string parts_;
};

}  // namespace testsupport
