// `codex_runtime_diagnostic`: what the program knows about the agent runtime (the held
// app-server connection, versions, paths, the number of bound sessions, the runtime's last
// error-output lines), optionally starting the shared app-server first.
//
// Each lock (the client slot, the runtime database, the client's error-output buffer, the
// settings) is held only for its own read; the start path waits at most the runtime's request
// limit. Every configured credential value in the answer's texts reads "[REDACTED]". A body
// on the application's runtime.
#pragma once

#include <memory>
#include <optional>

#include "async/task.hpp"
#include "chat/chat_error.hpp"
#include "chat/debug_records.hpp"
#include "codex_runtime/runtime_handle.hpp"
#include "state/app_state.hpp"

namespace vv::chat {

// Without `start` nothing is started and a missing executable is no error. Fails with the
// start's own text ("Codex executable was not found", "Codex startup RPC timed out", ...) or
// the binding store's ("Codex session map lock was poisoned", "Codex session map database
// error: ...").
[[nodiscard]] async::Task<ChatResult<RuntimeDiagnostic>> codex_runtime_diagnostic(
    std::shared_ptr<state::AppState> state, std::shared_ptr<codex_runtime::CodexRuntime> runtime,
    std::optional<bool> start);

}  // namespace vv::chat
