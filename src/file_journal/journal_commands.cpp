/*
 * Front-end journal commands. Each resolves the session's workspace and then hands a synchronous
 * journal step, with the application's clock, to the blocking pool. Review, diff and restore also
 * require that the workspace named by the front end canonicalises to the same path as the
 * session's, and that this path is valid UTF-8. Listing and undoing legacy changes use the session
 * workspace as stored. Database, path and pool failures all come back as JournalError values.
 */
#include "file_journal/journal_commands.hpp"

#include <exception>

#include "file_journal/path_safety.hpp"
#include "file_journal/restore.hpp"
#include "host/app_handle.hpp"
#include "platform/clock.hpp"
#include "store/session_store.hpp"
#include "util/utf8.hpp"

namespace vv::file_journal {
namespace fs = std::filesystem;

namespace {

// Uses the app handle's clock when the state has one, otherwise the process-wide system clock, so
// a state built without a handle still has a clock.
const platform::Clock& clock_of(const state::AppState& state) {
  if (state.app_handle != nullptr) return state.app_handle->clock();
  return *platform::system_clock();
}

// Runs a journal step on the blocking pool; a step that cannot complete gives its text.
template <class F>
auto on_blocking_pool(F step) -> async::Task<std::invoke_result_t<F&>> {
  // Only exceptions thrown out of run_blocking are caught here; errors the step returns pass
  // through unchanged inside its JournalResult.
  try {
    co_return co_await async::run_blocking(std::move(step));
  } catch (const std::exception& e) {
    co_return journal_fail(std::string("blocking task failed: ") + e.what());
  }
}

}  // namespace

async::Task<JournalResult<std::string>> session_workspace(const state::AppState& state,
                                                          std::string session_id) {
  // The settings lock and then the database lock, one after the other, never both.
  std::string fallback;
  {
    // The root is copied out and the settings lock released before the database lock is taken.
    auto settings = co_await state.settings->lock();
    fallback = settings->workspace_root;
  }
  std::optional<store::ChatSession> session;
  {
    auto conn = co_await state.db->lock();
    auto row = store::db_get_session(*conn, session_id);
    // A database failure becomes a kDatabase error. A session with no row is not an error; it
    // simply falls back to the settings root.
    if (!row) co_return std::unexpected(JournalError(row.error()));
    session = std::move(*row);
  }
  // A session workspace that is absent or only white space also falls back to the settings root;
  // otherwise the trimmed value is returned.
  if (session && session->workspace_root) {
    auto trimmed = utf8::trim_white_space(*session->workspace_root);
    if (!trimmed.empty()) co_return std::string(trimmed);
  }
  co_return fallback;
}

async::Task<JournalResult<std::string>> resolve_review_workspace(const state::AppState& state,
                                                                 std::string session_id,
                                                                 std::string workspace_root) {
  auto workspace = co_await session_workspace(state, std::move(session_id));
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));
  // Both sides are canonicalised, so one directory named through different spellings compares
  // equal; either canonicalisation failing returns its own error.
  auto session_path = canonical_path(fs::path(*workspace));
  if (!session_path) co_return std::unexpected(std::move(session_path.error()));
  auto requested = canonical_path(fs::path(workspace_root));
  if (!requested) co_return std::unexpected(std::move(requested.error()));
  if (*session_path != *requested) {
    co_return journal_fail(
        JournalErrorCode::kWorkspaceMismatch,
        "WORKSPACE_MISMATCH: session workspace changed; reopen file review in the current "
        "workspace");
  }
  // Checked on the canonical path after the comparison, since that string is what the journal
  // steps receive.
  if (!utf8::is_valid(session_path->native())) {
    co_return journal_fail(JournalErrorCode::kUnsupportedPath,
                           "UNSUPPORTED_PATH: non-UTF8 workspace");
  }
  co_return session_path->native();
}

async::Task<JournalResult<JournalReview>> journal_review(StateRef state, std::string session_id,
                                                         std::string workspace_root,
                                                         std::optional<std::string> turn_key) {
  auto workspace = co_await resolve_review_workspace(*state, session_id, workspace_root);
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));
  const platform::Clock& clock = clock_of(*state);
  // The lambda captures workspace, session_id, turn_key and clock by reference; the coroutine
  // frame keeps them alive while it awaits the step's result.
  co_return co_await on_blocking_pool(
      [&] { return build_journal_review(*workspace, session_id, turn_key, clock); });
}

async::Task<JournalResult<JournalDiff>> journal_diff(StateRef state, std::string session_id,
                                                     std::string workspace_root,
                                                     std::string turn_key, std::string path) {
  auto workspace = co_await resolve_review_workspace(*state, session_id, workspace_root);
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));
  const platform::Clock& clock = clock_of(*state);
  co_return co_await on_blocking_pool(
      [&] { return build_journal_diff(*workspace, session_id, turn_key, path, clock); });
}

async::Task<JournalResult<void>> journal_restore_file(StateRef state, std::string session_id,
                                                      std::string workspace_root,
                                                      std::string turn_key, std::string path,
                                                      std::string expected_after_hash,
                                                      bool confirmed) {
  auto workspace = co_await resolve_review_workspace(*state, session_id, workspace_root);
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));
  const platform::Clock& clock = clock_of(*state);
  // expected_after_hash and confirmed are passed to restore_journal_file as they are; any checks
  // on them happen there.
  co_return co_await on_blocking_pool([&] {
    return restore_journal_file(*workspace, session_id, turn_key, path, expected_after_hash,
                                confirmed, clock);
  });
}

async::Task<JournalResult<std::vector<LegacySnapshot>>> journal_list_changes(
    StateRef state, std::string session_id) {
  // Unlike review, diff and restore, this compares no front-end workspace; the stored session
  // workspace is used as it is.
  auto workspace = co_await session_workspace(*state, session_id);
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));
  const platform::Clock& clock = clock_of(*state);
  co_return co_await on_blocking_pool(
      [&] { return list_legacy_changes(*workspace, session_id, clock); });
}

async::Task<JournalResult<std::vector<LegacySnapshot>>> journal_undo_last(StateRef state,
                                                                          std::string session_id) {
  // Same workspace lookup as journal_list_changes, with no mismatch check; the undo step runs on
  // the blocking pool.
  auto workspace = co_await session_workspace(*state, session_id);
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));
  const platform::Clock& clock = clock_of(*state);
  co_return co_await on_blocking_pool(
      [&] { return undo_last_legacy_turn(*workspace, session_id, clock); });
}

}  // namespace vv::file_journal
