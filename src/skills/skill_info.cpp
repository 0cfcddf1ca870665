#include "skills/skill_info.hpp"

#include "util/json/entry.hpp"
#include "util/json/record.hpp"

namespace vv::skills {

// clang-format off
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

}  // namespace vv::skills
