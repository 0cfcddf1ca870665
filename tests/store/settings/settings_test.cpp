/*
 * Checks how a Settings record is read from and written to JSON: an object keyed by member name, a
 * positional array in declared member order, a text writer that lists members in declaration
 * order, and a value form whose keys come out sorted. The fixture gives each test a temporary
 * profile, and its home folder decides the default workspace root, so the default record can be
 * compared byte for byte. The cases pin each member's type rules and exact error text, key lookup
 * by declared position including an older alias key, the workspace default, and the shape of the
 * default heartbeat prompt.
 */
#include "store/settings/settings.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "support/temp_profile.hpp"
#include "util/json/record.hpp"

namespace vv::store {
namespace {

namespace fs = std::filesystem;

// Points HOME at a temporary folder so the workspace default is known.
class SettingsRecord : public ::testing::Test {
 protected:
  // Parses the text first and hands the parsed value to settings_from_value, so every case goes
  // through the value reader. A malformed literal would throw from parse rather than come back as
  // an error.
  static std::expected<Settings, std::string> read(std::string_view text) {
    return settings_from_value(nlohmann::json::parse(text));
  }
  // Collapses a read to one string so a table can hold both outcomes: "ok" on success, otherwise
  // the reader's error text verbatim.
  static std::string error_of(std::string_view text) {
    auto r = read(text);
    return r ? "ok" : r.error();
  }

