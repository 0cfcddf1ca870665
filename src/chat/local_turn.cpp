/*
 * Ends the application's side of chat turns: one turn named by its token, or, at shutdown, every
 * interactive turn after the running app-server has been stopped.
 */
#include "chat/local_turn.hpp"

#include "codex_runtime/process.hpp"
#include "codex_runtime/safety_stop.hpp"
#include "codex_runtime/turn_completion.hpp"
#include "codex_runtime/turn_registry.hpp"
#include "file_journal/turn_capture.hpp"

namespace vv::chat {

namespace cr = codex_runtime;

async::Task<bool> finish_local_turn(cr::CodexRuntime runtime, std::string session_id,
                                    std::shared_ptr<cr::TurnState> token) {
  std::optional<cr::SessionTurn> turn = co_await cr::find_session_turn(runtime, session_id, token);
  if (!turn) co_return false;

  // A capture that is no longer running is finalized; one still running is only marked unavailable
  // with kLocalEndBeforeRemoteTerminal.
  if (turn->capture_key) {
    std::optional<cr::SessionCapture> record =
        co_await cr::find_capture(runtime, *turn->capture_key);
    if (record && !record->running) {
      (void)co_await cr::finalize_turn_file_capture(runtime, *turn->capture_key);
    } else if (record) {
      co_await file_journal::mark_turn_capture_unavailable(
          record->capture, kLocalEndBeforeRemoteTerminal, *runtime.clock);
    }
  }

  if (turn->thread_id) co_await cr::release_turn_routes(runtime, *turn->thread_id, token);
  turn.reset();

  // This result is the call's result: false when the session's turn record was not removed by this
  // token.
  co_return co_await cr::release_session_turn(runtime, session_id, token);
}

async::Task<void> end_turns_for_shutdown(cr::CodexRuntime runtime) {
  auto turns = co_await cr::cancel_session_turns(runtime);
  std::shared_ptr<cr::AppServerClient> client = co_await cr::current_app_server(runtime);
  if (client) {
    const std::string reason = cr::kReasonRuntimeShutDown;
    (void)co_await cr::stop_runtime_for_safety(runtime, client, reason);
  }
  for (const auto& [session, token] : turns) {
    (void)co_await finish_local_turn(runtime, session, token);
  }
}

}  // namespace vv::chat
