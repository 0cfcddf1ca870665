/*
 * Tests apply_settings_updates, which merges a JSON object of updates into an existing Settings
 * record in place. Every test starts from the same stored record and applies one update text. It
 * then reads back either the whole record or one member through the record's JSON text. Cases
 * cover per-key rules: how credentials, plain texts, switches, bounded numbers, model lists and
 * maps treat null, empty, wrong-type and out-of-range values. They also cover rebuilding server
 * and provider lists by id.
 */
#include "settings/settings_merge.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/temp_profile.hpp"
#include "util/json/record.hpp"

namespace vv::settings {
namespace {

using nlohmann::json;
using store::Settings;

class SettingsMerge : public ::testing::Test {
 protected:
  test_support::TempProfile profile_;  // the workspace default follows HOME

  // The values differ from the defaults, so a kept value can be told apart from a reset one.
  static Settings stored() {
    Settings s;
    s.openai_api_key = "sk-old";
    s.provider = "deepseek";
    s.summary_model = "sum";
    s.ssh_servers = {{"a", "A", "ha", 2222, "ua", "pa", "ka"},
                     {"b", "B", "hb", 22, "ub", "pb", "kb"}};
    s.llm_providers = {{"p", "P", "x", "m", {"m"}, {"m"}, "key-p", "http://b", 100}};
    s.builtin_tool_enabled = {{"old", true}};
    return s;
  }
  static Settings merged(std::string_view updates) {
    Settings s = stored();
    apply_settings_updates(s, json::parse(updates));
    return s;
  }
  // The JSON value of one key after the merge.
  static json value_after(std::string_view updates, const std::string& key) {
    // Reads through the record's JSON text, so an unset optional such as summary_model appears as
    // null.
    return json::parse(vv::json::to_text(merged(updates)))[key];
  }
};

TEST_F(SettingsMerge, EachKeyFollowsItsRule) {
  struct Case {
    const char* updates;
    const char* key;
    json want;
  };
  // Each row gives an update, the key to read back and its expected JSON. For counts: 250 clamps
  // to 100; 10 is raised to 60 and 0 to 512 by their lower bounds; 30.0 and -5 are ignored,
  // leaving 120. 65616 becomes 65535, and 4294967297 becomes 4294967295 rather than 1, its low 32
  // bits.
  const Case cases[] = {
      // Credentials: "" keeps, null clears, a space is a value.
      {R"({"openai_api_key":""})", "openai_api_key", "sk-old"},
      {R"({"openai_api_key":null})", "openai_api_key", ""},
      {R"({"openai_api_key":" "})", "openai_api_key", " "},
      {R"({"openai_api_key":5})", "openai_api_key", "sk-old"},
      // Plain text: any string, nothing else.
      {R"({"provider":""})", "provider", ""},
      {R"({"provider":null})", "provider", "deepseek"},
      {R"({"provider":3})", "provider", "deepseek"},
      // Switches take booleans only.
      {R"({"vision_enabled":true})", "vision_enabled", true},
      {R"({"vision_enabled":"true"})", "vision_enabled", false},
      {R"({"vision_enabled":1})", "vision_enabled", false},
      // Counts with their bounds, clamped to the width, never cut to low bits.
      {R"({"compaction_micro_percent":250})", "compaction_micro_percent", 100},
      {R"({"compaction_full_percent":0})", "compaction_full_percent", 0},
      {R"({"zir_timeout_secs":10})", "zir_timeout_secs", 60},
      {R"({"project_instruction_budget_chars":0})", "project_instruction_budget_chars", 512},
      {R"({"llm_read_timeout_secs":30.0})", "llm_read_timeout_secs", 120},
      {R"({"llm_read_timeout_secs":-5})", "llm_read_timeout_secs", 120},
      {R"({"heartbeat_interval_mins":0})", "heartbeat_interval_mins", 0},
      {R"({"smtp_port":65616})", "smtp_port", 65535},
      {R"({"max_tokens":4294967297})", "max_tokens", 4294967295u},
      {R"({"max_tokens":18446744073709551615})", "max_tokens", 4294967295u},
      // Special texts.
      {R"({"memory_embedding_model":"  bge  "})", "memory_embedding_model", "bge"},
      {R"({"memory_embedding_model":"   "})", "memory_embedding_model", ""},
      {R"({"workspace_root":" /w"})", "workspace_root", " /w"},
      {R"({"nerivo_personal_prompt":"n"})", "ondrelle_personal_prompt", "n"},
      {R"({"nerivo_personal_prompt":"n","ondrelle_personal_prompt":"o"})",
       "ondrelle_personal_prompt", "o"},
      {R"({"summary_model":""})", "summary_model", nullptr},
      {R"({"summary_model":null})", "summary_model", nullptr},
      {R"({"summary_model":7})", "summary_model", "sum"},
      {R"({"summary_model":"s2"})", "summary_model", "s2"},
      // Model lists.
      {R"({"enabled_models":[" gpt ","gpt","",3,"GPT"]})", "enabled_models", {"gpt", "GPT"}},
      {R"({"fallback_models":[" a ","a","  ",1]})", "fallback_models", {" a ", "a"}},
      {R"({"enabled_models":[]})", "enabled_models", json::array()},
      // Maps.
      {R"({"builtin_tool_enabled":{"a":true,"b":"x"}})", "builtin_tool_enabled", {{"a", true}}},
      {R"({"builtin_tool_enabled":{}})", "builtin_tool_enabled", json::object()},
      {R"({"user_tool_configs":{"t":{"k":1},"u":2}})", "user_tool_configs", {{"t", {{"k", 1}}}}},
      // Keys the merge never touches.
      {R"({"mcp_servers":[],"overlay_x":5,"starter_kois_initialized":true})", "overlay_x", nullptr},
  };
  // The rules shown in the table: enabled_models trims entries and drops blanks, non-strings and
  // duplicates after trimming, but keeps case variants. fallback_models keeps entries untrimmed
  // and drops only blank and non-string ones. The nerivo prompt fills the ondrelle key unless that
  // key is given too. The last row checks only that an unknown key never appears in the record.
  for (const auto& c : cases) {
    EXPECT_EQ(value_after(c.updates, c.key), c.want) << c.updates;
  }
}

TEST_F(SettingsMerge, ABlankWorkspaceTakesTheDefault) {
  // A blank root is replaced by the default folder under the temporary profile's HOME.
  EXPECT_EQ(merged(R"({"workspace_root":"   "})").workspace_root,
            (profile_.home / "velmora").string());
}

TEST_F(SettingsMerge, NonObjectsChangeNothing) {
  // An update that is not an object, and an empty object, leave the record equal to the stored
  // one.
  for (const char* updates : {"[]", "\"x\"", "null", "{}"}) {
    EXPECT_EQ(merged(updates), stored()) << updates;
  }
}

TEST_F(SettingsMerge, SkillEvolutionKeysApplyOneByOne) {
  Settings s = merged(R"({"skill_evolution":{"stale_after_days":0,"curator_min_idle_hours":0,
      "review_enabled":false,"archive_after_days":-1}})");
  // Each nested key is applied on its own. A stale limit of 0 is raised to 1, 0 idle hours is
  // allowed, -1 is ignored so 90 stays, and the absent interval keeps 168.
  EXPECT_EQ(s.skill_evolution.stale_after_days, 1u);
  EXPECT_EQ(s.skill_evolution.curator_min_idle_hours, 0u);
  EXPECT_FALSE(s.skill_evolution.review_enabled);
  EXPECT_EQ(s.skill_evolution.archive_after_days, 90u);
  EXPECT_EQ(s.skill_evolution.curator_interval_hours, 168u);
}

