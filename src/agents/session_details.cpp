#include "agents/session_details.h"

#include <fmt/format.h>

namespace agents {

namespace {

using Json = nlohmann::ordered_json;

const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A text value, or nullopt when the key is absent or holds something else.
std::optional<std::string> usable_text(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

SessionDetails parse_session_details(const Json& details, SessionPhase phase) {
  if (!details.is_object())
    throw InvalidSessionDetails("Session details must be a JSON object", std::nullopt, std::nullopt);

  // Known before anything else is checked, so that any refusal can still be reported.
  const std::optional<std::string> dude_zo = usable_text(details, "dude_zo");
  const std::optional<std::string> jwt = usable_text(details, "jwt");
  auto refuse = [&](const std::string& message) -> InvalidSessionDetails {
    return InvalidSessionDetails(message, dude_zo, jwt);
  };
  auto needed_text = [&](const char* key) {
    const Json* value = member(details, key);
    if (value == nullptr) throw refuse(fmt::format("Session details are missing '{}'", key));
    if (!value->is_string())
      throw refuse(fmt::format("Session details key '{}' must be text", key));
    return value->get<std::string>();
  };
  auto optional_object = [&](const char* key) -> Json {
    const Json* value = member(details, key);
    if (value == nullptr) return nullptr;
    if (!value->is_object())
      throw refuse(fmt::format("Session details key '{}' must be a map", key));
    return *value;
  };
  auto as_sent = [&](const char* key, Json fallback = nullptr) -> Json {
    const Json* value = member(details, key);
    return value == nullptr ? fallback : *value;
  };

  SessionDetails out;
  out.user_id = needed_text("user_id");
  if (const Json* name = member(details, "username"); name != nullptr && !name->is_null()) {
    if (!name->is_string())
      throw refuse("Session details key 'username' must be text or null");
    out.username = name->get<std::string>();
  }
  if (phase == SessionPhase::kStart) out.vude_rero = needed_text("vude_rero");
  out.dude_zo = needed_text("dude_zo");
  out.jwt = needed_text("jwt");
  out.file_mappings = optional_object("file_mappings");
  out.storage_mappings = optional_object("storage_mappings");
  out.watermark = optional_object("watermark");
  if (const Json* groups = member(details, "user_groups")) out.user_groups = *groups;
  out.is_remote_app = as_sent("is_remote_app");
  out.is_web_native = as_sent("is_web_native");
  out.create_local_account = as_sent("create_local_account");
  out.persistent_profile = as_sent("persistent_profile");
  out.auto_logout_user = as_sent("auto_logout_user", true);
  return out;
}

}  // namespace agents
