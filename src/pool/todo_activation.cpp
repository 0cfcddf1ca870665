#include "pool/todo_activation.hpp"

#include "pool/zir_roster.hpp"
#include "store/zir_store.hpp"
#include "util/log.hpp"

namespace vv::pool {

[[nodiscard]] async::Task<std::optional<std::expected<uint32_t, PoolError>>>
patrol_activate_pending_todos(host::AppHandle&, store::MainConnection&) {
  log::debug(kPoolTarget, "Pending todo activation skipped: todo runs are not built yet");
  co_return std::nullopt;
}

async::Task<std::expected<TodoActivation, PoolError>> activate_zir_todo(
    std::shared_ptr<state::AppState> state, store::ZirTodo todo) {
  std::optional<store::ZirTodo> other;
  {
    auto conn = co_await state->db->lock();
    auto found = store::db_other_todo_in_progress(*conn, todo.owner_id, todo.id);
    if (!found) co_return std::unexpected(PoolError(found.error()));
    other = std::move(*found);
  }
  if (other) {
    log::debug(kPoolTarget, kOwnerBusyMessage, {{"todo_id", todo.id}});
    co_return TodoActivation::kBusy;
  }
  log::debug(kPoolTarget, "Todo activation skipped: todo runs are not built yet",
             {{"todo_id", todo.id}});
  co_return TodoActivation::kNotStarted;
}

}  // namespace vv::pool
