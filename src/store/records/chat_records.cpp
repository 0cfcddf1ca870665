#include "store/records/chat_records.hpp"

#include "util/json/record.hpp"

namespace vv::store {

VV_JSON_SCHEMA(ScenarioToolCall, "ScenarioToolCall",
               json::field("tool_name", &ScenarioToolCall::tool_name),
               json::field("input_summary", &ScenarioToolCall::input_summary),
               json::field("result_summary", &ScenarioToolCall::result_summary),
               json::field("is_error", &ScenarioToolCall::is_error),
               json::field("duration_ms", &ScenarioToolCall::duration_ms))

VV_JSON_SCHEMA(ScenarioResult, "ScenarioResult",
               json::field("scenario_id", &ScenarioResult::scenario_id),
               json::field("scenario_name", &ScenarioResult::scenario_name),
               json::field("passed", &ScenarioResult::passed),
               json::field("response_text", &ScenarioResult::response_text),
               json::field("tool_calls", &ScenarioResult::tool_calls),
               json::field("error", &ScenarioResult::error),
               json::field("duration_ms", &ScenarioResult::duration_ms),
               json::field("input_tokens", &ScenarioResult::input_tokens),
               json::field("output_tokens", &ScenarioResult::output_tokens),
               json::field("missing_keywords", &ScenarioResult::missing_keywords),
               json::field("missing_tools", &ScenarioResult::missing_tools),
               json::field("unexpected_tool_errors", &ScenarioResult::unexpected_tool_errors))

VV_JSON_SCHEMA(JournalFileMeta, "JournalFileMeta", json::field("size", &JournalFileMeta::size),
               json::field("hash", &JournalFileMeta::hash),
               json::field("binary", &JournalFileMeta::binary),
               json::field("skipped", &JournalFileMeta::skipped))

VV_JSON_SCHEMA(PlanItem, "PlanItem", json::field("id", &PlanItem::id),
               json::field("content", &PlanItem::content), json::field("status", &PlanItem::status))

VV_JSON_SCHEMA(
    LegacyChatAttachment, "LegacyChatAttachment",
    json::field("mediaType", &LegacyChatAttachment::media_type).also_read_as("media_type"),
    json::field("path", &LegacyChatAttachment::path),
    json::field("data", &LegacyChatAttachment::data),
    json::field("filename", &LegacyChatAttachment::filename))

VV_JSON_SCHEMA(UsageBudget, "UsageBudget",
               json::field("session_tokens", &UsageBudget::session_tokens),
               json::field("project_tokens", &UsageBudget::project_tokens))

}  // namespace vv::store
