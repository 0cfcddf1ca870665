// Fish sub-agent definition records as the definition files and the front end know them.
//
// Plain values with JSON forms declared in fish_records.cpp: every key is always written,
// texts are never null; readers skip keys that name no field and fill the defaults below.
// A definition without an `agent` block gets the empty block (no prompt, 0 iterations);
// an `agent` block that is present fills its own missing keys with the defaults of
// `FishAgentConfig`. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json/record_fwd.hpp"

namespace vv::store {

enum class FishSource { kBuiltin, kSkill, kUser };
VV_JSON_RECORD(FishSource);

// The system prompt of an `agent` block that names none.
inline constexpr std::string_view kDefaultFishSystemPrompt =
    "You are a helpful specialized assistant. If you need to send an IM notification, do not "
    "guess the binding_key: inspect configured and connected channel names with im_channel_list, "
    "connect enabled channels with im_channel_connect if needed, list candidate tokens for the "
    "desired channel with im_channel_binding_list, then call im_send_message.";

struct FishAgentConfig {
  std::string system_prompt{kDefaultFishSystemPrompt};
  uint32_t max_iterations = 30;
  std::string model;

  // The block of a definition that has no `agent` key at all.
  static FishAgentConfig empty() { return {"", 0, ""}; }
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
  std::string default_value;  // key `default`
  std::string placeholder;
  std::vector<FishSettingOption> options;
};
VV_JSON_RECORD(FishSettingDef);

struct FishDefinition {
  std::string id;
  std::string name;
  std::string description;
  std::string icon = "\xF0\x9F\x90\xA0";  // 🐠
  std::vector<std::string> tools;
  FishAgentConfig agent = FishAgentConfig::empty();
  std::vector<FishSettingDef> settings;
  bool builtin = false;
  FishSource source = FishSource::kBuiltin;
};
VV_JSON_RECORD(FishDefinition);

}  // namespace vv::store
