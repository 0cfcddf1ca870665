/*
 * Builds a session's context preview from its newest stored messages, turned into typed blocks
 * (text, tool calls, tool results). Each block gets a token estimate from its scalar count. The
 * totals are combined with the settings' model and budget and with the session's counters.
 * get_context_preview reads settings and the database in two separate lock holds, then does all
 * parsing and counting without locks. Stored tool JSON is parsed leniently: items that fail the
 * shape checks are skipped rather than failing the preview.
 */
#include "chat/context_preview.hpp"

#include "store/records/chat_row_json.hpp"
#include "store/session_store.hpp"
#include "util/json/record.hpp"
#include "util/json/tagged.hpp"
#include "util/utf8.hpp"

namespace vv::chat {

namespace preview {
VV_JSON_TAGGED(PreviewBlock, "PreviewBlock", "type",
               json::alternative<Text>("text", json::field("text", &Text::text)),
               json::alternative<ToolUse>("tool_use", json::field("id", &ToolUse::id),
                                          json::field("name", &ToolUse::name),
                                          json::field("input", &ToolUse::input)),
               json::alternative<ToolResult>("tool_result",
                                             json::field("tool_use_id", &ToolResult::tool_use_id),
                                             json::field("content", &ToolResult::content),
                                             json::field("is_error", &ToolResult::is_error),
                                             json::field("truncated", &ToolResult::truncated)))
}  // namespace preview

VV_JSON_SCHEMA(PreviewMessage, "PreviewMessage", json::field("role", &PreviewMessage::role),
               json::field("blocks", &PreviewMessage::blocks),
               json::field("tokens", &PreviewMessage::tokens))

VV_JSON_SCHEMA(ContextPreview, "ContextPreview", json::field("messages", &ContextPreview::messages),
               json::field("messages_tokens", &ContextPreview::messages_tokens),
               json::field("total_tokens", &ContextPreview::total_tokens),
               json::field("request_view_tokens", &ContextPreview::request_view_tokens),
               json::field("idle_indicator_tokens", &ContextPreview::idle_indicator_tokens),
               json::field("model", &ContextPreview::model),
               json::field("context_budget", &ContextPreview::context_budget),
               json::field("total_input_budget", &ContextPreview::total_input_budget),
               json::field("request_overhead_tokens", &ContextPreview::request_overhead_tokens),
               json::field("tool_count", &ContextPreview::tool_count),
               json::field("rolling_summary_version", &ContextPreview::rolling_summary_version),
               json::field("total_input_tokens", &ContextPreview::total_input_tokens),
               json::field("total_output_tokens", &ContextPreview::total_output_tokens),
               json::field("last_compacted_at", &ContextPreview::last_compacted_at))

namespace {

using Json = nlohmann::ordered_json;

// The stored JSON text as an array of items; anything else gives none.
std::optional<Json> json_array(const std::optional<std::string>& text) {
  // Parsing never throws: invalid text yields a discarded value, which is not an array and so
  // gives nullopt, as do objects and scalars.
  if (!text) return std::nullopt;
  Json parsed = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_array()) return std::nullopt;
  return parsed;
}

// A pointer into `item` when the key holds a JSON string, null when it is absent or of another
// type; valid only while `item` lives.
const std::string* text_member(const Json& item, std::string_view key) {
  const auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// ToolUse blocks count their indented input text, so the indentation adds to the estimate;
// ToolResult blocks count the possibly cut content.
uint64_t block_tokens(const PreviewBlock& block) {
  return std::visit(
      [](const auto& b) -> uint64_t {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, preview::Text>) return estimate_tokens(b.text);
        if constexpr (std::is_same_v<B, preview::ToolUse>) return estimate_tokens(b.input);
        if constexpr (std::is_same_v<B, preview::ToolResult>) return estimate_tokens(b.content);
      },
      block);
}

void append(std::vector<PreviewBlock>& out, std::vector<PreviewBlock> more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

// Rounds up by adding 3 before dividing: 0 scalars give 0, 1 to 4 give 1, and 10 give 3.
uint64_t estimate_tokens(std::string_view text) {
  return (utf8::count_scalars(text) + 3) / 4;
}

std::vector<PreviewBlock> tool_use_block_summaries(const Json& items) {
  std::vector<PreviewBlock> blocks;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    const std::string* id = text_member(item, "id");
    const std::string* name = text_member(item, "name");
    if (id == nullptr || name == nullptr) continue;
    const auto input = item.find("input");
    // A call without `input` shows as the dump of a null value, "null"; the replace handler keeps
    // invalid UTF-8 in strings from throwing during the dump.
    const Json& value = input != item.end() ? *input : Json();
    blocks.emplace_back(
        preview::ToolUse{*id, *name, value.dump(2, ' ', false, Json::error_handler_t::replace)});
  }
  return blocks;
}

std::vector<PreviewBlock> tool_result_block_summaries(const Json& items) {
  std::vector<PreviewBlock> blocks;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    const std::string* tool_use_id = text_member(item, "tool_use_id");
    if (tool_use_id == nullptr) continue;
    // Content starts empty, and a missing or non-string `content` leaves it so.
    preview::ToolResult result{*tool_use_id, {}, false, false};
    if (const std::string* content = text_member(item, "content")) {
      // Parsed JSON text is well-formed UTF-8, so counting scalar values is safe.
      if (utf8::count_scalars(*content) > kToolResultPreviewChars) {
        result.content = utf8::take_scalars(*content, kToolResultPreviewChars);
        result.content += kTruncatedSuffix;
        result.truncated = true;
      } else {
        result.content = *content;
      }
    }
    const auto is_error = item.find("is_error");
    // Only a JSON boolean true counts; a string "true" or a number does not.
    result.is_error = is_error != item.end() && is_error->is_boolean() && is_error->get<bool>();
    blocks.emplace_back(std::move(result));
  }
  return blocks;
}

