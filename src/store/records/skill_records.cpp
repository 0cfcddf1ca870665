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

VV_JSON_SCHEMA(CuratorMerge, "CuratorMerge",
    json::field("keep_skill_id", &CuratorMerge::keep_skill_id),
    json::field("merge_skill_ids", &CuratorMerge::merge_skill_ids, json::kDefault),
    json::field("pitfalls_append", &CuratorMerge::pitfalls_append))

VV_JSON_SCHEMA(CuratorDriftPatch, "CuratorDriftPatch",
    json::field("skill_id", &CuratorDriftPatch::skill_id),
    json::field("patch_old", &CuratorDriftPatch::patch_old),
    json::field("patch_new", &CuratorDriftPatch::patch_new))

VV_JSON_SCHEMA(CuratorLlmDecision, "CuratorLlmDecision",
    json::field("merges", &CuratorLlmDecision::merges, json::kDefault),
    json::field("drift_patches", &CuratorLlmDecision::drift_patches, json::kDefault))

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

VV_JSON_SCHEMA(SkillInfo, "SkillInfo",
    json::field("name", &SkillInfo::name),
    json::field("description", &SkillInfo::description),
    json::field("version", &SkillInfo::version),
    json::field("source", &SkillInfo::source),
    json::field("path", &SkillInfo::path),
    json::field("market_id", &SkillInfo::market_id),
    json::field("market_version", &SkillInfo::market_version),
    json::field("tools", &SkillInfo::tools),
    json::field("dependencies", &SkillInfo::dependencies),
    json::field("permissions", &SkillInfo::permissions),
    json::field("platform", &SkillInfo::platform))

VV_JSON_SCHEMA(OpenAiSkillEntry, "OpenAiSkillEntry",
    json::field("id", &OpenAiSkillEntry::id),
    json::field("name", &OpenAiSkillEntry::name),
    json::field("description", &OpenAiSkillEntry::description),
    json::field("dir_name", &OpenAiSkillEntry::dir_name))

VV_JSON_SCHEMA(ClaudePluginEntry, "ClaudePluginEntry",
    json::field("id", &ClaudePluginEntry::id),
    json::field("name", &ClaudePluginEntry::name),
    json::field("description", &ClaudePluginEntry::description),
    json::field("category", &ClaudePluginEntry::category),
    json::field("author", &ClaudePluginEntry::author),
    json::field("source_path", &ClaudePluginEntry::source_path),
    json::field("homepage", &ClaudePluginEntry::homepage),
    json::field("skill_count", &ClaudePluginEntry::skill_count))
// clang-format on

SkillConfigMeta empty_skill_config_meta() {
  SkillConfigMeta v;
  v.lifecycle.clear();
  v.locked = true;
  v.pinned = false;
  return v;
}

SkillConfigMeta skill_config_or_empty(const std::optional<std::string>& config_text) {
  if (!config_text) return empty_skill_config_meta();
  auto read = json::from_text<SkillConfigMeta>(*config_text);
  return read ? std::move(*read) : empty_skill_config_meta();
}

json::Result<CuratorLlmDecision> curator_decision_from_answer(std::string_view answer) {
  size_t first = answer.find('{');
  size_t last = answer.rfind('}');
  if (first != std::string_view::npos && last != std::string_view::npos && last < first) {
    return std::unexpected(json::custom_error("no JSON object in the answer"));
  }
  size_t begin = first == std::string_view::npos ? 0 : first;
  size_t end = last == std::string_view::npos ? answer.size() : last + 1;
  return json::from_text<CuratorLlmDecision>(answer.substr(begin, end - begin));
}

}  // namespace vv::store
