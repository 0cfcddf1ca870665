#include "skills/skill_replies.hpp"

#include "util/json/record.hpp"

namespace vv::skills {

// clang-format off
VV_JSON_SCHEMA(SkillCompatReport, "SkillCompatReport",
    json::field("compatible", &SkillCompatReport::compatible),
    json::field("issues", &SkillCompatReport::issues),
    json::field("warnings", &SkillCompatReport::warnings))

VV_JSON_SCHEMA(SkillListItem, "SkillListItem",
    json::field("id", &SkillListItem::id),
    json::field("name", &SkillListItem::name),
    json::field("description", &SkillListItem::description),
    json::field("enabled", &SkillListItem::enabled),
    json::field("icon", &SkillListItem::icon),
    json::field("config", &SkillListItem::config))

VV_JSON_SCHEMA(SkillListReply, "SkillListReply",
    json::field("skills", &SkillListReply::skills),
    json::field("total", &SkillListReply::total))

VV_JSON_SCHEMA(SkillSyncReply, "SkillSyncReply",
    json::field("synced", &SkillSyncReply::synced),
    json::field("already_registered", &SkillSyncReply::already_registered),
    json::field("errors", &SkillSyncReply::errors))

VV_JSON_SCHEMA(SkillRuntimeStatus, "SkillRuntimeStatus",
    json::field("id", &SkillRuntimeStatus::id),
    json::field("installed", &SkillRuntimeStatus::installed),
    json::field("enabled", &SkillRuntimeStatus::enabled),
    json::field("dependenciesReady", &SkillRuntimeStatus::dependencies_ready),
    json::field("runtimeState", &SkillRuntimeStatus::runtime_state),
    json::field("repairHint", &SkillRuntimeStatus::repair_hint),
    json::field("missingDependencies", &SkillRuntimeStatus::missing_dependencies))
// clang-format on

}  // namespace vv::skills
