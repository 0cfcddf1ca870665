// The one-shot repairs of every start, run by the setup hook in this order, each to its end:
// the skill sync, the removal of what unfinished collaboration trials left, the duplicate-Zir
// clean-up, the starter-Zir seed and the stale-state recovery. None fails the start: each logs or
// drops its own errors.
//
// They run on runtime tasks (the hook drives each with `block_on`) and take the locks of
// `AppState` one at a time, never two at once.
#pragma once

#include <filesystem>
#include <vector>

#include "async/task.hpp"
#include "platform/clock.hpp"
#include "skills/skill_catalogue.hpp"
#include "state/app_state.hpp"

namespace vv::app {

// The skills root under the data folder.
std::filesystem::path skills_root(const std::filesystem::path& data_folder);

// Makes the `skills` rows mirror the catalogue: upserts every named entry (icon "📦") and
// deletes rows named or with the id "unnamed". The caller holds the database lock.
void sync_skill_rows(store::Connection& conn, const std::vector<skills::Skill>& catalogue);

// The skill sync's file half: the quadrant folders, interrupted installs put back, flat skills
// moved, then the catalogue as it stands on disk (empty, logged, when it cannot be read). It
// needs no state, so the start runs it beside the database's opening.
std::vector<skills::Skill> load_startup_skills(const std::filesystem::path& data_folder);
// The skill sync's database half: the rows follow the catalogue.
[[nodiscard]] async::Task<void> startup_skill_sync(std::vector<skills::Skill> catalogue,
                                                   state::AppState state);
[[nodiscard]] async::Task<void> startup_trial_cleanup(state::AppState state);
[[nodiscard]] async::Task<void> startup_dedup_kois(state::AppState state);
[[nodiscard]] async::Task<void> seed_starter_kois(state::AppState state);
// Kois `busy`, todos `in_progress` and sessions `running` that no live run holds go back to
// `idle`, `todo` and `idle`, stamped with the clock's time.
[[nodiscard]] async::Task<void> startup_recovery(state::AppState state, platform::Clock& clock);

}  // namespace vv::app
