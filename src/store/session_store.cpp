#include "store/session_store.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "store/column_rules.hpp"
#include "store/query.hpp"
#include "util/event_sink.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::store {
namespace {

constexpr auto kSessionLayout = row_layout<ChatSession>(
    column(&ChatSession::id, rule::text), column(&ChatSession::title, rule::optional_text),
    column(&ChatSession::status, rule::text), column(&ChatSession::source, rule::text),
    column(&ChatSession::created_at, rule::timestamp),
    column(&ChatSession::updated_at, rule::timestamp),
    column(&ChatSession::message_count, rule::integer),
    column(&ChatSession::rolling_summary, rule::text),
    column(&ChatSession::rolling_summary_version, rule::integer),
    column(&ChatSession::total_input_tokens, rule::integer),
    column(&ChatSession::total_output_tokens, rule::integer),
    column(&ChatSession::last_compacted_at, rule::optional_timestamp),
    column(&ChatSession::workspace_root, rule::lenient_optional_text),
    column(&ChatSession::pinned_at, rule::lenient_optional_timestamp),
    column(&ChatSession::archived_at, rule::lenient_optional_timestamp),
    column(&ChatSession::pool_session_id, rule::lenient_optional_text),
    column(&ChatSession::policy_mode, rule::lenient_optional_text),
    column(&ChatSession::allow_outside_workspace, rule::lenient_optional_flag));

constexpr auto kMessageLayout = row_layout<ChatMessage>(
    column(&ChatMessage::id, rule::text), column(&ChatMessage::session_id, rule::text),
    column(&ChatMessage::role, rule::text), column(&ChatMessage::content, rule::text),
    column(&ChatMessage::created_at, rule::timestamp),
    column(&ChatMessage::tool_calls_json, rule::optional_text),
    column(&ChatMessage::tool_results_json, rule::optional_text),
    column(&ChatMessage::turn_index, rule::optional_integer),
    column(&ChatMessage::context_json, rule::optional_text));

constexpr auto kArtifactLayout = row_layout<SessionArtifact>(
    column(&SessionArtifact::id, rule::text), column(&SessionArtifact::session_id, rule::text),
    column(&SessionArtifact::name, rule::text), column(&SessionArtifact::artifact_type, rule::text),
    column(&SessionArtifact::uri, rule::optional_text),
    column(&SessionArtifact::content_summary, rule::text),
    column(&SessionArtifact::source_tool, rule::optional_text),
    column(&SessionArtifact::tool_use_id, rule::optional_text),
    column(&SessionArtifact::metadata_json, rule::optional_text),
    column(&SessionArtifact::created_at, rule::timestamp));

constexpr auto kTurnEventLayout =
    row_layout<TurnExecutionEvent>(column(&TurnExecutionEvent::id, rule::text),
                                   column(&TurnExecutionEvent::session_id, rule::text),
                                   column(&TurnExecutionEvent::turn_id, rule::text),
                                   column(&TurnExecutionEvent::sequence, rule::integer),
                                   column(&TurnExecutionEvent::event_type, rule::text),
                                   column(&TurnExecutionEvent::payload, rule::json_value),
                                   column(&TurnExecutionEvent::created_at, rule::timestamp));

constexpr auto kMobileTurnLayout =
    row_layout<MobileDesktopTurn>(column(&MobileDesktopTurn::session_id, rule::text),
                                  column(&MobileDesktopTurn::turn_id, rule::text),
                                  column(&MobileDesktopTurn::initiating_message_id, rule::text));

constexpr size_t kPreviewScalars = 180;

}  // namespace

StoreResult<ChatSession> map_session_row(const Row& row) {
  return read_row(row, kSessionLayout);
}

StoreResult<ChatMessage> map_message_row(const Row& row) {
  return read_row(row, kMessageLayout);
}

StoreResult<SessionArtifact> map_session_artifact_row(const Row& row) {
  return read_row(row, kArtifactLayout);
}

StoreResult<TurnExecutionEvent> map_turn_execution_event_row(const Row& row) {
  return read_row(row, kTurnEventLayout);
}

StoreResult<MobileDesktopTurn> map_mobile_desktop_turn_row(const Row& row) {
  return read_row(row, kMobileTurnLayout);
}

StoreResult<ChatSession> db_ensure_session(Connection& conn, std::string_view id,
                                           std::string_view title, std::string_view source) {
  std::string now = db_time_text(utc_now());
  auto inserted = execute(conn,
                          "INSERT OR IGNORE INTO sessions (id, title, status, source, created_at, "
                          "updated_at, message_count) VALUES (?1, ?2, 'idle', ?3, ?4, ?4, 0)",
                          {id, title, source, now});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  auto session = db_get_session(conn, id);
  if (!session) return std::unexpected(std::move(session.error()));
  if (!*session) {
    return std::unexpected(
        StoreError::message(fmt::format("Session '{}' missing after ensure", id)));
  }
  return std::move(**session);
}

