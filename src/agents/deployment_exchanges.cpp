// The exchanges of BaseAgent with the deployment API: registration, the check-ins, the token
// refresh, session state reports and the server's mappings.
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "agents/base_agent.h"
#include "agents/script_variables.h"
#include "http/client.h"
#include "logging/failure.h"
#include "system_stats/system_stats.h"
#include "util/atomic_file.h"
#include "util/clock.h"
#include "util/time_text.h"
#include "util/value_text.h"

namespace agents {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Timeouts for registration, the startup check-in, the token refresh, and the session state and
// mapping list requests; ready() takes its timeout from its caller.
constexpr seconds kRegisterTimeout{10};
constexpr seconds kCheckInTimeout{5};
constexpr seconds kRefreshTimeout{30};
constexpr seconds kShortRequestTimeout{5};
// Floor, in seconds, for the wait before the next refresh attempt, so a missing or past expiry
// never schedules attempts back to back.
constexpr std::int64_t kMinimumRefreshWait = 5;

// Percent-encodes a value for a query string. Letters, digits and '-', '_', '.', '~' pass
// unchanged; every other byte becomes %XX in upper-case hex, so "a b+" gives "a%20b%2B". Bytes are
// read as unsigned, so bytes above 0x7F are passed to isalnum legally and each one is encoded.
std::string query_value(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// The answer's body as a JSON object; anything else is a failure of the exchange.
Json json_object(const http::ClientResponse& response) {
  Json body = Json::parse(response.body);  // throws on text that is not JSON
  if (!body.is_object()) throw std::runtime_error("the answer is not a JSON object");
  return body;
}

// A member the answer must carry; a missing one throws, and the calling exchange's catch reports
// it.
const Json& required_member(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) throw std::runtime_error(fmt::format("the answer lacks '{}'", name));
  return *it;
}

// Like required_member, but the member must also be a JSON string; a number or null throws instead
// of being converted.
std::string required_text(const Json& object, const char* name) {
  const Json& value = required_member(object, name);
  if (!value.is_string()) throw std::runtime_error(fmt::format("'{}' in the answer is not text", name));
  return value.get<std::string>();
}

// A port as an integer, from an integer or decimal text with optional blanks and sign.
std::int64_t port_number(const Json& port) {
  // Integers pass through unchanged; any other value goes through its text form. " 8443 " trims to
  // "8443" and gives 8443, and "+443" gives 443. "44x" stops after two characters and throws. Text
  // that does not start with a number makes std::stoll throw invalid_argument, and one too large
  // throws out_of_range.
  if (port.is_number_integer()) return port.get<std::int64_t>();
  std::string text = util::value_text(port);
  auto first = text.find_first_not_of(" \t");
  auto last = text.find_last_not_of(" \t");
  if (first == std::string::npos) throw std::invalid_argument("the port is empty");
  text = text.substr(first, last - first + 1);
  std::size_t used = 0;
  long long value = std::stoll(text, &used, 10);
  if (used != text.size()) throw std::invalid_argument("the port '" + text + "' is not a number");
  return value;
}

// The check-ins' URL, carrying the agent token.
std::string check_in_url(const ConfigStore& config) {
  // The token travels as a query parameter, so it is percent-encoded.
  return config.api_url_base() + "/api/admin/register_component?token=" +
         query_value(util::value_text(config.agent_jwt_token()));
}

// The host name as the bodies carry it: null when the system cannot tell.
Json hostname_value(const ConfigStore& config) {
  auto name = config.hostname();
  return name ? Json(*name) : Json(nullptr);
}

std::string trace_of(std::exception_ptr failure) { return logging::describe(failure); }

// The registration token file sits next to the configuration file: "/etc/agent/config.yaml" gives
// "/etc/agent/registration_token.txt". A bare "config.yaml" has no parent and gives the relative
// "registration_token.txt".
std::string registration_token_path(const std::string& config_file) {
  fs::path dir = fs::path(config_file).parent_path();
  return (dir.empty() ? fs::path("registration_token.txt") : dir / "registration_token.txt")
      .string();
}

}  // namespace