  test_support::TempProfile profile_;
  // Refers into profile_, so it is valid only while the profile lives; being declared after it, it
  // is bound once the profile exists.
  const fs::path& home_ = profile_.home;
};

// Replaces only the first occurrence of from and returns the text unchanged when from is absent,
// so each token spliced this way must appear exactly once in the expected text.
std::string replace(std::string s, std::string_view from, const std::string& to) {
  auto at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// The workspace root depends on the temporary HOME and the default heartbeat prompt is long, so
// both are rendered through the same JSON dump and spliced into the expected text where the quoted
// WS and HB tokens sit.
TEST_F(SettingsRecord, EmptyObjectAndEmptyArrayGiveTheWholeDefaultRecord) {
  // The direct writer lists all 109 members in declaration order.
  const std::string want = replace(
      replace(
          R"({"anthropic_api_key":"","openai_api_key":"","deepseek_api_key":"","qwen_api_key":"",)"
          R"("minimax_api_key":"","zhipu_api_key":"","kimi_api_key":"","siliconflow_api_key":"",)"
          R"("velmora_api_key":"","memory_embedding_model":"","melvik_image_model":"",)"
          R"("melvik_video_model":"","melvik_music_model":"","melvik_tts_model":"",)"
          R"("provider":"velmora","model":"deepseek-v4-flash","custom_base_url":"",)"
          R"("workspace_root":"WS","allow_outside_workspace":false,"language":"zh",)"
          R"("max_tokens":8192,"context_window":128000,"fallback_models":[],"enabled_models":[],)"
          R"("available_models":[],"confirm_shell_commands":false,"confirm_file_writes":true,)"
          R"("confirm_mcp_tool_calls":true,"browser_headless":true,"policy_mode":"balanced",)"
          R"("tool_rate_limit_per_minute":120,"feishu_app_id":"","feishu_app_secret":"",)"
          R"("feishu_domain":"feishu","feishu_enabled":false,"wecom_bot_id":"",)"
          R"("wecom_bot_secret":"","wecom_enabled":false,"dingtalk_app_key":"",)"
          R"("dingtalk_app_secret":"","dingtalk_robot_code":"","dingtalk_corp_id":"",)"
          R"("dingtalk_agent_id":"","dingtalk_mcp_url":"","dingtalk_enabled":false,)"
          R"("telegram_bot_token":"","telegram_enabled":false,"slack_webhook_url":"",)"
          R"("slack_enabled":false,"discord_webhook_url":"","discord_enabled":false,)"
          R"("teams_webhook_url":"","teams_enabled":false,"matrix_homeserver":"",)"
          R"("matrix_access_token":"","matrix_room_id":"","matrix_enabled":false,)"
          R"("webhook_outbound_url":"","webhook_auth_token":"","webhook_enabled":false,)"
          R"("wechat_enabled":false,"wechat_gateway_token":"","wechat_gateway_port":18789,)"
          R"("wechat_bot_token":"","wechat_base_url":"","wechat_bot_id":"",)"
          R"("im_auto_minimal_mode":true,"im_message_mode":"queue","smtp_host":"",)"
          R"("smtp_port":587,"smtp_username":"","smtp_password":"","imap_host":"",)"
          R"("imap_port":993,"smtp_from_name":"","email_enabled":false,"max_iterations":24,)"
          R"("auto_compact_input_tokens_threshold":200000,"compaction_micro_percent":60,)"
          R"("compaction_auto_percent":80,"compaction_full_percent":95,)"
          R"("max_tool_result_tokens":8000,"summary_model":null,)"
          R"("project_instruction_budget_chars":8000,"enable_project_instructions":true,)"
          R"("ondrelle_personal_prompt":"","llm_read_timeout_secs":120,"zir_timeout_secs":600,)"
          R"("heartbeat_enabled":true,"heartbeat_interval_mins":30,"heartbeat_prompt":"HB",)"
          R"("starter_kois_initialized":false,"skill_evolution":{"review_enabled":true,)"
          R"("review_every_turn":true,"create_skill_min_tool_calls":5,)"
          R"("umbrella_skill_interval_turns":10,"curator_interval_hours":168,)"
          R"("curator_min_idle_hours":2,"stale_after_days":30,"archive_after_days":90,)"
          R"("curator_llm_merge_enabled":true},"user_tool_configs":{},"builtin_tool_enabled":{},)"
          R"("mcp_servers":[],"ssh_servers":[],"llm_providers":[],"runtime_paths":{},)"
          R"("vision_enabled":false,"vision_use_main_llm":true,"vision_provider":"",)"
          R"("vision_model":"","vision_api_key":"","vision_base_url":"","enable_streaming":false,)"
          R"("overlay_x":null,"overlay_y":null,"allow_multiple_instances":false})",
          "\"WS\"", vv::json::dump(vv::json::Value((home_ / "velmora").string()))),
      "\"HB\"", vv::json::dump(vv::json::Value(default_heartbeat_prompt())));

  // An empty object sets no member and an empty array fills no position, so both must leave every
  // member at its default and produce identical text.
  for (std::string_view empty : {"{}", "[]"}) {
    auto s = read(empty);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(*s, Settings{}) << empty;
    EXPECT_EQ(vv::json::to_text(*s), want) << empty;
    // settings_path never comes from JSON, so a record read this way has it empty.
    EXPECT_TRUE(s->settings_path.empty());
  }
}

// The values sit on edges so that a round trip that clips or drops any of them fails: 255 is the
// top of the u8 percent range, 0 the bottom of the u16 port, the overlay offset is negative, a
// tool config is null, and nested structs carry non-default fields.
TEST_F(SettingsRecord, ValueFormListsMembersByKeyAndReadsBackWhole) {
  Settings s;
  s.anthropic_api_key = "sk-ant";
  s.summary_model = "m";
  s.overlay_x = -40;
  s.compaction_full_percent = 255;
  s.wechat_gateway_port = 0;
  s.user_tool_configs["tool"] = nlohmann::json::parse(R"({"b":[1,null],"a":"x"})");
  s.user_tool_configs["nil"] = nullptr;
  s.builtin_tool_enabled["shell"] = false;
  s.runtime_paths["node"] = "/opt/node";
  s.llm_providers.push_back({"p1", "Label", "openai", "gpt", {"a"}, {}, "key", "", 4096});
  s.ssh_servers.push_back({"s1", "", "h", 2222, "u", "pw", ""});
  s.mcp_servers.push_back({"m", "stdio", "npx", {"-y"}, "", {{"K", "V"}}, {}, false});
  s.skill_evolution.stale_after_days = 7;
  s.settings_path = home_ / "config.json";

  auto value = vv::json::to_value(s);
  // The value form has one key per member, so its size equals kSettingsMemberCount. The loop then
  // checks that the keys come out strictly ascending, unlike the declaration order that to_text
  // uses.
  ASSERT_EQ(value.size(), kSettingsMemberCount);
  std::string previous;
  for (const auto& [key, v] : value.items()) {
    EXPECT_LT(previous, key);
    previous = key;
  }
  // Nested structs follow the same rule: the ssh server entry's keys are sorted, not listed in
  // member order.
  EXPECT_EQ(
      vv::json::dump(value["ssh_servers"]),
      R"([{"host":"h","id":"s1","label":"","password":"pw","port":2222,"private_key":"","username":"u"}])");

  // Round-trips through both the value form and the reparsed text form. The two differ only in key
  // order, and the reader must accept both.
  for (const auto& source : {value, nlohmann::json::parse(vv::json::to_text(s))}) {
    auto back = settings_from_value(source);
    ASSERT_TRUE(back) << back.error();
    Settings want = s;
    want.settings_path.clear();  // never part of the JSON form
    EXPECT_EQ(*back, want);
  }
}

// Integers must fit the member's width: u8 is 0..255, u16 is 0..65535, u32 goes up to 4294967295,
// and i32 covers both signs. Floats are rejected even when whole, as 95.0 is. Optional members
// take null, while plain strings and numbers do not. Unknown keys and differently cased keys are
// skipped, and a root that is neither an object nor an array fails.
TEST_F(SettingsRecord, ReadsMembersByTheirOwnRules) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"compaction_full_percent":255,"compaction_micro_percent":0})", "ok"},
      {R"({"compaction_full_percent":256})", "invalid value: integer `256`, expected u8"},
      {R"({"compaction_auto_percent":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"compaction_full_percent":95.0})", "invalid type: floating point `95.0`, expected u8"},
      {R"({"compaction_auto_percent":80.5})", "invalid type: floating point `80.5`, expected u8"},
      {R"({"wechat_gateway_port":0,"smtp_port":65535})", "ok"},
      {R"({"wechat_gateway_port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"max_tokens":"8192"})", "invalid type: string \"8192\", expected u32"},
      {R"({"max_tokens":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"max_tokens":null})", "invalid type: null, expected u32"},
      {R"({"overlay_y":-2147483648,"overlay_x":2147483647})", "ok"},
      {R"({"overlay_y":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"overlay_x":1.5})", "invalid type: floating point `1.5`, expected i32"},
      {R"({"overlay_x":null,"overlay_y":null,"summary_model":null})", "ok"},
      {R"({"summary_model":3})", "invalid type: integer `3`, expected a string"},
      {R"({"anthropic_api_key":null})", "invalid type: null, expected a string"},
      {R"({"heartbeat_enabled":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"fallback_models":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"fallback_models":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"runtime_paths":{"node":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"runtime_paths":[]})", "invalid type: sequence, expected a map"},
      {R"({"builtin_tool_enabled":{"x":1}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"skill_evolution":null})", "invalid type: null, expected struct SkillEvolutionSettings"},
      {R"({"llm_providers":{}})", "invalid type: map, expected a sequence"},
      {R"({"ssh_servers":[{"id":"a","host":"h"}]})", "missing field `username`"},
      // Keys that name no member are dropped whatever their value.
      {R"({"_secret_storage":{"k":[1]},"unknown":null,"Language":5})", "ok"},
      // A parsed object yields its keys in byte order: `language` is reported before `max_tokens`.
      {R"({"max_tokens":"x","language":5})", "invalid type: integer `5`, expected a string"},
      {R"({"ondrelle_personal_prompt":"a","nerivo_personal_prompt":"b"})",
       "duplicate field `ondrelle_personal_prompt`"},
      {R"("settings")", "invalid type: string \"settings\", expected struct Settings"},
      {"null", "invalid type: null, expected struct Settings"},
      {R"([5])", "invalid type: integer `5`, expected a string"},
  };
  // nerivo_personal_prompt reads into the same position as ondrelle_personal_prompt, so giving
  // both keys counts as a duplicate field.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.want) << c.text;
}

