#include "pool/pending_todos.hpp"

#include "pool/todo_activation.hpp"
#include "store/zir_store.hpp"

namespace vv::pool {

async::Task<std::expected<uint32_t, PoolError>> activate_pending_zir_todos(
    std::shared_ptr<state::AppState> state, std::optional<std::string> pool_id) {
  // The optional holds the listing past the inner block, so the lock is released before any
  // activation is spawned.
  std::optional<store::StoreResult<std::vector<store::ZirTodo>>> todos;
  {
    auto conn = co_await state->db->lock();
    todos = store::db_list_zir_todos(*conn, std::nullopt);
  }
  if (!*todos) co_return std::unexpected(PoolError((*todos).error()));
  uint32_t started = 0;
  for (auto& todo : **todos) {
    if (todo.status != "todo" || todo.pool_session_id != pool_id) continue;
    spawn_todo_activation(state, std::move(todo));
    ++started;
  }
  co_return started;
}

}  // namespace vv::pool
