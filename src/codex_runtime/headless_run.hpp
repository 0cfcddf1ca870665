// One agent turn of an application session run on a runtime child of its own ("exec"),
// outside the shared app-server: admission (the run gate, one active turn per session), the
// file capture of the turn, the resumption of the session's runtime thread, token usage, the
// session's cancel flag, and the outcome.
//
// A refused run leaves no trace. An admitted run always ends the same way: its capture is
// finished (or, when the child's writers cannot be confirmed stopped, marked unavailable and
// kept registered as running, which keeps the run gate counting and refuses the session's
// next runs), its cancel flag is removed, its gate hold dropped. A run whose writers were not
// confirmed stopped is looked at again every `ExecLimits::recheck`: once the child and its
// group are gone (or its tree stop succeeds), or the run limit has passed since it started,
// its registration and gate share are released.
//
// Admission is the turn registry's (turn_registry.hpp); no lock is held across the child or
// the capture steps. Awaited inside a runtime task.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "async/channel.hpp"
#include "codex_runtime/codex_runtime_error.hpp"
#include "codex_runtime/exec_child.hpp"
#include "codex_runtime/runtime_handle.hpp"

namespace vv::codex_runtime {

inline constexpr const char* kHeadlessWritersUnconfirmed =
    "headless transport ended without confirmed writer termination";

// Runs the request as the session's turn. `events` receives every JSON value the child prints
// while it runs. Errors: UpdatePending, TurnAlreadyActive, SessionMap, Process, Exec (the
// child's error text), Cancelled (the flag was raised and the child still succeeded).
// `cancel`, when given, is the run's cancel flag (a caller that registers the run under a key
// of its own raises it); otherwise the run makes its own.
[[nodiscard]] async::Task<std::expected<CodexExecResult, CodexServiceError>> run_headless_exec(
    CodexRuntime runtime, std::string session_id, ExecRequest request,
    std::optional<async::Sender<nlohmann::json>> events = std::nullopt,
    std::shared_ptr<std::atomic<bool>> cancel = nullptr);

}  // namespace vv::codex_runtime
