/*
 * Binds each member of Settings to its JSON key in one VV_JSON_SCHEMA list, and every reader here
 * ends in the same json::from_value<Settings> call on that list; the readers differ only in the
 * value they pass it. identify_settings_key looks keys up in the same list. Each field carries
 * json::kDefault, so an absent key leaves the member at its initializer in Settings.
 * ondrelle_personal_prompt is the only field with a second key accepted on read. settings_path and
 * loaded_from_fallback are not listed, so no JSON can set them, and the static_assert at the end
 * counts the list.
 */
#include "store/settings/settings.hpp"

#include "util/json/entry.hpp"
#include "util/json/record.hpp"

namespace vv::store {

// clang-format off
VV_JSON_SCHEMA(Settings, "Settings",
    json::field("anthropic_api_key", &Settings::anthropic_api_key, json::kDefault),
    json::field("openai_api_key", &Settings::openai_api_key, json::kDefault),
    json::field("deepseek_api_key", &Settings::deepseek_api_key, json::kDefault),
    json::field("qwen_api_key", &Settings::qwen_api_key, json::kDefault),
    json::field("minimax_api_key", &Settings::minimax_api_key, json::kDefault),
    json::field("zhipu_api_key", &Settings::zhipu_api_key, json::kDefault),
    json::field("kimi_api_key", &Settings::kimi_api_key, json::kDefault),
    json::field("siliconflow_api_key", &Settings::siliconflow_api_key, json::kDefault),
    json::field("velmora_api_key", &Settings::velmora_api_key, json::kDefault),
    json::field("memory_embedding_model", &Settings::memory_embedding_model, json::kDefault),
    json::field("melvik_image_model", &Settings::melvik_image_model, json::kDefault),
    json::field("melvik_video_model", &Settings::melvik_video_model, json::kDefault),
    json::field("melvik_music_model", &Settings::melvik_music_model, json::kDefault),
    json::field("melvik_tts_model", &Settings::melvik_tts_model, json::kDefault),
    json::field("provider", &Settings::provider, json::kDefault),
    json::field("model", &Settings::model, json::kDefault),
    json::field("custom_base_url", &Settings::custom_base_url, json::kDefault),
    json::field("workspace_root", &Settings::workspace_root, json::kDefault),
    json::field("allow_outside_workspace", &Settings::allow_outside_workspace, json::kDefault),
    json::field("language", &Settings::language, json::kDefault),
    json::field("max_tokens", &Settings::max_tokens, json::kDefault),
    json::field("context_window", &Settings::context_window, json::kDefault),
    json::field("fallback_models", &Settings::fallback_models, json::kDefault),
    json::field("enabled_models", &Settings::enabled_models, json::kDefault),
    json::field("available_models", &Settings::available_models, json::kDefault),
    json::field("confirm_shell_commands", &Settings::confirm_shell_commands, json::kDefault),
    json::field("confirm_file_writes", &Settings::confirm_file_writes, json::kDefault),
    json::field("confirm_mcp_tool_calls", &Settings::confirm_mcp_tool_calls, json::kDefault),
    json::field("browser_headless", &Settings::browser_headless, json::kDefault),
    json::field("policy_mode", &Settings::policy_mode, json::kDefault),
    json::field("tool_rate_limit_per_minute", &Settings::tool_rate_limit_per_minute, json::kDefault),
    json::field("feishu_app_id", &Settings::feishu_app_id, json::kDefault),
    json::field("feishu_app_secret", &Settings::feishu_app_secret, json::kDefault),
    json::field("feishu_domain", &Settings::feishu_domain, json::kDefault),
    json::field("feishu_enabled", &Settings::feishu_enabled, json::kDefault),
    json::field("wecom_bot_id", &Settings::wecom_bot_id, json::kDefault),
    json::field("wecom_bot_secret", &Settings::wecom_bot_secret, json::kDefault),
    json::field("wecom_enabled", &Settings::wecom_enabled, json::kDefault),
    json::field("dingtalk_app_key", &Settings::dingtalk_app_key, json::kDefault),
    json::field("dingtalk_app_secret", &Settings::dingtalk_app_secret, json::kDefault),
    json::field("dingtalk_robot_code", &Settings::dingtalk_robot_code, json::kDefault),
    json::field("dingtalk_corp_id", &Settings::dingtalk_corp_id, json::kDefault),
    json::field("dingtalk_agent_id", &Settings::dingtalk_agent_id, json::kDefault),
    json::field("dingtalk_mcp_url", &Settings::dingtalk_mcp_url, json::kDefault),
    json::field("dingtalk_enabled", &Settings::dingtalk_enabled, json::kDefault),
    json::field("telegram_bot_token", &Settings::telegram_bot_token, json::kDefault),
    json::field("telegram_enabled", &Settings::telegram_enabled, json::kDefault),
    json::field("slack_webhook_url", &Settings::slack_webhook_url, json::kDefault),
    json::field("slack_enabled", &Settings::slack_enabled, json::kDefault),
    json::field("discord_webhook_url", &Settings::discord_webhook_url, json::kDefault),
    json::field("discord_enabled", &Settings::discord_enabled, json::kDefault),
    json::field("teams_webhook_url", &Settings::teams_webhook_url, json::kDefault),
    json::field("teams_enabled", &Settings::teams_enabled, json::kDefault),
    json::field("matrix_homeserver", &Settings::matrix_homeserver, json::kDefault),
    json::field("matrix_access_token", &Settings::matrix_access_token, json::kDefault),
    json::field("matrix_room_id", &Settings::matrix_room_id, json::kDefault),
    json::field("matrix_enabled", &Settings::matrix_enabled, json::kDefault),
    json::field("webhook_outbound_url", &Settings::webhook_outbound_url, json::kDefault),
    json::field("webhook_auth_token", &Settings::webhook_auth_token, json::kDefault),
    json::field("webhook_enabled", &Settings::webhook_enabled, json::kDefault),
    json::field("wechat_enabled", &Settings::wechat_enabled, json::kDefault),
    json::field("wechat_gateway_token", &Settings::wechat_gateway_token, json::kDefault),
    json::field("wechat_gateway_port", &Settings::wechat_gateway_port, json::kDefault),
    json::field("wechat_bot_token", &Settings::wechat_bot_token, json::kDefault),
    json::field("wechat_base_url", &Settings::wechat_base_url, json::kDefault),
    json::field("wechat_bot_id", &Settings::wechat_bot_id, json::kDefault),
    json::field("im_auto_minimal_mode", &Settings::im_auto_minimal_mode, json::kDefault),
    json::field("im_message_mode", &Settings::im_message_mode, json::kDefault),
    json::field("smtp_host", &Settings::smtp_host, json::kDefault),
    json::field("smtp_port", &Settings::smtp_port, json::kDefault),
    json::field("smtp_username", &Settings::smtp_username, json::kDefault),
    json::field("smtp_password", &Settings::smtp_password, json::kDefault),
    json::field("imap_host", &Settings::imap_host, json::kDefault),
    json::field("imap_port", &Settings::imap_port, json::kDefault),
    json::field("smtp_from_name", &Settings::smtp_from_name, json::kDefault),
    json::field("email_enabled", &Settings::email_enabled, json::kDefault),
    json::field("max_iterations", &Settings::max_iterations, json::kDefault),
    json::field("auto_compact_input_tokens_threshold", &Settings::auto_compact_input_tokens_threshold, json::kDefault),
    json::field("compaction_micro_percent", &Settings::compaction_micro_percent, json::kDefault),
    json::field("compaction_auto_percent", &Settings::compaction_auto_percent, json::kDefault),
    json::field("compaction_full_percent", &Settings::compaction_full_percent, json::kDefault),
    json::field("max_tool_result_tokens", &Settings::max_tool_result_tokens, json::kDefault),
    json::field("summary_model", &Settings::summary_model, json::kDefault),
    json::field("project_instruction_budget_chars", &Settings::project_instruction_budget_chars, json::kDefault),
    json::field("enable_project_instructions", &Settings::enable_project_instructions, json::kDefault),
    json::field("ondrelle_personal_prompt", &Settings::ondrelle_personal_prompt, json::kDefault) .also_read_as("nerivo_personal_prompt"),
    json::field("llm_read_timeout_secs", &Settings::llm_read_timeout_secs, json::kDefault),
    json::field("zir_timeout_secs", &Settings::zir_timeout_secs, json::kDefault),
    json::field("heartbeat_enabled", &Settings::heartbeat_enabled, json::kDefault),
    json::field("heartbeat_interval_mins", &Settings::heartbeat_interval_mins, json::kDefault),
    json::field("heartbeat_prompt", &Settings::heartbeat_prompt, json::kDefault),
    json::field("starter_kois_initialized", &Settings::starter_kois_initialized, json::kDefault),
    json::field("skill_evolution", &Settings::skill_evolution, json::kDefault),
    json::field("user_tool_configs", &Settings::user_tool_configs, json::kDefault),
    json::field("builtin_tool_enabled", &Settings::builtin_tool_enabled, json::kDefault),
    json::field("mcp_servers", &Settings::mcp_servers, json::kDefault),
    json::field("ssh_servers", &Settings::ssh_servers, json::kDefault),
    json::field("llm_providers", &Settings::llm_providers, json::kDefault),
    json::field("runtime_paths", &Settings::runtime_paths, json::kDefault),
    json::field("vision_enabled", &Settings::vision_enabled, json::kDefault),
    json::field("vision_use_main_llm", &Settings::vision_use_main_llm, json::kDefault),
    json::field("vision_provider", &Settings::vision_provider, json::kDefault),
    json::field("vision_model", &Settings::vision_model, json::kDefault),
    json::field("vision_api_key", &Settings::vision_api_key, json::kDefault),
    json::field("vision_base_url", &Settings::vision_base_url, json::kDefault),
    json::field("enable_streaming", &Settings::enable_streaming, json::kDefault),
    json::field("overlay_x", &Settings::overlay_x, json::kDefault),
    json::field("overlay_y", &Settings::overlay_y, json::kDefault),
    json::field("allow_multiple_instances", &Settings::allow_multiple_instances, json::kDefault))
// clang-format on

namespace {

// The one path from parsed JSON to a record. On success the record is moved out of the result
// rather than copied, since it holds 109 members including vectors and maps.
std::expected<Settings, std::string> read(const nlohmann::json& value) {
  auto r = json::from_value<Settings>(value);
  // The reader's error is turned into text with to_string and passed on whole, with no context
  // added, so the caller sees exactly the reader's message.
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

}  // namespace

// Hands the value to the reader unchanged. Whether an object, an array or something else is
// accepted is decided inside json::from_value, not here.
std::expected<Settings, std::string> settings_from_value(const nlohmann::json& value) {
  return read(value);
}

// Works exactly as settings_from_value does. It does not check that the value is an object first,
// so any shape it is given is treated as settings_from_value would treat it.
std::expected<Settings, std::string> deserialize_settings_map(const nlohmann::json& object) {
  return read(object);
}

std::expected<Settings, std::string> deserialize_settings_seq(const nlohmann::json& array) {
  // Non-arrays and arrays of at most 109 elements go to the reader unchanged; only a longer array
  // is cut. For example, 109 elements are read whole, while 112 elements are copied into a new
  // array of elements 0 to 108, and the last three are neither read nor checked.
  if (!array.is_array() || array.size() <= kSettingsMemberCount) return read(array);
  // The head is a new array built from the iterator range, so the caller's array is not modified.
  // begin() + kSettingsMemberCount stays in range because the line above already established that
  // the size is larger.
  nlohmann::json head(array.begin(), array.begin() + kSettingsMemberCount);
  // The head is read exactly as an array of 109 elements would be, so positions 0 to 108 map to
  // the same members whether or not the input was cut.
  return read(head);
}

// Searches the same schema list the readers use, so the returned index is the field's place in
// that list. The alternate read key of ondrelle_personal_prompt resolves to that field's index.
std::optional<size_t> identify_settings_key(std::string_view key) {
  return json::field_index(VV_JSON_SCHEMA_OF(Settings), key);
}

// Ties kSettingsMemberCount to the schema at compile time. Adding or removing a json::field
// without changing the constant, or the reverse, stops the build; deserialize_settings_seq cuts
// arrays at that constant and identify_settings_key's indices must fall below it. Members left out
// of the list, such as settings_path, are not counted.
static_assert(std::tuple_size_v<decltype(VV_JSON_SCHEMA_OF(Settings).fields)> ==
              kSettingsMemberCount);

}  // namespace vv::store
