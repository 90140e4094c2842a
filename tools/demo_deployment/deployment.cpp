/*
 * Answers an agent's requests to its deployment from memory. handle() matches the request's path
 * and method against a fixed route table, calls the matching member, and turns any exception into
 * a JSON error answer. It then writes one line per request through note(), which takes a mutex
 * before writing to the shared stream. Each handler first checks a token with the TokenIssuer; the
 * token comes from the query, the Authorization header or the body. Where a body is needed, the
 * handler reads it with a size limit and returns the response together with a short outcome text.
 * The mappings are loaded once by load_mappings and are only read after that.
 */
#include "demo_deployment/deployment.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "crypto/self_signed.h"
#include "http/http_error.h"
#include "util/uuid.h"

namespace demo {
namespace {

using nlohmann::json;

// Size caps passed to read_json: 1 MiB for ordinary bodies and 16 MiB for a log batch, which may
// carry many records.
constexpr std::size_t kJsonBodyLimit = 1024 * 1024;
constexpr std::size_t kLogBatchLimit = 16 * 1024 * 1024;
// shortened() cuts longer messages to 77 characters plus "...", which is 80 in all.
constexpr std::size_t kShownMessageLength = 80;

// A request the demo cannot make sense of: answered 400 with the text.
class BadRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Gives the local time as HH:MM:SS for the log line; localtime_r fills a struct owned by the
// caller rather than a shared static one.
std::string clock_text() {
  const time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char text[16];
  // strftime returns the number of characters it wrote (8 for "12:34:56"), so the string takes
  // exactly those characters from the 16-byte buffer.
  return std::string(text, ::strftime(text, sizeof text, "%H:%M:%S", &local));
}

json read_json(http::Request& request, std::size_t limit) {
  // Parsing is done with exceptions turned off (third argument false), so malformed text yields a
  // discarded value, which becomes a 400 through BadRequest instead of a parse exception.
  json body = json::parse(request.read_body(limit), nullptr, false);
  if (body.is_discarded()) throw BadRequest("the body is not JSON");
  return body;
}

// Returns a copy of the named member, or null when the value is not an object or lacks the member.
// This lets chains such as member(member(x, "a"), "b") run safely when a level is missing.
json member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? json(nullptr) : *it;
}

std::string text_of(const json& value) {
  // Strings come out without quotes and anything else as compact JSON, so 42 gives "42" and a
  // missing member gives "null".
  return value.is_string() ? value.get<std::string>() : value.dump();
}

std::string query_token(const http::Request& request) {
  const auto query = request.query();
  const auto token = query.find("token");
  // Returns an empty string when the query has no token; register_component reads that as a new
  // registration, and the other handlers pass it to the token check.
  return token == query.end() ? std::string() : token->second;
}

std::string bearer_token(const http::Request& request) {
  std::string value = request.header("Authorization").value_or("");
  constexpr std::string_view kBearer = "Bearer ";
  // The scheme prefix is compared without regard to case, so "bearer abc" and "BEARER abc" both
  // give "abc". A value without the prefix is returned whole.
  if (value.size() >= kBearer.size() &&
      std::equal(kBearer.begin(), kBearer.end(), value.begin(),
                 [](char a, char b) {
                   // The casts to unsigned char keep std::tolower away from negative char values,
                   // which it does not accept.
                   return std::tolower(static_cast<unsigned char>(a)) ==
                          std::tolower(static_cast<unsigned char>(b));
                 })) {
    value.erase(0, kBearer.size());
  }
  return value;
}

http::Response json_answer(const json& body, int status = 200) {
  return http::Response::json(body.dump(), status);
}

http::Response refusal(const std::string& message, int status) {
  // Every error answer has the body {"error_message": message} with the given status.
  return json_answer({{"error_message", message}}, status);
}

// "cpu 3.2%, memory 41.0%, disk 12.5%" from the figures a running check-in carries.
std::string stats_summary(const json& stats) {
  std::vector<std::string> parts;
  auto add = [&](const char* label, const json& value) {
    // A part is added only when the figure is a number, shown to one decimal place, so 41.04
    // becomes "memory 41.0%".
    if (value.is_number()) parts.push_back(fmt::format("{} {:.1f}%", label, value.get<double>()));
  };
  add("cpu", member(stats, "cpu_percent"));
  add("memory", member(member(stats, "memory_stats"), "percent"));
  add("disk", member(member(stats, "disk_stats"), "percent"));
  // If no figure is numeric, for instance when system_stats is missing, the summary is "no
  // figures".
  if (parts.empty()) return "no figures";
  return fmt::format("{}", fmt::join(parts, ", "));
}

std::string shortened(std::string text) {
  // Newlines and tabs become spaces so that a message stays on one log line.
  for (char& c : text)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  // A 100-character text becomes its first 77 characters plus "...".
  if (text.size() > kShownMessageLength) text = text.substr(0, kShownMessageLength - 3) + "...";
  return text;
}

// The agent's certificate: for its host name when that can be a common name, and always for
// localhost and 127.0.0.1 too, so that local clients can verify it.
crypto::PemIdentity agent_identity(const json& hostname) {
  // A non-empty text host name is tried as the certificate's name; if generate_self_signed throws,
  // a certificate for localhost is made instead.
  if (hostname.is_string() && !hostname.get_ref<const std::string&>().empty()) {
    try {
      return crypto::generate_self_signed(hostname.get<std::string>());
    } catch (const std::exception&) {
      // Too long or odd characters for a common name.
    }
  }
  return crypto::generate_self_signed("localhost");
}

}  // namespace

