// The end of the application's side of one interactive chat turn.
//
// `finish_local_turn` closes or marks the turn's file capture, removes the turn's route,
// approval policy and pending approvals, sets the session "idle" and removes the session's
// turn record, whose run-gate share goes with it unless the turn's capture record still holds
// one. The turn is named by its token (the shared `TurnState`, compared by identity), so a
// late call for an earlier turn never touches the session's next turn. Each step is one call
// of the turn registry (turn_registry.hpp); none holds a lock while a capture is finished.
// Never fails.
#pragma once

#include <memory>
#include <string>

#include "async/task.hpp"
#include "codex_runtime/registry.hpp"
#include "codex_runtime/runtime_handle.hpp"

namespace vv::chat {

inline constexpr const char* kLocalEndBeforeRemoteTerminal =
    "local task ended before a matching remote terminal; writers are not confirmed stopped";

// True when this call removed the session's turn record of this turn.
[[nodiscard]] async::Task<bool> finish_local_turn(codex_runtime::CodexRuntime runtime,
                                                  std::string session_id,
                                                  std::shared_ptr<codex_runtime::TurnState> token);

// The program is shutting down: every interactive turn's cancel flag is raised, the running
// app-server is stopped with its whole tree (which ends its turns and releases their capture
// records), and each turn is finished here rather than by its pump, which may not run again.
[[nodiscard]] async::Task<void> end_turns_for_shutdown(codex_runtime::CodexRuntime runtime);

}  // namespace vv::chat
