/*
 * Builds the route table at construction and runs each request through it. Any exception a route
 * throws becomes a JSON {"error": text} answer, and a log line is written per answer according to
 * its status. handle nests two try blocks. The inner one hands route failures to error_answer. The
 * outer one catches failures in logging or in building the error, so the noexcept promise holds.
 */
#include "server/api.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "logging/failure.h"
#include "server/downloads_routes.h"
#include "server/screenshot_route.h"
#include "server/service_routes.h"
#include "server/session_routes.h"
#include "server/upload_route.h"

namespace server {

namespace {

// "404 NOT FOUND": the code and the reason phrase in capitals.
std::string status_line(int status) {
  std::string reason(http::reason_phrase(status));
  // toupper needs a value that fits unsigned char, hence the cast of each char first.
  for (char& c : reason) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return std::to_string(status) + " " + reason;
}

}  // namespace

Api::Api(agents::BaseAgent& agent, logging::Logger& logger)
    : agent_(agent), logger_(logger), verifier_(agent.config(), logger) {
  add_service_routes(router_, verifier_);
  add_session_routes(router_, verifier_, agent_, logger_);
  add_upload_route(router_, verifier_, agent_, logger_);
  add_downloads_routes(router_, verifier_, agent_, logger_);
  add_screenshot_route(router_, verifier_, agent_, logger_);
}

http::Response Api::handle(http::Request& request) noexcept {
  try {
    http::Response response;
    try {
      response = router_.dispatch(request);
    } catch (...) {
      response = error_answer(request, std::current_exception());
    }
    log_answer(request, response);
    return response;
  } catch (...) {
    // Only a failure to log or to build the error answer lands here.
    return http::Response::json(R"({"error": "internal error"})", 500);
  }
}

http::Response Api::error_answer(const http::Request& request, std::exception_ptr failure) {
  int status = 500;
  std::vector<http::Header> headers;
  std::string text = logging::message_of(failure);
  try {
    // Rethrowing is how the exception's type is tested. Only an HttpError supplies its own status
    // and headers; any other failure stays 500 with none.
    std::rethrow_exception(failure);
  } catch (const http::HttpError& e) {
    status = e.status();
    headers = e.headers();  // Allow on 405
  } catch (...) {
  }
  logger_.logf(logging::Level::Error, "%s %s %s - %s\n %s",
               {request.remote_address, request.method, request.path_with_query(), status,
                logging::describe(failure)});
  nlohmann::ordered_json body = {{"error", text}};
  auto response = http::Response::json(
      body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), status);
  response.headers = std::move(headers);
  return response;
}

void Api::log_answer(const http::Request& request, const http::Response& response) {
  const int status = response.status;
  // Statuses 400 to 431 are logged as errors with the body, and 200 to 307 at info. Anything else,
  // including 5xx, gets no line here; error_answer has already logged a thrown failure.
  if (status >= 400 && status <= 431) {
    logger_.logf(logging::Level::Error, "%s %s %s %s %s - %s",
                 {request.remote_address, request.method, request.scheme,
                  request.path_with_query(), status_line(status), response.body});
  } else if (status >= 200 && status <= 307) {
    // Checked first, so the status line and path are not built for a line that would be dropped.
    if (!logger_.enabled_for(logging::Level::Info)) return;
    logger_.logf(logging::Level::Info, "%s %s %s %s %s",
                 {request.remote_address, request.method, request.scheme,
                  request.path_with_query(), status_line(status)});
  }
}

}  // namespace server
