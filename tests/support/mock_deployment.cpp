/*
 * Runs a scripted HTTPS endpoint: the constructor starts an http::Server on its own thread, and
 * serve() records each request, pauses it if a delay is set, then calls the handler scripted for
 * its path. One mutex guards handlers, delays, records and the stop flag. One condition variable
 * both wakes wait_for() on each arrival and cuts pauses short when the destructor sets stopping_.
 */
#include "support/mock_deployment.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "http/ascii.h"
#include "support/test_pki.h"

namespace testsupport {

std::optional<std::string> MockDeployment::Recorded::header(std::string_view name) const {
  for (const http::Header& h : headers) {
    if (http::iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::map<std::string, std::string> MockDeployment::Recorded::query_params() const {
  // The server's own parser, so tests decode exactly as routes do.
  http::Request request;
  request.raw_query = query;
  return request.query();
}

nlohmann::ordered_json MockDeployment::Recorded::json() const {
  return nlohmann::ordered_json::parse(body);
}

// Port 0 lets the system pick a free port, which port() then reads from the server.
MockDeployment::MockDeployment() {
  const TestPki& pki = TestPki::get();
  http::ServerOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  options.tls = http::TlsIdentity{pki.server_cert_pem, pki.server_key_pem};
  server_ = std::make_unique<http::Server>(
      std::move(options), [this](http::Request& request) { return serve(request); });
  server_->listen();
  thread_ = std::thread([this] { server_->run(); });
}

// stopping_ is set under the lock before notifying, so a request paused in serve() sees it and
// moves on. Only then is the server stopped and its thread joined, and this must happen before the
// members that the handler lambda reaches through this are destroyed.
MockDeployment::~MockDeployment() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  thread_.join();
}

int MockDeployment::port() const {
  return server_->port();
}

std::string MockDeployment::base_url() const {
  return fmt::format("https://{}:{}", host(), port());
}

const std::string& MockDeployment::ca_file() const {
  return TestPki::get().ca_file;
}

void MockDeployment::on(const std::string& path, Handler handler) {
  const std::lock_guard lock(mutex_);
  handlers_[path] = std::move(handler);
}

void MockDeployment::answer(const std::string& path, int status, std::string body,
                            std::string content_type) {
  // The captured body and type are copied into every response, so the same answer repeats for each
  // request.
  on(path, [status, body = std::move(body), type = std::move(content_type)](const Recorded&) {
    http::Response response;
    response.status = status;
    response.body = body;
    response.content_type = type;
    return response;
  });
}

void MockDeployment::delay(const std::string& path, std::chrono::milliseconds d) {
  const std::lock_guard lock(mutex_);
  delays_[path] = d;
}

std::vector<MockDeployment::Recorded> MockDeployment::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<MockDeployment::Recorded> MockDeployment::requests_to(const std::string& path) const {
  const std::lock_guard lock(mutex_);
  std::vector<Recorded> out;
  std::copy_if(requests_.begin(), requests_.end(), std::back_inserter(out),
               [&](const Recorded& r) { return r.path == path; });
  return out;
}

// The predicate runs under mutex_, as count_to needs, and serve() notifies after each record.
// Example: with count 2 and one request recorded, it blocks until a second arrives, or returns
// false when the timeout ends.
bool MockDeployment::wait_for(const std::string& path, std::size_t count,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return count_to(path) >= count; });
}

void MockDeployment::answer_service_start() {
  // Parses the body as JSON. A missing key reads as null, so only a service_status of "starting"
  // gets the token, and any other check-in gets an empty server_agent.
  on("/api/admin/register_component", [](const Recorded& r) {
    auto status = r.json()["target_component"]["service_status"];
    return http::Response::json(status == "starting"
                                    ? R"({"server_agent": {"agent_jwt_token": "fresh"}})"
                                    : R"({"server_agent": {}})");
  });
  answer("/api/admin/refresh_token", 200, R"({"access_token": "refreshed", "expires_in": 3600})");
  answer("/api/admin/get_server_file_mappings", 200, "{}");
}

void MockDeployment::clear() {
  const std::lock_guard lock(mutex_);
  requests_.clear();
}

std::size_t MockDeployment::count_to(const std::string& path) const {
  return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                [&](const Recorded& r) { return r.path == path; }));
}

// The body is read before the lock is taken, so one slow upload does not stall other connections.
http::Response MockDeployment::serve(http::Request& request) {
  Recorded recorded{request.method, request.path, request.raw_query, request.headers,
                    request.read_body(kMaxRecordedBody)};
  Handler handler;
  {
    std::unique_lock lock(mutex_);
    // The request is recorded before the delay, so wait_for() sees it while its answer is still
    // held back.
    requests_.push_back(recorded);
    changed_.notify_all();
    if (const auto it = delays_.find(recorded.path); it != delays_.end()) {
      const std::chrono::milliseconds pause = it->second;  // the map may change while we wait
      // Waiting on the condition lets the destructor end a long delay at once.
      changed_.wait_for(lock, pause, [this] { return stopping_; });
    }
    // The handler is copied out here and called after the lock is released, so handlers may run
    // concurrently and may call on() or requests() without deadlock.
    if (const auto it = handlers_.find(recorded.path); it != handlers_.end()) handler = it->second;
  }
  if (!handler) return http::Response::json(R"({"error":"not scripted"})", 404);
  return handler(recorded);
}

}  // namespace testsupport
