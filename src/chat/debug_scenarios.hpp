// The built-in debug scenarios: four fixed prompts that each run as one headless background
// run in a fresh internal chat session ("debug_codex_" + a new UUID), whose final reply and
// completed tool calls are scored against the scenario's expected keywords and tools.
//
// Nothing is kept between commands: the table is built anew on every call and results are
// only answered. A run holds no lock of its own; `run_background_agent` takes what it needs.
// `run_all_debug_scenarios` runs the four one after another. Bodies on the application's
// runtime.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "chat/chat_error.hpp"
#include "chat/debug_records.hpp"
#include "codex_runtime/exec_child.hpp"
#include "platform/clock.hpp"
#include "state/app_state.hpp"

namespace vv::chat {

inline constexpr const char* kDebugSessionPrefix = "debug_codex_";

// The four scenarios, in their fixed order.
std::vector<DebugScenario> builtin_debug_scenarios();

// The completed tool calls among a finished run's events, in completion order. Start marks
// are taken from `clock` while the list is walked (the events carry no arrival times), so a
// call's duration is the time between the scan reaching its start and its completion.
std::vector<ScenarioToolCall> scenario_tool_calls(const std::vector<nlohmann::json>& events,
                                                  platform::Clock& clock);

// Fills the three lists and `passed` of a result from its reply text and tool calls.
void score_scenario(const DebugScenario& scenario, ScenarioResult& result);

// Runs one scenario; fails only with "Unknown scenario: " + id (no session is created then).
// A run that fails is reported inside the result.
[[nodiscard]] async::Task<ChatResult<ScenarioResult>> execute_debug_scenario(
    std::shared_ptr<state::AppState> state, std::string scenario_id);

// Command bodies.
[[nodiscard]] async::Task<ChatResult<std::vector<DebugScenario>>> list_debug_scenarios();
[[nodiscard]] async::Task<ChatResult<ScenarioResult>> run_debug_scenario(
    std::shared_ptr<state::AppState> state, std::string scenario_id);
[[nodiscard]] async::Task<ChatResult<std::vector<ScenarioResult>>> run_all_debug_scenarios(
    std::shared_ptr<state::AppState> state);

}  // namespace vv::chat
