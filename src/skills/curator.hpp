// The skill curator: one pass over the skills the agent wrote for itself (snapshot, stale
// marking, archiving, an optional model-proposed merge and patch step, marker and report),
// the commands that run, show and roll it back, and the gate the background tasks call.
//
// One pass at a time in the process: a pass requested while another runs answers
// "curator pass already running" (the gate then simply does nothing). The pass takes the
// settings lock only to copy the skill-evolution settings and the main connection's lock per
// unit of work, never across the snapshot copy or the model's run. Time comes from the
// application's clock. File work runs on the blocking pool or inline under the connection's
// lock, as each step says.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/task.hpp"
#include "skills/skills_error.hpp"
#include "state/app_state.hpp"
#include "store/records/skill_records.hpp"
#include "util/json/error.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::skills {

inline constexpr std::string_view kCuratorTarget =
    "ondrelle_tormalind_lib::commands::chat::curator";

// One pass; the summary "curator complete: stale=.. archived=.. merged=.. patched=..
// dry_run=..", or the text of the failure that ended it (changes made before it stay).
[[nodiscard]] async::Task<std::expected<std::string, SkillsError>> run_curator(
    state::AppState state, bool dry_run);

// Runs a pass when the marker is older than the interval, no session is running and the last
// session activity is old enough; decides silently and reports nothing.
[[nodiscard]] async::Task<void> curator_maybe_run(state::AppState state);

// One merge of duplicate skills proposed by the curator's model.
struct CuratorMerge {
  std::string keep_skill_id;
  std::vector<std::string> merge_skill_ids;
  std::optional<std::string> pitfalls_append;

  bool operator==(const CuratorMerge&) const = default;
};
VV_JSON_RECORD(CuratorMerge);

// One text replacement in a skill's document proposed by the curator's model.
struct CuratorDriftPatch {
  std::string skill_id;
  std::string patch_old;
  std::string patch_new;

  bool operator==(const CuratorDriftPatch&) const = default;
};
VV_JSON_RECORD(CuratorDriftPatch);

// The curator model's whole answer.
struct CuratorLlmDecision {
  std::vector<CuratorMerge> merges;
  std::vector<CuratorDriftPatch> drift_patches;

  bool operator==(const CuratorLlmDecision&) const = default;
};
VV_JSON_RECORD(CuratorLlmDecision);

// Reads the decision out of a model's answer: the text from its first "{" (else its start)
// to just after its last "}" (else its end) must be one JSON value and white space.
[[nodiscard]] vv::json::Result<CuratorLlmDecision> curator_decision_from_answer(
    std::string_view answer);

struct CuratorStatus {
  std::optional<std::string> last_run_at;
  uint64_t agent_created_count = 0;
  uint64_t draft_count = 0;
  uint64_t learned_count = 0;
  uint64_t archived_count = 0;
  std::vector<store::SkillUsage> top_used;
  std::vector<store::SkillUsage> least_used;
};
VV_JSON_RECORD(CuratorStatus);

[[nodiscard]] async::Task<std::expected<std::string, SkillsError>> curator_run(
    std::shared_ptr<state::AppState> state, std::optional<bool> dry_run);

// Never fails: unreadable parts count as absent or empty.
[[nodiscard]] async::Task<std::expected<CuratorStatus, SkillsError>> curator_status(
    std::shared_ptr<state::AppState> state);

// Puts "installed", ".draft" and "learned" back from the newest snapshot: each is copied into
// a private staging folder first and swapped in (old folder kept as a backup until the new
// one is in place) under the connection's lock and the install lock, so a failure or a crash
// never leaves a folder half restored.
[[nodiscard]] async::Task<std::expected<void, SkillsError>> curator_rollback(
    std::shared_ptr<state::AppState> state);

}  // namespace vv::skills
