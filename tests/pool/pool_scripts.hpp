// Scripts of the fake runtime for a Zir's turn: one that answers with a text, one that hangs
// until it is stopped.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace vv::pool::testing {

// The "exec" script of a turn whose final message is `text`.
inline nlohmann::json answered_turn_script(const std::string& text) {
  using nlohmann::json;
  auto line = [](const json& value) { return json{{"write", value.dump()}}; };
  return {{"exec",
           {{{"read_stdin", true}},
            line({{"type", "thread.started"}, {"thread_id", "th-1"}}),
            line({{"type", "turn.started"}}),
            line({{"type", "item.completed"},
                  {"item", {{"id", "m"}, {"type", "agent_message"}, {"text", text}}}}),
            line({{"type", "turn.completed"},
                  {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}})}}};
}

// A turn that records its process id and never ends by itself.
inline nlohmann::json hanging_turn_script() {
  return {{"exec", {{{"pid", true}}, {{"read_stdin", true}}, {{"hang", true}}}}};
}

}  // namespace vv::pool::testing