Mappings load_mappings(const std::string& path) {
  // Reads the whole file, then parses it without exceptions; anything other than a top-level
  // object is refused.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the mappings file " + path);
  std::ostringstream text;
  text << in.rdbuf();
  const json document = json::parse(text.str(), nullptr, false);
  if (!document.is_object())
    throw std::runtime_error("the mappings file " + path + " does not hold a JSON object");

  // A missing or null section becomes an empty object; any other value that is not an object is an
  // error.
  auto section = [&](const char* name) {
    json value = member(document, name);
    if (value.is_null()) return json::object();
    if (!value.is_object())
      throw std::runtime_error(fmt::format("'{}' in {} is not an object", name, path));
    return value;
  };
  Mappings mappings{section("file_mappings"), section("storage_mappings")};
  // Each file mapping must be an object with a text destination, so a bad file is refused at load
  // time rather than when an agent asks for it.
  for (const auto& [id, record] : mappings.file_mappings.items()) {
    if (!record.is_object() || !member(record, "destination").is_string())
      throw std::runtime_error(
          fmt::format("file mapping '{}' in {} needs a text \"destination\"", id, path));
  }
  return mappings;
}

Deployment::Deployment(const TokenIssuer& tokens, std::string signing_public_pem,
                       Mappings mappings, std::ostream& out)
    : tokens_(tokens),
      signing_public_pem_(std::move(signing_public_pem)),
      mappings_(std::move(mappings)),
      out_(out) {}

void Deployment::note(const std::string& text) {
  const std::lock_guard lock(out_mutex_);
  // The lock makes the clock text and the message one uninterrupted line, and std::endl flushes it
  // at once.
  out_ << clock_text() << ' ' << text << std::endl;
}

http::Response Deployment::handle(http::Request& request) {
  using Handler = Answer (Deployment::*)(http::Request&);
  struct Route {
    std::string_view method;
    std::string_view path;
    Handler handler;
  };
  // Paths are compared exactly, without their query, and then the method is compared.
  static constexpr Route kRoutes[] = {
      {"POST", "/api/admin/register_component", &Deployment::register_component},
      {"POST", "/api/admin/refresh_token", &Deployment::refresh_token},
      {"POST", "/api/rav_ozev_ureruzo_dovuze", &Deployment::session_status},
      {"GET", "/api/admin/get_server_file_mappings", &Deployment::server_file_mappings},
      {"GET", "/api/admin/get_file_mapping_contents", &Deployment::file_mapping_contents},
      {"POST", "/api/dodi_vavuzer_ade", &Deployment::log_batch},
  };

  Answer answer;
  try {
    const Route* found = nullptr;
    const Route* same_path = nullptr;
    // Every route is scanned. A route whose path matches but whose method does not is remembered,
    // so the answer is 405 with an Allow header rather than 404.
    for (const Route& route : kRoutes) {
      if (route.path != request.path) continue;
      same_path = &route;
      if (route.method == request.method) found = &route;
    }
    if (found != nullptr) {
      // Calls the handler through its pointer-to-member on this object.
      answer = (this->*(found->handler))(request);
    } else if (same_path != nullptr) {
      answer = {refusal("method not allowed", 405), "method not allowed"};
      answer.response.set_header("Allow", std::string(same_path->method));
    } else {
      answer = {refusal("no such path", 404), "no such path"};
    }
  } catch (const BadRequest& e) {
    // Exceptions from a handler map as follows: BadRequest gives 400 with its text, HttpError
    // gives its own status and description, and anything else gives 500. The outcome text records
    // which case applied.
    answer = {refusal(e.what(), 400), std::string("bad request: ") + e.what()};
  } catch (const http::HttpError& e) {
    answer = {refusal(e.description(), e.status()), e.what()};
  } catch (const std::exception& e) {
    answer = {refusal(e.what(), 500), std::string("failed: ") + e.what()};
  }
  // The line is written after the answer is settled, so each request yields one line with its
  // final status, including requests that failed.
  note(fmt::format("{} {} {} {}", request.method, request.path, answer.response.status,
                   answer.outcome));
  return std::move(answer.response);
}

