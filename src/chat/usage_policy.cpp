/*
 * Reads and sets a session's workspace token budgets. Each call first copies the default workspace
 * root under the settings lock, then does all of its store work under a single database lock hold.
 * The copied root is passed to the store as the fallback workspace, and every store error is
 * turned into a ChatError.
 */
#include "chat/usage_policy.hpp"

namespace vv::chat {
namespace {

// The root is copied out, so the settings guard is released when this coroutine returns, before
// the caller takes the database lock.
async::Task<std::string> default_workspace(const state::AppState& state) {
  auto settings = co_await state.settings->lock();
  co_return settings->workspace_root;
}

// Store failures, such as an unknown session, are wrapped as ChatError. On success the status is
// moved out of the expected.
ChatResult<UsageStatus> read_status(store::Connection& conn, std::string_view session_id,
                                    std::string_view fallback) {
  auto status = store::db_usage_budget_status(conn, session_id, fallback);
  if (!status) return std::unexpected(ChatError(status.error()));
  return std::move(*status);
}

}  // namespace

async::Task<ChatResult<UsageStatus>> usage_get(std::shared_ptr<state::AppState> state,
                                               std::string session_id) {
  const std::string fallback = co_await default_workspace(*state);
  auto conn = co_await state->db->lock();
  co_return read_status(*conn, session_id, fallback);
}

async::Task<ChatResult<UsageStatus>> usage_set_budget(std::shared_ptr<state::AppState> state,
                                                      std::string session_id,
                                                      store::UsageBudget budget) {
  const std::string fallback = co_await default_workspace(*state);
  auto conn = co_await state->db->lock();
  // The check runs before any store call, so a refused budget writes nothing. For example,
  // 1'000'000'000'001 is refused, while exactly kMaxTokenBudget passes.
  if (budget.session_tokens > kMaxTokenBudget || budget.project_tokens > kMaxTokenBudget) {
    co_return chat_fail(std::string(kBudgetOutOfRange));
  }
  // The budget key comes from the workspace root in this status read, after
  // normalize_workspace_key. If the read fails, the function returns before writing.
  auto before = read_status(*conn, session_id, fallback);
  if (!before) co_return std::unexpected(std::move(before.error()));
  const std::string key = store::normalize_workspace_key(before->workspace_root);
  if (auto r = store::db_set_usage_budget(*conn, key, budget); !r) {
    co_return std::unexpected(ChatError(r.error()));
  }
  // The read-back happens under the same database lock hold, so the answer includes the budgets
  // just stored.
  co_return read_status(*conn, session_id, fallback);
}

}  // namespace vv::chat
