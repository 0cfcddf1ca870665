/*
 * Cancels a session's work in three steps: the registered runs, then the interactive turn, then
 * the headless run's flag.
 */
#include "codex_runtime/run_cancel.hpp"

#include "codex_runtime/runtime_handle.hpp"
#include "codex_runtime/turn_cancel.hpp"
#include "state/app_state.hpp"

namespace vv::codex_runtime {

async::Task<SessionRunCancel> cancel_session_run(const state::AppState& state,
                                                 std::string session_id) {
  SessionRunCancel found;
  found.registered = co_await state.running_tasks->cancel_session(session_id);
  std::shared_ptr<CodexRuntime> runtime;
  // With no app handle, or no `CodexRuntime` registered, only the registered-run step takes
  // effect.
  if (state.app_handle) runtime = state.app_handle->states().get<CodexRuntime>();
  if (!runtime) co_return found;
  (void)co_await cancel_session_turn(*runtime, session_id);
  found.background = co_await signal_session_cancel(*runtime, std::move(session_id));
  co_return found;
}

}  // namespace vv::codex_runtime
