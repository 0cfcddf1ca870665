// One answer from the agent without a chat session behind it (the pool bridge, the skill
// curator, the skill trigger enrichment): a headless run under a throw-away session id
// ("transient_" + a new UUID) in the settings' workspace, restricted and without tools outside
// it, whose trimmed final message is the answer.
//
// It stores nothing in the main database, emits no event, and removes the binding row the
// run may have stored for its throw-away id, whatever the outcome. Several may run at once.
// Awaited by its caller, which bounds it with a time limit of its own when it needs one.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "codex_runtime/background_run.hpp"

namespace vv::state {
struct AppState;
}

namespace vv::codex_runtime {

inline constexpr const char* kNoTextContent = "Codex did not return text content";

// The reply (trimmed) with the run's events, thread and usage, or the error text. Raising
// `cancel`, when given, stops the run.
[[nodiscard]] async::Task<std::expected<AgentRunOutput, std::string>> run_transient_codex_turn(
    std::shared_ptr<state::AppState> state, std::optional<std::string> background_context,
    std::string prompt, std::shared_ptr<std::atomic<bool>> cancel = nullptr);

}  // namespace vv::codex_runtime
