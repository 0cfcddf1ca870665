// Stored records of the skills feature: the config document of a `skills` row, and the
// revision and usage-counter rows handed to the front end.
//
// Plain values; the JSON forms are declared once in skill_records.cpp. Writers append
// compact text in declared order (absent optionals as null, date-times as RFC 3339 with
// Z) and cannot fail; readers return the reader's error. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/json/record_fwd.hpp"
#include "util/time.hpp"

namespace vv::store {

// "installed", the lifecycle of a config that names none.
std::string default_skill_lifecycle();

// The document in the `config` column of a `skills` row. Its members start at the values
// a missing key takes.
struct SkillConfigMeta {
  std::string lifecycle = default_skill_lifecycle();  // "installed", "draft", "learned", "archived"
  bool locked = true;
  bool pinned = false;
  std::optional<std::string> source;
  std::optional<std::string> source_url;
  std::optional<std::string> installed_from_session_id;
  std::optional<std::string> promoted_at;

  bool operator==(const SkillConfigMeta&) const = default;
};
VV_JSON_RECORD(SkillConfigMeta);

// The value that stands in when a skill's row is missing or its config cannot be read:
// empty lifecycle, unpinned, no source, and locked, so that a config nobody can read
// never unlocks a skill.
SkillConfigMeta empty_skill_config_meta();

// The config of a row: its text read as a SkillConfigMeta, or the empty value when the
// row or its text is missing or the text does not read.
SkillConfigMeta skill_config_or_empty(const std::optional<std::string>& config_text);

// One recorded change of a skill.
struct SkillRevision {
  std::string id;
  std::string skill_id;
  std::optional<std::string> session_id;
  std::string origin;
  std::optional<std::string> diff_summary;
  std::optional<std::string> content_before_hash;
  std::optional<std::string> content_after_hash;
  UtcTime created_at{};

  bool operator==(const SkillRevision&) const = default;
};
VV_JSON_RECORD(SkillRevision);

// The usage counters of one skill.
struct SkillUsage {
  std::string skill_id;
  int64_t view_count = 0;
  int64_t use_count = 0;
  int64_t patch_count = 0;
  std::optional<UtcTime> last_used_at;
  std::optional<UtcTime> last_patched_at;
  std::string state;
  bool pinned = false;
  std::optional<std::string> created_by;

  bool operator==(const SkillUsage&) const = default;
};
VV_JSON_RECORD(SkillUsage);

}  // namespace vv::store
