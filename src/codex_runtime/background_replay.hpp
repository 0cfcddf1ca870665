// The replay of a finished background run: the JSON values the runtime printed become the
// agent events an interactive turn would have shown (a thinking status and a text segment,
// tool starts and ends, a closing status with the token totals, errors), emitted on the
// session's stream, on "agent_broadcast" and under an optional extra name.
//
// Nothing here fails the run: events the shell refuses are dropped, values of unexpected shape
// give no event. No lock is held; callable from any task.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codex_runtime/exec_child.hpp"
#include "store/records/agent_event.hpp"

namespace vv {
class EventSink;
}

namespace vv::codex_runtime {

// The (id, tool name) of a runtime item that is a tool call, or nothing.
std::optional<std::pair<std::string, std::string>> exec_item_tool(const nlohmann::json& item);

// The agent events of the run's values, in order.
std::vector<store::AgentEvent> exec_agent_events(const std::vector<nlohmann::json>& events,
                                                 const CodexExecUsage& usage);

// Emits one event as "agent_event_" + session id, then under `extra_event` when given, then on
// "agent_broadcast" with "sessionId".
void emit_background_event(EventSink& sink, const std::string& session_id,
                           const std::optional<std::string>& extra_event,
                           const store::AgentEvent& event);

// Emits the run's agent events one by one.
void replay_exec_events(EventSink& sink, const std::vector<nlohmann::json>& events,
                        const CodexExecUsage& usage, const std::string& session_id,
                        const std::optional<std::string>& extra_event);

}  // namespace vv::codex_runtime
