// Starting a prepared chat turn on the runtime's shared app-server.
//
// `start_local_turn` opens the turn's file capture and registers its capture record, gets the
// app-server, resumes the session's bound thread (or starts a new one, also when the
// app-server refuses the resume) and saves the binding, registers the turn's approval policy,
// route and thread session, and sends "turn/start". Notifications that arrive before the turn
// id is known wait in the route; they are handed to the turn's channel, in arrival order and
// under the route lock, as soon as the id is recorded, so nothing the dispatch delivers later
// can overtake them. Every wait on the runtime is guarded (runtime_calls.hpp); the registries
// are reached through the turn registry (turn_registry.hpp), one call per step.
// The session's turn record must carry `token` (the send path made it); every failure leaves
// its undoing to `finish_local_turn`.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "async/channel.hpp"
#include "async/task.hpp"
#include "chat/turn_input.hpp"
#include "codex_runtime/codex_runtime_error.hpp"
#include "codex_runtime/registry.hpp"
#include "codex_runtime/runtime_handle.hpp"

namespace vv::chat {

struct StartedTurn {
  std::string thread_id;
  std::string turn_id;
  async::Receiver<codex_runtime::AgentEvent> events;
};

[[nodiscard]] async::Task<std::expected<StartedTurn, codex_runtime::CodexServiceError>>
start_local_turn(codex_runtime::CodexRuntime runtime, std::string session_id,
                 std::shared_ptr<codex_runtime::TurnState> token, TurnRequest request);

}  // namespace vv::chat
