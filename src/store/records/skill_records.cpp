/*
 * Reads a skill's optional JSON config text into SkillConfigMeta and binds the skill revision and
 * usage records to their keys. Every SkillConfigMeta key carries kDefault, so a config object that
 * lacks any key still reads. skill_config_or_empty falls back to a fixed empty meta when there is
 * no text or the text fails to read.
 */
#include "store/records/skill_records.hpp"

#include "util/json/entry.hpp"
#include "util/json/record.hpp"

namespace vv::store {

std::string default_skill_lifecycle() {
  return "installed";
}

// clang-format off
VV_JSON_SCHEMA(SkillConfigMeta, "SkillConfigMeta",
    json::field("lifecycle", &SkillConfigMeta::lifecycle, json::kDefault),
    json::field("locked", &SkillConfigMeta::locked, json::kDefault),
    json::field("pinned", &SkillConfigMeta::pinned, json::kDefault),
    json::field("source", &SkillConfigMeta::source, json::kDefault),
    json::field("source_url", &SkillConfigMeta::source_url, json::kDefault),
    json::field("installed_from_session_id", &SkillConfigMeta::installed_from_session_id, json::kDefault),
    json::field("promoted_at", &SkillConfigMeta::promoted_at, json::kDefault))

VV_JSON_SCHEMA(SkillRevision, "SkillRevision",
    json::field("id", &SkillRevision::id),
    json::field("skill_id", &SkillRevision::skill_id),
    json::field("session_id", &SkillRevision::session_id),
    json::field("origin", &SkillRevision::origin),
    json::field("diff_summary", &SkillRevision::diff_summary),
    json::field("content_before_hash", &SkillRevision::content_before_hash),
    json::field("content_after_hash", &SkillRevision::content_after_hash),
    json::field("created_at", &SkillRevision::created_at))

VV_JSON_SCHEMA(SkillUsage, "SkillUsage",
    json::field("skill_id", &SkillUsage::skill_id),
    json::field("view_count", &SkillUsage::view_count),
    json::field("use_count", &SkillUsage::use_count),
    json::field("patch_count", &SkillUsage::patch_count),
    json::field("last_used_at", &SkillUsage::last_used_at),
    json::field("last_patched_at", &SkillUsage::last_patched_at),
    json::field("state", &SkillUsage::state),
    json::field("pinned", &SkillUsage::pinned),
    json::field("created_by", &SkillUsage::created_by))
// clang-format on

SkillConfigMeta empty_skill_config_meta() {
  SkillConfigMeta v;
  // Cleared to empty rather than left at its default, so the fallback meta names no lifecycle at
  // all.
  v.lifecycle.clear();
  // The fallback is locked and unpinned whatever the member defaults are; the other fields keep
  // their defaults.
  v.locked = true;
  v.pinned = false;
  return v;
}

SkillConfigMeta skill_config_or_empty(const std::optional<std::string>& config_text) {
  if (!config_text) return empty_skill_config_meta();
  // Any read error, such as malformed text or a value of the wrong type, is dropped here. The
  // caller gets the same empty meta as for missing text and cannot tell the two apart. Text "{}"
  // does read, with each key at its default rather than the cleared lifecycle.
  auto read = json::from_text<SkillConfigMeta>(*config_text);
  return read ? std::move(*read) : empty_skill_config_meta();
}

}  // namespace vv::store
