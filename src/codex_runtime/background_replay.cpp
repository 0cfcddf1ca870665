/*
 * Turns the JSON values printed by a finished headless run into agent events and emits them.
 * `exec_agent_events` walks the values in order and maps each known type to events; for item
 * values it first asks `exec_item_tool` whether the item is a tool call, and values it does not
 * recognise produce nothing. `replay_exec_events` sends each resulting event through
 * `emit_background_event`, which delivers it to up to three destinations. No state is kept between
 * calls.
 */
#include "codex_runtime/background_replay.hpp"

#include <algorithm>
#include <limits>

#include "agent_core/agent_events.hpp"
#include "codex_runtime/payload.hpp"
#include "codex_runtime/redaction.hpp"

namespace vv::codex_runtime {

namespace ev = store::agent_event;

namespace {

// Clamps a 64-bit token count to the 32-bit field of the Done event rather than letting it wrap,
// so 5000000000 becomes 4294967295.
std::uint32_t capped(std::uint64_t count) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

// A tool item counts as failed when its status is "declined" or "failed", or when it has a nonzero
// integer exit_code. A missing or non-integer code is treated as success.
bool item_failed(const nlohmann::json& item) {
  if (const auto status = json_str_field(item, "status");
      status && (*status == "declined" || *status == "failed")) {
    return true;
  }
  auto code = item.find("exit_code");
  if (code == item.end() || !code->is_number_integer()) return false;
  // Values stored as unsigned are compared without converting them to int64. Only those that are
  // nonzero and within the int64 range count as a failure.
  if (code->is_number_unsigned()) {
    const auto v = code->get<std::uint64_t>();
    return v != 0 && v <= std::uint64_t(std::numeric_limits<std::int64_t>::max());
  }
  return code->get<std::int64_t>() != 0;
}

}  // namespace

// Both id and type must be strings; any other item type is not a tool call.
std::optional<std::pair<std::string, std::string>> exec_item_tool(const nlohmann::json& item) {
  const auto id = json_str_field(item, "id");
  const auto type = json_str_field(item, "type");
  if (!id || !type) return std::nullopt;
  std::string tool;
  if (*type == "command_execution") {
    tool = "shell";
  } else if (*type == "file_change") {
    tool = "apply_patch";
  } else if (*type == "web_search") {
    tool = "web_search";
  } else if (*type == "mcp_tool_call") {
    auto named = item.find("tool");
    // "name" is consulted only when there is no "tool" key at all. A "tool" key holding a
    // non-string gives "mcp_tool", even if "name" is present.
    if (named == item.end()) named = item.find("name");
    tool = named != item.end() && named->is_string() ? named->get<std::string>() : "mcp_tool";
  } else {
    return std::nullopt;
  }
  return std::pair{*id, std::move(tool)};
}

// A value whose type is missing or not a string yields no event, as do item values whose item is
// not a tool call. turn.started yields a thinking status followed by the opening of text segment
// 1.
std::vector<store::AgentEvent> exec_agent_events(const std::vector<nlohmann::json>& events,
                                                 const CodexExecUsage& usage) {
  std::vector<store::AgentEvent> out;
  for (const auto& value : events) {
    const auto type = json_str_field(value, "type");
    if (!type) continue;
    if (*type == "turn.started") {
      out.push_back(ev::RunStatus{1, "thinking", "正在处理任务"});
      out.push_back(ev::TextSegmentStart{1});
    } else if (*type == "item.started" || *type == "item.completed") {
      auto item = value.find("item");
      if (item == value.end()) continue;
      auto tool = exec_item_tool(*item);
      if (!tool) continue;
      if (*type == "item.started") {
        out.push_back(ev::ToolStart{tool->first, tool->second, *item});
      } else {
        const auto output = json_str_field(*item, "aggregated_output");
        // When the item has no string aggregated_output, the item's own JSON text is sent as the
        // output.
        out.push_back(ev::ToolEnd{tool->first, tool->second, output ? *output : item->dump(),
                                  item_failed(*item)});
      }
    } else if (*type == "turn.completed") {
      out.push_back(ev::RunStatus{1, "closing", "任务已完成"});
      out.push_back(ev::Done{capped(usage.input_tokens), capped(usage.output_tokens)});
    } else if (*type == "error") {
      const auto message = json_str_field(value, "message");
      // The provider's reply may echo the request's credentials (a 401 that quotes the key).
      out.push_back(ev::Error{message ? redact_text(*message) : "Codex exec 执行失败"});
    }
  }
  return out;
}

// The three results are discarded so that one refused emit does not stop the other two.
void emit_background_event(EventSink& sink, const std::string& session_id,
                           const std::optional<std::string>& extra_event,
                           const store::AgentEvent& event) {
  (void)agent_core::emit_agent_event(sink, agent_core::agent_event_name(session_id), event);
  if (extra_event) (void)agent_core::emit_agent_event(sink, *extra_event, event);
  (void)agent_core::emit_agent_broadcast(sink, session_id, event);
}

void replay_exec_events(EventSink& sink, const std::vector<nlohmann::json>& events,
                        const CodexExecUsage& usage, const std::string& session_id,
                        const std::optional<std::string>& extra_event) {
  for (const auto& event : exec_agent_events(events, usage)) {
    emit_background_event(sink, session_id, extra_event, event);
  }
}

}  // namespace vv::codex_runtime
