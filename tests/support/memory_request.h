#pragma once
// A request built in memory for server::Api::handle, with its body handed out from a string.

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "http/request.h"

namespace testsupport {

class MemoryRequest {
 public:
  // `target` may carry a query ("/screenshot?width=10"); `token`, when given, goes in a bearer
  // Authorization header.
  MemoryRequest(std::string method, const std::string& target, std::string body,
                const std::optional<std::string>& token)
      : body_(std::move(body)) {
    request_.method = std::move(method);
    request_.target = target;
    const auto mark = target.find('?');
    request_.path = target.substr(0, mark);
    if (mark != std::string::npos) request_.raw_query = target.substr(mark + 1);
    request_.remote_address = "10.0.0.9";
    request_.scheme = "https";
    request_.body = &body_;
    if (token) request_.headers = {{"Authorization", "Bearer " + *token}};
  }
  MemoryRequest(const MemoryRequest&) = delete;
  MemoryRequest& operator=(const MemoryRequest&) = delete;

  http::Request& get() { return request_; }

 private:
  class TextBody : public http::BodyReader {
   public:
    explicit TextBody(std::string text) : text_(std::move(text)) {}
    std::size_t read_some(char* buffer, std::size_t size) override {
      const std::size_t n = std::min(size, text_.size() - offset_);
      std::memcpy(buffer, text_.data() + offset_, n);
      offset_ += n;
      return n;
    }
    bool done() const override { return offset_ == text_.size(); }
    std::optional<std::uint64_t> content_length() const override { return text_.size(); }

   private:
    std::string text_;
    std::size_t offset_ = 0;
  };

  TextBody body_;
  http::Request request_;
};

}  // namespace testsupport
