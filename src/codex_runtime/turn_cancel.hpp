// Stopping a turn the user cancels.
//
// An interactive turn is asked to stop with "turn/interrupt" on the connection it runs on;
// when that request fails or is not answered within `request_timeout` while the turn may
// still be writing files, the runtime's whole process tree is ended by the safety stop. A
// background run is stopped by raising its session's cancel flag, which its headless run
// watches. Registry locks are held for one look-up each, never while the request is out or
// the safety stop runs, so notifications keep flowing and the turn may complete meanwhile.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "async/task.hpp"
#include "codex_runtime/codex_runtime_error.hpp"
#include "codex_runtime/registry.hpp"

namespace vv::codex_runtime {

struct CodexRuntime;

// Raises the session turn's cancelled flag and, when the turn runs on the runtime, interrupts
// it. A session without an interactive turn succeeds without a request.
[[nodiscard]] async::Task<std::expected<void, CodexServiceError>> cancel_session_turn(
    CodexRuntime runtime, std::string session_id);

// Interrupts a turn on the connection of `generation` and delivers one cancelled event to it.
[[nodiscard]] async::Task<std::expected<void, CodexServiceError>> interrupt_turn(
    CodexRuntime runtime, std::string thread_id, std::string turn_id,
    std::shared_ptr<TurnState> turn_state, std::uint64_t generation);

// Raises the cancelled flag of every session turn with these ids and interrupts the first one
// that reached the runtime; without one it succeeds without a request.
[[nodiscard]] async::Task<std::expected<void, CodexServiceError>> interrupt_thread_turn(
    CodexRuntime runtime, std::string thread_id, std::string turn_id);

// Raises the cancel flag of the session's background run; false when none is registered.
[[nodiscard]] async::Task<bool> signal_session_cancel(CodexRuntime runtime, std::string session_id);

// The shutdown's stop of every headless run: raises each registered run's cancel flag (each
// run then ends its child's whole tree and deregisters)...
[[nodiscard]] async::Task<void> signal_every_background_cancel(CodexRuntime runtime);
// ...and waits until none is registered, at most `limit` on the runtime's clock; whether none
// is left.
[[nodiscard]] async::Task<bool> wait_background_runs_ended(CodexRuntime runtime,
                                                           async::Duration limit);

// The string "id" inside the "thread" (or "turn") object of a JSON-RPC result.
std::optional<std::string> json_thread_id(const nlohmann::json& result);
std::optional<std::string> json_turn_id(const nlohmann::json& result);

}  // namespace vv::codex_runtime
