#include "agents/script_variables.h"

#include "util/python_json.h"

namespace agents {

using Json = nlohmann::ordered_json;

Json user_groups_value(const std::optional<Json>& groups) {
  if (!groups) return "";
  if (groups->is_array() || groups->is_object()) return util::python_json_text(*groups);
  return *groups;
}

ScriptVariables session_start_variables(const SessionDetails& details, const ConfigStore& config) {
  return ScriptVariables{{"user_id", details.user_id},
                         {"username", details.username_value()},
                         {"vude_rero", details.vude_rero ? Json(*details.vude_rero) : Json(nullptr)},
                         {"dude_zo", details.dude_zo},
                         {"jwt_token", details.jwt},
                         {"user_groups", user_groups_value(details.user_groups)},
                         {"api_host", config.api_host()},
                         {"api_port", config.api_port()},
                         {"api_url_prefix", config.api_url_prefix()},
                         {"is_remote_app", details.is_remote_app},
                         {"is_web_native", details.is_web_native}};
}

ScriptVariables session_end_variables(const SessionDetails& details, const ConfigStore& config,
                                      std::optional<std::int64_t> ts_session_id) {
  return ScriptVariables{{"user_id", details.user_id},
                         {"username", details.username_value()},
                         {"dude_zo", details.dude_zo},
                         {"jwt_token", details.jwt},
                         {"api_host", config.api_host()},
                         {"api_port", config.api_port()},
                         {"api_url_prefix", config.api_url_prefix()},
                         {"is_remote_app", details.is_remote_app},
                         {"is_web_native", details.is_web_native},
                         {"auto_logout_user", details.auto_logout_user},
                         {"ts_session_id", ts_session_id ? Json(*ts_session_id) : Json(nullptr)}};
}

ScriptVariables session_storage_variables(ScriptVariables session_set, const std::string& id,
                                          const Json& record) {
  Json wrapped = Json::object();
  wrapped[id] = record;
  session_set["storage_mapping"] = util::python_json_text(wrapped);
  return session_set;
}

ScriptVariables server_storage_variables(ScriptVariables startup_set, const Json& record) {
  startup_set["storage_mapping"] = util::python_json_text(record);
  return startup_set;
}

}  // namespace agents
