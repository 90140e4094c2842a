#pragma once
// A small HTTP(S) client for tests, on libcurl. It does not verify the server's certificate
// unless a CA file is given: the agent under test presents a certificate made at its start.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct HttpAnswer {
  long status = 0;                            // 0 when the request failed
  std::string error;                          // curl's text when it failed
  std::map<std::string, std::string> headers; // names in lower case
  std::string body;
};

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  std::string ca_file;               // verify against this CA when set
  long timeout_ms = 10000;
};

HttpAnswer http_call(const HttpCall& call);
inline HttpAnswer http_get(const std::string& url, std::vector<std::string> headers = {}) {
  return http_call({"GET", url, std::move(headers), std::nullopt, "", 10000});
}

}  // namespace testsupport