// --- Registration ------------------------------------------------------------------------------

ExchangeResult BaseAgent::register_agent(const std::string& token, const std::string& host,
                                         const Json& port,
                                         const std::optional<std::string>& api_url_prefix,
                                         bool auto_configure, bool network_check) {
  // The prefix is sanitised once and used both in the URL and in what is saved, so the stored
  // api_url_prefix is the same text this request used.
  const std::string prefix = sanitize_url_prefix(api_url_prefix);
  const std::string port_text = util::value_text(port);
  try {
    Json target{{"type", "server_agent"},
                {"auto_configure", auto_configure},
                {"hostname", hostname_value(config_)},
                {"service_status", "registering"},
                {"network_check", network_check},
                {"agent_version", version_}};
    Json body{{"type", "server_agent"}, {"registration_token", token}, {"target_component", target}};
    // Registration builds its URL from its arguments, not from the stored host, port and prefix;
    // those are saved only after it succeeds.
    std::string url = "https://" + host + ":" + port_text + prefix + "/api/admin/register_component";

    http::ClientResponse response;
    try {
      response = http::post_json(url, body.dump(), kRegisterTimeout);
    } catch (const http::ClientError& e) {
      // Only a connection timeout becomes the unreachable-server result. Every other client error
      // goes on to the outer catch and comes back with its trace.
      if (e.kind() != http::ClientError::Kind::kConnectTimeout) throw;
      return {false, fmt::format("Could not reach API server at {} on port {}.", host, port_text),
              std::nullopt};
    }
    if (response.status != 200)
      return {false, fmt::format("Dezu API server responded with status code {}", response.status),
              std::nullopt};

    Json answer = json_object(response);
    // An error_message member fails the registration whatever its value, even null.
    if (auto error = answer.find("error_message"); error != answer.end())
      return {false, util::value_text(*error), std::nullopt};
    auto agent = answer.find("server_agent");
    if (agent == answer.end() || !agent->is_object())
      return {false, "Registration Failed: Invalid response from server.", std::nullopt};

    // Everything is checked and staged before anything is written, so a failure leaves the
    // configuration and the key files as they were.
    const Json server_id = required_member(*agent, "server_id");
    const std::string agent_token = required_text(*agent, "agent_jwt_token");
    // The port is converted here, before any file is committed, so a bad port text fails without
    // writing anything. The saved api_port is always an integer, even when the caller passed text.
    const std::int64_t port_value = port_number(port);

    // Each key file goes to the path already set in the configuration (the LinuxAgent constructor
    // saves defaults for these keys). A missing or empty path throws while staging, before any
    // commit.
    auto configured_path = [&](const char* key) {
      Json path = config_.get(key);
      if (!path.is_string() || path.get<std::string>().empty())
        throw std::runtime_error(fmt::format("the configuration has no '{}' path", key));
      return path.get<std::string>();
    };
    std::vector<std::unique_ptr<util::StagedFile>> files;
    // Certificate and key are written only as a pair: an answer carrying just one of them writes
    // neither.
    if (agent->contains("server_cert") && agent->contains("server_key")) {
      files.push_back(std::make_unique<util::StagedFile>(
          configured_path("server_public_key"), util::value_text((*agent)["server_cert"]), 0644, true));
      // The private key is owner-only from the moment its file exists.
      files.push_back(std::make_unique<util::StagedFile>(
          configured_path("server_private_key"), util::value_text((*agent)["server_key"]), 0600, false));
    }
    if (agent->contains("public_jwt_cert")) {
      files.push_back(std::make_unique<util::StagedFile>(
          configured_path("jwt_public_key"), util::value_text((*agent)["public_jwt_cert"]), 0644, true));
    }
    // Files are committed one after another in staging order, and the configuration changes only
    // after all of them have been committed.
    for (auto& file : files) file->commit();

    // A single update, so the saved file never holds the new server_id without the new token and
    // host.
    config_.update([&](ConfigStore::Mapping& mapping) {
      mapping["server_id"] = server_id;
      mapping["api_host"] = host;
      mapping["api_port"] = port_value;
      // An empty prefix removes the key, so api_url_prefix() gives the empty string instead of an
      // older stored prefix.
      if (prefix.empty()) mapping.erase("api_url_prefix");
      else mapping["api_url_prefix"] = prefix;
      mapping["registered"] = true;
      mapping["agent_jwt_token"] = agent_token;
      // multi_user and user_sso change only when the answer sends them; otherwise the earlier
      // values stay.
      if (agent->contains("multi_user")) mapping["multi_user"] = (*agent)["multi_user"];
      if (agent->contains("user_sso")) mapping["user_sso"] = (*agent)["user_sso"];
    });
    // Reloading re-reads the JWT public key file just committed, so public_key() returns the new
    // key.
    config_.load_configuration();
    return {true, "", std::nullopt};
  } catch (const std::exception& e) {
    // Every failure inside the try, including JSON parse errors and failed commits, returns here
    // with its trace instead of propagating.
    return {false, std::string("Registration failed with an exception: ") + e.what(),
            trace_of(std::current_exception())};
  }
}

