/*
 * Declares the JSON schema of `AgentEvent` as a tagged union keyed by "type", with one alternative
 * per variant kind giving its tag and its fields in order, and builds the two public helpers on
 * that one schema. `agent_event_to_value` converts through the generic `to_value`.
 * `agent_event_type` reads the tag back out of the same schema's list of alternatives, so each tag
 * string is written only once, here.
 */
#include "store/records/agent_event.hpp"

#include "util/json/record.hpp"
#include "util/json/tagged.hpp"

namespace vv::store {
namespace agent_event {

// The alternatives must stay in the same order as the `AgentEvent` variant, because
// `agent_event_type` indexes the tag list by the variant's index. For example, a `ToolEnd` holds
// index 7 and gets the eighth tag, "tool_end". Adding a kind means adding it at the matching
// position in both places. `Cancelled` lists no fields, so its object carries only the type.
VV_JSON_TAGGED(
    AgentEvent, "AgentEvent", "type",
    json::alternative<RunStatus>("run_status", json::field("iteration", &RunStatus::iteration),
                                 json::field("phase", &RunStatus::phase),
                                 json::field("detail", &RunStatus::detail)),
    json::alternative<TextSegmentStart>("text_segment_start",
                                        json::field("iteration", &TextSegmentStart::iteration)),
    json::alternative<TextDelta>("text_delta", json::field("delta", &TextDelta::delta)),
    json::alternative<ReasoningSummaryStart>("reasoning_summary_start",
                                             json::field("id", &ReasoningSummaryStart::id),
                                             json::field("summary_index",
                                                         &ReasoningSummaryStart::summary_index)),
    json::alternative<ReasoningSummaryDelta>("reasoning_summary_delta",
                                             json::field("id", &ReasoningSummaryDelta::id),
                                             json::field("summary_index",
                                                         &ReasoningSummaryDelta::summary_index),
                                             json::field("delta", &ReasoningSummaryDelta::delta)),
    json::alternative<ToolStart>("tool_start", json::field("id", &ToolStart::id),
                                 json::field("name", &ToolStart::name),
                                 json::field("input", &ToolStart::input)),
    json::alternative<ToolOutputDelta>("tool_output_delta", json::field("id", &ToolOutputDelta::id),
                                       json::field("delta", &ToolOutputDelta::delta)),
    json::alternative<ToolEnd>("tool_end", json::field("id", &ToolEnd::id),
                               json::field("name", &ToolEnd::name),
                               json::field("result", &ToolEnd::result),
                               json::field("is_error", &ToolEnd::is_error)),
    json::alternative<PermissionRequest>(
        "permission_request", json::field("request_id", &PermissionRequest::request_id),
        json::field("tool_name", &PermissionRequest::tool_name),
        json::field("tool_input", &PermissionRequest::tool_input),
        json::field("description", &PermissionRequest::description),
        json::field("allow_for_session", &PermissionRequest::allow_for_session)),
    json::alternative<PermissionResolved>("permission_resolved",
                                          json::field("request_id",
                                                      &PermissionResolved::request_id)),
    json::alternative<ContextUsage>(
        "context_usage",
        json::field("estimated_input_tokens", &ContextUsage::estimated_input_tokens),
        json::field("total_input_budget", &ContextUsage::total_input_budget),
        json::field("trigger_threshold", &ContextUsage::trigger_threshold),
        json::field("cumulative_input_tokens", &ContextUsage::cumulative_input_tokens),
        json::field("cumulative_output_tokens", &ContextUsage::cumulative_output_tokens),
        json::field("rolling_summary_version", &ContextUsage::rolling_summary_version),
        json::field("auto_compact_threshold", &ContextUsage::auto_compact_threshold)),
    json::alternative<Done>("done", json::field("total_input_tokens", &Done::total_input_tokens),
                            json::field("total_output_tokens", &Done::total_output_tokens)),
    json::alternative<Cancelled>("cancelled"),
    json::alternative<Error>("error", json::field("message", &Error::message)),
    json::alternative<PlanUpdate>("plan_update", json::field("items", &PlanUpdate::items)))

}  // namespace agent_event

// The conversion is purely the schema's; no member is added here.
json::Value agent_event_to_value(const AgentEvent& event) {
  return json::to_value(event);
}

// `std::apply` unpacks the schema's tuple of alternatives into a pack, so the tags can be gathered
// without naming each kind.
std::string_view agent_event_type(const AgentEvent& event) {
  // The tags as the schema above declares them, in the variant's order.
  return std::apply(
      [&](const auto&... alt) {
        // The pack expands once per alternative, giving 15 tags in declared order, one for each
        // variant kind.
        const std::string_view tags[] = {alt.tag...};
        // The returned view refers to the tag held by the schema's alternative, not to storage
        // owned by this local array.
        return tags[event.index()];
      },
      agent_event::vv_json_tagged_AgentEvent.alternatives);
}

}  // namespace vv::store