StoreResult<void> db_set_session_status(Connection& conn, std::string_view id,
                                        std::string_view status) {
  std::string now = db_time_text(utc_now());
  auto r = execute(conn, "UPDATE sessions SET status = ?1, updated_at = ?2 WHERE id = ?3",
                   {status, now, id});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

StoreResult<std::optional<ChatSession>> db_get_session(Connection& conn, std::string_view id) {
  std::string sql = fmt::format("{} FROM sessions WHERE id = ?1", kSessionColumns);
  return query_one(conn, sql, {id}, map_session_row);
}

StoreResult<std::vector<ChatSession>> db_list_sessions_page(Connection& conn, int64_t limit,
                                                            int64_t offset, bool include_mobile) {
  std::string sql = fmt::format(
      "{} FROM sessions WHERE archived_at IS NULL AND COALESCE(source, 'chat') != "
      "'mobile_executor' AND (?2 = 1 OR COALESCE(source, 'chat') != 'mobile') ORDER BY CASE WHEN "
      "pinned_at IS NOT NULL THEN 0 ELSE 1 END, COALESCE(pinned_at, updated_at) DESC, updated_at "
      "DESC LIMIT ?1 OFFSET ?3",
      kSessionColumns);
  return query_all(conn, sql, {limit, int32_t{include_mobile ? 1 : 0}, offset}, map_session_row);
}

StoreResult<ChatMessage> db_append_message(Connection& conn, std::string_view session_id,
                                           std::string_view role, std::string_view content,
                                           const std::optional<std::string>& tool_calls_json,
                                           const std::optional<std::string>& tool_results_json,
                                           const std::optional<std::string>& context_json) {
  UtcTime now = utc_now();
  std::string now_text = db_time_text(now);
  ChatMessage message{.id = new_uuid_v4(),
                      .session_id = std::string(session_id),
                      .role = std::string(role),
                      .content = std::string(content),
                      .created_at = now,
                      .tool_calls_json = tool_calls_json,
                      .tool_results_json = tool_results_json,
                      .turn_index = std::nullopt,
                      .context_json = context_json};
  auto inserted = execute(conn,
                          "INSERT INTO messages (id, session_id, role, content, created_at, "
                          "tool_calls_json, tool_results_json, turn_index, context_json) VALUES "
                          "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                          {message.id, session_id, role, content, now_text, tool_calls_json,
                           tool_results_json, nullptr, context_json});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  auto counted = execute(
      conn, "UPDATE sessions SET message_count = message_count + 1, updated_at = ?1 WHERE id = ?2",
      {now_text, session_id});
  if (!counted) return std::unexpected(std::move(counted.error()));
  return message;
}

StoreResult<std::vector<ChatMessage>> db_recent_messages(Connection& conn,
                                                         std::string_view session_id,
                                                         int64_t limit) {
  auto rows = query_all(conn,
                        "SELECT id, session_id, role, content, created_at, tool_calls_json, "
                        "tool_results_json, turn_index, context_json FROM messages WHERE "
                        "session_id = ?1 ORDER BY COALESCE(server_seq, 9223372036854775807) "
                        "DESC, rowid DESC LIMIT ?2",
                        {session_id, limit}, map_message_row);
  if (rows) std::reverse(rows->begin(), rows->end());
  return rows;
}

std::vector<std::string> last_user_message_preview(std::vector<ChatMessage> messages,
                                                   size_t count) {
  std::vector<std::string> previews;
  for (auto it = messages.rbegin(); it != messages.rend() && previews.size() < count; ++it) {
    if (it->role != "user") continue;
    std::string text = std::move(it->content);
    std::replace(text.begin(), text.end(), '\n', ' ');
    if (auto head = utf8::take_scalars(text, kPreviewScalars); head.size() < text.size()) {
      text.resize(head.size());
      text += "...";
    }
    previews.push_back(std::move(text));
  }
  return previews;
}

StoreResult<std::vector<SessionArtifact>> db_list_session_artifacts(Connection& conn,
                                                                    std::string_view session_id,
                                                                    int64_t limit) {
  return query_all(conn,
                   "SELECT id, session_id, name, artifact_type, uri, content_summary, "
                   "source_tool, tool_use_id, metadata_json, created_at FROM session_artifacts "
                   "WHERE session_id = ?1 ORDER BY rowid DESC LIMIT ?2",
                   {session_id, limit}, map_session_artifact_row);
}

std::expected<void, std::string> emit_im_session_done(EventSink& sink,
                                                      std::string_view session_id) {
  return sink.emit("im_session_done", nlohmann::json(std::string(session_id)));
}

}  // namespace vv::store