// --- Check-ins ---------------------------------------------------------------------------------

void BaseAgent::startup() {
  // When configured_for_check_in() is false, startup does nothing at all, including the mappings
  // and scripts below.
  if (!configured_for_check_in()) return;
  Json target{{"id", config_.server_id()},
              {"type", "server_agent"},
              {"hostname", hostname_value(config_)},
              {"service_status", "starting"},
              {"agent_version", version_}};
  Json body{{"type", "server_agent"}, {"target_component", target}};
  std::string url = check_in_url(config_);
  // This method has no catch, unlike ready(). A transport error, a body that is not a JSON object
  // or an error_message propagates to the caller. A non-200 status or a missing server_agent is
  // only logged.
  http::ClientResponse response = http::post_json(url, body.dump(), kCheckInTimeout);
  if (response.status != 200) {
    logger_.warning(fmt::format("Dezu server responded with status code {}", response.status));
    return;
  }
  Json answer = json_object(response);
  if (auto error = answer.find("error_message"); error != answer.end())
    throw std::runtime_error("Error message from register_component: " + util::value_text(*error));
  auto agent = answer.find("server_agent");
  if (agent == answer.end()) {
    logger_.error("CheckIn Failed: Invalid response from server.");
    return;
  }
  if (!agent->is_object()) throw std::runtime_error("'server_agent' in the answer is not an object");
  const std::string token = required_text(*agent, "agent_jwt_token");
  // The new token is stored before get_server_file_mappings runs, because that method reads the
  // token from the configuration.
  config_.update([&](ConfigStore::Mapping& mapping) { mapping["agent_jwt_token"] = token; });
  logger_.debug("JWT token has been set through registration");
  // Mappings, then startup scripts, then registry settings; each runs only after a successful
  // check-in.
  get_server_file_mappings();
  execute_startup_scripts();
  apply_registry_settings();
}

ExchangeResult BaseAgent::ready(bool network_check, seconds timeout) {
  if (!configured_for_check_in()) return {false, "Missing required settings in config.", std::nullopt};
  Json stats = Json::object();
  try {
    // Statistics are optional: any failure collecting them, of any exception type, sends an empty
    // object instead of dropping the check-in.
    stats = system_stats::get_system_stats();
  } catch (...) {
    // The check-in goes out without figures.
  }
  try {
    Json target{{"id", config_.server_id()},
                {"type", "server_agent"},
                {"hostname", hostname_value(config_)},
                {"service_status", "running"},
                {"network_check", network_check},
                {"agent_version", version_},
                {"system_stats", stats}};
    Json body{{"type", "server_agent"}, {"target_component", target}};
    std::string url = check_in_url(config_);
    http::ClientResponse response = http::post_json(url, body.dump(), timeout);
    if (response.status != 200)
      return {false, fmt::format("Dezu server responded with status code {}", response.status),
              std::nullopt};
    Json answer = json_object(response);
    if (auto error = answer.find("error_message"); error != answer.end())
      return {false, util::value_text(*error), std::nullopt};
    // The presence of server_agent is enough here. Its content is not read, unlike in startup(),
    // which takes the new token from it.
    if (answer.contains("server_agent")) return {true, "Service registered as running.", std::nullopt};
    return {false, "CheckIn Failed: Invalid response from server.", std::nullopt};
  } catch (const std::exception&) {
    std::string trace = trace_of(std::current_exception());
    // The trace forms both the tail of the message and the result's third field.
    return {false, "CheckIn failed with an exception: " + trace, trace};
  }
}

