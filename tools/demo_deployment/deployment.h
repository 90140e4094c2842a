#pragma once
// The demo deployment's API: the exchanges an agent has with its deployment, answered from
// memory, with one line per request on `out` so that whoever runs it can follow the agent
// registering, checking in and reporting.
//
// The line is "HH:MM:SS METHOD PATH STATUS OUTCOME": the path never shows its query (tokens
// travel there) and the outcome is a few words on what was asked and answered.
//
// Token problems: a check-in with a bad agent token gets {"error_message": ...} with 200, the
// way the agent expects a deployment to turn it away; every other exchange answers 401 with the
// same kind of body.
//
// handle() is safe from any number of threads; lines never interleave.

#include <mutex>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "demo_deployment/tokens.h"
#include "http/request.h"
#include "http/response.h"

namespace demo {

// What the deployment hands out as this server's mappings. `file_mappings` maps an id to a
// record the agent understands ("destination" at least) plus "content", the text served as the
// file; `storage_mappings` is passed on as it is.
struct Mappings {
  nlohmann::json file_mappings = nlohmann::json::object();
  nlohmann::json storage_mappings = nlohmann::json::object();
};

// Reads a JSON file {"file_mappings": {...}, "storage_mappings": {...}} (either may be left
// out). Throws std::runtime_error naming the file and the problem.
Mappings load_mappings(const std::string& path);

class Deployment {
 public:
  // `signing_public_pem` is the public half of the key behind `tokens`, handed to agents at
  // registration as "public_jwt_cert".
  Deployment(const TokenIssuer& tokens, std::string signing_public_pem, Mappings mappings,
             std::ostream& out);

  http::Response handle(http::Request& request);

  // Prints one line of its own (start, stop) in the same stream, under the same lock.
  void note(const std::string& text);

 private:
  struct Answer {
    http::Response response;
    std::string outcome;
  };

  Answer register_component(http::Request& request);
  Answer refresh_token(http::Request& request);
  Answer session_status(http::Request& request);
  Answer server_file_mappings(http::Request& request);
  Answer file_mapping_contents(http::Request& request);
  Answer log_batch(http::Request& request);

  Answer registration(const nlohmann::json& body);
  Answer check_in(const std::string& token, const nlohmann::json& body);

  const TokenIssuer& tokens_;
  std::string signing_public_pem_;
  Mappings mappings_;
  std::mutex out_mutex_;
  std::ostream& out_;
};

}  // namespace demo
