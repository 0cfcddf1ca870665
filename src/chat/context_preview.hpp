// The context preview: what a session's conversation amounts to, message by message (its
// text, the tool calls it made, the tool results it received) with a rough token estimate
// per block, the model and input budget of the settings, and the session's compaction
// counters.
//
// Reads only; emits nothing. The estimates are character counts / 4 rounded up, not the
// runtime's counts. Malformed stored tool JSON never fails the preview: it gives no blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "async/task.hpp"
#include "chat/chat_error.hpp"
#include "state/app_state.hpp"
#include "store/session_records.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::chat {

namespace preview {
struct Text {
  std::string text;
};
struct ToolUse {
  std::string id;
  std::string name;
  std::string input;  // the call's input as indented JSON text
};
struct ToolResult {
  std::string tool_use_id;
  std::string content;
  bool is_error = false;
  bool truncated = false;
};
}  // namespace preview

using PreviewBlock = std::variant<preview::Text, preview::ToolUse, preview::ToolResult>;
namespace preview {
VV_JSON_RECORD(PreviewBlock);
}

struct PreviewMessage {
  std::string role;
  std::vector<PreviewBlock> blocks;
  uint64_t tokens = 0;
};
VV_JSON_RECORD(PreviewMessage);

struct ContextPreview {
  std::vector<PreviewMessage> messages;
  uint64_t messages_tokens = 0;
  uint64_t total_tokens = 0;
  uint64_t request_view_tokens = 0;
  uint64_t idle_indicator_tokens = 0;
  std::string model;
  uint64_t context_budget = 0;
  uint64_t total_input_budget = 0;
  uint64_t request_overhead_tokens = 0;
  uint64_t tool_count = 0;
  int64_t rolling_summary_version = 0;
  int64_t total_input_tokens = 0;
  int64_t total_output_tokens = 0;
  std::optional<UtcTime> last_compacted_at;
};
VV_JSON_RECORD(ContextPreview);

// Messages read per preview (the newest), and the cut of a tool result's content.
inline constexpr int64_t kPreviewMessageLimit = 2000;
inline constexpr size_t kToolResultPreviewChars = 4000;
inline constexpr std::string_view kTruncatedSuffix = "\n\n... [truncated]";

// Characters (Unicode scalar values) / 4, rounded up.
uint64_t estimate_tokens(std::string_view text);

// The tool-call blocks of a message's parsed `tool_calls_json` items, in order; items that are
// not objects with text `id` and `name` are skipped.
std::vector<PreviewBlock> tool_use_block_summaries(const nlohmann::ordered_json& items);
// The tool-result blocks of a message's parsed `tool_results_json` items, in order; items
// without a text `tool_use_id` are skipped, long contents cut.
std::vector<PreviewBlock> tool_result_block_summaries(const nlohmann::ordered_json& items);

// One stored message as the preview shows it (every message is kept, also without blocks).
PreviewMessage preview_message(const store::ChatMessage& message);

// The newest messages of the session (oldest first) with the settings' model and budget.
// An unknown session answers an empty preview with zero counters; a database failure
// answers its text.
[[nodiscard]] async::Task<ChatResult<ContextPreview>> get_context_preview(
    std::shared_ptr<state::AppState> state, std::string session_id);

}  // namespace vv::chat
