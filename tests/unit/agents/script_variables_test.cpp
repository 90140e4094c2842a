// Session details as they enter the orchestration, and the script variable sets built from them.
#include <gtest/gtest.h>

#include "agents/script_variables.h"
#include "agents/session_details.h"
#include "support/capture_sink.h"
#include "support/temp_dir.h"

namespace {

using agents::SessionPhase;
using Json = nlohmann::ordered_json;

// Start-phase payload with every key present and valid; the refusal cases each break one key of
// it, so the others still supply dude_zo and jwt for a report.
Json full_start_details() {
  return Json{{"user_id", "u-1"},     {"username", "ann"},  {"vude_rero", "Ann A."},
              {"dude_zo", "s-1"},     {"jwt", "session-token"}, {"user_groups", "staff"},
              {"is_remote_app", false}, {"is_web_native", true}};
}

TEST(SessionDetails, OptionalKeysTakeTheirDefaults) {
  // Only user_id, dude_zo and jwt: the end phase accepts this without vude_rero, so every optional
  // field shows its default.
  Json minimal{{"user_id", "u-1"}, {"dude_zo", "s-1"}, {"jwt", "t"}};
  auto end = agents::parse_session_details(minimal, SessionPhase::kEnd);
  EXPECT_FALSE(end.username);
  EXPECT_FALSE(end.has_username());
  EXPECT_TRUE(end.username_value().is_null());
  EXPECT_FALSE(end.vude_rero);
  EXPECT_FALSE(end.user_groups);
  EXPECT_EQ(end.auto_logout_user, true);
  EXPECT_TRUE(end.file_mappings.is_null());
  EXPECT_TRUE(end.storage_mappings.is_null());
  EXPECT_TRUE(end.watermark.is_null());

  minimal["username"] = nullptr;
  EXPECT_FALSE(agents::parse_session_details(minimal, SessionPhase::kEnd).username);
  // An empty string is stored as a value, so username holds "", yet has_username() still treats it
  // as no user.
  minimal["username"] = "";
  auto empty = agents::parse_session_details(minimal, SessionPhase::kEnd);
  EXPECT_EQ(empty.username, "");
  EXPECT_FALSE(empty.has_username());
}

TEST(SessionDetails, RefusalsNameTheKeyAndKeepWhatCanStillBeReported) {
  struct Case {
    SessionPhase phase;
    const char* key;
    Json value;  // discarded: the key is removed
    const char* message;
    bool reportable;  // dude_zo and jwt are both text
  } cases[] = {
      {SessionPhase::kStart, "user_id", Json::value_t::discarded, "Session details are missing 'user_id'", true},
      {SessionPhase::kStart, "user_id", 7, "Session details key 'user_id' must be text", true},
      {SessionPhase::kStart, "vude_rero", Json::value_t::discarded, "Session details are missing 'vude_rero'", true},
      {SessionPhase::kStart, "dude_zo", Json::value_t::discarded, "Session details are missing 'dude_zo'", false},
      {SessionPhase::kEnd, "dude_zo", 12, "Session details key 'dude_zo' must be text", false},
      {SessionPhase::kEnd, "jwt", Json::value_t::discarded, "Session details are missing 'jwt'", false},
      {SessionPhase::kEnd, "jwt", nullptr, "Session details key 'jwt' must be text", false},
      {SessionPhase::kStart, "username", 42, "Session details key 'username' must be text or null", true},
      {SessionPhase::kEnd, "username", Json::array({"ann"}), "Session details key 'username' must be text or null", true},
      {SessionPhase::kStart, "file_mappings", Json::array(), "Session details key 'file_mappings' must be a map", true},
      {SessionPhase::kEnd, "storage_mappings", "m1", "Session details key 'storage_mappings' must be a map", true},
      {SessionPhase::kStart, "watermark", "text", "Session details key 'watermark' must be a map", true},
  };
  for (const auto& c : cases) {
    Json details = full_start_details();
    // Json::value_t::discarded marks a key to erase rather than a value to set, since no parsed
    // JSON value is discarded.
    if (c.value.is_discarded()) details.erase(c.key);
    else details[c.key] = c.value;
    try {
      agents::parse_session_details(details, c.phase);
      ADD_FAILURE() << "accepted " << details.dump();
    } catch (const agents::InvalidSessionDetails& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      // reportable holds only when the exception still carries both dude_zo and jwt; breaking
      // either of those keys leaves nothing to report with.
      EXPECT_EQ(e.dude_zo().has_value() && e.jwt().has_value(), c.reportable) << c.message;
      if (c.reportable) {
        EXPECT_EQ(e.dude_zo(), "s-1");
        EXPECT_EQ(e.jwt(), "session-token");
      }
    }
  }
  // vude_rero is not needed at the end.
  Json end = full_start_details();
  end.erase("vude_rero");
  EXPECT_NO_THROW(agents::parse_session_details(end, SessionPhase::kEnd));

  // A payload that is not an object has no keys at all, so the exception carries no dude_zo
  // either.
  for (const Json& not_an_object : {Json::array({1}), Json("s"), Json(nullptr)}) {
    try {
      agents::parse_session_details(not_an_object, SessionPhase::kStart);
      ADD_FAILURE() << "accepted " << not_an_object.dump();
    } catch (const agents::InvalidSessionDetails& e) {
      EXPECT_EQ(std::string(e.what()), "Session details must be a JSON object");
      EXPECT_FALSE(e.dude_zo());
    }
  }
}

// Fixture that builds a ConfigStore from fresh YAML text; config() overwrites config.yaml and
// replaces the store held in the unique_ptr, returning a reference that stays valid while the
// fixture lives.
class ScriptVariables : public ::testing::Test {
 protected:
  agents::ConfigStore& config(const std::string& text) {
    store = std::make_unique<agents::ConfigStore>(dir.write("config.yaml", text), logger);
    return *store;
  }
  testsupport::TempDir dir;
  logging::Logger logger{"test"};
  std::unique_ptr<agents::ConfigStore> store;
};

TEST_F(ScriptVariables, SessionSetsInOrder) {
  // api_url_prefix "edge/" comes out as "/edge" in both sets: a leading slash is added and the
  // trailing one dropped.
  auto& cfg = config("api_host: deploy.example\napi_port: 8443\napi_url_prefix: edge/\n");
  auto details = agents::parse_session_details(full_start_details(), SessionPhase::kStart);

  // Comparing dump() output checks key order as well as content, since ordered_json keeps
  // insertion order.
  EXPECT_EQ(agents::session_start_variables(details, cfg).dump(),
            Json({{"user_id", "u-1"}, {"username", "ann"}, {"vude_rero", "Ann A."},
                  {"dude_zo", "s-1"}, {"jwt_token", "session-token"}, {"user_groups", "staff"},
                  {"api_host", "deploy.example"}, {"api_port", 8443}, {"api_url_prefix", "/edge"},
                  {"is_remote_app", false}, {"is_web_native", true}})
                .dump());
  // The end set drops vude_rero and user_groups, adds auto_logout_user (defaulted to true) and
  // puts ts_session_id, the third argument, last.
  EXPECT_EQ(agents::session_end_variables(details, cfg, 3).dump(),
            Json({{"user_id", "u-1"}, {"username", "ann"}, {"dude_zo", "s-1"},
                  {"jwt_token", "session-token"}, {"api_host", "deploy.example"},
                  {"api_port", 8443}, {"api_url_prefix", "/edge"}, {"is_remote_app", false},
                  {"is_web_native", true}, {"auto_logout_user", true}, {"ts_session_id", 3}})
                .dump());
}

TEST_F(ScriptVariables, AbsentValuesAndConfiguration) {
  // A config without api_host, api_port or api_url_prefix yields null, 443 and "" for them.
  auto& cfg = config("debug: false\n");
  auto details = agents::parse_session_details(
      Json{{"user_id", "u"}, {"vude_rero", "v"}, {"dude_zo", "d"}, {"jwt", "j"}},
      SessionPhase::kStart);
  auto start = agents::session_start_variables(details, cfg);
  EXPECT_TRUE(start["username"].is_null());
  EXPECT_EQ(start["user_groups"], "");
  EXPECT_TRUE(start["api_host"].is_null());
  EXPECT_EQ(start["api_port"], 443);
  EXPECT_EQ(start["api_url_prefix"], "");
  EXPECT_TRUE(start["is_remote_app"].is_null());
  EXPECT_TRUE(start["is_web_native"].is_null());
  // std::nullopt as the session id still produces the ts_session_id key, holding JSON null.
  auto end = agents::session_end_variables(details, cfg, std::nullopt);
  EXPECT_TRUE(end["ts_session_id"].is_null());
  EXPECT_EQ(end["auto_logout_user"], true);
  EXPECT_FALSE(end.contains("vude_rero"));
  EXPECT_FALSE(end.contains("user_groups"));
}

TEST(UserGroups, SequencesAndMapsBecomeJsonText) {
  struct Case {
    std::optional<Json> sent;
    Json expected;
  } cases[] = {
      {std::nullopt, ""},
      {Json("staff,dev"), "staff,dev"},
      {Json(nullptr), nullptr},
      {Json::array({"staff", "d\u00e9v"}), R"(["staff", "d\u00e9v"])"},
      {Json{{"g1", "Staff"}, {"g0", Json::array({1, true})}}, R"({"g1": "Staff", "g0": [1, true]})"},
      {Json::array(), "[]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(agents::user_groups_value(c.sent), c.expected) << (c.sent ? c.sent->dump() : "absent");
}

TEST(StorageMappingVariable, SessionFormWrapsTheRecordUnderItsIdentifier) {
  // Members in the order received, ", " and ": ", non-ASCII as \u escapes with surrogate pairs.
  Json record = Json::parse(R"({"zeta": "Zo\u00eb \ud83d\ude00", "alpha": [1, 2], "ok": true})");
  // The variable set the storage entry is added to; both builders keep its keys and append
  // storage_mapping after them.
  Json base{{"dude_zo", "s-1"}};

  // The session form nests the record under its mapping id "m1" before turning it into text; the
  // server form below serializes the record alone.
  auto session = agents::session_storage_variables(base, "m1", record);
  EXPECT_EQ(session.dump(),
            Json({{"dude_zo", "s-1"},
                  {"storage_mapping",
                   R"({"m1": {"zeta": "Zo\u00eb \ud83d\ude00", "alpha": [1, 2], "ok": true}})"}})
                .dump());
  auto server = agents::server_storage_variables(base, record);
  EXPECT_EQ(server["storage_mapping"],
            R"({"zeta": "Zo\u00eb \ud83d\ude00", "alpha": [1, 2], "ok": true})");
  EXPECT_EQ(server.begin().key(), "dude_zo");  // added last
}

}  // namespace