// --- Token refresh -----------------------------------------------------------------------------

std::shared_ptr<util::TimerChain> BaseAgent::refresh_token() {
  // The first attempt runs synchronously on the calling thread. Its delay starts the chain, and
  // refresh_attempt is handed to util::TimerChain::chain as the step to repeat.
  milliseconds first = refresh_attempt();
  return util::TimerChain::chain(first, [this] { return refresh_attempt(); });
}

// Every path returns the delay before the next attempt. A stored expiry 3600 s ahead gives a wait
// of 3600, so a failed attempt asks for 3590 s. A missing or past expiry gives a wait of 5 and a 5
// s delay.
milliseconds BaseAgent::refresh_attempt() {
  const std::int64_t now = util::now_seconds();
  Json stored_expiry = config_.get("agent_jwt_token_exp");
  // A fractional expiry is read as a double and truncated; a non-numeric or missing one counts as
  // expiring now.
  std::int64_t expiry = stored_expiry.is_number() ? static_cast<std::int64_t>(stored_expiry.get<double>())
                                                  : now;
  std::int64_t wait = std::max(expiry - now, kMinimumRefreshWait);
  logger_.info("Refreshing auth token which expires " + util::local_time_text(expiry));

  // Captures wait by reference, so after a successful refresh the delay follows the new
  // expires_in. 900 gives 890 s, and an answer without expires_in (0) gives the 5 s floor.
  auto next_delay = [&] { return seconds(std::max(wait - 10, kMinimumRefreshWait)); };
  Json token = config_.agent_jwt_token();
  if (token.is_null()) {
    logger_.error("Missing token in api config");
    // No request is sent without a token, but the usual delay is still returned.
    return next_delay();
  }

  std::vector<http::Header> headers{{"Authorization", "Bearer " + util::value_text(token)}};
  const std::string token_file = registration_token_path(config_file());
  std::error_code exists_error;
  // The file is deleted only after a successful refresh, and only if it existed when this attempt
  // began.
  const bool token_file_existed = fs::exists(token_file, exists_error);
  if (token_file_existed) {
    std::ifstream in(token_file);
    std::string line;
    // With an empty file, getline fails with eof set, and that still counts as read: the header is
    // then sent with an empty value. Otherwise the value is the first line, trimmed of surrounding
    // whitespace.
    if (in && (std::getline(in, line) || in.eof())) {
      logger_.info("Loaded registration token from " + token_file);
      auto first = line.find_first_not_of(" \t\r\n\f\v");
      auto last = line.find_last_not_of(" \t\r\n\f\v");
      headers.push_back({"X-Registration-Token",
                         first == std::string::npos ? "" : line.substr(first, last - first + 1)});
    } else {
      logger_.error(fmt::format("Failed to load registration token from {}: {}", token_file,
                                std::error_code(errno, std::generic_category()).message()));
    }
  }
  // A missing host is only logged; the request still goes out, and its failure lands in the catch
  // below.
  if (config_.api_host().is_null()) logger_.error("Missing api_host in config.");

  try {
    http::ClientRequest request;
    request.method = "POST";
    request.url = config_.api_url_base() + "/api/admin/refresh_token";
    request.headers = headers;
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = "{}";
    request.timeout = kRefreshTimeout;
    http::ClientResponse response = http::send(request);
    // Because the body is parsed first, a non-JSON error answer throws into the catch and is
    // logged with its trace instead of its status.
    Json answer = Json::parse(response.body);  // parsed before the status is looked at

    auto error = answer.is_object() ? answer.find("error_message") : answer.end();
    // The refresh is accepted only on status 200 with an object body whose error_message is absent
    // or null.
    bool accepted = response.status == 200 && answer.is_object() &&
                    (error == answer.end() || error->is_null());
    if (!accepted) {
      logger_.error(fmt::format("Token refresh endpoint responded with unexpected status code: [{}]",
                                response.status));
      return next_delay();
    }

    // Without access_token in the answer, the current token is kept and only the expiry is
    // renewed.
    std::string new_token = util::value_text(token);
    if (auto access = answer.find("access_token"); access != answer.end()) {
      if (!access->is_string()) throw std::runtime_error("'access_token' in the answer is not text");
      new_token = access->get<std::string>();
    }
    std::int64_t expires_in = 0;
    if (auto given = answer.find("expires_in"); given != answer.end()) {
      if (!given->is_number() || given->is_boolean())
        throw std::runtime_error("'expires_in' in the answer is not a number");
      double seconds_given = given->get<double>();
      // Non-finite values and values beyond 1e12 seconds throw before the cast, so the int64
      // conversion and now + expires_in stay in range.
      if (!std::isfinite(seconds_given) || std::fabs(seconds_given) > 1e12)
        throw std::runtime_error("'expires_in' in the answer is out of range");
      expires_in = static_cast<std::int64_t>(seconds_given);  // a fraction is cut off
    }
    // A negative expires_in is accepted and gives an expiry in the past. The floor in next_delay
    // then turns that into a 5 s wait.
    const std::int64_t new_expiry = now + expires_in;
    config_.update([&](ConfigStore::Mapping& mapping) {
      mapping["agent_jwt_token"] = new_token;
      mapping["agent_jwt_token_exp"] = new_expiry;
    });
    wait = expires_in;
    logger_.info("JWT has been refreshed. New token expires " + util::local_time_text(new_expiry));

    if (token_file_existed) {
      std::error_code removed;
      // fs::remove returns false without an error when the file is already gone; that case is
      // reported as not found, like an explicit ENOENT.
      if (fs::remove(token_file, removed)) {
        logger_.info("Successfully removed registration token file at " + token_file);
      } else if (!removed || removed == std::errc::no_such_file_or_directory) {
        logger_.error("Registration token file was not found during cleanup at " + token_file);
      } else if (removed == std::errc::permission_denied || removed == std::errc::operation_not_permitted) {
        logger_.error("Permission denied when trying to clean up registration token file at " +
                      token_file);
      } else {
        logger_.error(fmt::format(
            "An error occurred while trying to delete the registration token file at {}: {}",
            token_file, removed.message()));
      }
    }
  } catch (const std::exception&) {
    // Network, parse and save failures are logged here, and the method still returns the delay
    // below.
    logger_.error("Token refresh failed with an exception: " + trace_of(std::current_exception()));
  }
  return next_delay();
}