// --- Registration and check-ins ----------------------------------------------------------------

Deployment::Answer Deployment::register_component(http::Request& request) {
  // The body is read first. A token in the query means a check-in by an agent that is already
  // registered; no query token means a new registration that uses the token inside the body.
  const json body = read_json(request, kJsonBodyLimit);
  if (!body.is_object()) throw BadRequest("the body is not a JSON object");
  const std::string token = query_token(request);
  return token.empty() ? registration(body) : check_in(token, body);
}

Deployment::Answer Deployment::registration(const json& body) {
  const json token = member(body, "registration_token");
  try {
    // A missing or non-text token takes the same JwtError path as an invalid one. The refusal uses
    // status 200 with an error_message.
    if (!token.is_string()) throw crypto::JwtError("no registration token");
    tokens_.check(token.get_ref<const std::string&>(), kRegistrationToken);
  } catch (const crypto::JwtError& e) {
    return {refusal(std::string("invalid registration token: ") + e.what(), 200),
            std::string("registration refused: ") + e.what()};
  }

  const json target = member(body, "target_component");
  const json hostname = member(target, "hostname");
  // The server id is "srv-" plus the first 12 hex digits of a fresh UUID4, 16 characters in all.
  const std::string server_id = "srv-" + util::uuid4_hex().substr(0, 12);
  const crypto::PemIdentity identity = agent_identity(hostname);
  // The agent receives its id, an agent token for that id, its own TLS certificate and key, and
  // the public signing key to verify tokens with.
  json agent{{"server_id", server_id},
             {"agent_jwt_token", tokens_.agent(server_id)},
             {"server_cert", identity.certificate_pem},
             {"server_key", identity.private_key_pem},
             {"public_jwt_cert", signing_public_pem_},
             {"multi_user", false},
             {"user_sso", true}};
  // The outcome uses text_of for agent_version, so a missing version shows as "null".
  return {json_answer({{"server_agent", std::move(agent)}}),
          fmt::format("registered {} as {} (agent {})",
                      hostname.is_string() ? hostname.get<std::string>() : "a host without a name",
                      server_id, text_of(member(target, "agent_version")))};
}

Deployment::Answer Deployment::check_in(const std::string& token, const json& body) {
  json claims;
  try {
    // The server id is taken from the claims of the verified token, not from the body.
    claims = tokens_.check(token, kAgentToken);
  } catch (const crypto::JwtError& e) {
    return {refusal("invalid agent token", 200),
            std::string("check-in refused: invalid agent token (") + e.what() + ")"};
  }
  const std::string server_id = text_of(member(claims, "server_id"));
  const json target = member(body, "target_component");
  const json id = member(target, "id");
  // An id in the body must match the token's server id; a body without an id is accepted.
  if (!id.is_null() && text_of(id) != server_id) {
    return {refusal("the agent token belongs to another server", 200),
            fmt::format("check-in refused: id {} with a token of {}", text_of(id), server_id)};
  }

  const std::string status = text_of(member(target, "service_status"));
  // A "starting" agent gets a new agent token. Every other status gets an empty server_agent
  // object, and only "running" adds the figures to the outcome.
  if (status == "starting") {
    return {json_answer({{"server_agent", {{"agent_jwt_token", tokens_.agent(server_id)}}}}),
            fmt::format("check-in starting from {}: new agent token", server_id)};
  }
  std::string outcome = fmt::format("check-in {} from {}", status, server_id);
  if (status == "running") outcome += ": " + stats_summary(member(target, "system_stats"));
  return {json_answer({{"server_agent", json::object()}}), std::move(outcome)};
}

Deployment::Answer Deployment::refresh_token(http::Request& request) {
  json claims;
  try {
    // The token comes from the Authorization header here, not from the query, and a refusal is a
    // 401, unlike a check-in.
    claims = tokens_.check(bearer_token(request), kAgentToken);
  } catch (const crypto::JwtError& e) {
    return {refusal("invalid agent token", 401),
            std::string("refresh refused: invalid agent token (") + e.what() + ")"};
  }
  const std::string server_id = text_of(member(claims, "server_id"));
  std::string outcome =
      fmt::format("new agent token for {}, expires in {} s", server_id, kAgentTokenSeconds);
  // The X-Registration-Token header is only noted in the log; its value is never checked.
  if (request.header("X-Registration-Token")) outcome += " (a registration token came along)";
  return {json_answer({{"access_token", tokens_.agent(server_id)}, {"expires_in", kAgentTokenSeconds}}),
          std::move(outcome)};
}

// --- Sessions, mappings and logs ---------------------------------------------------------------

