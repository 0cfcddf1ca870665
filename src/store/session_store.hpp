// Store operations on chat sessions, messages, session artifacts and the phone's desktop
// turns, and the row layouts of the session tables. Every write of `sessions`, `messages`,
// `session_artifacts`, `turn_execution_events` and `mobile_desktop_turns` is a store function
// (here, in token_usage_store.hpp and in stale_state_store.hpp).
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

#include "store/column_rules.hpp"
#include "store/session_records.hpp"
#include "store/sqlite.hpp"

namespace vv {
class EventSink;
}

namespace vv::store {

// The tables' column lists: each writes its select list and reads its rows.
inline constexpr auto kSessionLayout = row_layout<ChatSession>(
    column("id", &ChatSession::id, rule::text),
    column("title", &ChatSession::title, rule::optional_text),
    column("status", &ChatSession::status, rule::text),
    column("COALESCE(source, 'chat')", &ChatSession::source, rule::text),
    column("created_at", &ChatSession::created_at, rule::timestamp),
    column("updated_at", &ChatSession::updated_at, rule::timestamp),
    column("message_count", &ChatSession::message_count, rule::integer),
    column("COALESCE(rolling_summary, '')", &ChatSession::rolling_summary, rule::text),
    column("COALESCE(rolling_summary_version, 0)", &ChatSession::rolling_summary_version,
           rule::integer),
    column("COALESCE(total_input_tokens, 0)", &ChatSession::total_input_tokens, rule::integer),
    column("COALESCE(total_output_tokens, 0)", &ChatSession::total_output_tokens, rule::integer),
    column("last_compacted_at", &ChatSession::last_compacted_at, rule::optional_timestamp),
    column("workspace_root", &ChatSession::workspace_root, rule::lenient_optional_text),
    column("pinned_at", &ChatSession::pinned_at, rule::lenient_optional_timestamp),
    column("archived_at", &ChatSession::archived_at, rule::lenient_optional_timestamp),
    column("pool_session_id", &ChatSession::pool_session_id, rule::lenient_optional_text),
    column("policy_mode", &ChatSession::policy_mode, rule::lenient_optional_text),
    column("allow_outside_workspace", &ChatSession::allow_outside_workspace,
           rule::lenient_optional_flag));

inline constexpr auto kMessageLayout = row_layout<ChatMessage>(
    column("id", &ChatMessage::id, rule::text),
    column("session_id", &ChatMessage::session_id, rule::text),
    column("role", &ChatMessage::role, rule::text),
    column("content", &ChatMessage::content, rule::text),
    column("created_at", &ChatMessage::created_at, rule::timestamp),
    column("tool_calls_json", &ChatMessage::tool_calls_json, rule::optional_text),
    column("tool_results_json", &ChatMessage::tool_results_json, rule::optional_text),
    column("turn_index", &ChatMessage::turn_index, rule::optional_integer),
    column("context_json", &ChatMessage::context_json, rule::optional_text));

inline constexpr auto kSessionArtifactLayout = row_layout<SessionArtifact>(
    column("id", &SessionArtifact::id, rule::text),
    column("session_id", &SessionArtifact::session_id, rule::text),
    column("name", &SessionArtifact::name, rule::text),
    column("artifact_type", &SessionArtifact::artifact_type, rule::text),
    column("uri", &SessionArtifact::uri, rule::optional_text),
    column("content_summary", &SessionArtifact::content_summary, rule::text),
    column("source_tool", &SessionArtifact::source_tool, rule::optional_text),
    column("tool_use_id", &SessionArtifact::tool_use_id, rule::optional_text),
    column("metadata_json", &SessionArtifact::metadata_json, rule::optional_text),
    column("created_at", &SessionArtifact::created_at, rule::timestamp));

// `payload` reads payload_json as JSON.
inline constexpr auto kTurnExecutionEventLayout = row_layout<TurnExecutionEvent>(
    column("id", &TurnExecutionEvent::id, rule::text),
    column("session_id", &TurnExecutionEvent::session_id, rule::text),
    column("turn_id", &TurnExecutionEvent::turn_id, rule::text),
    column("sequence", &TurnExecutionEvent::sequence, rule::integer),
    column("event_type", &TurnExecutionEvent::event_type, rule::text),
    column("payload_json", &TurnExecutionEvent::payload, rule::json_value),
    column("created_at", &TurnExecutionEvent::created_at, rule::timestamp));

// A last_compacted_at that is not a time reads as absent.
inline constexpr auto kSessionCountersLayout = row_layout<SessionCounters>(
    column("COALESCE(rolling_summary_version, 0)", &SessionCounters::rolling_summary_version,
           rule::integer),
    column("COALESCE(total_input_tokens, 0)", &SessionCounters::total_input_tokens, rule::integer),
    column("COALESCE(total_output_tokens, 0)", &SessionCounters::total_output_tokens,
           rule::integer),
    column("last_compacted_at", &SessionCounters::last_compacted_at,
           rule::lenient_optional_timestamp));

inline constexpr auto kMobileDesktopTurnLayout = row_layout<MobileDesktopTurn>(
    column("session_id", &MobileDesktopTurn::session_id, rule::text),
    column("turn_id", &MobileDesktopTurn::turn_id, rule::text),
    column("initiating_message_id", &MobileDesktopTurn::initiating_message_id, rule::text));

// Inserts an idle session unless the id exists (an existing row is left untouched), then
// reads it back. Fails with "Session '<id>' missing after ensure" when the row is gone.
[[nodiscard]] StoreResult<ChatSession> db_ensure_session(Connection& conn, std::string_view id,
                                                         std::string_view title,
                                                         std::string_view source);

// Sets status and updated_at; an unknown id changes nothing and is no error.
[[nodiscard]] StoreResult<void> db_set_session_status(Connection& conn, std::string_view id,
                                                      std::string_view status);

[[nodiscard]] StoreResult<std::optional<ChatSession>> db_get_session(Connection& conn,
                                                                     std::string_view id);

// The session's source (COALESCE(source, 'chat'), read as kSessionLayout reads it); absent
// when there is no row.
[[nodiscard]] StoreResult<std::optional<std::string>> db_session_source(Connection& conn,
                                                                        std::string_view id);

// The session's compaction counters; absent when there is no row.
[[nodiscard]] StoreResult<std::optional<SessionCounters>> db_session_counters(Connection& conn,
                                                                              std::string_view id);

// Inserts a new idle session with no messages (title NULL when absent), created and updated
// at `now`. Fails on an id that exists.
[[nodiscard]] StoreResult<void> db_insert_session(Connection& conn, std::string_view id,
                                                  const std::optional<std::string>& title,
                                                  std::string_view source, UtcTime now);

// Sets the title (stored exactly as given) and updated_at; an unknown id changes nothing and
// is no error.
[[nodiscard]] StoreResult<void> update_session_title(Connection& conn, std::string_view id,
                                                     std::string_view title);

// Sets the session's own workspace folder (NULL: the settings' folder applies) and
// updated_at; an unknown id changes nothing and is no error.
[[nodiscard]] StoreResult<void> db_set_session_workspace(
    Connection& conn, std::string_view id, const std::optional<std::string>& workspace_root);

// Deletes a session and everything kept for it: its checkpoints and audit lines, and by the
// foreign keys its messages, execution events, artifacts, plan snapshots, IM bindings and
// phone turns. Skill revisions keep their session id. One transaction: a failure leaves every
// row in place. An unknown id deletes nothing and is no error.
[[nodiscard]] StoreResult<void> db_delete_chat_session(Connection& conn, std::string_view id);

// Whether the session has an agent checkpoint whose status is "running".
[[nodiscard]] StoreResult<bool> db_has_running_checkpoint(Connection& conn,
                                                          std::string_view session_id);

// One page of the session list: never archived or "mobile_executor" sessions, "mobile" ones
// only with include_mobile; pinned first (newest pin first), then by updated_at, newest first.
[[nodiscard]] StoreResult<std::vector<ChatSession>> db_list_sessions_page(Connection& conn,
                                                                          int64_t limit,
                                                                          int64_t offset,
                                                                          bool include_mobile);

// Stores a message with a new UUID and no turn index, then raises the session's
// message_count and updated_at (same time text). No transaction: when the update fails the
// message stays stored and the error is returned. An unknown session fails the insert
// (foreign key) and writes nothing.
[[nodiscard]] StoreResult<ChatMessage> db_append_message(
    Connection& conn, std::string_view session_id, std::string_view role, std::string_view content,
    const std::optional<std::string>& tool_calls_json,
    const std::optional<std::string>& tool_results_json,
    const std::optional<std::string>& context_json);

// Sets the context JSON of one message of a session; another session's message, or an unknown
// id, changes nothing and is no error.
[[nodiscard]] StoreResult<void> db_set_message_context(Connection& conn,
                                                       std::string_view session_id,
                                                       std::string_view message_id,
                                                       std::string_view context_json);

// What became of a message a phone-shared session hands over with its relay number.
enum class SharedMessageImport { kStored, kAlreadyStored, kConflict };

// In one transaction (store/shared_message_store.hpp, `SharedMessageWriter::import`): a new
// message is stored and counted in the session's message count and updated_at; then the row
// with this id gets the relay's sequence and origin device when its session, role and content
// are the same and it has no other sequence (kAlreadyStored when the row was there before);
// otherwise kConflict, and nothing is written.
[[nodiscard]] StoreResult<SharedMessageImport> db_import_shared_message(
    Connection& conn, std::string_view session_id, std::string_view message_id,
    std::string_view role, std::string_view content, int64_t seq,
    std::string_view origin_device_id);

// Records a mirrored desktop turn; an existing row with the same turn id stays.
[[nodiscard]] StoreResult<void> db_insert_mobile_desktop_turn(
    Connection& conn, std::string_view session_id, std::string_view turn_id,
    std::string_view initiating_message_id);

// The desktop turns not completed yet, oldest first.
[[nodiscard]] StoreResult<std::vector<MobileDesktopTurn>> db_pending_mobile_desktop_turns(
    Connection& conn);

// An unknown turn id changes nothing and is no error.
[[nodiscard]] StoreResult<void> db_complete_mobile_desktop_turn(Connection& conn,
                                                                std::string_view turn_id);

// The newest `limit` messages of a session, returned oldest first. A message without
// server_seq counts as newer than every message with one; ties go by insertion order.
[[nodiscard]] StoreResult<std::vector<ChatMessage>> db_recent_messages(Connection& conn,
                                                                       std::string_view session_id,
                                                                       int64_t limit);

// The same, up to and with the message `through` of the session: later messages (those that
// wait to run after it) are left out. A message id the session lacks leaves nothing out.
[[nodiscard]] StoreResult<std::vector<ChatMessage>> db_recent_messages_through(
    Connection& conn, std::string_view session_id, std::string_view through, int64_t limit);

// One page of a session's messages counted from the newest end: `offset` messages skipped
// backwards from the newest, then the `limit` before them, returned oldest first.
[[nodiscard]] StoreResult<std::vector<ChatMessage>> db_messages_page(Connection& conn,
                                                                     std::string_view session_id,
                                                                     int64_t limit, int64_t offset);

// The newest `limit` execution events of a session by insertion, returned oldest first.
[[nodiscard]] StoreResult<std::vector<TurnExecutionEvent>> db_recent_execution_events(
    Connection& conn, std::string_view session_id, int64_t limit);

// Number of execution events stored for a runtime turn.
[[nodiscard]] StoreResult<int64_t> db_count_turn_execution_events(Connection& conn,
                                                                  std::string_view turn_id);

// Stores one execution event row with `payload_json` as given (the caller checked it).
[[nodiscard]] StoreResult<void> db_insert_turn_execution_event(Connection& conn,
                                                               const TurnExecutionEvent& event,
                                                               std::string_view payload_json);

// Stores one artifact row as given; absent optional values become NULL.
[[nodiscard]] StoreResult<void> db_insert_session_artifact(Connection& conn,
                                                           const SessionArtifact& artifact);

// Previews of the user messages of `messages` (oldest first), newest first, at most `count`:
// line feeds become blanks, and text over 180 Unicode scalar values is cut to 180 + "...".
std::vector<std::string> last_user_message_preview(std::vector<ChatMessage> messages, size_t count);

// A session's artifacts, newest inserted first.
[[nodiscard]] StoreResult<std::vector<SessionArtifact>> db_list_session_artifacts(
    Connection& conn, std::string_view session_id, int64_t limit);

// Tells every window that a session driven from outside the chat window finished its reply:
// event "im_session_done" with the session id as a JSON string. Call it after releasing the
// database lock. Returns the shell's emission error.
[[nodiscard]] std::expected<void, std::string> emit_im_session_done(EventSink& sink,
                                                                    std::string_view session_id);

}  // namespace vv::store
