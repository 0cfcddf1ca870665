// The answers of the skill commands, each declared once for the JSON record layer (keys in
// field order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json/record_fwd.hpp"

namespace vv::skills {

struct SkillCompatReport {
  bool compatible = true;
  std::vector<std::string> issues;
  std::vector<std::string> warnings;
};
VV_JSON_RECORD(SkillCompatReport);

// One row of `skills` as the skill page lists it; `config` stays the stored JSON text.
struct SkillListItem {
  std::string id;
  std::string name;
  std::string description;
  bool enabled = false;
  std::string icon;
  std::string config;
};
VV_JSON_RECORD(SkillListItem);

struct SkillListReply {
  std::vector<SkillListItem> skills;
  uint64_t total = 0;
};
VV_JSON_RECORD(SkillListReply);

struct SkillSyncReply {
  uint64_t synced = 0;
  uint64_t already_registered = 0;
  std::vector<std::string> errors;
};
VV_JSON_RECORD(SkillSyncReply);

struct SkillRuntimeStatus {
  std::string id;
  bool installed = false;
  bool enabled = false;
  bool dependencies_ready = false;
  std::string runtime_state;
  std::optional<std::string> repair_hint;
  std::vector<std::string> missing_dependencies;
};
VV_JSON_RECORD(SkillRuntimeStatus);

}  // namespace vv::skills