PreviewMessage preview_message(const store::ChatMessage& message) {
  PreviewMessage out;
  out.role = message.role;
  // White-space-only text adds no Text block, but the message itself is still kept.
  if (!utf8::trim_white_space(message.content).empty()) {
    out.blocks.emplace_back(preview::Text{message.content});
  }
  if (auto calls = json_array(message.tool_calls_json)) {
    append(out.blocks, tool_use_block_summaries(*calls));
  }
  if (auto results = json_array(message.tool_results_json)) {
    append(out.blocks, tool_result_block_summaries(*results));
  }
  // The message's estimate is the sum of its blocks' estimates; a message with no blocks estimates
  // 0.
  for (const auto& block : out.blocks) out.tokens += block_tokens(block);
  return out;
}

async::Task<ChatResult<ContextPreview>> get_context_preview(std::shared_ptr<state::AppState> state,
                                                            std::string session_id) {
  ContextPreview answer;
  uint32_t max_tokens = 0;
  uint32_t context_window = 0;
  {
    // Settings are read in their own lock hold, released before the database lock is taken.
    auto settings = co_await state->settings->lock();
    answer.model = settings->model;
    max_tokens = settings->max_tokens;
    context_window = settings->context_window;
  }
  std::vector<store::ChatMessage> messages;
  std::optional<store::SessionCounters> counters;
  {
    auto conn = co_await state->db->lock();
    // Messages and counters are read in one database lock hold so they show the same state; either
    // failure answers the database's text.
    auto read = store::db_recent_messages(*conn, session_id, kPreviewMessageLimit);
    if (!read) co_return std::unexpected(ChatError(read.error()));
    messages = std::move(*read);
    auto row = store::db_session_counters(*conn, session_id);
    if (!row) co_return std::unexpected(ChatError(row.error()));
    counters = std::move(*row);
  }
  answer.messages.reserve(messages.size());
  for (const auto& message : messages) {
    PreviewMessage shown = preview_message(message);
    answer.messages_tokens += shown.tokens;
    for (const auto& block : shown.blocks) {
      // tool_count counts ToolUse blocks across all previewed messages, not distinct tool names.
      if (std::holds_alternative<preview::ToolUse>(block)) ++answer.tool_count;
    }
    answer.messages.push_back(std::move(shown));
  }
  // All three totals equal the message estimate; request_overhead_tokens stays 0.
  answer.total_tokens = answer.request_view_tokens = answer.idle_indicator_tokens =
      answer.messages_tokens;
  // The budget is the window minus the reply reserve, clamped at 0 so the unsigned subtraction
  // cannot wrap: 128000 and 4096 give 123904, while 4096 and 8192 give 0.
  answer.context_budget = answer.total_input_budget =
      context_window > max_tokens ? context_window - max_tokens : 0;
  // Without a counters row the counters keep their zero defaults and last_compacted_at stays
  // empty.
  if (counters) {
    answer.rolling_summary_version = counters->rolling_summary_version;
    answer.total_input_tokens = counters->total_input_tokens;
    answer.total_output_tokens = counters->total_output_tokens;
    answer.last_compacted_at = counters->last_compacted_at;
  }
  co_return answer;
}

}  // namespace vv::chat
