// The durable traces of a running turn: execution-event rows and session artifacts.
//
// Both writers run on the task of the turn's event pump. `persist_execution_event` takes the
// main database lock itself and holds it across the checks and the insert, so the per-turn
// row limit cannot be passed by an interleaved insert of the same turn; its failures are only
// logged. `insert_session_artifact` runs under the caller's lock; the caller releases it
// before emitting the artifact event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "async/task.hpp"
#include "chat/chat_error.hpp"
#include "store/main_connection.hpp"
#include "store/session_records.hpp"

namespace vv {
class EventSink;
}

namespace vv::chat {

inline constexpr std::string_view kChatServiceTarget =
    "ondrelle_tormalind_lib::codex_runtime::service";
inline constexpr size_t kMaxExecutionPayloadBytes = 16 * 1024;
inline constexpr int64_t kMaxExecutionEventsPerTurn = 500;

// The text stored for a payload: its compact form, or, past kMaxExecutionPayloadBytes, the
// stub {"id","is_error","name","truncated":true,"type":event_type} that keeps the payload's
// `id`, `name` and `is_error` (null when missing).
std::string execution_payload_text(std::string_view event_type, const nlohmann::json& payload);

// Stores one row of the turn with the next sequence number and, on success, raises
// `sequence` by one. Refused (warning "Failed to persist Codex execution event", nothing
// stored, counter unchanged): a sequence below 1, a payload still over the limit, a payload
// that is not JSON, a turn that already has kMaxExecutionEventsPerTurn rows, a store error.
// `sequence` belongs to the caller, which awaits this before its next call.
[[nodiscard]] async::Task<void> persist_execution_event(store::MainConnection& db,
                                                        std::string session_id, std::string turn_id,
                                                        std::string event_type,
                                                        nlohmann::json payload, int64_t& sequence);

// What a caller reports of one artifact.
struct ArtifactInput {
  std::string name{};
  std::string artifact_type{};
  std::optional<std::string> uri{};
  std::string content_summary{};
  std::optional<std::string> source_tool{};
  std::optional<std::string> tool_use_id{};
  std::optional<std::string> metadata_json{};
};

// Stores an artifact of an existing session: name and summary trimmed, the type trimmed and
// lower-cased ("file" when empty), the uri and metadata unchanged. Fails with "artifact name
// is required", "session '<id>' not found" or the store error. The caller holds the lock.
[[nodiscard]] ChatResult<store::SessionArtifact> insert_session_artifact(
    store::Connection& conn, std::string_view session_id, ArtifactInput input);

// "session_artifacts_updated_" + session id with the artifact's JSON form.
[[nodiscard]] std::expected<void, std::string> emit_session_artifact(
    EventSink& sink, std::string_view session_id, const store::SessionArtifact& artifact);

}  // namespace vv::chat
