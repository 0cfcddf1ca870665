// Fish: specialised sub-agent definitions of the Nerivo persona, and the reader of the
// FISH.toml file a user writes for one.
//
// The records are plain values; their JSON form (VV_JSON_RECORD) is written only, keys in
// declaration order, every key always present. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "fish/fish_error.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::fish {

inline constexpr std::string_view kFishTarget = "ondrelle_tormalind_lib::fish";

// The prompt an `agent` table without `system_prompt` gets.
inline constexpr std::string_view kDefaultFishSystemPrompt =
    "You are a helpful specialized assistant. If you need to send an IM notification, do not "
    "guess the binding_key: inspect configured and connected channel names with "
    "im_channel_list, connect enabled channels with im_channel_connect if needed, list "
    "candidate tokens for the desired channel with im_channel_binding_list, then call "
    "im_send_message.";
inline constexpr uint32_t kDefaultFishMaxIterations = 30;

enum class FishSource { kBuiltin, kSkill, kUser };
VV_JSON_RECORD(FishSource);

struct FishAgentConfig {
  std::string system_prompt;
  uint32_t max_iterations = 0;
  std::string model;  // empty: no model chosen
};
VV_JSON_RECORD(FishAgentConfig);

struct FishSettingOption {
  std::string value;
  std::string label;
};
VV_JSON_RECORD(FishSettingOption);

struct FishSettingDef {
  std::string key;
  std::string label;
  std::string setting_type = "text";
  std::string default_value;  // JSON and TOML key "default"
  std::string placeholder;
  std::vector<FishSettingOption> options;
};
VV_JSON_RECORD(FishSettingDef);

struct FishDefinition {
  std::string id;
  std::string name;
  std::string description;
  std::string icon = "\U0001F420";
  std::vector<std::string> tools;
  FishAgentConfig agent;  // a definition without an agent table: empty prompt, 0, no model
  std::vector<FishSettingDef> settings;
  bool builtin = false;
  FishSource source = FishSource::kBuiltin;
};
VV_JSON_RECORD(FishDefinition);

// Reads one FISH.toml. Unknown keys are skipped at every level; a syntax error, a value of the
// wrong type or range, or a missing required key (id, name, description; key and label of a
// setting; value and label of an option) fails with the reader's message (kInvalid). Logs
// nothing.
[[nodiscard]] std::expected<FishDefinition, FishError> parse_fish_definition(std::string_view text);

}  // namespace vv::fish
