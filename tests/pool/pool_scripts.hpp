// Scripts of the fake runtime for a Zir's turn: one that answers with a text, one that hangs
// until it is stopped.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "support/fake_codex.hpp"

namespace vv::pool::testing {

// The "exec" script of a turn whose final message is `text`.
inline nlohmann::json answered_turn_script(const std::string& text) {
  // A thread of its own per run, as the runtime gives: runs of one pool may overlap.
  return test_support::FakeCodex::exec_answer(text, {.thread_id = "th-$PID"});
}

// A turn that records its process id and never ends by itself.
inline nlohmann::json hanging_turn_script() {
  return {{"exec", {{{"pid", true}}, {{"read_stdin", true}}, {{"hang", true}}}}};
}

}  // namespace vv::pool::testing
