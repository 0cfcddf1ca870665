// Ending a runtime child with its whole process tree, and the safety stop of one app-server
// connection.
//
// When the program loses control of a connection (its output ended or broke, a turn start or
// an interrupt did not settle, the provider configuration changed, an update is about to be
// installed) it ends the child's whole process tree and only then treats the connection's
// turns as finished, so that no turn is recorded closed while a writer may still run. When
// the tree cannot be confirmed ended, the turns still learn why, but their file captures,
// approval policies and pending approvals are left alone and the client stays in the slot;
// a watcher then looks at the tree every `exec_limits.recheck` and, once nothing of it runs
// (or `exec_limits.run_limit` has passed), releases the connection's capture records and with
// them their run-gate shares, so that no session stays refused and no update waits for ever.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "async/task.hpp"
#include "codex_runtime/codex_runtime_error.hpp"
#include "codex_runtime/process.hpp"
#include "codex_runtime/runtime_handle.hpp"

namespace vv::codex_runtime {

// The reasons the callers give.
inline constexpr const char* kReasonConnectionClosed =
    "Codex app-server connection closed; tasks on that runtime were stopped";
inline constexpr const char* kReasonConfigChanged =
    "Codex configuration changed; running tasks were stopped";
inline constexpr const char* kReasonInterruptUnsettled =
    "Codex interrupt did not settle; running tasks on this runtime were stopped for safety";
inline constexpr const char* kReasonTurnStartWithoutId =
    "Codex accepted turn/start without a turn ID; all tasks on that runtime were stopped for "
    "safety";
inline constexpr const char* kReasonTurnStartUnsettled =
    "Codex turn/start did not settle; the runtime and its running tasks were stopped for safety";
inline constexpr const char* kReasonRuntimeShutDown =
    "Codex runtime shut down; running tasks were stopped";

// Ends the child and every descendant and confirms it; the error text otherwise. No limit of
// its own: callers bound it.
[[nodiscard]] async::Task<std::expected<void, std::string>> stop_process_tree(
    platform::ChildProcess& child);

// The safety stop of `client`, bounded by `request_timeout` once the slot lock is held.
[[nodiscard]] async::Task<std::expected<void, CodexServiceError>> stop_runtime_for_safety(
    CodexRuntime runtime, std::shared_ptr<AppServerClient> client, std::string reason);

// Ends every registered turn of the generation with an error event carrying the message.
[[nodiscard]] async::Task<void> fail_active_turns(const CodexRuntime& runtime,
                                                  std::uint64_t generation, std::string message);

}  // namespace vv::codex_runtime
