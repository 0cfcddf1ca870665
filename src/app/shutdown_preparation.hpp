// The ordered preparation of a shutdown: stop what would outlive the windows.
//
// In this order, each step logging its line first and taking one registry lock at a time:
// set every agent run's cancel flag and every headless run's, end the interactive chat turns
// (the agent runtime's tree stopped, each session back to idle), wait (at most two seconds)
// until the headless runs have ended their children's trees, stop the IM channels
// (at most three seconds of the clock, the outcome ignored), end every IDE terminal, drop
// every file watcher, stop every language-server session, then "Shutdown: prepare complete".
// Runs on a runtime task; may be abandoned at any wait (the shutdown gives it four seconds).
#pragma once

#include <chrono>

#include "async/task.hpp"
#include "codex_runtime/runtime_handle.hpp"
#include "platform/clock.hpp"
#include "state/app_state.hpp"

namespace vv::app {

inline constexpr auto kImStopLimit = std::chrono::seconds(3);
// The wait for the headless runs to have ended their children's trees.
inline constexpr auto kHeadlessStopLimit = std::chrono::seconds(2);

// `codex` is the agent runtime handle when one is managed.
[[nodiscard]] async::Task<void> prepare_shutdown(
    state::AppState state, platform::Clock& clock,
    std::shared_ptr<codex_runtime::CodexRuntime> codex = nullptr);

}  // namespace vv::app
