// The event pump of one interactive chat turn: the only consumer of the turn's event channel.
//
// For each event, in channel order: keep what the end of the turn needs (assistant text, tool
// calls and results, the latest plan, reasoning summaries), store the execution rows of tool,
// approval, plan and terminal events, record the artifacts and announce the changes that
// application tool calls report, then emit the event on "agent_event_" + session id. A set
// cancel flag turns the next event (but an error) into `cancelled`. At the first terminal
// event: after `done` the files the turn produced are recorded as artifacts and the final
// messages stored; the local turn is finished and, when it was still this turn's, the
// terminal event is broadcast and emitted. A channel that closes without a terminal event
// finishes the local turn the same way and, when it was still this turn's, broadcasts and
// emits an `error` with kChannelClosedError, so no window keeps showing a running turn (no
// row is stored for it and unflushed reasoning summaries are dropped). Runs as one task per
// turn; every failure is dropped (the execution-row writer logs its own); the database lock is
// never held while emitting.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "async/channel.hpp"
#include "async/task.hpp"
#include "codex_runtime/artifacts.hpp"
#include "codex_runtime/registry.hpp"
#include "codex_runtime/runtime_handle.hpp"
#include "state/app_state.hpp"

namespace vv::chat {

inline constexpr std::size_t kReasoningSummaryLimit = 12288;
// The error that ends a turn whose event channel closed without a terminal event.
inline constexpr std::string_view kChannelClosedError =
    "Codex turn event stream closed before the turn finished";

struct TurnPumpInputs {
  host::AppHandle* app = nullptr;
  codex_runtime::CodexRuntime runtime;
  std::shared_ptr<state::AppState> state;
  std::string session_id;
  std::string turn_id;
  std::string workspace;
  std::string event_name;
  std::shared_ptr<codex_runtime::TurnState> token;
  async::Receiver<codex_runtime::AgentEvent> events;
  codex_runtime::WorkspaceSnapshot before;
};

[[nodiscard]] async::Task<void> run_turn_event_pump(TurnPumpInputs inputs);

// The comparison key of an artifact path: trimmed, without a "file://" prefix, canonical when
// it resolves, "\" as "/", ASCII letters in lower case.
std::string artifact_path_key(std::string_view uri);

// Appends `delta` to a reasoning summary held to kReasoningSummaryLimit bytes, cut at the last
// whole UTF-8 character that fits.
void append_reasoning(std::string& summary, std::string_view delta);

}  // namespace vv::chat
