// The records and maps nested in the settings: the skill-evolution block, the MCP, SSH
// and LLM-provider lists, and the two tool maps.
//
// Plain values owned by the `Settings` record that holds them. Their JSON form (keys,
// defaults, messages) is declared once in nested.cpp. Readers take a parsed JSON value
// and return the record or the reader's message; writers append compact text in
// declared order and cannot fail. Credentials (`api_key`, `password`, `private_key`) are
// plain text here: sealing them is the settings file's work. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "util/json/record_fwd.hpp"

namespace vv::store {

struct SkillEvolutionSettings {
  bool review_enabled = true;
  bool review_every_turn = true;
  uint32_t create_skill_min_tool_calls = 5;
  uint32_t umbrella_skill_interval_turns = 10;
  uint32_t curator_interval_hours = 168;
  uint32_t curator_min_idle_hours = 2;
  uint32_t stale_after_days = 30;
  uint32_t archive_after_days = 90;
  bool curator_llm_merge_enabled = true;

  bool operator==(const SkillEvolutionSettings&) const = default;
};
VV_JSON_RECORD(SkillEvolutionSettings);

struct McpServerConfig {
  std::string name;
  std::string transport;
  std::string command;
  std::vector<std::string> args;
  std::string url;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> headers;
  bool enabled = true;

  bool operator==(const McpServerConfig&) const = default;
};
VV_JSON_RECORD(McpServerConfig);

struct SshServerConfig {
  std::string id;
  std::string label;
  std::string host;
  uint16_t port = 22;
  std::string username;
  std::string password;     // credential
  std::string private_key;  // credential

  bool operator==(const SshServerConfig&) const = default;
};
VV_JSON_RECORD(SshServerConfig);

struct LlmProviderConfig {
  std::string id;
  std::string label;
  std::string provider;
  std::string model;
  std::vector<std::string> enabled_models;
  std::vector<std::string> available_models;
  std::string api_key;  // credential
  std::string base_url;
  uint32_t max_tokens = 0;

  bool operator==(const LlmProviderConfig&) const = default;
};
VV_JSON_RECORD(LlmProviderConfig);

// Configuration of each user tool, stored unchanged.
using UserToolConfigs = std::map<std::string, nlohmann::json>;
// On/off switch of each built-in tool.
using BuiltinToolEnabled = std::map<std::string, bool>;

template <class T>
using SettingsRead = std::expected<T, std::string>;

[[nodiscard]] SettingsRead<SkillEvolutionSettings> deserialize_skill_evolution_settings(
    const nlohmann::json& value);
[[nodiscard]] SettingsRead<std::vector<LlmProviderConfig>> deserialize_llm_provider_config(
    const nlohmann::json& value);
[[nodiscard]] SettingsRead<std::vector<SshServerConfig>> deserialize_ssh_server_config(
    const nlohmann::json& value);
[[nodiscard]] SettingsRead<std::vector<McpServerConfig>> deserialize_mcp_server_config(
    const nlohmann::json& value);
// One MCP server description (the `config` of a server test, one element of a save).
[[nodiscard]] SettingsRead<McpServerConfig> deserialize_mcp_server_config_json(
    const nlohmann::json& value);
[[nodiscard]] SettingsRead<UserToolConfigs> deserialize_user_tool_configs(
    const nlohmann::json& value);
[[nodiscard]] SettingsRead<BuiltinToolEnabled> deserialize_builtin_tool_enabled(
    const nlohmann::json& value);

}  // namespace vv::store