Deployment::Answer Deployment::session_status(http::Request& request) {
  try {
    // Uses check_signed rather than check with a token kind. A failure answers 401 before the body
    // is read.
    tokens_.check_signed(query_token(request));
  } catch (const crypto::JwtError& e) {
    return {refusal("invalid token", 401), std::string("session report refused: ") + e.what()};
  }
  const json body = read_json(request, kJsonBodyLimit);
  const std::string session = text_of(member(body, "dude_zo"));
  // Only a JSON true ends the report early; the string "true" or the number 1 fall through to the
  // status line.
  if (member(body, "destroyed") == true)
    return {json_answer(json::object()), fmt::format("session {} destroyed", session)};

  std::string outcome = fmt::format("session {} {}", session, text_of(member(body, "status")));
  // The progress is printed with dump, so 42.5 shows as "42.5%".
  if (const json progress = member(body, "status_progress"); progress.is_number())
    outcome += fmt::format(" {}%", progress.dump());
  if (const json message = member(body, "status_message"); !message.is_null())
    outcome += ": " + shortened(text_of(message));
  return {json_answer(json::object()), std::move(outcome)};
}

Deployment::Answer Deployment::server_file_mappings(http::Request& request) {
  json claims;
  try {
    claims = tokens_.check(query_token(request), kAgentToken);
  } catch (const crypto::JwtError& e) {
    return {refusal("invalid agent token", 401), std::string("mappings refused: ") + e.what()};
  }
  // The agent fetches each file's content with a token of its own, in place of the content.
  json files = json::object();
  for (const auto& [id, record] : mappings_.file_mappings.items()) {
    json shown = record;
    shown.erase("content");
    shown["jwt_token"] = tokens_.file_mapping(id);
    files[id] = std::move(shown);
  }
  // Storage mappings are sent unchanged, and the outcome counts both kinds.
  return {json_answer({{"file_mappings", files}, {"storage_mappings", mappings_.storage_mappings}}),
          fmt::format("{} file mapping(s), {} storage mapping(s) for {}", files.size(),
                      mappings_.storage_mappings.size(), text_of(member(claims, "server_id")))};
}

Deployment::Answer Deployment::file_mapping_contents(http::Request& request) {
  json claims;
  try {
    // Needs a file mapping token, not an agent token. The id comes from the token's mapping_id
    // claim, so each token serves one mapping.
    claims = tokens_.check(query_token(request), kFileMappingToken);
  } catch (const crypto::JwtError& e) {
    return {refusal("invalid token", 401), std::string("content refused: ") + e.what()};
  }
  const std::string id = text_of(member(claims, "mapping_id"));
  const json record = member(mappings_.file_mappings, id.c_str());
  // A mapping id that the loaded mappings lack gives a 404.
  if (record.is_null()) return {refusal("no such file mapping", 404), "no file mapping " + id};
  const json content = member(record, "content");
  http::Response response;
  response.content_type = "application/octet-stream";
  // A missing content gives an empty body, and content that is not a string is served as its JSON
  // text.
  response.body = content.is_null() ? std::string() : text_of(content);
  std::string outcome = fmt::format("content of file mapping {}: {} bytes", id, response.body.size());
  return {std::move(response), std::move(outcome)};
}

Deployment::Answer Deployment::log_batch(http::Request& request) {
  json claims;
  try {
    claims = tokens_.check(query_token(request), kAgentToken);
  } catch (const crypto::JwtError& e) {
    return {refusal("invalid agent token", 401), std::string("log batch refused: ") + e.what()};
  }
  // The batch may be up to 16 MiB, and its top level must be an array.
  const json records = read_json(request, kLogBatchLimit);
  if (!records.is_array()) throw BadRequest("a log batch is a JSON array");

  std::map<std::string, std::size_t> levels;
  for (const json& record : records) {
    // A record's level comes from levelname, else from level, else it is "?"; records that are not
    // objects count as "?". The std::map keeps the counts sorted by name, as in "ERROR 1, INFO 3".
    json level = member(record, "levelname");
    if (level.is_null()) level = member(record, "level");
    ++levels[level.is_null() ? "?" : text_of(level)];
  }
  std::vector<std::string> counts;
  for (const auto& [level, count] : levels) counts.push_back(fmt::format("{} {}", level, count));

  std::string outcome = fmt::format("log batch from {}: {} record(s)",
                                    text_of(member(claims, "server_id")), records.size());
  // An empty batch reports only its count. Otherwise the first record's msg, or its message field,
  // is shown shortened.
  if (!records.empty()) {
    json first = member(records.front(), "msg");
    if (first.is_null()) first = member(records.front(), "message");
    outcome += fmt::format(" ({}), first: \"{}\"", fmt::join(counts, ", "),
                           shortened(first.is_null() ? std::string() : text_of(first)));
  }
  return {json_answer(json::object()), std::move(outcome)};
}

}  // namespace demo