TEST_F(SettingsRecord, ReadValuesLandInTheirMembers) {
  // Language with a capital L is not a member key, so language keeps its default. The older prompt
  // key fills ondrelle_personal_prompt, and a partial skill_evolution object keeps the defaults
  // for every field it omits.
  auto s = read(R"({"Language":"en","nerivo_personal_prompt":"be brief","overlay_y":-40,
                    "skill_evolution":{"stale_after_days":7},"summary_model":null,
                    "user_tool_configs":{"t":{"deep":[true]},"n":null}})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->language, "zh");
  EXPECT_EQ(s->ondrelle_personal_prompt, "be brief");
  EXPECT_EQ(s->overlay_y, -40);
  EXPECT_FALSE(s->summary_model);
  SkillEvolutionSettings evolution;
  evolution.stale_after_days = 7;
  EXPECT_EQ(s->skill_evolution, evolution);
  // user_tool_configs holds raw JSON per tool, so a null entry and a nested array survive as
  // given; the dump shows the tool keys sorted.
  EXPECT_EQ(vv::json::dump(vv::json::to_value(s->user_tool_configs)),
            R"({"n":null,"t":{"deep":[true]}})");
  // The old key is only read; writing uses the member's own key.
  auto text = vv::json::to_text(*s);
  EXPECT_NE(text.find(R"("ondrelle_personal_prompt":"be brief")"), std::string::npos);
  EXPECT_EQ(text.find("nerivo"), std::string::npos);
}

