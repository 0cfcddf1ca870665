/*
 * Reads and writes chat sessions, their messages, mobile-started desktop turns, turn execution
 * events and session artifacts through the shared execute, query_one and query_all helpers. Every
 * function works on the caller's Connection and passes any error back unchanged as a StoreResult
 * error. Writes that touch more than one row or table (appending a message, deleting a session,
 * importing a shared message) run inside with_transaction. Message reads order rows by server_seq,
 * treating a missing one as the largest value, then by rowid; they take the newest rows first and
 * return them oldest-first.
 */
#include "store/session_store.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "store/query.hpp"
#include "store/shared_message_store.hpp"
#include "util/event_sink.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::store {
namespace {

// The most Unicode scalars a preview keeps before "..." is appended.
constexpr size_t kPreviewScalars = 180;

}  // namespace

// INSERT OR IGNORE leaves an existing row untouched, so title and source apply only when the
// session is first created. The row is then read back, whether new or old.
StoreResult<ChatSession> db_ensure_session(Connection& conn, std::string_view id,
                                           std::string_view title, std::string_view source) {
  // The same text is bound to both created_at and updated_at through ?4.
  std::string now = db_time_text(utc_now());
  auto inserted = execute(conn,
                          "INSERT OR IGNORE INTO sessions (id, title, status, source, created_at, "
                          "updated_at, message_count) VALUES (?1, ?2, 'idle', ?3, ?4, ?4, 0)",
                          {id, title, source, now});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  auto session = db_get_session(conn, id);
  if (!session) return std::unexpected(std::move(session.error()));
  // A missing row right after the insert is reported as an error rather than as an empty result.
  if (!*session) {
    return std::unexpected(
        StoreError::message(fmt::format("Session '{}' missing after ensure", id)));
  }
  return std::move(**session);
}

