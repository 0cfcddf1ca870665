// The front-end commands of the file journal and the look-ups they share.
//
// Each body runs in its own runtime task: it finds the session's workspace (the settings lock
// and the main database lock taken one after the other, never both), then does its journal
// work on the blocking pool and answers with a record or the journal's error text. Decisions
// on time use the application's clock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "file_journal/file_journal_error.hpp"
#include "file_journal/legacy.hpp"
#include "file_journal/review.hpp"
#include "state/app_state.hpp"

namespace vv::file_journal {

// The session's own workspace when its row has a non-blank one, else the settings' root.
[[nodiscard]] async::Task<JournalResult<std::string>> session_workspace(
    const state::AppState& state, std::string session_id);

// The canonical workspace both the session and the front end name, or WORKSPACE_MISMATCH.
[[nodiscard]] async::Task<JournalResult<std::string>> resolve_review_workspace(
    const state::AppState& state, std::string session_id, std::string workspace_root);

using StateRef = std::shared_ptr<state::AppState>;

[[nodiscard]] async::Task<JournalResult<JournalReview>> journal_review(
    StateRef state, std::string session_id, std::string workspace_root,
    std::optional<std::string> turn_key);
[[nodiscard]] async::Task<JournalResult<JournalDiff>> journal_diff(StateRef state,
                                                                   std::string session_id,
                                                                   std::string workspace_root,
                                                                   std::string turn_key,
                                                                   std::string path);
[[nodiscard]] async::Task<JournalResult<void>> journal_restore_file(
    StateRef state, std::string session_id, std::string workspace_root, std::string turn_key,
    std::string path, std::string expected_after_hash, bool confirmed);
[[nodiscard]] async::Task<JournalResult<std::vector<LegacySnapshot>>> journal_list_changes(
    StateRef state, std::string session_id);
[[nodiscard]] async::Task<JournalResult<std::vector<LegacySnapshot>>> journal_undo_last(
    StateRef state, std::string session_id);

}  // namespace vv::file_journal