TEST_F(SettingsRecord, PositionalFormFillsMissingTrailingMembers) {
  // A one-element array sets only the first declared member, anthropic_api_key; every later
  // position takes its default.
  auto one = read(R"(["sk-1"])");
  ASSERT_TRUE(one) << one.error();
  Settings want;
  want.anthropic_api_key = "sk-1";
  EXPECT_EQ(*one, want);

  // Every member by position (declared order), then one element too many.
  auto value = vv::json::to_value(Settings{});
  // Places each member's default value at the index identify_settings_key gives its key, so the
  // array follows declaration order even though the value form iterates in sorted order. Calling
  // value() throws on any key with no position.
  std::vector<nlohmann::json> by_position(kSettingsMemberCount);
  for (const auto& [key, v] : value.items()) by_position.at(identify_settings_key(key).value()) = v;
  nlohmann::json full = by_position;
  full[0] = "sk-2";
  auto all = settings_from_value(full);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->anthropic_api_key, "sk-2");

  // With 109 members, one extra element makes the length 110. settings_from_value rejects that,
  // while deserialize_settings_seq reads the first 109 and ignores the rest.
  full.push_back(true);
  EXPECT_EQ(settings_from_value(full).error(),
            "invalid length 110, expected fewer elements in array");
  // The positional reader itself stops after the last member.
  auto seq = deserialize_settings_seq(full);
  ASSERT_TRUE(seq) << seq.error();
  EXPECT_EQ(seq->anthropic_api_key, "sk-2");
}

// Positions are zero-based in declaration order: anthropic_api_key is 0 and the last member,
// allow_multiple_instances, is 108. The older prompt key maps to the same 85 as its member, while
// a differently cased key, settings_path and the empty key have no position.
TEST_F(SettingsRecord, IdentifiesKeysByDeclaredPosition) {
  struct Case {
    const char* key;
    std::optional<size_t> want;
  } cases[] = {
      {"anthropic_api_key", 0},
      {"provider", 14},
      {"workspace_root", 17},
      {"wechat_gateway_port", 62},
      {"ondrelle_personal_prompt", 85},
      {"nerivo_personal_prompt", 85},
      {"heartbeat_prompt", 90},
      {"skill_evolution", 92},
      {"allow_multiple_instances", 108},
      {"Language", std::nullopt},
      {"settings_path", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(identify_settings_key(c.key), c.want) << c.key;

  // Every key of the value form must have a position and no two keys may share one.
  // kSettingsMemberCount distinct indexes for that many keys makes the mapping one-to-one.
  std::set<size_t> seen;
  const auto value = vv::json::to_value(Settings{});
  for (const auto& [key, v] : value.items()) {
    auto i = identify_settings_key(key);
    ASSERT_TRUE(i) << key;
    seen.insert(*i);
  }
  EXPECT_EQ(seen.size(), kSettingsMemberCount);
}

TEST_F(SettingsRecord, WorkspaceDefaultFollowsTheProfileFolder) {
  // Under the temporary HOME, the default root is a fixed subfolder of that home.
  EXPECT_EQ(default_workspace_root(), (home_ / "velmora").string());
  // With no home folder, the root falls back to a relative path.
  EXPECT_EQ(workspace_root_under(std::nullopt), "./velmora");
  // A home path that is not valid UTF-8 has its 0xFF byte replaced by U+FFFD, encoded EF BF BD,
  // before the subfolder is appended.
  EXPECT_EQ(workspace_root_under(fs::path("/home/a\xff")), "/home/a\xEF\xBF\xBD/velmora");
}

// Splits on each newline, then keeps the tail after the last one. Had the prompt ended with a
// newline, that tail would be an empty tenth piece, so 9 pieces with a non-empty last one shows
// there is no trailing break.
TEST(SettingsDefaults, PatrolPromptHasNineLinesAndNoTrailingBreak) {
  const std::string p = default_heartbeat_prompt();
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = p.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(p.substr(start, nl - start));
  }
  lines.push_back(p.substr(start));
  ASSERT_EQ(lines.size(), 9u);
  // rfind from position 0 returns 0 only when the line starts with the given text, which makes it
  // a prefix check. Elements 1 and 7 must be blank separator lines.
  EXPECT_EQ(lines[0].rfind("这是Ondrelle的例行项目巡查。", 0), 0u);
  EXPECT_TRUE(lines[1].empty());
  EXPECT_EQ(lines[2], "1. 调用 staff_project_list 读取所有 active 项目及其 orgSpec。");
  EXPECT_TRUE(lines[7].empty());
  EXPECT_EQ(lines[8],
            "只有在所有 active 项目均已核对，且没有需要新建、返工或升级给用户的事项时，才回复 "
            "HEARTBEAT_OK。");
}

}  // namespace
}  // namespace vv::store
