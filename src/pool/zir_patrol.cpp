#include "pool/zir_patrol.hpp"

#include <algorithm>

#include "host/app_handle.hpp"
#include "pool/todo_activation.hpp"
#include "store/zir_store.hpp"

namespace vv::pool {

async::Task<std::expected<uint32_t, PoolError>> activate_pending_zir_todos(
    std::shared_ptr<state::AppState> state, std::optional<std::string> pool_id) {
  std::vector<store::ZirTodo> waiting;
  {
    auto conn = co_await state->db->lock();
    auto todos = store::db_list_zir_todos(*conn, std::nullopt);
    if (!todos) co_return std::unexpected(PoolError(todos.error()));
    for (auto& todo : *todos) {
      if (todo.status == "todo" && todo.pool_session_id == pool_id)
        waiting.push_back(std::move(todo));
    }
  }
  if (waiting.empty() || !state->app_handle) co_return 0u;
  const std::vector<std::string> live = co_await state->running_tasks->live_ids();
  uint32_t started = 0;
  for (auto& todo : waiting) {
    // A run that is still registered (its flag raised by a pause, say, but not ended yet)
    // keeps its todo and its Zir's other todos for a later pass.
    if (std::ranges::find(live, todo.id) != live.end() ||
        std::ranges::find(live, todo.owner_id) != live.end()) {
      continue;
    }
    // Only a claimed todo counts: one that stays queued (its owner busy or on vacation) or can
    // never run (no such Zir) started nothing. The todo's own failure is not the pass's.
    auto claimed = co_await start_claimed_todo_run(state, std::move(todo));
    if (claimed && *claimed) ++started;
  }
  co_return started;
}

async::Task<std::expected<uint32_t, PoolError>> activate_pending_zir_todos_for_app(
    host::AppHandle& app, std::optional<std::string> pool_id) {
  auto state = app.states().get<state::AppState>();
  if (!state) co_return std::unexpected(PoolError(kStateUnavailableText));
  co_return co_await activate_pending_zir_todos(std::move(state), std::move(pool_id));
}

}  // namespace vv::pool