TEST_F(SettingsMerge, ServerListsAreRebuiltCarryingCredentialsById) {
  Settings s = merged(R"({"ssh_servers":[{"id":"a","host":"h","password":""},{"host":"no id"},
      {"id":"c","password":null,"private_key":"k","port":70000}]})");
  // The list is replaced as a whole. The entry without an id is dropped. For id a, "" keeps the
  // stored password and key, while other members take defaults (port 22). For new id c, the null
  // password is empty and port 70000 clamps to 65535.
  ASSERT_EQ(s.ssh_servers.size(), 2u);
  EXPECT_EQ(s.ssh_servers[0], (store::SshServerConfig{"a", "", "h", 22, "", "pa", "ka"}));
  EXPECT_EQ(s.ssh_servers[1], (store::SshServerConfig{"c", "", "", 65535, "", "", "k"}));

  s = merged(R"({"llm_providers":[{"id":"p"},{"id":"q","api_key":"new","max_tokens":9,
      "enabled_models":[" a ","a"]}]})");
  ASSERT_EQ(s.llm_providers.size(), 2u);
  // Provider p omits api_key, so it carries key-p by id while every other member resets. Provider
  // q trims and de-duplicates its model list.
  EXPECT_EQ(s.llm_providers[0],
            (store::LlmProviderConfig{"p", "", "openai", "", {}, {}, "key-p", "", 0}));
  EXPECT_EQ(s.llm_providers[1],
            (store::LlmProviderConfig{"q", "", "openai", "", {"a"}, {}, "new", "", 9}));
  s = merged(R"({"llm_providers":[{"id":"p","api_key":null}],"ssh_servers":[]})");
  // A null api_key clears the carried key, and an empty server list empties the servers.
  EXPECT_EQ(s.llm_providers[0].api_key, "");
  EXPECT_TRUE(s.ssh_servers.empty());
}

}  // namespace
}  // namespace vv::settings
