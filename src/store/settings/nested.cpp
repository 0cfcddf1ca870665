/*
 * Maps the nested settings records to JSON and offers one deserializer for each record or record
 * list. Each VV_JSON_SCHEMA ties a JSON key to a member. Keys marked json::kDefault take the
 * member's default when left out, and the unmarked ones must be present: an MCP server needs name
 * and transport, an SSH server needs id, host and username, and an LLM provider needs id, label,
 * provider and model. All nine skill-evolution keys are marked, so any of them may be left out.
 * Every public function goes through the shared read template, so all of them report failures the
 * same way.
 */
#include "store/settings/nested.hpp"

#include "util/json/entry.hpp"
#include "util/json/record.hpp"

namespace vv::store {

// clang-format off
VV_JSON_SCHEMA(SkillEvolutionSettings, "SkillEvolutionSettings",
    json::field("review_enabled", &SkillEvolutionSettings::review_enabled, json::kDefault),
    json::field("review_every_turn", &SkillEvolutionSettings::review_every_turn, json::kDefault),
    json::field("create_skill_min_tool_calls", &SkillEvolutionSettings::create_skill_min_tool_calls, json::kDefault),
    json::field("umbrella_skill_interval_turns", &SkillEvolutionSettings::umbrella_skill_interval_turns, json::kDefault),
    json::field("curator_interval_hours", &SkillEvolutionSettings::curator_interval_hours, json::kDefault),
    json::field("curator_min_idle_hours", &SkillEvolutionSettings::curator_min_idle_hours, json::kDefault),
    json::field("stale_after_days", &SkillEvolutionSettings::stale_after_days, json::kDefault),
    json::field("archive_after_days", &SkillEvolutionSettings::archive_after_days, json::kDefault),
    json::field("curator_llm_merge_enabled", &SkillEvolutionSettings::curator_llm_merge_enabled, json::kDefault))

VV_JSON_SCHEMA(McpServerConfig, "McpServerConfig",
    json::field("name", &McpServerConfig::name),
    json::field("transport", &McpServerConfig::transport),
    json::field("command", &McpServerConfig::command, json::kDefault),
    json::field("args", &McpServerConfig::args, json::kDefault),
    json::field("url", &McpServerConfig::url, json::kDefault),
    json::field("env", &McpServerConfig::env, json::kDefault),
    json::field("headers", &McpServerConfig::headers, json::kDefault),
    json::field("enabled", &McpServerConfig::enabled, json::kDefault))

VV_JSON_SCHEMA(SshServerConfig, "SshServerConfig",
    json::field("id", &SshServerConfig::id),
    json::field("label", &SshServerConfig::label, json::kDefault),
    json::field("host", &SshServerConfig::host),
    json::field("port", &SshServerConfig::port, json::kDefault),
    json::field("username", &SshServerConfig::username),
    json::field("password", &SshServerConfig::password, json::kDefault),
    json::field("private_key", &SshServerConfig::private_key, json::kDefault))

VV_JSON_SCHEMA(LlmProviderConfig, "LlmProviderConfig",
    json::field("id", &LlmProviderConfig::id),
    json::field("label", &LlmProviderConfig::label),
    json::field("provider", &LlmProviderConfig::provider),
    json::field("model", &LlmProviderConfig::model),
    json::field("enabled_models", &LlmProviderConfig::enabled_models, json::kDefault),
    json::field("available_models", &LlmProviderConfig::available_models, json::kDefault),
    json::field("api_key", &LlmProviderConfig::api_key, json::kDefault),
    json::field("base_url", &LlmProviderConfig::base_url, json::kDefault),
    json::field("max_tokens", &LlmProviderConfig::max_tokens, json::kDefault))
// clang-format on

namespace {

// Converts using the schemas declared above. json::from_value reports a structured error, which
// to_string flattens to text so that every deserializer returns the same SettingsRead error type.
// On success the parsed value is moved out of the result rather than copied.
template <class T>
SettingsRead<T> read(const nlohmann::json& value) {
  auto r = json::from_value<T>(value);
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

}  // namespace

// Reads a single object, not a list.
SettingsRead<SkillEvolutionSettings> deserialize_skill_evolution_settings(
    const nlohmann::json& value) {
  return read<SkillEvolutionSettings>(value);
}
// The list forms read each element with the element type's schema. A bad element fails the whole
// call, and no partial list is returned.
SettingsRead<std::vector<LlmProviderConfig>> deserialize_llm_provider_config(
    const nlohmann::json& value) {
  return read<std::vector<LlmProviderConfig>>(value);
}
SettingsRead<std::vector<SshServerConfig>> deserialize_ssh_server_config(
    const nlohmann::json& value) {
  return read<std::vector<SshServerConfig>>(value);
}
SettingsRead<std::vector<McpServerConfig>> deserialize_mcp_server_config(
    const nlohmann::json& value) {
  return read<std::vector<McpServerConfig>>(value);
}
// Uses the same schema as the list form above, but for a single server object.
SettingsRead<McpServerConfig> deserialize_mcp_server_config_json(const nlohmann::json& value) {
  return read<McpServerConfig>(value);
}
SettingsRead<UserToolConfigs> deserialize_user_tool_configs(const nlohmann::json& value) {
  return read<UserToolConfigs>(value);
}
SettingsRead<BuiltinToolEnabled> deserialize_builtin_tool_enabled(const nlohmann::json& value) {
  return read<BuiltinToolEnabled>(value);
}

}  // namespace vv::store