// --- Session states and mappings ---------------------------------------------------------------

void BaseAgent::set_session_state(const Json& dude_zo, const std::string& state,
                                  const Json& jwt_token, int progress,
                                  const std::optional<std::string>& message) {
  // Only a missing or null api_host skips the report.
  if (config_.api_host().is_null()) return;
  const std::string session = util::value_text(dude_zo);
  try {
    Json body{{"dude_zo", dude_zo}};
    // A destroyed session sends no status but destroyed: true. State "destroyed" with progress 100
    // and no message gives {"dude_zo": …, "status_progress": 100, "destroyed": true}.
    if (state != "destroyed") body["status"] = state;
    body["status_progress"] = progress;
    if (message) body["status_message"] = *message;
    if (state == "destroyed") body["destroyed"] = true;
    // The token passed in, not the agent token, authorises this request, percent-encoded into the
    // query.
    std::string url = config_.api_url_base() + "/api/rav_ozev_ureruzo_dovuze?token=" +
                      query_value(util::value_text(jwt_token));
    http::ClientResponse response = http::post_json(url, body.dump(), kShortRequestTimeout);
    // Both outcomes and any exception are only logged; the caller is not told whether the state
    // was set.
    if (response.status == 200)
      logger_.info(fmt::format("Successfully set status of session ({}) to {}", session, state));
    else
      logger_.error(fmt::format("Failed to set status of session ({}) to {}", session, state));
  } catch (const std::exception&) {
    logger_.error(fmt::format("Failed to set status of session ({}) to {} with an exception: {}",
                              session, state, trace_of(std::current_exception())));
  }
}

