// JSON records of the chat side that are not database rows: debug scenario results, the
// journal's per-file state, plan items, the older chat attachment argument and the
// workspace token budget.
//
// Plain values; the JSON forms (keys, order, null versus omitted) are declared once in
// chat_records.cpp. Writers never fail; readers return the JSON reader's error. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json/record_fwd.hpp"

namespace vv::store {

// One tool call seen during a debug scenario run.
struct ScenarioToolCall {
  std::string tool_name;
  std::string input_summary;
  std::string result_summary;
  bool is_error = false;
  uint64_t duration_ms = 0;
};
VV_JSON_RECORD(ScenarioToolCall);

// The outcome of one debug scenario run.
struct ScenarioResult {
  std::string scenario_id;
  std::string scenario_name;
  bool passed = false;
  std::string response_text;
  std::vector<ScenarioToolCall> tool_calls;
  std::optional<std::string> error;
  uint64_t duration_ms = 0;
  uint32_t input_tokens = 0;
  uint32_t output_tokens = 0;
  std::vector<std::string> missing_keywords;
  std::vector<std::string> missing_tools;
  std::vector<std::string> unexpected_tool_errors;
};
VV_JSON_RECORD(ScenarioResult);

// The captured state of one file on one side of a journal turn.
struct JournalFileMeta {
  uint64_t size = 0;
  std::optional<std::string> hash;
  bool binary = false;
  std::optional<std::string> skipped;
};
VV_JSON_RECORD(JournalFileMeta);

// One step of the agent's plan.
struct PlanItem {
  std::string id;
  std::string content;
  std::string status;
};
VV_JSON_RECORD(PlanItem);

// A chat attachment in the older argument form (`mediaType`, also read as `media_type`).
struct LegacyChatAttachment {
  std::string media_type;
  std::optional<std::string> path;
  std::optional<std::string> data;
  std::optional<std::string> filename;
};
VV_JSON_RECORD(LegacyChatAttachment);

// A workspace's token budget; 0 means no limit.
struct UsageBudget {
  uint64_t session_tokens = 0;
  uint64_t project_tokens = 0;

  friend bool operator==(const UsageBudget&, const UsageBudget&) = default;
};
VV_JSON_RECORD(UsageBudget);

}  // namespace vv::store
