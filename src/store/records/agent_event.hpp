// One event of a session's agent event stream, and its JSON payload.
//
// `AgentEvent` is a tagged union of 15 kinds. Written directly as text its object carries
// `type` first and then the kind's fields in declared order; as an in-memory value
// (`agent_event_to_value`) its members are sorted by key, so the turn pump can add members
// of its own before sending. Every field of every kind is always present. Conversions never
// fail. Plain values; any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "store/records/chat_records.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::store {

namespace agent_event {

struct RunStatus {
  uint32_t iteration = 0;
  std::string phase;
  std::string detail;
};
struct TextSegmentStart {
  uint32_t iteration = 0;
};
struct TextDelta {
  std::string delta;
};
struct ReasoningSummaryStart {
  std::string id;
  uint32_t summary_index = 0;
};
struct ReasoningSummaryDelta {
  std::string id;
  uint32_t summary_index = 0;
  std::string delta;
};
struct ToolStart {
  std::string id;
  std::string name;
  json::Value input;
};
struct ToolOutputDelta {
  std::string id;
  std::string delta;
};
struct ToolEnd {
  std::string id;
  std::string name;
  std::string result;
  bool is_error = false;
};
struct PermissionRequest {
  std::string request_id;
  std::string tool_name;
  json::Value tool_input;
  std::string description;
  bool allow_for_session = false;
};
struct PermissionResolved {
  std::string request_id;
};
struct ContextUsage {
  uint32_t estimated_input_tokens = 0;
  uint32_t total_input_budget = 0;
  uint32_t trigger_threshold = 0;
  uint32_t cumulative_input_tokens = 0;
  uint32_t cumulative_output_tokens = 0;
  uint32_t rolling_summary_version = 0;
  uint32_t auto_compact_threshold = 0;
};
struct Done {
  uint32_t total_input_tokens = 0;
  uint32_t total_output_tokens = 0;
};
struct Cancelled {};
struct Error {
  std::string message;
};
struct PlanUpdate {
  std::vector<PlanItem> items;
};

}  // namespace agent_event

using AgentEvent =
    std::variant<agent_event::RunStatus, agent_event::TextSegmentStart, agent_event::TextDelta,
                 agent_event::ReasoningSummaryStart, agent_event::ReasoningSummaryDelta,
                 agent_event::ToolStart, agent_event::ToolOutputDelta, agent_event::ToolEnd,
                 agent_event::PermissionRequest, agent_event::PermissionResolved,
                 agent_event::ContextUsage, agent_event::Done, agent_event::Cancelled,
                 agent_event::Error, agent_event::PlanUpdate>;

namespace agent_event {
// Found by argument-dependent lookup through the alternatives' namespace.
VV_JSON_RECORD(AgentEvent);
}  // namespace agent_event

// The value form: `type` and the kind's members, sorted by key.
json::Value agent_event_to_value(const AgentEvent& event);

// The kind's name, the value of `type` ("run_status", "tool_end", ...).
std::string_view agent_event_type(const AgentEvent& event);

}  // namespace vv::store