void BaseAgent::get_server_file_mappings() {
  const std::string server_id = util::value_text(config_.server_id());
  Json token = config_.agent_jwt_token();
  Json host = config_.api_host();
  // Both the token and the host must pass util::truthy; if either fails, the method only logs at
  // info level and sends nothing.
  if (!util::truthy(token) || !util::truthy(host)) {
    logger_.info(fmt::format(
        "Failed to retrieve file mappings for server {}, missing api_host ({}) or JWT token.",
        server_id, util::value_text(host)));
    return;
  }
  try {
    http::ClientRequest request;
    request.url = config_.api_url_base() + "/api/admin/get_server_file_mappings?token=" +
                  query_value(util::value_text(token));
    request.timeout = kShortRequestTimeout;
    http::ClientResponse response = http::send(request);
    if (response.status != 200) {
      logger_.error(fmt::format(
          "Failed to retrieve file mappings for server {} with status code: {}", server_id,
          response.status));
      return;
    }
    Json answer = json_object(response);

    auto files = answer.find("file_mappings");
    // A missing, non-object or empty file_mappings is only logged, and the storage mappings are
    // still processed.
    if (files != answer.end() && files->is_object() && !files->empty()) {
      for (const auto& [id, record] : files->items()) {
        logger_.debug("Processing file mapping " + id);
        // Server-wide mappings carry no user name. On Linux, process_file_mapping therefore skips
        // a destination containing ~ or $HOME.
        process_file_mapping(record, std::nullopt);
      }
    } else {
      logger_.info("No file mappings for server " + server_id);
    }

    auto storages = answer.find("storage_mappings");
    if (storages != answer.end() && storages->is_object() && !storages->empty()) {
      for (const auto& [id, record] : storages->items()) {
        logger_.debug("Proccessing storage mapping " + id);
        // Each storage mapping runs the builtin map_storage.ps1 script with the service start-up
        // variables extended by that record.
        execute_script(resolve_script({"builtin"}, "map_storage.ps1"),
                       server_storage_variables(service_startup_variables(), record));
      }
    } else {
      logger_.info("No storage mappings for server " + server_id);
    }
  } catch (const std::exception&) {
    // Any exception, from the request or from one record, ends both loops, so the records after it
    // are not processed.
    logger_.error(fmt::format("Failed to retrieve file mappings for server {} with an exception: {}",
                              server_id, trace_of(std::current_exception())));
  }
}

// Streams the mapping's content. The status callback runs first and throws on 400 or above, so
// on_answer, which opens the destination, never runs for an error answer. on_data then receives
// the body in pieces.
void BaseAgent::fetch_file_mapping_content(
    const std::string& jwt_token, const std::function<void()>& on_answer,
    const std::function<void(const char*, std::size_t)>& on_data) {
  http::ClientRequest request;
  request.url = config_.api_url_base() + "/api/admin/get_file_mapping_contents?token=" +
                query_value(jwt_token);
  // Uses the agent's configured request timeout instead of the fixed short ones above.
  request.timeout = request_timeout_;
  http::stream(
      request,
      [&](long status) {
        if (status >= 400)
          throw std::runtime_error(fmt::format("the content request answered status {}", status));
        on_answer();
      },
      on_data, 8192);
}

}  // namespace agents
