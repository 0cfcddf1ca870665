// The check that refuses new agent work once a token budget is used up, shared by interactive
// turns and background runs.
//
// The settings lock is held only to copy `workspace_root` and released before the database
// lock is taken; the two are never held together, and nothing is held when the check answers.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "async/task.hpp"

namespace vv::state {
struct AppState;
}

namespace vv::agent_core {

inline constexpr std::string_view kSessionBudgetReached =
    "已达到此会话 Token 限额，请在工具面板的用量中调整限额后再提交。";
inline constexpr std::string_view kProjectBudgetReached =
    "已达到项目 Token 限额，请在工具面板的用量中调整限额后再提交。";

// Succeeds unless a budget is reached: the session's first (kSessionBudgetReached), then the
// project's (kProjectBudgetReached). A failed status read fails with its text ("会话不存在" for
// an unknown session). Not atomic with the start of the run it guards.
[[nodiscard]] async::Task<std::expected<void, std::string>> check_usage_budget(
    const state::AppState& state, std::string session_id);

}  // namespace vv::agent_core
