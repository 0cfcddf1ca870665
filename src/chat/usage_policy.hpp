// Token budgets of a workspace: read a session's usage against them and set them (the check
// that refuses new agent work once one is used up is `agent_core/usage_budget.hpp`).
//
// The settings lock is held only to copy `workspace_root` and released before the database
// lock is taken; the two are never held together. A status read holds the database lock for
// the whole read; a budget change holds it from its validation to the read-back, so the
// answer reflects the change. Failures are plain texts the front end shows unchanged.
#pragma once

#include <memory>
#include <string>

#include "async/task.hpp"
#include "chat/chat_error.hpp"
#include "state/app_state.hpp"
#include "store/token_usage_store.hpp"

namespace vv::chat {

using UsageStatus = store::WorkspaceUsage;

inline constexpr uint64_t kMaxTokenBudget = 1'000'000'000'000;
inline constexpr std::string_view kBudgetOutOfRange = "Token 限额超出支持范围";

// The session's usage and its workspace's budgets; "会话不存在" for an unknown session.
[[nodiscard]] async::Task<ChatResult<UsageStatus>> usage_get(std::shared_ptr<state::AppState> state,
                                                             std::string session_id);

// Stores both budgets for the session's workspace and answers the status read back. A value
// above kMaxTokenBudget is refused with kBudgetOutOfRange; nothing is written on a failure.
[[nodiscard]] async::Task<ChatResult<UsageStatus>> usage_set_budget(
    std::shared_ptr<state::AppState> state, std::string session_id, store::UsageBudget budget);

}  // namespace vv::chat
