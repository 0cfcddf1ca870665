// The scripted fake runtime's "exec" answer of one transient turn whose final message is
// `text`.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace vv::skills::testing {

inline nlohmann::json transient_answer(const std::string& text) {
  using nlohmann::json;
  auto line = [](const json& v) { return json{{"write", v.dump()}}; };
  return {{"exec",
           {{{"read_stdin", true}},
            line({{"type", "thread.started"}, {"thread_id", "th-t"}}),
            line({{"type", "turn.started"}}),
            line({{"type", "item.completed"},
                  {"item", {{"id", "m"}, {"type", "agent_message"}, {"text", text}}}}),
            line({{"type", "turn.completed"},
                  {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}})}}};
}

}  // namespace vv::skills::testing
