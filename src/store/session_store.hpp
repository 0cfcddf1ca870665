// Store operations on chat sessions, messages and session artifacts, and the row mappers of
// the session tables.
//
// Every db_ function takes the main connection, which the caller has locked for the call
// (one hold of the lock for operations that must be consistent with each other). Each runs
// its statements without a transaction, never waits on anything but SQLite's busy timeout and
// never emits; a failure is a StoreError with SQLite's or the column reader's text. Times
// written are the current UTC time taken once per operation, as RFC 3339 text (+00:00).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/session_records.hpp"
#include "store/sqlite.hpp"

namespace vv {
class EventSink;
}

namespace vv::store {

// The 18 columns both session reads select, in record order.
inline constexpr std::string_view kSessionColumns =
    "SELECT id, title, status, COALESCE(source, 'chat'), created_at, updated_at, message_count, "
    "COALESCE(rolling_summary, ''), COALESCE(rolling_summary_version, 0), "
    "COALESCE(total_input_tokens, 0), COALESCE(total_output_tokens, 0), last_compacted_at, "
    "workspace_root, pinned_at, archived_at, pool_session_id, policy_mode, "
    "allow_outside_workspace";

StoreResult<ChatSession> map_session_row(const Row& row);
// "SELECT id, session_id, role, content, created_at, tool_calls_json, tool_results_json,
// turn_index, context_json"
StoreResult<ChatMessage> map_message_row(const Row& row);
StoreResult<SessionArtifact> map_session_artifact_row(const Row& row);
// "id, session_id, turn_id, sequence, event_type, payload_json, created_at"
StoreResult<TurnExecutionEvent> map_turn_execution_event_row(const Row& row);
// "session_id,turn_id,initiating_message_id"
StoreResult<MobileDesktopTurn> map_mobile_desktop_turn_row(const Row& row);

// Inserts an idle session unless the id exists (an existing row is left untouched), then
// reads it back. Fails with "Session '<id>' missing after ensure" when the row is gone.
StoreResult<ChatSession> db_ensure_session(Connection& conn, std::string_view id,
                                           std::string_view title, std::string_view source);

// Sets status and updated_at; an unknown id changes nothing and is no error.
StoreResult<void> db_set_session_status(Connection& conn, std::string_view id,
                                        std::string_view status);

StoreResult<std::optional<ChatSession>> db_get_session(Connection& conn, std::string_view id);

// One page of the session list: never archived or "mobile_executor" sessions, "mobile" ones
// only with include_mobile; pinned first (newest pin first), then by updated_at, newest first.
StoreResult<std::vector<ChatSession>> db_list_sessions_page(Connection& conn, int64_t limit,
                                                            int64_t offset, bool include_mobile);

// Stores a message with a new UUID and no turn index, then raises the session's
// message_count and updated_at (same time text). No transaction: when the update fails the
// message stays stored and the error is returned. An unknown session fails the insert
// (foreign key) and writes nothing.
StoreResult<ChatMessage> db_append_message(Connection& conn, std::string_view session_id,
                                           std::string_view role, std::string_view content,
                                           const std::optional<std::string>& tool_calls_json,
                                           const std::optional<std::string>& tool_results_json,
                                           const std::optional<std::string>& context_json);

// The newest `limit` messages of a session, returned oldest first. A message without
// server_seq counts as newer than every message with one; ties go by insertion order.
StoreResult<std::vector<ChatMessage>> db_recent_messages(Connection& conn,
                                                         std::string_view session_id,
                                                         int64_t limit);

// Previews of the user messages of `messages` (oldest first), newest first, at most `count`:
// line feeds become blanks, and text over 180 Unicode scalar values is cut to 180 + "...".
std::vector<std::string> last_user_message_preview(std::vector<ChatMessage> messages, size_t count);

// A session's artifacts, newest inserted first.
StoreResult<std::vector<SessionArtifact>> db_list_session_artifacts(Connection& conn,
                                                                    std::string_view session_id,
                                                                    int64_t limit);

// Tells every window that a session driven from outside the chat window finished its reply:
// event "im_session_done" with the session id as a JSON string. Call it after releasing the
// database lock. Returns the shell's emission error.
std::expected<void, std::string> emit_im_session_done(EventSink& sink, std::string_view session_id);

}  // namespace vv::store
