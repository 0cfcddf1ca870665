// Emission of agent events: the per-session stream "agent_event_" + session id and the
// cross-session stream "agent_broadcast".
//
// On a session's own stream an event goes out in its emitted form: compact JSON with `type`
// first and the kind's members in declared order. On "agent_broadcast" it goes out in its
// value form (members sorted by key) with `sessionId` added. Event names hold only letters and
// digits of any script, "-", "/", ":" and "_"; anything else is refused and nothing is sent.
// Every function returns the event sink's error; callers treat it as advisory and drop it.
// No lock is held here; callable from any task or thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "store/records/agent_event.hpp"

namespace vv {
class EventSink;
}

namespace vv::agent_core {

using store::AgentEvent;

inline constexpr std::string_view kAgentBroadcast = "agent_broadcast";

// "agent_event_" + session id, built once per turn by whoever starts it.
std::string agent_event_name(std::string_view session_id);

// The emitted form of an event.
std::string agent_event_text(const AgentEvent& event);

// The value form of the event with `sessionId` added (an event whose value form is not an
// object is carried as it is).
nlohmann::json agent_broadcast_payload(const AgentEvent& event, std::string_view session_id);

// Sends the event under `name` to every window and then to the in-process listeners.
[[nodiscard]] std::expected<void, std::string> emit_agent_event(EventSink& sink,
                                                                std::string_view name,
                                                                const AgentEvent& event);

// Sends the event on "agent_broadcast" for this session.
[[nodiscard]] std::expected<void, std::string> emit_agent_broadcast(EventSink& sink,
                                                                    std::string_view session_id,
                                                                    const AgentEvent& event);

// The broadcast that announces a new turn of a session: {"sessionId", "type": "run_status"}.
[[nodiscard]] std::expected<void, std::string> emit_turn_started_broadcast(
    EventSink& sink, std::string_view session_id);

}  // namespace vv::agent_core
