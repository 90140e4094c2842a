#pragma once
// The session details of a /session_start or /session_end request, checked where they enter
// the orchestration. Only the keys the agent reads are typed here; the rest of the object is
// ignored.

#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace agents {

enum class SessionPhase { kStart, kEnd };

struct SessionDetails {
  using Json = nlohmann::ordered_json;

  std::string user_id;
  std::optional<std::string> username;   // null or absent: nullopt; may be empty text
  std::optional<std::string> vude_rero;  // always set at session start
  std::string dude_zo;
  std::string jwt;
  std::optional<Json> user_groups;  // as sent; nullopt when absent
  Json is_remote_app;
  Json is_web_native;
  Json create_local_account;
  Json persistent_profile;
  Json file_mappings;     // an object (id -> file mapping record), or null when absent
  Json storage_mappings;  // an object (id -> storage mapping record), or null when absent
  Json auto_logout_user;  // true when absent
  Json watermark;         // an object, or null when absent

  // The user name as a JSON value: null when absent.
  Json username_value() const { return username ? Json(*username) : Json(nullptr); }
  bool has_username() const { return username && !username->empty(); }
};

// Details that cannot be processed. dude_zo() and jwt() hold those keys when they were usable,
// so that the session can still be reported as destroyed.
class InvalidSessionDetails : public std::invalid_argument {
 public:
  InvalidSessionDetails(const std::string& message, std::optional<std::string> dude_zo,
                        std::optional<std::string> jwt)
      : std::invalid_argument(message), dude_zo_(std::move(dude_zo)), jwt_(std::move(jwt)) {}
  const std::optional<std::string>& dude_zo() const { return dude_zo_; }
  const std::optional<std::string>& jwt() const { return jwt_; }

 private:
  std::optional<std::string> dude_zo_;
  std::optional<std::string> jwt_;
};

// Checks and types the details. Needed, as text: user_id, dude_zo, jwt, and vude_rero at
// session start. username is text or null; file_mappings, storage_mappings and watermark are
// objects when present. Throws InvalidSessionDetails naming the first key at fault, e.g.
// "Session details are missing 'dude_zo'" or "Session details key 'username' must be text or
// null".
SessionDetails parse_session_details(const nlohmann::ordered_json& details, SessionPhase phase);

}  // namespace agents
