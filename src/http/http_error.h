#pragma once
// An HTTP error raised by routing or route code. The error handler answers with its status.

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"

namespace http {

// Standard reason phrase ("Not Found"); "Unknown" for codes without one.
std::string_view reason_phrase(int status);

class HttpError : public std::runtime_error {
 public:
  // what() is "{status} {reason}: {description}", e.g. "404 Not Found: The requested URL ...".
  HttpError(int status, std::string description);
  // The standard one-sentence description for the status.
  explicit HttpError(int status);

  int status() const { return status_; }
  const std::string& description() const { return description_; }
  // Headers the answer must carry (405 carries Allow). The error handler copies them.
  const std::vector<Header>& headers() const { return headers_; }
  HttpError& add_header(std::string name, std::string value);

 private:
  int status_;
  std::string description_;
  std::vector<Header> headers_;
};

// The standard one-sentence description of a status (404: "The requested URL was not found on
// the server. ...").
std::string default_description(int status);

}  // namespace http