// An unknown id matches no row, and nothing here checks how many rows changed.
StoreResult<void> db_set_session_status(Connection& conn, std::string_view id,
                                        std::string_view status) {
  std::string now = db_time_text(utc_now());
  auto r = execute(conn, "UPDATE sessions SET status = ?1, updated_at = ?2 WHERE id = ?3",
                   {status, now, id});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Returns nullopt when no session has this id.
StoreResult<std::optional<SessionCounters>> db_session_counters(Connection& conn,
                                                                std::string_view id) {
  return query_one(conn, kSessionCountersLayout, "FROM sessions WHERE id = ?1", {id});
}

StoreResult<std::optional<ChatSession>> db_get_session(Connection& conn, std::string_view id) {
  return query_one(conn, kSessionLayout, "FROM sessions WHERE id = ?1", {id});
}

// A NULL source reads as "chat"; nullopt means no session has this id.
StoreResult<std::optional<std::string>> db_session_source(Connection& conn, std::string_view id) {
  static constexpr auto kSourceLayout =
      row_layout<ChatSession>(column("COALESCE(source, 'chat')", &ChatSession::source, rule::text));
  // The text is built once: these reads run for every page a window shows.
  static const std::string kSql = kSourceLayout.select("FROM sessions WHERE id = ?1");
  auto session = query_one(conn, kSql, {id}, kSourceLayout);
  if (!session) return std::unexpected(std::move(session.error()));
  if (!*session) return std::nullopt;
  return std::move((*session)->source);
}

// Unlike db_ensure_session, this is a plain INSERT that does not skip an existing row. The
// caller's timestamp sets both created_at and updated_at.
StoreResult<void> db_insert_session(Connection& conn, std::string_view id,
                                    const std::optional<std::string>& title,
                                    std::string_view source, UtcTime now) {
  auto r = execute(conn,
                   "INSERT INTO sessions (id, title, status, source, created_at, updated_at, "
                   "message_count) VALUES (?1, ?2, 'idle', ?3, ?4, ?4, 0)",
                   {id, title, source, db_time_text(now)});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Also moves updated_at to now, which lifts the session in the page order.
StoreResult<void> update_session_title(Connection& conn, std::string_view id,
                                       std::string_view title) {
  auto r = execute(conn, "UPDATE sessions SET title = ?1, updated_at = ?2 WHERE id = ?3",
                   {title, db_time_text(utc_now()), id});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

StoreResult<void> db_set_session_workspace(Connection& conn, std::string_view id,
                                           const std::optional<std::string>& workspace_root) {
  auto r = execute(conn, "UPDATE sessions SET workspace_root = ?1, updated_at = ?2 WHERE id = ?3",
                   {workspace_root, db_time_text(utc_now()), id});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

StoreResult<void> db_delete_chat_session(Connection& conn, std::string_view id) {
  // Runs in the listed order, with the session row deleted last.
  static constexpr std::string_view kSteps[] = {
      "DELETE FROM agent_checkpoints WHERE session_id = ?1",
      "DELETE FROM audit_log WHERE session_id = ?1",
      "DELETE FROM sessions WHERE id = ?1",
  };
  return with_transaction(conn, [&]() -> StoreResult<void> {
    for (auto sql : kSteps) {
      // The first failing step ends the loop, and its error is handed back through
      // with_transaction.
      if (auto r = execute(conn, sql, {id}); !r) return std::unexpected(std::move(r.error()));
    }
    return {};
  });
}

// EXISTS yields 0 or 1. The result is true only for a nonzero value.
StoreResult<bool> db_has_running_checkpoint(Connection& conn, std::string_view session_id) {
  auto found = query_one(conn,
                         "SELECT EXISTS (SELECT 1 FROM agent_checkpoints WHERE session_id = ?1 "
                         "AND status = 'running')",
                         {session_id}, [](const Row& row) { return rule::integer.read(row, 0); });
  if (!found) return std::unexpected(std::move(found.error()));
  // An empty result counts as false.
  return *found && **found != 0;
}

// The ORDER BY is the one idx_sessions_page holds (schema_sql.hpp): change both together.
StoreResult<std::vector<ChatSession>> db_list_sessions_page(Connection& conn, int64_t limit,
                                                            int64_t offset, bool include_mobile) {
  // Pinned sessions come first, newest pin first; the rest follow by newest updated_at. Sessions
  // with source "mobile_executor" are never listed, and "mobile" ones only when ?2 is 1. The
  // placeholders are ?1 limit, ?2 flag and ?3 offset, matching the order of the bound values.
  static const std::string kSql = kSessionLayout.select(
      "FROM sessions WHERE archived_at IS NULL AND COALESCE(source, 'chat') != "
      "'mobile_executor' AND (?2 = 1 OR COALESCE(source, 'chat') != 'mobile') ORDER BY CASE WHEN "
      "pinned_at IS NOT NULL THEN 0 ELSE 1 END, COALESCE(pinned_at, updated_at) DESC, updated_at "
      "DESC LIMIT ?1 OFFSET ?3");
  // The flag is bound as 1 or 0 to satisfy the ?2 = 1 test.
  return query_all(conn, kSql, {limit, int32_t{include_mobile ? 1 : 0}, offset}, kSessionLayout);
}

StoreResult<ChatMessage> db_append_message(Connection& conn, std::string_view session_id,
                                           std::string_view role, std::string_view content,
                                           const std::optional<std::string>& tool_calls_json,
                                           const std::optional<std::string>& tool_results_json,
                                           const std::optional<std::string>& context_json) {
  // One timestamp serves the message's created_at and the session's updated_at.
  UtcTime now = utc_now();
  std::string now_text = db_time_text(now);
  // The returned message is built here rather than read back. It has a fresh random id and its
  // turn_index is always empty.
  ChatMessage message{.id = new_uuid_v4(),
                      .session_id = std::string(session_id),
                      .role = std::string(role),
                      .content = std::string(content),
                      .created_at = now,
                      .tool_calls_json = tool_calls_json,
                      .tool_results_json = tool_results_json,
                      .turn_index = std::nullopt,
                      .context_json = context_json};
  // The row and the session's count go in together or not at all.
  return with_transaction(conn, [&]() -> StoreResult<ChatMessage> {
    auto inserted = execute(conn,
                            "INSERT INTO messages (id, session_id, role, content, created_at, "
                            "tool_calls_json, tool_results_json, turn_index, context_json) VALUES "
                            "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                            {message.id, session_id, role, content, now_text, tool_calls_json,
                             tool_results_json, nullptr, context_json});
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    auto counted = execute(
        conn,
        "UPDATE sessions SET message_count = message_count + 1, updated_at = ?1 WHERE id = ?2",
        {now_text, session_id});
    if (!counted) return std::unexpected(std::move(counted.error()));
    return message;
  });
}

// The session id in the WHERE clause keeps a message id from another session from being changed.
StoreResult<void> db_set_message_context(Connection& conn, std::string_view session_id,
                                         std::string_view message_id,
                                         std::string_view context_json) {
  auto r = execute(conn, "UPDATE messages SET context_json = ?1 WHERE id = ?2 AND session_id = ?3",
                   {context_json, message_id, session_id});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

StoreResult<SharedMessageImport> db_import_shared_message(Connection& conn,
                                                          std::string_view session_id,
                                                          std::string_view message_id,
                                                          std::string_view role,
                                                          std::string_view content, int64_t seq,
                                                          std::string_view origin_device_id) {
  // The writer is prepared inside the transaction, so its import commits or fails as one unit.
  return with_transaction(conn, [&]() -> StoreResult<SharedMessageImport> {
    auto writer = SharedMessageWriter::prepare(conn);
    if (!writer) return std::unexpected(std::move(writer.error()));
    return writer->import(session_id, message_id, role, content, seq, origin_device_id);
  });
}

// With OR IGNORE, a row that conflicts with an existing one is skipped instead of raising an
// error.
StoreResult<void> db_insert_mobile_desktop_turn(Connection& conn, std::string_view session_id,
                                                std::string_view turn_id,
                                                std::string_view initiating_message_id) {
  auto r = execute(conn,
                   "INSERT OR IGNORE INTO mobile_desktop_turns (turn_id, session_id, "
                   "initiating_message_id, created_at) VALUES (?1, ?2, ?3, ?4)",
                   {turn_id, session_id, initiating_message_id, db_time_text(utc_now())});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Oldest first; rowid settles equal created_at values.
StoreResult<std::vector<MobileDesktopTurn>> db_pending_mobile_desktop_turns(Connection& conn) {
  return query_all(conn, kMobileDesktopTurnLayout,
                   "FROM mobile_desktop_turns WHERE completed = 0 ORDER BY created_at, rowid");
}

StoreResult<void> db_complete_mobile_desktop_turn(Connection& conn, std::string_view turn_id) {
  auto r =
      execute(conn, "UPDATE mobile_desktop_turns SET completed = 1 WHERE turn_id = ?1", {turn_id});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

StoreResult<std::vector<ChatMessage>> db_recent_messages(Connection& conn,
                                                         std::string_view session_id,
                                                         int64_t limit) {
  // COALESCE ranks messages without a server_seq above every sequenced one. For example, seqs 5, 7
  // and NULL in DESC order give NULL, 7, 5; LIMIT 2 keeps NULL and 7, and the reverse below yields
  // 7 then NULL.
  static const std::string kSql = kMessageLayout.select(
      "FROM messages WHERE session_id = ?1 ORDER BY COALESCE(server_seq, "
      "9223372036854775807) DESC, rowid DESC LIMIT ?2");
  auto rows = query_all(conn, kSql, {session_id, limit}, kMessageLayout);
  // The rows are reversed into oldest-first order. On error, rows is returned unchanged.
  if (rows) std::reverse(rows->begin(), rows->end());
  return rows;
}

StoreResult<std::vector<ChatMessage>> db_recent_messages_through(Connection& conn,
                                                                 std::string_view session_id,
                                                                 std::string_view through,
                                                                 int64_t limit) {
  // When message ?3 exists in this session, the row-value comparison keeps only rows at or before
  // it in (seq, rowid) order. When it does not exist, NOT EXISTS lets every row through, giving
  // the same result as db_recent_messages.
  static const std::string kSql = kMessageLayout.select(
      "FROM messages WHERE session_id = ?1 AND (NOT EXISTS (SELECT 1 FROM messages WHERE id = "
      "?3 AND session_id = ?1) OR (COALESCE(server_seq, 9223372036854775807), rowid) <= (SELECT "
      "COALESCE(server_seq, 9223372036854775807), rowid FROM messages WHERE id = ?3 AND "
      "session_id = ?1)) ORDER BY COALESCE(server_seq, 9223372036854775807) DESC, rowid DESC "
      "LIMIT ?2");
  auto rows = query_all(conn, kSql, {session_id, limit, through}, kMessageLayout);
  if (rows) std::reverse(rows->begin(), rows->end());
  return rows;
}

StoreResult<std::vector<ChatMessage>> db_messages_page(Connection& conn,
                                                       std::string_view session_id, int64_t limit,
                                                       int64_t offset) {
  // The inner query picks the page, with offset counted from the newest message. The outer query
  // puts that page back into oldest-first order. server_seq and rowid are selected inside so the
  // outer ORDER BY can use them.
  static const std::string kSql = [] {
    const std::string columns(kMessageLayout.select_list());
    return "SELECT " + columns + " FROM ( SELECT " + columns +
           ", server_seq, rowid FROM messages WHERE session_id = ?1 ORDER BY "
           "COALESCE(server_seq, 9223372036854775807) DESC, rowid DESC LIMIT ?2 "
           "OFFSET ?3 ) ORDER BY COALESCE(server_seq, 9223372036854775807), rowid ASC";
  }();
  return query_all(conn, kSql, {session_id, limit, offset}, kMessageLayout);
}

StoreResult<std::vector<TurnExecutionEvent>> db_recent_execution_events(Connection& conn,
                                                                        std::string_view session_id,
                                                                        int64_t limit) {
  // Built on every call. Inside, rowid is aliased as event_order so the outer query can sort the
  // newest limit rows in ascending order.
  const std::string columns(kTurnExecutionEventLayout.select_list());
  return query_all(conn,
                   "SELECT " + columns + " FROM ( SELECT rowid AS event_order, " + columns +
                       " FROM turn_execution_events WHERE session_id = ?1 ORDER BY rowid DESC "
                       "LIMIT ?2 ) ORDER BY event_order ASC",
                   {session_id, limit}, kTurnExecutionEventLayout);
}

StoreResult<int64_t> db_count_turn_execution_events(Connection& conn, std::string_view turn_id) {
  auto n =
      query_one(conn, "SELECT COUNT(*) FROM turn_execution_events WHERE turn_id = ?1", {turn_id},
                [](const Row& row) -> StoreResult<int64_t> { return row.int64(0); });
  if (!n) return std::unexpected(std::move(n.error()));
  return n->value_or(0);
}

// The payload is stored from payload_json, not from event.payload.
StoreResult<void> db_insert_turn_execution_event(Connection& conn, const TurnExecutionEvent& event,
                                                 std::string_view payload_json) {
  auto r = execute(conn,
                   "INSERT INTO turn_execution_events (id, session_id, turn_id, sequence, "
                   "event_type, payload_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                   {event.id, event.session_id, event.turn_id, event.sequence, event.event_type,
                    payload_json, db_time_text(event.created_at)});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

StoreResult<void> db_insert_session_artifact(Connection& conn, const SessionArtifact& a) {
  auto r = execute(conn,
                   "INSERT INTO session_artifacts (id, session_id, name, artifact_type, uri, "
                   "content_summary, source_tool, tool_use_id, metadata_json, created_at) VALUES "
                   "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                   {a.id, a.session_id, a.name, a.artifact_type, a.uri, a.content_summary,
                    a.source_tool, a.tool_use_id, a.metadata_json, db_time_text(a.created_at)});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Walks messages from last to first, keeping only those with role "user" until count previews are
// collected, so the result is newest first and a count of 0 gives an empty list. Messages are
// taken by value so each content can be moved out.
std::vector<std::string> last_user_message_preview(std::vector<ChatMessage> messages,
                                                   size_t count) {
  std::vector<std::string> previews;
  for (auto it = messages.rbegin(); it != messages.rend() && previews.size() < count; ++it) {
    if (it->role != "user") continue;
    std::string text = std::move(it->content);
    // Only '\n' is replaced; other control characters stay as they are.
    std::replace(text.begin(), text.end(), '\n', ' ');
    // take_scalars returns a prefix, and a shorter byte size means the text was cut. A 200-scalar
    // text keeps its first 180 scalars plus "...".
    if (auto head = utf8::take_scalars(text, kPreviewScalars); head.size() < text.size()) {
      text.resize(head.size());
      text += "...";
    }
    previews.push_back(std::move(text));
  }
  return previews;
}

// Newest first by rowid, at most limit rows.
StoreResult<std::vector<SessionArtifact>> db_list_session_artifacts(Connection& conn,
                                                                    std::string_view session_id,
                                                                    int64_t limit) {
  return query_all(conn, kSessionArtifactLayout,
                   "FROM session_artifacts WHERE session_id = ?1 ORDER BY rowid DESC LIMIT ?2",
                   {session_id, limit});
}

// Emits "im_session_done" with the session id as a JSON string payload, and returns the sink's
// error text unchanged.
std::expected<void, std::string> emit_im_session_done(EventSink& sink,
                                                      std::string_view session_id) {
  return sink.emit("im_session_done", nlohmann::json(std::string(session_id)));
}

}  // namespace vv::store
