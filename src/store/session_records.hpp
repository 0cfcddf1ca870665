// Row records of chat sessions, their messages, artifacts, turn execution events and the
// desktop turns started from a paired phone.
//
// Plain values owned by the caller; each mirrors its row layout, in order
// (session_store.hpp). Their JSON forms live with the record layer.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "util/time.hpp"

namespace vv::store {

struct ChatSession {
  std::string id;
  std::optional<std::string> title;
  std::string status;  // "idle" or "running"
  std::string source;  // "chat", "mobile", "mobile_executor", ...
  UtcTime created_at{};
  UtcTime updated_at{};
  int64_t message_count = 0;
  std::string rolling_summary;
  int64_t rolling_summary_version = 0;
  int64_t total_input_tokens = 0;
  int64_t total_output_tokens = 0;
  std::optional<UtcTime> last_compacted_at;
  std::optional<std::string> workspace_root;
  std::optional<UtcTime> pinned_at;
  std::optional<UtcTime> archived_at;
  std::optional<std::string> pool_session_id;
  std::optional<std::string> policy_mode;
  std::optional<bool> allow_outside_workspace;
};

struct ChatMessage {
  std::string id;
  std::string session_id;
  std::string role;  // "user", "assistant", ...
  std::string content;
  UtcTime created_at{};
  std::optional<std::string> tool_calls_json;
  std::optional<std::string> tool_results_json;
  std::optional<int64_t> turn_index;
  std::optional<std::string> context_json;
};

struct SessionArtifact {
  std::string id;
  std::string session_id;
  std::string name;
  std::string artifact_type;
  std::optional<std::string> uri;
  std::string content_summary;
  std::optional<std::string> source_tool;
  std::optional<std::string> tool_use_id;
  std::optional<std::string> metadata_json;
  UtcTime created_at{};
};

struct TurnExecutionEvent {
  std::string id;
  std::string session_id;
  std::string turn_id;
  int64_t sequence = 0;
  std::string event_type;
  nlohmann::json payload;  // from payload_json; null when the stored text is not JSON
  UtcTime created_at{};
};

// A session's compaction counters, as the context preview reads them.
struct SessionCounters {
  int64_t rolling_summary_version = 0;
  int64_t total_input_tokens = 0;
  int64_t total_output_tokens = 0;
  std::optional<UtcTime> last_compacted_at;
};

struct MobileDesktopTurn {
  std::string session_id;
  std::string turn_id;
  std::string initiating_message_id;
};

}  // namespace vv::store
