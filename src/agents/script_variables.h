#pragma once
// The name/value sets handed to session scripts, in the order the scripts receive them. Values
// stay JSON values here; the runners write each one by the value text form (util/value_text.h).
// The service start-up set is BaseAgent::service_startup_variables().

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agents/config_store.h"
#include "agents/session_details.h"

namespace agents {

using ScriptVariables = nlohmann::ordered_json;

// user_id, username, vude_rero, dude_zo, jwt_token, user_groups, api_host, api_port,
// api_url_prefix, is_remote_app, is_web_native.
//
// user_groups: text as sent; a sequence or a map becomes its JSON text in the same form as
// storage_mapping (", " and ": ", non-ASCII as \uXXXX), e.g. ["staff", "dev"]; empty text when
// absent; any other value as sent.
ScriptVariables session_start_variables(const SessionDetails& details, const ConfigStore& config);

// user_id, username, dude_zo, jwt_token, api_host, api_port, api_url_prefix, is_remote_app,
// is_web_native, auto_logout_user, ts_session_id (null when absent).
ScriptVariables session_end_variables(const SessionDetails& details, const ConfigStore& config,
                                      std::optional<std::int64_t> ts_session_id);

// A session set with storage_mapping added last: the JSON text of {id: record}.
ScriptVariables session_storage_variables(ScriptVariables session_set, const std::string& id,
                                          const nlohmann::ordered_json& record);

// The service start-up set with storage_mapping added last: the JSON text of the record alone.
ScriptVariables server_storage_variables(ScriptVariables startup_set,
                                         const nlohmann::ordered_json& record);

// The user_groups value as scripts receive it (see session_start_variables).
nlohmann::ordered_json user_groups_value(const std::optional<nlohmann::ordered_json>& groups);

}  // namespace agents
