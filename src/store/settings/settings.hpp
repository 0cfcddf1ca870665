// The settings record: every user setting of the application.
//
// `Settings` has 109 members in a fixed declaration order; each is known in JSON under a
// key of the same name, and every member has a default, so an empty JSON object reads as
// the complete default record. One more member, `settings_path`, is never read from or
// written to JSON. The JSON form is declared once in settings.cpp: json::to_text writes
// the members in declaration order, json::to_value gives an object sorted by key, and
// settings_from_value reads a parsed value. Credential members hold plain text here;
// the settings file seals them. Reading never logs and a failed read returns no partial
// record. A Settings value is owned by its holder; any thread may read or write JSON.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/settings/defaults.hpp"
#include "store/settings/nested.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::store {

inline constexpr size_t kSettingsMemberCount = 109;

struct Settings {
  std::string anthropic_api_key;    // credential
  std::string openai_api_key;       // credential
  std::string deepseek_api_key;     // credential
  std::string qwen_api_key;         // credential
  std::string minimax_api_key;      // credential
  std::string zhipu_api_key;        // credential
  std::string kimi_api_key;         // credential
  std::string siliconflow_api_key;  // credential
  std::string velmora_api_key;      // credential
  std::string memory_embedding_model;
  std::string melvik_image_model;
  std::string melvik_video_model;
  std::string melvik_music_model;
  std::string melvik_tts_model;
  std::string provider = default_provider();
  std::string model = default_model();
  std::string custom_base_url;
  std::string workspace_root = default_workspace_root();
  bool allow_outside_workspace = false;
  std::string language = default_language();
  uint32_t max_tokens = 8192;
  uint32_t context_window = 128000;
  std::vector<std::string> fallback_models;
  std::vector<std::string> enabled_models;
  std::vector<std::string> available_models;
  bool confirm_shell_commands = false;
  bool confirm_file_writes = true;
  bool confirm_mcp_tool_calls = true;
  bool browser_headless = true;
  std::string policy_mode = default_policy_mode();
  uint32_t tool_rate_limit_per_minute = 120;
  std::string feishu_app_id;
  std::string feishu_app_secret;  // credential
  std::string feishu_domain = default_feishu_domain();
  bool feishu_enabled = false;
  std::string wecom_bot_id;
  std::string wecom_bot_secret;  // credential
  bool wecom_enabled = false;
  std::string dingtalk_app_key;
  std::string dingtalk_app_secret;  // credential
  std::string dingtalk_robot_code;  // credential
  std::string dingtalk_corp_id;
  std::string dingtalk_agent_id;
  std::string dingtalk_mcp_url;
  bool dingtalk_enabled = false;
  std::string telegram_bot_token;  // credential
  bool telegram_enabled = false;
  std::string slack_webhook_url;
  bool slack_enabled = false;
  std::string discord_webhook_url;
  bool discord_enabled = false;
  std::string teams_webhook_url;
  bool teams_enabled = false;
  std::string matrix_homeserver;
  std::string matrix_access_token;  // credential
  std::string matrix_room_id;
  bool matrix_enabled = false;
  std::string webhook_outbound_url;
  std::string webhook_auth_token;  // credential
  bool webhook_enabled = false;
  bool wechat_enabled = false;
  std::string wechat_gateway_token;  // credential
  uint16_t wechat_gateway_port = 18789;
  std::string wechat_bot_token;  // credential
  std::string wechat_base_url;
  std::string wechat_bot_id;
  bool im_auto_minimal_mode = true;
  std::string im_message_mode = default_im_message_mode();
  std::string smtp_host;
  uint16_t smtp_port = 587;
  std::string smtp_username;
  std::string smtp_password;  // credential
  std::string imap_host;
  uint16_t imap_port = 993;
  std::string smtp_from_name;
  bool email_enabled = false;
  uint32_t max_iterations = 24;
  uint32_t auto_compact_input_tokens_threshold = 200000;
  uint8_t compaction_micro_percent = 60;
  uint8_t compaction_auto_percent = 80;
  uint8_t compaction_full_percent = 95;
  uint32_t max_tool_result_tokens = 8000;
  std::optional<std::string> summary_model;
  uint32_t project_instruction_budget_chars = 8000;
  bool enable_project_instructions = true;
  std::string ondrelle_personal_prompt;
  uint32_t llm_read_timeout_secs = 120;
  uint32_t zir_timeout_secs = 600;
  bool heartbeat_enabled = true;
  uint32_t heartbeat_interval_mins = 30;
  std::string heartbeat_prompt = default_heartbeat_prompt();
  bool starter_kois_initialized = false;
  SkillEvolutionSettings skill_evolution;
  std::map<std::string, json::Value> user_tool_configs;
  std::map<std::string, bool> builtin_tool_enabled;
  std::vector<McpServerConfig> mcp_servers;
  std::vector<SshServerConfig> ssh_servers;
  std::vector<LlmProviderConfig> llm_providers;
  std::map<std::string, std::string> runtime_paths;
  bool vision_enabled = false;
  bool vision_use_main_llm = true;
  std::string vision_provider;
  std::string vision_model;
  std::string vision_api_key;  // credential
  std::string vision_base_url;
  bool enable_streaming = false;
  std::optional<int32_t> overlay_x;
  std::optional<int32_t> overlay_y;
  bool allow_multiple_instances = false;

  // The file this record was loaded from and is saved to; not part of the JSON form.
  std::filesystem::path settings_path;
  // Set when the load fell back to defaults because the file could not be understood: the
  // program then leaves the file alone until the user saves. Not part of the JSON form.
  bool loaded_from_fallback = false;

  bool operator==(const Settings&) const = default;
};
VV_JSON_RECORD(Settings);

// The members that the settings file keeps sealed.
inline constexpr std::array<std::string Settings::*, 20> kSettingsCredentials = {
    &Settings::anthropic_api_key,   &Settings::openai_api_key,      &Settings::deepseek_api_key,
    &Settings::qwen_api_key,        &Settings::minimax_api_key,     &Settings::zhipu_api_key,
    &Settings::kimi_api_key,        &Settings::siliconflow_api_key, &Settings::velmora_api_key,
    &Settings::vision_api_key,      &Settings::feishu_app_secret,   &Settings::wecom_bot_secret,
    &Settings::dingtalk_app_secret, &Settings::dingtalk_robot_code, &Settings::telegram_bot_token,
    &Settings::matrix_access_token, &Settings::webhook_auth_token,  &Settings::wechat_gateway_token,
    &Settings::wechat_bot_token,    &Settings::smtp_password};

// Reads a whole JSON value: an object key by key, an array by position (at most 109
// elements), anything else fails expecting "struct Settings". The error is the reader's
// message.
[[nodiscard]] std::expected<Settings, std::string> settings_from_value(const nlohmann::json& value);

// The key-by-key reader for a parsed JSON object.
[[nodiscard]] std::expected<Settings, std::string> deserialize_settings_map(
    const nlohmann::json& object);

// The positional reader: element i is member i; members past the end of the array take
// their defaults. Reads at most 109 elements and leaves the rest to its caller.
[[nodiscard]] std::expected<Settings, std::string> deserialize_settings_seq(
    const nlohmann::json& array);

// The declared position (0 to 108) of the member a key names, exactly and case-sensitively;
// "nerivo_personal_prompt" names `ondrelle_personal_prompt`. Absent for any other text.
std::optional<size_t> identify_settings_key(std::string_view key);

}  // namespace vv::store
