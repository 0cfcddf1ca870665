/*
 * Stores and announces per-turn execution records. persist_execution_event turns a payload into
 * bounded JSON text and checks sequence, size, validity and the per-turn count under the database
 * lock. It then inserts the row and advances the caller's sequence counter only on success; any
 * failure is logged instead of returned. insert_session_artifact validates an artifact and stores
 * it against an existing session, and emit_session_artifact sends it on a per-session event name.
 */
#include "chat/execution_events.hpp"

#include "store/records/chat_row_json.hpp"
#include "store/session_store.hpp"
#include "util/event_sink.hpp"
#include "util/json/record.hpp"
#include "util/json/writer.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::chat {
namespace {

// Yields JSON null when the payload is not an object or lacks the key, so the stub can be built
// from any payload.
nlohmann::json member_or_null(const nlohmann::json& payload, const char* key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nlohmann::json(nullptr) : *it;
}

// The first refusal of a row about to be stored, under the database lock.
ChatResult<void> check_row(store::Connection& conn, std::string_view turn_id,
                           std::string_view payload_text, int64_t sequence) {
  if (sequence < 1) return chat_fail("execution event sequence must be positive");
  if (payload_text.size() > kMaxExecutionPayloadBytes) {
    return chat_fail("execution event payload exceeds 16 KiB");
  }
  if (!nlohmann::json::accept(payload_text)) {
    return chat_fail("execution event payload must be valid JSON");
  }
  // The count query runs only after the sequence, size and JSON checks have passed.
  auto stored = store::db_count_turn_execution_events(conn, turn_id);
  if (!stored) return std::unexpected(ChatError(stored.error()));
  // A turn that already holds kMaxExecutionEventsPerTurn rows refuses every further event.
  if (*stored >= kMaxExecutionEventsPerTurn) {
    return chat_fail("execution event limit reached for turn");
  }
  return {};
}

}  // namespace

std::string execution_payload_text(std::string_view event_type, const nlohmann::json& payload) {
  std::string text = json::dump(payload);
  // Payloads within the limit are stored as their full dump; larger ones are replaced by a small
  // stub that keeps id, is_error and name, is marked truncated and is tagged with the event type.
  if (text.size() <= kMaxExecutionPayloadBytes) return text;
  // Members in byte order, as every stored payload.
  nlohmann::json stub = {{"id", member_or_null(payload, "id")},
                         {"is_error", member_or_null(payload, "is_error")},
                         {"name", member_or_null(payload, "name")},
                         {"truncated", true},
                         {"type", std::string(event_type)}};
  return json::dump(stub);
}

async::Task<void> persist_execution_event(store::MainConnection& db, std::string session_id,
                                          std::string turn_id, std::string event_type,
                                          nlohmann::json payload, int64_t& sequence) {
  const std::string text = execution_payload_text(event_type, payload);
  ChatResult<void> stored;
  {
    auto conn = co_await db.lock();
    // Checking and inserting under one lock hold keeps the count check and the insert together
    // with respect to other users of this lock.
    stored = check_row(*conn, turn_id, text, sequence);
    if (stored) {
      // The row's payload member stays null; the checked text is passed to the insert separately.
      store::TurnExecutionEvent row{.id = new_uuid_v4(),
                                    .session_id = session_id,
                                    .turn_id = turn_id,
                                    .sequence = sequence,
                                    .event_type = event_type,
                                    .payload = nullptr,
                                    .created_at = utc_now()};
      if (auto r = store::db_insert_turn_execution_event(*conn, row, text); !r) {
        stored = std::unexpected(ChatError(r.error()));
      }
    }
  }
  if (stored) {
    // The counter moves only after a stored row, so a refused event leaves its number for the next
    // one.
    ++sequence;
    co_return;
  }
  // Failures end here as a warning, so the caller cannot tell a stored event from a dropped one.
  log::warn(kChatServiceTarget, "Failed to persist Codex execution event",
            {{"error", stored.error().text()},
             {"session_id", session_id},
             {"turn_id", turn_id},
             {"event_type", event_type}});
}

ChatResult<store::SessionArtifact> insert_session_artifact(store::Connection& conn,
                                                           std::string_view session_id,
                                                           ArtifactInput input) {
  std::string name(utf8::trim_white_space(input.name));
  // Whitespace-only names count as empty and are refused before the session lookup.
  if (name.empty()) return chat_fail("artifact name is required");
  auto session = store::db_get_session(conn, session_id);
  if (!session) return std::unexpected(ChatError(session.error()));
  // A lookup error and a missing session are told apart: the first passes the store error on, the
  // second names the session.
  if (!*session) return chat_fail("session '" + std::string(session_id) + "' not found");

  // Example: " PDF " becomes "pdf", and an empty or blank type becomes "file".
  std::string type = utf8::ascii_lower(utf8::trim_white_space(input.artifact_type));
  store::SessionArtifact artifact{
      .id = new_uuid_v4(),
      .session_id = std::string(session_id),
      .name = std::move(name),
      .artifact_type = type.empty() ? "file" : std::move(type),
      .uri = std::move(input.uri),
      .content_summary = std::string(utf8::trim_white_space(input.content_summary)),
      .source_tool = std::move(input.source_tool),
      .tool_use_id = std::move(input.tool_use_id),
      .metadata_json = std::move(input.metadata_json),
      .created_at = utc_now()};
  if (auto r = store::db_insert_session_artifact(conn, artifact); !r) {
    return std::unexpected(ChatError(r.error()));
  }
  return artifact;
}

std::expected<void, std::string> emit_session_artifact(EventSink& sink, std::string_view session_id,
                                                       const store::SessionArtifact& artifact) {
  // One event name per session; the payload is the artifact's JSON text, and the sink's result is
  // returned unchanged.
  return sink.emit_text("session_artifacts_updated_" + std::string(session_id),
                        json::to_text(artifact));
}

}  // namespace vv::chat
