/*
 * Refuses new agent work for a session whose token budget is used up.
 */
#include "agent_core/usage_budget.hpp"

#include "state/app_state.hpp"
#include "store/token_usage_store.hpp"

namespace vv::agent_core {

async::Task<std::expected<void, std::string>> check_usage_budget(const state::AppState& state,
                                                                 std::string session_id) {
  std::string fallback;
  {
    auto settings = co_await state.settings->lock();
    fallback = settings->workspace_root;
  }
  store::StoreResult<store::WorkspaceUsage> status;
  {
    auto conn = co_await state.db->lock();
    // The workspace root copied above goes in as the fallback for the status read.
    status = store::db_usage_budget_status(*conn, session_id, fallback);
  }
  // A failed status read fails with its text before any budget is looked at.
  if (!status) co_return std::unexpected(status.error().text());
  // budget_reached picks one case; only kNone lets the work go ahead.
  switch (store::budget_reached(*status)) {
    case store::BudgetReached::kSession:
      co_return std::unexpected(std::string(kSessionBudgetReached));
    case store::BudgetReached::kProject:
      co_return std::unexpected(std::string(kProjectBudgetReached));
    case store::BudgetReached::kNone:
      break;
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace vv::agent_core
