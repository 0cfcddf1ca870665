// The skill page's commands: listing, toggling, the catalogue scan, the sync from disk, the
// uninstall and the runtime verification.
//
// Each resolves the skills root afresh (`command_skills_root`), loads the folders without any
// lock and holds the main connection's lock only around its own statements.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "skills/skill_info.hpp"
#include "skills/skill_replies.hpp"
#include "skills/skills_error.hpp"
#include "state/app_state.hpp"

namespace vv::skills {

// Rows that have a folder on disk (row id == folder name), without "unnamed" rows.
[[nodiscard]] async::Task<std::expected<SkillListReply, SkillsError>> list_skills(
    std::shared_ptr<state::AppState> state);

// Sets `enabled` and emits "skills_changed" (also for an id without a row).
[[nodiscard]] async::Task<std::expected<void, SkillsError>> toggle_skill(
    std::shared_ptr<state::AppState> state, std::string skill_id, bool enabled);

[[nodiscard]] async::Task<std::expected<std::vector<SkillInfo>, SkillsError>> scan_skill_catalog(
    std::shared_ptr<state::AppState> state);

// `sanitize_folder_name` then full Unicode lower-casing.
std::string skill_name_key(std::string_view name);

// Registers every named skill on disk whose key is not a row id yet.
[[nodiscard]] async::Task<std::expected<SkillSyncReply, SkillsError>> sync_skills_from_disk(
    std::shared_ptr<state::AppState> state);

// Deletes the row of the name's key, then every folder in the root holding a skill of that
// name; nothing outside the root, and never the root itself.
[[nodiscard]] async::Task<std::expected<void, SkillsError>> uninstall_skill(
    std::shared_ptr<state::AppState> state, std::string skill_name);

[[nodiscard]] async::Task<std::expected<SkillRuntimeStatus, SkillsError>> verify_skill_runtime(
    std::shared_ptr<state::AppState> state, std::string id);

}  // namespace vv::skills
