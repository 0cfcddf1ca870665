// What the skill installers and the public catalogues report: an installed skill, one skill
// of the OpenAI curated catalogue and one plugin of the Claude plugin marketplace.
//
// Plain values; the JSON forms are declared once in skill_info.cpp. Writers append compact
// text in declared order (absent optionals as null) and cannot fail; readers return the
// reader's error. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json/record_fwd.hpp"

namespace vv::skills {

// An installed skill as an installer reports it.
struct SkillInfo {
  std::string name;
  std::string description;
  std::string version;
  std::string source;
  std::string path;
  std::optional<std::string> market_id;
  std::optional<std::string> market_version;
  std::vector<std::string> tools;
  std::vector<std::string> dependencies;
  std::vector<std::string> permissions;
  std::vector<std::string> platform;

  bool operator==(const SkillInfo&) const = default;
};
VV_JSON_RECORD(SkillInfo);

// One skill of the OpenAI curated catalogue.
struct OpenAiSkillEntry {
  std::string id;
  std::string name;
  std::string description;
  std::string dir_name;
};
VV_JSON_RECORD(OpenAiSkillEntry);

// One plugin of the Claude plugin marketplace.
struct ClaudePluginEntry {
  std::string id;
  std::string name;
  std::string description;
  std::string category;
  std::string author;
  std::string source_path;
  std::optional<std::string> homepage;
  uint64_t skill_count = 0;
};
VV_JSON_RECORD(ClaudePluginEntry);

}  // namespace vv::skills
