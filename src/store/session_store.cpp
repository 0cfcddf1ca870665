#include "store/session_store.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "store/query.hpp"
#include "util/event_sink.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::store {
namespace {

constexpr size_t kPreviewScalars = 180;

}  // namespace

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
  return query_one(conn, kSessionLayout, "FROM sessions WHERE id = ?1", {id});
}

StoreResult<std::vector<ChatSession>> db_list_sessions_page(Connection& conn, int64_t limit,
                                                            int64_t offset, bool include_mobile) {
  return query_all(
      conn, kSessionLayout,
      "FROM sessions WHERE archived_at IS NULL AND COALESCE(source, 'chat') != "
      "'mobile_executor' AND (?2 = 1 OR COALESCE(source, 'chat') != 'mobile') ORDER BY CASE WHEN "
      "pinned_at IS NOT NULL THEN 0 ELSE 1 END, COALESCE(pinned_at, updated_at) DESC, updated_at "
      "DESC LIMIT ?1 OFFSET ?3",
      {limit, int32_t{include_mobile ? 1 : 0}, offset});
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
  auto rows = query_all(conn, kMessageLayout,
                        "FROM messages WHERE session_id = ?1 ORDER BY COALESCE(server_seq, "
                        "9223372036854775807) DESC, rowid DESC LIMIT ?2",
                        {session_id, limit});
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
  return query_all(conn, kSessionArtifactLayout,
                   "FROM session_artifacts WHERE session_id = ?1 ORDER BY rowid DESC LIMIT ?2",
                   {session_id, limit});
}

std::expected<void, std::string> emit_im_session_done(EventSink& sink,
                                                      std::string_view session_id) {
  return sink.emit("im_session_done", nlohmann::json(std::string(session_id)));
}

}  // namespace vv::store
