// The session commands: create, list, rename, re-root and delete chat sessions, and read a
// session's messages, execution history and artifacts.
//
// Bodies run as tasks on the runtime. Each holds the main database lock only while its own
// statements run and emits nothing (the front end reloads its lists). Failures are the store
// error's text or one of the fixed texts below. Unknown session ids are no failure: updates
// change nothing, `delete_session` answers null, readers answer empty lists.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "chat/chat_error.hpp"
#include "state/app_state.hpp"
#include "store/session_records.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::chat {

// The answer of `list_sessions`; `total` is the length of this page, not the number of all
// sessions.
struct SessionPage {
  std::vector<store::ChatSession> sessions;
  uint64_t total = 0;
};
VV_JSON_RECORD(SessionPage);

inline constexpr std::string_view kMobileSessionLocked = "手机会话需要登录对应账户";

// Whether the desktop is paired with a phone (a relay identity is set).
bool desktop_is_paired();

// A new idle session. `source` is kept exactly as given when it holds anything but white
// space, else "chat"; an absent title stays NULL. The answer is built in memory.
[[nodiscard]] async::Task<ChatResult<store::ChatSession>> create_session(
    std::shared_ptr<state::AppState> state, std::optional<std::string> title,
    std::optional<std::string> source);

// Pinned sessions first (newest pin first), then the newest updated. Archived and
// "mobile_executor" sessions never appear, "mobile" ones only while paired. Limit (default
// 20) and offset (default 0) go to the database unchanged.
[[nodiscard]] async::Task<ChatResult<SessionPage>> list_sessions(
    std::shared_ptr<state::AppState> state, std::optional<int64_t> limit,
    std::optional<int64_t> offset);

// Stores the title exactly as given; no relay request, also for a shared session.
[[nodiscard]] async::Task<ChatResult<void>> rename_session(std::shared_ptr<state::AppState> state,
                                                           std::string session_id,
                                                           std::string title);

// Absent: the session returns to the settings' workspace. Otherwise the text must be an
// absolute path of an existing folder, stored in canonical form; anything else is refused
// and the session keeps its folder.
[[nodiscard]] async::Task<ChatResult<void>> set_session_workspace(
    std::shared_ptr<state::AppState> state, std::string session_id,
    std::optional<std::string> workspace_root);

// Removes the session and every local row kept for it in one transaction (skill revisions
// stay). A shared ("mobile") session must have an id the relay accepts, else "Invalid bridge
// identifier"; it is deleted on the relay first, and a failed relay request (its text) deletes
// nothing.
[[nodiscard]] async::Task<ChatResult<void>> delete_session(std::shared_ptr<state::AppState> state,
                                                           std::string session_id);

// A page of messages in message order, counted from the newest end: `offset` (default 0)
// messages skipped backwards, then `limit` (default 100). A "mobile" session while unpaired:
// kMobileSessionLocked.
[[nodiscard]] async::Task<ChatResult<std::vector<store::ChatMessage>>> get_messages(
    std::shared_ptr<state::AppState> state, std::string session_id, std::optional<int64_t> limit,
    std::optional<int64_t> offset);

// The newest events by insertion (limit default 500, kept within 1..500), oldest first.
[[nodiscard]] async::Task<ChatResult<std::vector<store::TurnExecutionEvent>>>
get_turn_execution_history(std::shared_ptr<state::AppState> state, std::string session_id,
                           std::optional<int64_t> limit);

// The newest artifacts first (limit default 100, kept within 1..1000).
[[nodiscard]] async::Task<ChatResult<std::vector<store::SessionArtifact>>> list_session_artifacts(
    std::shared_ptr<state::AppState> state, std::string session_id, std::optional<int64_t> limit);

}  // namespace vv::chat
