// The lifecycle commands of the agent's own skills: usage and revision lists, pin and lock
// flags, promoting or discarding a draft, restoring an archived skill.
//
// Each body holds the main connection's lock from its first read to its answer, the folder
// moves included, so folders and rows change together with respect to every other user of the
// connection (the curator, the installers). Moves are single renames inside the skills root;
// ids that name folders are checked as one plain component first. None emits an event.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "skills/skills_error.hpp"
#include "state/app_state.hpp"
#include "store/records/skill_records.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::skills {

struct SkillUsageList {
  std::vector<store::SkillUsage> usage;
};
VV_JSON_RECORD(SkillUsageList);

struct SkillRevisionList {
  std::vector<store::SkillRevision> revisions;
};
VV_JSON_RECORD(SkillRevisionList);

[[nodiscard]] async::Task<std::expected<SkillUsageList, SkillsError>> list_skill_usage(
    std::shared_ptr<state::AppState> state);

// Newest first, at most `limit` (1..100, default 30): the skill's when a skill id is given,
// else the session's, else none.
[[nodiscard]] async::Task<std::expected<SkillRevisionList, SkillsError>> list_skill_revisions(
    std::shared_ptr<state::AppState> state, std::optional<std::string> skill_id,
    std::optional<std::string> session_id, std::optional<int64_t> limit);

[[nodiscard]] async::Task<std::expected<void, SkillsError>> pin_skill(
    std::shared_ptr<state::AppState> state, std::string skill_id);
[[nodiscard]] async::Task<std::expected<void, SkillsError>> unpin_skill(
    std::shared_ptr<state::AppState> state, std::string skill_id);
[[nodiscard]] async::Task<std::expected<void, SkillsError>> lock_skill(
    std::shared_ptr<state::AppState> state, std::string skill_id);
[[nodiscard]] async::Task<std::expected<void, SkillsError>> unlock_skill(
    std::shared_ptr<state::AppState> state, std::string skill_id);

[[nodiscard]] async::Task<std::expected<void, SkillsError>> discard_draft_skill(
    std::shared_ptr<state::AppState> state, std::string skill_id);

// .draft/<id> to learned/<id>, lifecycle "learned" with the promotion time, usage "active".
[[nodiscard]] async::Task<std::expected<void, SkillsError>> promote_skill(
    std::shared_ptr<state::AppState> state, std::string skill_id);

// .archive/<id> back to learned/<id> (record said "learned") or .draft/<id>, usage "active".
[[nodiscard]] async::Task<std::expected<void, SkillsError>> restore_archived_skill(
    std::shared_ptr<state::AppState> state, std::string skill_id);

}  // namespace vv::skills
