// A collaboration trial: three Kois of the trial's own work a fresh pool from a kickoff
// mention while the command watches the chat, until the project reaches a snapshot worth
// recording (or the time-out). The snapshot is posted into the pool; then the pool, its todos
// and the trial's Kois are removed unless TORMALIND_COLLAB_TRIAL_KEEP_ARTIFACTS is "1".
//
// The trial never touches a Zir the user made: it always creates its own three, under names no
// user mention resolves to (the role's name with the trial's mark), and removes them again on
// every way out (a failed set-up and a failed kickoff too). Until it has, the trial is recorded
// in app_meta, and the next start removes what an interrupted trial left.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "pool/pool_error.hpp"
#include "state/app_state.hpp"
#include "store/sqlite.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::pool {

struct TrialStep {
  std::string name;
  std::string zir_name;
  std::string task;
  bool success = false;
  std::string reply_preview;
  std::optional<std::string> reply_preview_key;     // always null
  std::optional<std::string> reply_preview_params;  // always null
  uint64_t duration_ms = 0;
};
VV_JSON_RECORD(TrialStep);

struct TrialErrorParams {
  std::string subject;
};
VV_JSON_RECORD(TrialErrorParams);

struct TrialResult {
  std::string phase = "setup";
  std::string pool_id;
  std::vector<std::string> zir_ids;
  std::vector<TrialStep> steps;
  bool completed = false;
  std::optional<std::string> error;
  std::optional<std::string> error_key;
  std::optional<TrialErrorParams> error_params;
};
VV_JSON_RECORD(TrialResult);

// Answers when the trial has ended. Fails with the scenario's parse text (nothing happens
// then) or with a store error of the set-up or the kickoff post.
[[nodiscard]] async::Task<std::expected<TrialResult, PoolError>> run_collaboration_trial(
    std::shared_ptr<state::AppState> state);

// Removes what trials left when the program ended in the middle of them: their pools (todos,
// chat, sessions) and their Kois. The caller holds the database lock. Answers the number of
// trials cleaned up; a failure leaves the rest for the next start.
[[nodiscard]] store::StoreResult<uint32_t> remove_unfinished_trials(store::Connection& conn);

}  // namespace vv::pool
