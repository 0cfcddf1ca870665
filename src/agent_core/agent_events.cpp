/*
 * Builds the per-session event name and the two JSON forms of an agent event, then hands them to
 * the event sink. The session stream gets the compact text; the broadcast stream gets the value
 * form with sessionId added, and the turn-start broadcast is a fixed two-member object.
 */
#include "agent_core/agent_events.hpp"

#include <nlohmann/json.hpp>

#include "util/event_sink.hpp"
#include "util/json/record.hpp"

namespace vv::agent_core {

std::string agent_event_name(std::string_view session_id) {
  std::string name = "agent_event_";
  name += session_id;
  return name;
}

std::string agent_event_text(const AgentEvent& event) {
  return json::to_text(event);
}

nlohmann::json agent_broadcast_payload(const AgentEvent& event, std::string_view session_id) {
  nlohmann::json value = store::agent_event_to_value(event);
  // A value form that is not an object cannot take a member, so it goes out without sessionId.
  if (value.is_object()) value["sessionId"] = std::string(session_id);
  return value;
}

std::expected<void, std::string> emit_agent_event(EventSink& sink, std::string_view name,
                                                  const AgentEvent& event) {
  return sink.emit_text(name, agent_event_text(event));
}

std::expected<void, std::string> emit_agent_broadcast(EventSink& sink, std::string_view session_id,
                                                      const AgentEvent& event) {
  return sink.emit(kAgentBroadcast, agent_broadcast_payload(event, session_id));
}

std::expected<void, std::string> emit_turn_started_broadcast(EventSink& sink,
                                                             std::string_view session_id) {
  return sink.emit(kAgentBroadcast,
                   {{"sessionId", std::string(session_id)}, {"type", "run_status"}});
}

}  // namespace vv::agent_core
